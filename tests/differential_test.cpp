// qvxinflate torvane against one call of decompressTorvane2006() over the
// same bytes.  However many threads the tool decompresses with, a run must
// give that call's output bytes, exit status 0 where the call returns true
// and 1 where it returns false, and the same messages at every thread count.
//
// The containers come from two places: a generator of every kind of record,
// alone and in combinations, and the torvane fuzz target's seeds and kept
// regressions, read as that target reads them.
#include "QVXzlibIntf.h"
#include "support.h"
#include "tool_runner.h"
#include "torvane/clamp_sizes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using qvxtest::Bytes;

// The thread counts the tool is run with; no option leaves it at its
// default.
struct ThreadCount {
    const char* label;
    std::vector<std::string> options;
};

const ThreadCount kThreadCounts[] = {
    {"-T 1", {"-T", "1"}},
    {"-T 4", {"-T", "4"}},
    {"the default thread count", {}},
};

// A container and how the module is to read it.
struct Container {
    Bytes bytes;
    bool prefixAbsent = false;
};

using qvxtest::RecordKind;
using qvxtest::RecordPlan;

enum class Lead { prefix, noPrefix };

// A container of the prefix (unless noPrefix), the header and the records.
std::function<Container()> recipe(std::vector<RecordPlan> records, Lead lead = Lead::prefix)
{
    return [records = std::move(records), lead] {
        Container container{qvxtest::containerLead(lead == Lead::prefix), lead == Lead::noPrefix};
        for (const RecordPlan& plan : records) {
            const Bytes record = qvxtest::makeRecord(plan).bytes;
            container.bytes.insert(container.bytes.end(), record.begin(), record.end());
        }
        return container;
    };
}

// The first `keep` bytes of a container's prefix and header, nothing more.
std::function<Container()> leadCut(Lead lead, std::size_t keep)
{
    return [lead, keep] {
        Bytes bytes = qvxtest::containerLead(lead == Lead::prefix);
        bytes.resize(keep);
        return Container{bytes, lead == Lead::noPrefix};
    };
}

// 200 records of varied sizes, levels and payloads, enough for a run on
// several threads to have chunks in flight at once; twists replace the
// kinds of some.
std::vector<RecordPlan> manyChunks(unsigned seed, const std::vector<std::pair<std::size_t, RecordKind>>& twists)
{
    constexpr std::size_t kCount = 200;
    constexpr int kLevels[] = {0, 1, 6, 9};
    std::mt19937 rng(seed);
    std::vector<RecordPlan> records;
    for (std::size_t i = 0; i < kCount; ++i) {
        RecordPlan p{RecordKind::good};
        // Mostly a few KiB; some of a few bytes, some of tens of KiB.
        const unsigned pick = rng() % 16;
        p.size = pick == 0 ? 1 + rng() % 16 : pick == 1 ? 30000 + rng() % 50000 : 500 + rng() % 20000;
        p.seed = seed * 1000 + static_cast<unsigned>(i);
        p.level = kLevels[rng() % 4];
        p.random = rng() % 5 == 0;
        records.push_back(p);
    }
    for (const auto& [at, kind] : twists)
        records.at(at).kind = kind;
    return records;
}

// 5000 records of 0 to 2 bytes, several batches of the tool's, each of many
// chunks; twists replace the kinds of some.
std::vector<RecordPlan> manyTinyChunks(unsigned seed, const std::vector<std::pair<std::size_t, RecordKind>>& twists)
{
    constexpr std::size_t kCount = 5000;
    std::mt19937 rng(seed);
    std::vector<RecordPlan> records;
    for (std::size_t i = 0; i < kCount; ++i) {
        RecordPlan p{rng() % 3 == 0 ? RecordKind::empty : RecordKind::good};
        p.size = 1 + rng() % 2;
        p.seed = seed * 10000 + static_cast<unsigned>(i);
        p.level = rng() % 2 == 0 ? 0 : 6;
        records.push_back(p);
    }
    for (const auto& [at, kind] : twists)
        records.at(at).kind = kind;
    return records;
}

// The fuzz target's reading of its input (fuzz/torvane/clamp_sizes.h).
Container asFuzzTargetReads(const Bytes& input)
{
    Container container{Bytes(input.begin() + 1, input.end()), qvxfuzz::prefixAbsentOf(input)};
    qvxfuzz::clampSizes(container.bytes, container.prefixAbsent);
    return container;
}

struct DifferentialCase {
    std::string name;
    std::function<Container()> make;
    // What the module returns, where the case was made to show it.
    std::optional<bool> result;
    friend void PrintTo(const DifferentialCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<DifferentialCase> generatedCases()
{
    using R = RecordKind;
    std::vector<DifferentialCase> cases = {
        {"Good", recipe({{R::good}}), true},
        {"GoodNoPrefix", recipe({{R::good}}, Lead::noPrefix), true},
        {"StoredIncompressible", recipe({{R::good, 5000, 2, 0, true}}), true},
        {"Dictionary", recipe({{R::dictionary}}), true},
        {"Corrupt", recipe({{R::corrupt}}), false},
        {"BadHeaderCheck", recipe({{R::badHeader}}), false},
        {"UOneByteShort", recipe({{R::uShort}}), false},
        {"ULargerThanNeeded", recipe({{R::uLarge}}), true},
        {"PaddingWithinC", recipe({{R::padded}}), true},
        {"StreamLongerThanC", recipe({{R::cShort}}), false},
        {"EmptyChunk", recipe({{R::empty}}), true},
        {"ZeroUThenMore", recipe({{R::good}, {R::zeroU, 700, 2}, {R::good, 900, 3}}), true},
        {"ZeroCThenMore", recipe({{R::good}, {R::zeroC, 700, 2}, {R::good, 900, 3}}), true},
        {"ZeroUFirst", recipe({{R::zeroU}, {R::good, 900, 3}}), true},
        {"ZeroUThenCorrupt", recipe({{R::good}, {R::zeroU, 700, 2}, {R::corrupt, 900, 3}}), true},
        {"SizesCutInFirstRecord", recipe({{R::sizesCut, 2000, 1, 6, false, 3}}), false},
        {"DataCut", recipe({{R::good}, {R::dataCut, 3000, 2}}), false},
        {"DataCutInFirstRecord", recipe({{R::dataCut}}), false},
        {"CPastEndStreamComplete", recipe({{R::good}, {R::cPastEnd, 3000, 2}}), true},
        {"CPastEndOnlyRecordNoPrefix", recipe({{R::cPastEnd}}, Lead::noPrefix), true},
        {"EmptyInput", leadCut(Lead::prefix, 0), true},
        {"PrefixCutAfter1Byte", leadCut(Lead::prefix, 1), true},
        {"PrefixCutAfter3Bytes", leadCut(Lead::prefix, 3), true},
        {"HeaderCutAfterPrefix", leadCut(Lead::prefix, 4), true},
        {"HeaderCutAfter19Bytes", leadCut(Lead::prefix, 19), true},
        {"LeadOnly", leadCut(Lead::prefix, 20), true},
        {"HeaderCutNoPrefix", leadCut(Lead::noPrefix, 9), true},
        {"LeadOnlyNoPrefix", leadCut(Lead::noPrefix, 16), true},

        {"GoodDictionaryGoodCorruptGood",
         recipe({{R::good, 2000, 1}, {R::dictionary, 1500, 2}, {R::good, 3000, 3}, {R::corrupt, 2500, 4}, {R::good, 1000, 5}}),
         false},
        {"GoodDictionaryGoodCorruptGoodNoPrefix",
         recipe({{R::good, 2000, 1}, {R::dictionary, 1500, 2}, {R::good, 3000, 3}, {R::corrupt, 2500, 4}, {R::good, 1000, 5}},
                Lead::noPrefix),
         false},
        {"CorruptFirstOfThree", recipe({{R::corrupt, 2000, 1}, {R::good, 3000, 2}, {R::good, 1000, 3}}), false},
        {"TwoDictionariesThenGood", recipe({{R::dictionary, 2000, 1}, {R::dictionary, 800, 2}, {R::good, 1000, 3}}), true},
        {"GoodEmptyPaddedULargeGood",
         recipe({{R::good, 2000, 1}, {R::empty}, {R::padded, 900, 2}, {R::uLarge, 1200, 3}, {R::good, 700, 4}}), true},
        {"UShortAfterTwoGood", recipe({{R::good, 2000, 1}, {R::good, 3000, 2}, {R::uShort, 100, 3}, {R::good, 900, 4}}),
         false},
        {"BadHeaderBetweenGood", recipe({{R::good, 2000, 1}, {R::badHeader, 700, 2}, {R::good, 900, 3}}), false},
        {"StreamLongerThanCAfterGood", recipe({{R::good, 2000, 1}, {R::cShort, 3000, 2}, {R::good, 900, 3}}), false},
        {"PaddedThenSizesCut", recipe({{R::padded, 2000, 1}, {R::sizesCut, 2000, 2, 6, false, 3}}), false},
        {"DictionaryThenCPastEnd", recipe({{R::dictionary, 2000, 1}, {R::cPastEnd, 900, 2}}), true},
        {"EmptyThenZeroCThenCorrupt", recipe({{R::empty}, {R::zeroC, 500, 2}, {R::corrupt, 900, 3}}), true},
        {"IncompressibleMixNoPrefix",
         recipe({{R::good, 4000, 1, 0, true}, {R::good, 3000, 2, 1, true}, {R::good, 6000, 3, 9}}, Lead::noPrefix), true},

        {"ManyGood", recipe(manyChunks(1, {})), true},
        {"ManyGoodNoPrefix", recipe(manyChunks(2, {}), Lead::noPrefix), true},
        {"ManyCorruptAt150", recipe(manyChunks(3, {{150, R::corrupt}})), false},
        {"ManyUShortAt3", recipe(manyChunks(4, {{3, R::uShort}})), false},
        {"ManyDictionariesThenZeroU",
         recipe(manyChunks(5, {{10, R::dictionary}, {50, R::dictionary}, {51, R::dictionary}, {180, R::zeroU}})), true},
        {"ManyEmptyAndPaddedNoPrefix",
         recipe(manyChunks(6, {{0, R::empty}, {7, R::padded}, {8, R::empty}, {100, R::padded}, {199, R::empty}}),
                Lead::noPrefix),
         true},
        {"ManyThenDataCut", recipe(manyChunks(7, {{199, R::dataCut}})), false},
        {"ManyThenCPastEnd", recipe(manyChunks(8, {{199, R::cPastEnd}})), true},
        {"ManyThenSizesCut", recipe(manyChunks(9, {{199, R::sizesCut}})), false},
        {"ManyBadHeaderLast", recipe(manyChunks(10, {{199, R::badHeader}})), false},

        {"ManyTiny", recipe(manyTinyChunks(11, {})), true},
        {"ManyTinyNoPrefix", recipe(manyTinyChunks(12, {}), Lead::noPrefix), true},
        {"ManyTinyCorruptAt3000", recipe(manyTinyChunks(13, {{3000, R::corrupt}})), false},
        {"ManyTinyUShortAt1024", recipe(manyTinyChunks(14, {{1024, R::uShort}})), false},
        {"ManyTinyDictionariesThenZeroC",
         recipe(manyTinyChunks(15, {{0, R::dictionary}, {1023, R::dictionary}, {1024, R::dictionary}, {4500, R::zeroC}})),
         true},
        {"ManyTinyThenDataCut", recipe(manyTinyChunks(16, {{4999, R::dataCut}})), false},
    };
    for (unsigned cut = 1; cut <= 7; ++cut)
        cases.push_back({"SizesCutAfter" + std::to_string(cut) + (cut == 1 ? "Byte" : "Bytes"),
                         recipe({{R::good}, {R::sizesCut, 2000, 2, 6, false, cut}}), false});
    for (unsigned cut = 4; cut <= 7; ++cut)
        cases.push_back({"SizesCutAfter" + std::to_string(cut) + "BytesOfZeroU",
                         recipe({{R::good}, {R::sizesCutZeroU, 2000, 2, 6, false, cut}}), true});
    // A 4 GiB buffer, which a 64-bit Linux process gets by overcommit and
    // leaves untouched; not on 32-bit systems or Windows.
    if (sizeof(void*) == 8 && !qvxtest::kWindows)
        cases.push_back({"CFarPastEndStreamComplete", recipe({{R::good}, {R::cFarPastEnd, 3000, 2}}), true});
    return cases;
}

// A case name from a file name: letters and digits kept, the rest '_'.
std::string caseName(const std::string& prefix, const std::string& file)
{
    std::string name = prefix;
    for (const char ch : file)
        name += (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ? ch : '_';
    return name;
}

// The torvane fuzz target's seeds and kept regressions; an empty file,
// which that target passes over, is left out.
std::vector<DifferentialCase> corpusCases()
{
    const std::pair<const char*, const char*> folders[] = {{"Seed_", "torvane/seeds"},
                                                           {"Regression_", "regressions/torvane"}};
    std::vector<DifferentialCase> cases;
    for (const auto& [prefix, folder] : folders) {
        const std::string path = std::string(QVX_FUZZ_DIR) + "/" + folder;
        std::vector<std::string> names = qvxtest::folderEntries(path);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const Bytes input = qvxtest::readBytes(path + "/" + name);
            if (!input.empty())
                cases.push_back({caseName(prefix, name), [input] { return asFuzzTargetReads(input); }, std::nullopt});
        }
    }
    return cases;
}

// A folder of the test's own, removed with what it holds.
class ScratchFolder {
public:
    ScratchFolder() : path_(qvxtest::makeTemporaryFolder("qvx-differential")) {}
    ~ScratchFolder() { qvxtest::removeFolder(path_); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct FileCloser {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct ModuleCall {
    bool result;
    Bytes output;
};

// One call over the whole file, into another file; none when the module
// cannot allocate a chunk buffer here.
std::optional<ModuleCall> callModule(const std::string& input, const std::string& output, bool prefixAbsent)
{
    bool result;
    {
        const File in(std::fopen(input.c_str(), "rb"));
        const File out(std::fopen(output.c_str(), "wb"));
        if (in == nullptr || out == nullptr) {
            ADD_FAILURE() << "cannot open " << input << " or " << output;
            return std::nullopt;
        }
        try {
            result = decompressTorvane2006(in.get(), out.get(), prefixAbsent);
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
    }
    return ModuleCall{result, qvxtest::readBytes(output)};
}

// qvxinflate torvane on the file, standard output and error captured.
qvxtool::ToolRun runTool(const ScratchFolder& folder, const std::string& input, bool prefixAbsent,
                         const ThreadCount& threads)
{
    std::vector<std::string> args{"torvane"};
    if (prefixAbsent)
        args.emplace_back("--no-prefix");
    args.insert(args.end(), threads.options.begin(), threads.options.end());
    args.push_back(input);

    qvxtest::ProgramStreams streams;
    streams.stdinPath = qvxtest::nullDevice();
    streams.stdoutPath = folder.file("stdout");
    streams.stderrPath = folder.file("stderr");
    qvxtool::ToolRun run = qvxtool::runToolProgram(args, streams);
    run.out = qvxtest::readBytes(streams.stdoutPath);
    return run;
}

class DifferentialToolTest : public testing::TestWithParam<DifferentialCase> {};

TEST_P(DifferentialToolTest, MatchesOneModuleCall)
{
    const DifferentialCase& c = GetParam();
    const Container container = c.make();
    const ScratchFolder folder;
    const std::string input = folder.file("container.tvc");
    ASSERT_NO_FATAL_FAILURE(qvxtest::writeFile(input, container.bytes));

    const std::optional<ModuleCall> want = callModule(input, folder.file("module-output"), container.prefixAbsent);
    if (!want)
        GTEST_SKIP() << "this process may not allocate the chunk buffers the case asks for";
    if (c.result) {
        ASSERT_EQ(want->result, *c.result) << "the module's own result: the case does not hold what it is named for";
    }

    const int wantStatus = want->result ? 0 : 1;
    std::optional<std::string> firstErr;
    for (const ThreadCount& threads : kThreadCounts) {
        const qvxtool::ToolRun run = runTool(folder, input, container.prefixAbsent, threads);
        EXPECT_EQ(run.status, wantStatus) << "with " << threads.label << "; stderr: " << run.err;
        EXPECT_TRUE(run.out == want->output)
            << "with " << threads.label << ", stdout against the module's output: "
            << qvxtest::describeDifference(run.out, want->output);
        if (!firstErr)
            firstErr = run.err;
        else
            EXPECT_EQ(run.err, *firstErr) << "stderr with " << threads.label << " against " << kThreadCounts[0].label;
    }
}

INSTANTIATE_TEST_SUITE_P(Generated, DifferentialToolTest, testing::ValuesIn(generatedCases()),
                         qvxtest::CaseName());
INSTANTIATE_TEST_SUITE_P(FuzzCorpus, DifferentialToolTest, testing::ValuesIn(corpusCases()),
                         qvxtest::CaseName());

} // namespace
