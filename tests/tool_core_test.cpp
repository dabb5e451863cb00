// qvxinflate's pieces against the real module, without the program around
// them: the container reader and the chunk pool driven as the torvane
// command drives them, the pool under a small memory budget, a mapped
// input that loses its pages, and the writer's order and failures, an
// owner's exception on its thread among them.
#include "torvane/chunk_pool.h"
#include "torvane/container_reader.h"
#include "input_bytes.h"
#include "output.h"
#include "platform/platform.h"
#include "writer.h"

#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

namespace {

using qvxinflate::ByteBuffer;
using qvxinflate::ChunkPool;
using qvxinflate::ChunkResult;
using qvxinflate::ContainerReader;
using qvxinflate::RunEnd;
using qvxinflate::runEndKindName;
using qvxinflate::InputBytes;
using qvxinflate::Record;
using qvxinflate::Writer;
using qvxtest::Bytes;
namespace platform = qvxinflate::platform;

constexpr unsigned kWorkerCounts[] = {0, 1, 2, 8};
constexpr std::uint64_t kNoBudget = std::numeric_limits<std::uint64_t>::max();

// A new folder, removed with everything in it at the end.
class TemporaryFolder {
public:
    TemporaryFolder() : path_(qvxtest::makeTemporaryFolder("qvx-tool-core")) {}
    ~TemporaryFolder() { qvxtest::removeFolder(path_); }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A new file in a folder of its own, open for writing; both are removed at
// the end.
class OutputFile {
public:
    OutputFile() : path_(platform::joinPath(folder_.path(), "out"))
    {
        if (const int error = platform::createExclusive(path_, nullptr, std::string(), fd_))
            throw std::runtime_error("cannot create " + path_ + ": " + platform::errorText(error));
    }
    ~OutputFile() { close(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    void close()
    {
        if (fd_ >= 0)
            platform::closeFile(fd_);
        fd_ = -1;
    }
    // Closes the file and reads back what it holds.
    Bytes contents()
    {
        close();
        std::ifstream in(path_, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    TemporaryFolder folder_;
    std::string path_;
    int fd_ = -1;
};

// ---------------------------------------------------------------------------
// The reader and the pool, together.

using qvxtest::RecordKind;
using qvxtest::RecordPlan;
using Kind = RecordKind;

// Where a record landed in the container, and the bytes it holds.
struct Placed {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    Bytes payload;
};

struct Built {
    Bytes bytes;
    std::vector<Placed> records;
};

void appendPlanned(Built& built, const RecordPlan& plan)
{
    Placed placed;
    placed.start = built.bytes.size();
    qvxtest::PlannedRecord record = qvxtest::makeRecord(plan);
    built.bytes.insert(built.bytes.end(), record.bytes.begin(), record.bytes.end());
    placed.end = built.bytes.size();
    placed.payload = std::move(record.payload);
    built.records.push_back(std::move(placed));
}

Built build(bool prefixAbsent, const std::vector<RecordPlan>& plans)
{
    Built built;
    built.bytes = qvxtest::containerLead(!prefixAbsent);
    for (const RecordPlan& plan : plans)
        appendPlanned(built, plan);
    return built;
}

// What a case expects of the result of one record, in container order.
struct Expected {
    ChunkResult::State state;
    bool cut = false;
    bool output = false;  // the record's payload is what it decompressed to
};

const Expected kOk{ChunkResult::State::ok, false, true};
const Expected kOkNothing{ChunkResult::State::ok, false, false};
const Expected kOkCut{ChunkResult::State::ok, true, true};
const Expected kSkipped{ChunkResult::State::skipped, false, false};
const Expected kFailed{ChunkResult::State::failed, false, false};
const Expected kFailedCut{ChunkResult::State::failed, true, false};

// The input fails with EIO once `offset` bytes into record `record` (1 for
// the first) have been read.
struct ReadFailure {
    std::size_t record;
    std::size_t offset;
};

struct PoolCase {
    std::string name;
    bool prefixAbsent = false;
    std::vector<RecordPlan> records;
    std::vector<Expected> results;  // of the first results.size() records
    RunEnd::Kind ending = RunEnd::Kind::complete;
    std::uint64_t endingRecord = 0;  // the index RunEnd names; 0 for none
    std::optional<ReadFailure> readFailure;
    std::size_t keepLead = 0;        // with no records: the lead's bytes kept, 0 for all

    friend void PrintTo(const PoolCase& c, std::ostream* os) { *os << c.name; }
};

const char* stateName(ChunkResult::State state)
{
    switch (state) {
    case ChunkResult::State::ok:
        return "ok";
    case ChunkResult::State::skipped:
        return "skipped";
    case ChunkResult::State::failed:
        return "failed";
    }
    return "?";
}

// One result as a line: "#2 [36, 1077) ok 3000 bytes, cut".
std::string describeResult(std::uint64_t index, std::uint64_t start, std::uint64_t end, std::uint64_t decompressed,
                           ChunkResult::State state, bool cut)
{
    return "#" + std::to_string(index) + " [" + std::to_string(start) + ", " + std::to_string(end) + ") " +
           stateName(state) + " " + std::to_string(decompressed) + " bytes" + (cut ? ", cut" : "") + "\n";
}

std::string describeEnding(RunEnd::Kind kind, std::uint64_t record, int error)
{
    return std::string(runEndKindName(kind)) + " at record " + std::to_string(record) + ", error " + std::to_string(error);
}

// What a run of the pool gave.
struct PoolRun {
    std::string results;  // a line per ChunkResult, in the order delivered
    std::string ending;
    Bytes written;        // what the file holds afterwards
    std::uint64_t counted = 0;
    int writerError = 0;  // what the writer's finish() gave
};

// Runs the pool over input, its output going to fd; written is left empty.
PoolRun runPoolTo(int fd, std::FILE* input, bool prefixAbsent, const ChunkPool::Settings& settings)
{
    PoolRun run;
    std::atomic<std::uint64_t> counted{0};
    Writer writer(fd, counted);
    RunEnd ending;
    {
        ChunkPool pool(settings, writer, [&run](const ChunkResult& result) {
            run.results += describeResult(result.record.index, result.record.start, result.record.end,
                                          result.decompressed, result.state, result.record.cut());
        });
        ContainerReader reader(input, prefixAbsent);
        std::optional<std::uint64_t> zeroRecordAt;
        ending = readIntoPool(reader, pool, 0, zeroRecordAt);
    }
    run.ending = describeEnding(ending.kind, ending.record.index, ending.error);
    run.writerError = writer.finish();
    run.counted = counted.load();
    return run;
}

PoolRun runPool(std::FILE* input, bool prefixAbsent, const ChunkPool::Settings& settings)
{
    OutputFile out;
    PoolRun run = runPoolTo(out.fd(), input, prefixAbsent, settings);
    run.written = out.contents();
    return run;
}

// Runs the container from a file, or from a stream that fails where the
// case says.
PoolRun runPool(const PoolCase& c, const Built& built, const ChunkPool::Settings& settings)
{
    if (c.readFailure) {
        const ReadFailure& failure = *c.readFailure;
        const qvxtest::FailingInput input(
            built.bytes, static_cast<std::size_t>(built.records.at(failure.record - 1).start + failure.offset));
        return runPool(input.stream(), c.prefixAbsent, settings);
    }
    const qvxtest::InputFile input(built.bytes);
    return runPool(input.stream(), c.prefixAbsent, settings);
}

PoolRun expectedRun(const PoolCase& c, const Built& built)
{
    PoolRun run;
    for (std::size_t i = 0; i < c.results.size(); ++i) {
        const Expected& e = c.results[i];
        const Placed& placed = built.records.at(i);
        const std::uint64_t decompressed = e.output ? placed.payload.size() : 0;
        run.results += describeResult(i + 1, placed.start, placed.end, decompressed, e.state, e.cut);
        if (e.output)
            run.written.insert(run.written.end(), placed.payload.begin(), placed.payload.end());
    }
    run.ending = describeEnding(c.ending, c.endingRecord, c.readFailure ? EIO : 0);
    run.counted = run.written.size();
    return run;
}

void expectSameRun(const PoolRun& got, const PoolRun& want)
{
    EXPECT_EQ(got.results, want.results) << "the results";
    EXPECT_EQ(got.ending, want.ending) << "how the run ended";
    EXPECT_TRUE(got.written == want.written)
        << "the bytes written: " << qvxtest::describeDifference(got.written, want.written);
    EXPECT_EQ(got.counted, want.counted) << "the bytes the writer counted";
    EXPECT_EQ(got.writerError, want.writerError) << "the writer's error: " << platform::errorText(got.writerError);
}

// n good records of varied sizes, some incompressible, with the record at
// twistAt (1 for the first; 0 for none) of kind twist.
std::vector<RecordPlan> manyRecords(std::size_t n, std::size_t twistAt, Kind twist)
{
    std::vector<RecordPlan> records;
    for (std::size_t i = 1; i <= n; ++i) {
        RecordPlan plan{Kind::good};
        plan.random = i % 5 == 0;
        plan.size = static_cast<std::uint32_t>(200 + (i * 7919) % 40000);
        plan.seed = static_cast<unsigned>(i);
        if (i == twistAt)
            plan.kind = twist;
        records.push_back(plan);
    }
    return records;
}

std::vector<PoolCase> poolCases()
{
    const RecordPlan good{Kind::good, 3000, 1};
    const RecordPlan good2{Kind::good, 5000, 2};
    const RecordPlan good3{Kind::good, 2000, 3, 6, true};
    std::vector<PoolCase> cases = {
        {"GoodChunks", false, {good, good2, good3}, {kOk, kOk, kOk}},
        {"GoodChunksWithoutPrefix", true, {good, good2, good3}, {kOk, kOk, kOk}},
        {"DictionaryChunkSkipped", false, {good, {Kind::dictionary, 4000, 4}, good2}, {kOk, kSkipped, kOk}},
        {"EmptyChunkOkWithNoBytes", false, {good, {Kind::empty, 10}, good2}, {kOk, kOkNothing, kOk}},
        {"CorruptInTheMiddle", false, {good, good2, {Kind::corrupt, 4000, 4}, good3, good},
         {kOk, kOk, kFailed}, RunEnd::Kind::chunkFailed, 3},
        {"UOneShortFails", false, {good, {Kind::uShort, 4000, 4}, good2}, {kOk, kFailed}, RunEnd::Kind::chunkFailed, 2},
        {"PaddingWithinC", false, {good, {Kind::padded, 4000, 4}, good2}, {kOk, kOk, kOk}},
        {"ZeroUEndsContainer", false, {good, {Kind::zeroU, 4000, 4}, good2}, {kOk}},
        {"ZeroCEndsContainer", false, {good, {Kind::zeroC, 4000, 4}, good2}, {kOk}},
        {"DataCutStreamComplete", false, {good, {Kind::cPastStream, 4000, 4}}, {kOk, kOkCut}},
        {"DataCutStreamIncomplete", false, {good, {Kind::dataCut, 4000, 4}}, {kOk, kFailedCut},
         RunEnd::Kind::chunkFailed, 2},
        {"LeadOnly", false, {}, {}},
        {"LeadCut", false, {}, {}, RunEnd::Kind::complete, 0, std::nullopt, 7},
        {"ManyChunks", false, manyRecords(60, 0, Kind::good), std::vector<Expected>(60, kOk)},
        {"ManyChunksCorruptLate", false, manyRecords(60, 45, Kind::corrupt),
         [] {
             std::vector<Expected> results(44, kOk);
             results.push_back(kFailed);
             return results;
         }(),
         RunEnd::Kind::chunkFailed, 45},
        {"ReadFailsWithinSizes", false, {good, good2, good3}, {kOk}, RunEnd::Kind::readFailed, 2, ReadFailure{2, 3}},
        {"ReadFailsWithinData", false, {good, good2, good3}, {kOk, kOk}, RunEnd::Kind::readFailed, 3,
         ReadFailure{3, 20}},
    };
    for (unsigned cut = 1; cut <= 7; ++cut) {
        cases.push_back({"SizesCutAfter" + std::to_string(cut) + "Bytes", false, {good, {Kind::sizesCut, 4000, 4, 6, false, cut}},
                         {kOk, kFailedCut}, RunEnd::Kind::chunkFailed, 2});
        // Zeros for U: a record that ends the container once U is whole,
        // and before that one cut short like any other.
        if (cut < 4)
            cases.push_back({"SizesCutAfter" + std::to_string(cut) + "BytesOfZeros", false,
                             {good, {Kind::sizesCutZeroU, 4000, 4, 6, false, cut}}, {kOk, kFailedCut}, RunEnd::Kind::chunkFailed, 2});
        else
            cases.push_back({"SizesCutAfter" + std::to_string(cut) + "BytesZeroU", false,
                             {good, {Kind::sizesCutZeroU, 4000, 4, 6, false, cut}}, {kOk}});
    }
    return cases;
}

class ToolCorePoolTest : public testing::TestWithParam<PoolCase> {};

TEST_P(ToolCorePoolTest, ResultsEndingAndBytesAtEveryWorkerCount)
{
    const PoolCase& c = GetParam();
    if (c.readFailure && !qvxtest::FailingInput::available())
        GTEST_SKIP() << "no input stream that fails on this platform (it needs custom stdio streams)";
    Built built = build(c.prefixAbsent, c.records);
    if (c.keepLead != 0)
        built.bytes.resize(c.keepLead);
    const PoolRun want = expectedRun(c, built);
    for (const unsigned workers : kWorkerCounts) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        expectSameRun(runPool(c, built, ChunkPool::Settings{workers, kNoBudget}), want);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolCorePoolTest, testing::ValuesIn(poolCases()), qvxtest::CaseName());

// Workers start when a batch waits for one: three small chunks make one
// batch, which starts one worker however many are allowed.
TEST(ToolCorePoolThreads, StartOnlyWhenABatchWaits)
{
    std::vector<RecordPlan> plans;
    for (unsigned i = 1; i <= 3; ++i)
        plans.push_back(RecordPlan{Kind::good, 4000, i});
    const Built built = build(false, plans);
    std::uint64_t want = 0;
    for (const Placed& placed : built.records)
        want += placed.payload.size();
    const qvxtest::InputFile input(built.bytes);
    std::atomic<std::uint64_t> counted{0};
    Writer writer(-1, counted);
    unsigned started = 0;
    {
        ChunkPool pool(ChunkPool::Settings{1024, kNoBudget}, writer, [](const ChunkResult&) {});
        ContainerReader reader(input.stream(), false);
        std::optional<std::uint64_t> zeroRecordAt;
        EXPECT_EQ(readIntoPool(reader, pool, 0, zeroRecordAt).kind, RunEnd::Kind::complete);
        started = pool.threadsStarted();
    }
    EXPECT_EQ(writer.finish(), 0);
    EXPECT_EQ(counted.load(), want) << "the bytes written";
    EXPECT_GE(started, 2u) << "the settler and a worker";
    EXPECT_LE(started, 4u) << "the settler and at most a worker for each chunk";
}

// ---------------------------------------------------------------------------
// The memory budget: one chunk is always allowed.

struct BudgetCase {
    const char* name;
    // The budget, from the smallest and the largest chunk's cost as the
    // pool counts a chunk held (ChunkPool::memoryHeld).
    std::uint64_t (*budget)(std::uint64_t smallest, std::uint64_t largest);

    friend void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }
};

const BudgetCase kBudgetCases[] = {
    {"OneByte", [](std::uint64_t, std::uint64_t) -> std::uint64_t { return 1; }},
    {"LessThanTheSmallestChunk", [](std::uint64_t smallest, std::uint64_t) { return smallest - 1; }},
    {"TheLargestChunk", [](std::uint64_t, std::uint64_t largest) { return largest; }},
    {"JustUnderTwoSmallestChunks", [](std::uint64_t smallest, std::uint64_t) { return 2 * smallest - 1; }},
};

class ToolCoreBudgetTest : public testing::TestWithParam<BudgetCase> {};

TEST_P(ToolCoreBudgetTest, PoolCompletesWithTheSameBytes)
{
    // Chunks of much the same cost, so that a budget may be under two of
    // the smallest and still hold the largest.
    PoolCase c{"budget", false, {}, std::vector<Expected>(24, kOk)};
    for (unsigned i = 1; i <= 24; ++i)
        c.records.push_back(RecordPlan{Kind::good, 20000 + 150 * i, i});
    const Built built = build(c.prefixAbsent, c.records);
    std::uint64_t smallest = kNoBudget;
    std::uint64_t largest = 0;
    for (const Placed& placed : built.records) {
        Record record;
        record.c = static_cast<std::uint32_t>(placed.end - placed.start - 8);
        record.u = static_cast<std::uint32_t>(placed.payload.size());
        const std::uint64_t cost = ChunkPool::memoryHeld(record);
        smallest = std::min(smallest, cost);
        largest = std::max(largest, cost);
    }
    const std::uint64_t budget = GetParam().budget(smallest, largest);
    ASSERT_LT(budget, 2 * smallest) << "the budget holds two chunks";
    const PoolRun want = expectedRun(c, built);
    for (const unsigned workers : kWorkerCounts) {
        SCOPED_TRACE(std::to_string(workers) + " workers, a budget of " + std::to_string(budget) + " bytes");
        expectSameRun(runPool(c, built, ChunkPool::Settings{workers, budget}), want);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolCoreBudgetTest, testing::ValuesIn(kBudgetCases), qvxtest::CaseName());

// ---------------------------------------------------------------------------
// A mapped input that shrinks: its pages lost are its own.

// A byte offset within a page that stands for the page's last byte.
constexpr std::size_t kLastByte = std::numeric_limits<std::size_t>::max();

struct LostPageCase {
    const char* name;
    std::size_t wholePages;  // the file's size: whole pages and a tail
    std::size_t tail;
    std::size_t readPage;    // where the byte is read once the file is empty
    std::size_t readOffset;  // within that page, or kLastByte

    friend void PrintTo(const LostPageCase& c, std::ostream* os) { *os << c.name; }
};

const LostPageCase kLostPageCases[] = {
    {"FirstPage", 3, 0, 0, 0},
    {"MiddlePage", 3, 0, 1, 100},
    {"LastByteOfTheLastPage", 3, 0, 2, kLastByte},
    {"PartOfTheLastPage", 2, 100, 2, 50},
};

#ifndef _WIN32
std::size_t pageSize()
{
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A file in folder holding content, and a descriptor open on it.
struct MappedFile {
    std::string path;
    Bytes content;
    int fd = -1;
    InputBytes bytes;

    MappedFile(const std::string& folder, const std::string& name, Bytes what)
        : path(platform::joinPath(folder, name)), content(std::move(what))
    {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        if (const int error = platform::openForReading(path, fd))
            throw std::runtime_error("cannot open " + path + ": " + platform::errorText(error));
        bytes = InputBytes::mapFile(fd, content.size());
    }
    ~MappedFile()
    {
        bytes = InputBytes();
        platform::closeFile(fd);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool intact() const
    {
        return bytes.data() != nullptr && bytes.size() == content.size() &&
               std::equal(content.begin(), content.end(), bytes.data());
    }
    // Empties the file under the mapping, and reads the byte at offset.
    unsigned char emptyAndRead(std::size_t offset) const
    {
        if (truncate(path.c_str(), 0) != 0)
            throw std::runtime_error("cannot truncate " + path);
        return static_cast<const volatile unsigned char*>(bytes.data())[offset];
    }
};
#endif

class ToolCoreInputBytesTest : public testing::TestWithParam<LostPageCase> {};

TEST_P(ToolCoreInputBytesTest, PagesLostArePerMapping)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows: a local file cannot shrink while it is mapped";
#else
#if defined(__s390x__)
    if (sizeof(QVX_EMULATOR) > 1)
        GTEST_SKIP() << "qemu-user gives an s390x program's SIGBUS a fault address with its 32-bit halves swapped";
#endif
    const LostPageCase& c = GetParam();
    const std::size_t page = pageSize();
    const std::size_t offset = c.readPage * page + (c.readOffset == kLastByte ? page - 1 : c.readOffset);
    const TemporaryFolder folder;
    std::optional<MappedFile> a(std::in_place, folder.path(), "a", qvxtest::textPayload(c.wholePages * page + c.tail, 5));
    ASSERT_TRUE(a->intact()) << "file A as mapped";
    EXPECT_FALSE(a->bytes.pagesLost()) << "A before it shrank";
    EXPECT_EQ(a->emptyAndRead(offset), 0) << "the byte at " << offset << " of A once A is empty";
    EXPECT_TRUE(a->bytes.pagesLost()) << "A after a read past its end";
    a.reset();

    const MappedFile b(folder.path(), "b", qvxtest::textPayload(c.wholePages * page + c.tail, 6));
    EXPECT_FALSE(b.bytes.pagesLost()) << "B, mapped after A was released";
    EXPECT_TRUE(b.intact()) << "B's bytes";
    EXPECT_EQ(b.emptyAndRead(offset), 0) << "the byte at " << offset << " of B once B is empty";
    EXPECT_TRUE(b.bytes.pagesLost()) << "B after a read past its end";
#endif
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolCoreInputBytesTest, testing::ValuesIn(kLostPageCases), qvxtest::CaseName());

// ---------------------------------------------------------------------------
// The writer.

// Takes back buffers and notes which: its own tokens, and the memory that
// came back for each.
class RecordingOwner : public qvxinflate::BufferOwner {
public:
    void takeBack(ByteBuffer&& buffer, std::uint64_t token) override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        returned_.push_back(Returned{token, buffer.data(), buffer.capacity()});
        buffer.release();
    }

    struct Returned {
        std::uint64_t token;
        const unsigned char* data;
        std::size_t capacity;
    };
    std::vector<Returned> returned() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return returned_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Returned> returned_;
};

constexpr std::size_t kOwners = 3;

// Buffers handed to a writer, each to go back to one of kOwners owners.
class Submissions {
public:
    // Submits a buffer of size bytes, of the owner next in turn.  Returns
    // what submit() returned.
    bool submit(Writer& writer, std::size_t size)
    {
        const std::uint64_t token = 1000 + 7 * sent_.size();
        Bytes content = qvxtest::textPayload(size, static_cast<unsigned>(token));
        ByteBuffer buffer;
        buffer.reserve(std::max<std::size_t>(size, 1));
        buffer.append(content.data(), content.size());
        const std::size_t owner = sent_.size() % kOwners;
        sent_.push_back(Sent{token, owner, buffer.data(), buffer.capacity()});
        bytes_.insert(bytes_.end(), content.begin(), content.end());
        return writer.submit(std::move(buffer), owners_[owner], token);
    }

    // The bytes of every buffer, in submit order.
    const Bytes& bytes() const { return bytes_; }

    // Whether every buffer went back once, to its own owner, with its own
    // token and its own memory: "" or what differed.
    std::string returnsDiffer() const
    {
        std::string differ;
        for (std::size_t owner = 0; owner < kOwners; ++owner) {
            std::map<std::uint64_t, RecordingOwner::Returned> back;
            for (const RecordingOwner::Returned& r : owners_[owner].returned()) {
                if (!back.emplace(r.token, r).second)
                    differ += "owner " + std::to_string(owner) + " got token " + std::to_string(r.token) + " twice; ";
            }
            for (const Sent& sent : sent_) {
                if (sent.owner != owner)
                    continue;
                const auto found = back.find(sent.token);
                if (found == back.end()) {
                    differ += "owner " + std::to_string(owner) + " never got token " + std::to_string(sent.token) + "; ";
                    continue;
                }
                if (found->second.data != sent.data || found->second.capacity != sent.capacity)
                    differ += "token " + std::to_string(sent.token) + " came back in other memory; ";
                back.erase(found);
            }
            for (const auto& [token, r] : back)
                differ += "owner " + std::to_string(owner) + " got token " + std::to_string(token) + ", not its own; ";
        }
        return differ;
    }

    std::size_t returnedCount() const
    {
        std::size_t n = 0;
        for (const RecordingOwner& owner : owners_)
            n += owner.returned().size();
        return n;
    }

private:
    struct Sent {
        std::uint64_t token;
        std::size_t owner;
        const unsigned char* data;
        std::size_t capacity;
    };
    RecordingOwner owners_[kOwners];
    std::vector<Sent> sent_;
    Bytes bytes_;
};

struct OrderCase {
    const char* name;
    std::vector<std::size_t> sizes;

    friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<OrderCase> orderCases()
{
    std::vector<std::size_t> many;
    for (std::size_t i = 0; i < 300; ++i)
        many.push_back(1 + (i * 977) % 3000);
    return {
        {"OneBuffer", {5000}},
        {"ManyMoreThanOneVectorWrite", many},
        {"LargeBuffers", {std::size_t{1} << 20, std::size_t{3} << 20, 17, std::size_t{2} << 20}},
        {"EmptyBuffersAmongThem", {100, 0, 200, 0, 0, 300, 0}},
    };
}

class ToolCoreWriterOrderTest : public testing::TestWithParam<OrderCase> {};

TEST_P(ToolCoreWriterOrderTest, BuffersComeOutInSubmitOrderAndGoBack)
{
    const OrderCase& c = GetParam();
    for (const bool toFile : {true, false}) {
        SCOPED_TRACE(toFile ? "to a file" : "to no descriptor, counted only");
        OutputFile out;
        std::atomic<std::uint64_t> counted{0};
        Submissions submissions;
        {
            Writer writer(toFile ? out.fd() : -1, counted);
            for (const std::size_t size : c.sizes)
                EXPECT_TRUE(submissions.submit(writer, size)) << "submit() of a buffer of " << size << " bytes";
            EXPECT_EQ(writer.drain(), 0) << "drain()";
            EXPECT_EQ(submissions.returnedCount(), c.sizes.size()) << "the buffers back after drain()";
            EXPECT_EQ(writer.finish(), 0) << "finish()";
        }
        EXPECT_EQ(submissions.returnsDiffer(), "") << "the buffers that went back";
        EXPECT_EQ(counted.load(), submissions.bytes().size()) << "the bytes counted";
        const Bytes written = out.contents();
        const Bytes want = toFile ? submissions.bytes() : Bytes{};
        EXPECT_TRUE(written == want) << "the file: " << qvxtest::describeDifference(written, want);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolCoreWriterOrderTest, testing::ValuesIn(orderCases()), qvxtest::CaseName());

// A destination every write to which fails.
class FailingDestination {
public:
    virtual ~FailingDestination() = default;
    virtual int fd() const = 0;
};

// A file open only for reading.
class ReadOnlyFile : public FailingDestination {
public:
    ReadOnlyFile()
    {
        out_.close();
        if (const int error = platform::openForReading(out_.path(), fd_))
            throw std::runtime_error("cannot open " + out_.path() + ": " + platform::errorText(error));
    }
    ~ReadOnlyFile() override { platform::closeFile(fd_); }
    int fd() const override { return fd_; }

private:
    OutputFile out_;
    int fd_ = -1;
};

#ifndef _WIN32
// The write end of a pipe whose read end is closed, SIGPIPE ignored
// meanwhile.
class ClosedPipe : public FailingDestination {
public:
    ClosedPipe()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &previous_);
        int ends[2];
        if (pipe(ends) != 0)
            throw std::runtime_error("pipe failed");
        close(ends[0]);
        fd_ = ends[1];
    }
    ~ClosedPipe() override
    {
        close(fd_);
        sigaction(SIGPIPE, &previous_, nullptr);
    }
    int fd() const override { return fd_; }

private:
    struct sigaction previous_ {};
    int fd_ = -1;
};
#endif

struct FailureCase {
    const char* name;
    // The destination, or null where the platform has none such.
    std::unique_ptr<FailingDestination> (*make)();
    int error;  // what error() gives

    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

// msvcrt's write() to a descriptor opened for reading fails with EACCES.
constexpr int kReadOnlyWriteError = qvxtest::kWindows ? EACCES : EBADF;

const FailureCase kFailureCases[] = {
    {"ReadOnlyDescriptor", [] { return std::unique_ptr<FailingDestination>(std::make_unique<ReadOnlyFile>()); },
     kReadOnlyWriteError},
#ifndef _WIN32
    {"PipeWithNoReader", [] { return std::unique_ptr<FailingDestination>(std::make_unique<ClosedPipe>()); }, EPIPE},
#else
    {"PipeWithNoReader", nullptr, 0},
#endif
};

class ToolCoreWriterFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(ToolCoreWriterFailureTest, FailedWriteStopsSubmitsAndEveryBufferGoesBack)
{
    const FailureCase& c = GetParam();
    if (c.make == nullptr)
        GTEST_SKIP() << "Windows has no SIGPIPE to ignore: the case is a POSIX pipe's";
    const std::unique_ptr<FailingDestination> destination = c.make();
    std::atomic<std::uint64_t> counted{0};
    Submissions submissions;
    constexpr std::size_t kAfter = 5;
    {
        Writer writer(destination->fd(), counted);
        submissions.submit(writer, 4000);
        const int drained = writer.drain();
        EXPECT_EQ(drained, c.error) << "drain() after the first write: " << platform::errorText(drained);
        EXPECT_EQ(writer.error(), c.error) << "error()";
        for (std::size_t i = 0; i < kAfter; ++i)
            EXPECT_FALSE(submissions.submit(writer, 1000 + 100 * i)) << "submit() " << i + 1 << " after the failure";
        EXPECT_EQ(writer.finish(), c.error) << "finish()";
    }
    EXPECT_EQ(submissions.returnedCount(), 1 + kAfter) << "takeBack() calls";
    EXPECT_EQ(submissions.returnsDiffer(), "") << "the buffers that went back";
    EXPECT_EQ(counted.load(), 0u) << "the bytes counted as written";
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolCoreWriterFailureTest, testing::ValuesIn(kFailureCases), qvxtest::CaseName());

// An owner whose takeBack() throws: on the writer's thread, the exception
// fails the output as a failed write does, every buffer still goes back,
// and it comes back out, as it was, to end the run with.  Through an
// Output of a named file, the run ends with it, and OUT keeps its bytes
// with no temporary file left beside it.

// Takes back buffers as RecordingOwner does, and throws at the first.
class ThrowingOwner : public RecordingOwner {
public:
    explicit ThrowingOwner(void (*toThrow)()) : toThrow_(toThrow) {}

    void takeBack(ByteBuffer&& buffer, std::uint64_t token) override
    {
        RecordingOwner::takeBack(std::move(buffer), token);
        if (!thrown_.exchange(true))
            toThrow_();
    }

private:
    void (*toThrow_)();
    std::atomic<bool> thrown_{false};
};

struct ThrowCase {
    const char* name;
    void (*toThrow)();
    int error;         // what error() gives
    const char* what;  // of the exception that comes back out

    friend void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }
};

const ThrowCase kThrowCases[] = {
    {"OutOfMemory", [] { throw std::bad_alloc(); }, ENOMEM, std::bad_alloc().what()},
    {"AnyOtherException", [] { throw std::runtime_error("the owner failed"); }, EIO, "the owner failed"},
};

ByteBuffer bufferOf(std::size_t size)
{
    const Bytes content = qvxtest::textPayload(size, 3);
    ByteBuffer buffer;
    buffer.append(content.data(), content.size());
    return buffer;
}

// What rethrowFailure() throws: its what(), or "" when it returns.
std::string failureOf(const Writer& writer)
{
    try {
        writer.rethrowFailure();
    } catch (const std::exception& caught) {
        return caught.what();
    }
    return "";
}

class ToolCoreWriterThrowingOwnerTest : public testing::TestWithParam<ThrowCase> {};

TEST_P(ToolCoreWriterThrowingOwnerTest, FailsTheOutputAndComesBackOut)
{
    const ThrowCase& c = GetParam();
    OutputFile out;
    std::atomic<std::uint64_t> counted{0};
    ThrowingOwner owner(c.toThrow);
    constexpr std::size_t kAfter = 3;
    {
        Writer writer(out.fd(), counted);
        // Its own result may tell of the throw already.
        writer.submit(bufferOf(4000), owner, 1);
        EXPECT_EQ(writer.drain(), c.error) << "drain() after the owner threw";
        EXPECT_EQ(writer.error(), c.error) << "error()";
        for (std::size_t i = 0; i < kAfter; ++i)
            EXPECT_FALSE(writer.submit(bufferOf(1000), owner, 2 + i)) << "submit() " << i + 1 << " after the throw";
        EXPECT_EQ(writer.finish(), c.error) << "finish()";
        EXPECT_EQ(failureOf(writer), c.what) << "the exception that comes back out";
    }
    EXPECT_EQ(owner.returned().size(), 1 + kAfter) << "takeBack() calls";
    EXPECT_EQ(counted.load(), 4000u) << "the bytes counted: the first buffer's, written before it went back";

    const TemporaryFolder folder;
    const std::string outPath = platform::joinPath(folder.path(), "out");
    const Bytes old = {'k', 'e', 'e', 'p', '\n'};
    qvxtest::writeFile(outPath, old);
    platform::FileStatus input;
    ASSERT_EQ(platform::statusOf(folder.path(), input), 0);
    ThrowingOwner outputOwner(c.toThrow);
    std::string endedWith;
    {
        qvxinflate::OutputChoice choice;
        choice.kind = qvxinflate::OutputChoice::Kind::namedFile;
        choice.path = outPath;
        choice.force = true;
        qvxinflate::Output output(choice, input);
        output.writer().submit(bufferOf(4000), outputOwner, 1);
        try {
            output.finish();
        } catch (const std::exception& caught) {
            endedWith = caught.what();
        }
    }
    EXPECT_EQ(endedWith, c.what) << "what Output::finish() ended with";
    EXPECT_EQ(qvxtest::folderEntries(folder.path()), std::vector<std::string>{"out"}) << "the output's folder";
    const Bytes kept = qvxtest::readBytes(outPath);
    EXPECT_TRUE(kept == old) << "OUT: " << qvxtest::describeDifference(kept, old);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolCoreWriterThrowingOwnerTest, testing::ValuesIn(kThrowCases), qvxtest::CaseName());

// The pool's writes to a destination that fails them: the run ends as a
// failed write, whenever the failure is found, after results in container
// order.
class ToolCorePoolWriteFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(ToolCorePoolWriteFailureTest, RunEndsAsWriteFailed)
{
    const FailureCase& c = GetParam();
    if (c.make == nullptr)
        GTEST_SKIP() << "Windows has no SIGPIPE to ignore: the case is a POSIX pipe's";
    const PoolCase whole{"whole", false, manyRecords(30, 0, Kind::good), std::vector<Expected>(30, kOk)};
    const Built built = build(whole.prefixAbsent, whole.records);
    const PoolRun complete = expectedRun(whole, built);
    // Where the failure is found, and what is running or waiting then,
    // differs from run to run: a few runs meet more of those points.
    constexpr int kRuns = 10;
    for (const unsigned workers : kWorkerCounts) {
        for (int runNumber = 1; runNumber <= kRuns; ++runNumber) {
            SCOPED_TRACE(std::to_string(workers) + " workers, run " + std::to_string(runNumber));
            const std::unique_ptr<FailingDestination> destination = c.make();
            const qvxtest::InputFile input(built.bytes);
            const PoolRun run = runPoolTo(destination->fd(), input.stream(), whole.prefixAbsent,
                                          ChunkPool::Settings{workers, kNoBudget});
            EXPECT_EQ(run.ending, describeEnding(RunEnd::Kind::writeFailed, 0, c.error)) << "how the run ended";
            EXPECT_EQ(run.writerError, c.error) << "the writer's error";
            EXPECT_EQ(run.counted, 0u) << "the bytes counted as written";
            EXPECT_FALSE(run.results.empty()) << "no result before the failed write";
            EXPECT_EQ(complete.results.compare(0, run.results.size(), run.results), 0)
                << "the results are not the first of the container's:\n" << run.results;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolCorePoolWriteFailureTest, testing::ValuesIn(kFailureCases), qvxtest::CaseName());

// The words of an error are glibc's on every platform, so that a message
// reads the same on Windows, whose C runtime words some differently ("Not
// enough space" for ENOMEM).  The table holds every error that the Windows
// layer makes of the system's codes, and those the tool gives itself; on
// Linux the test holds the table to glibc, on Windows the layer to the
// table.
TEST(ToolCorePlatform, ErrorWordsAreGlibcsOnEveryPlatform)
{
    const struct {
        int error;
        const char* words;
    } glibcWords[] = {
        {ENOENT, "No such file or directory"},
        {EACCES, "Permission denied"},
        {EEXIST, "File exists"},
        {EBADF, "Bad file descriptor"},
        {ENOMEM, "Cannot allocate memory"},
        {ENOSPC, "No space left on device"},
        {EPIPE, "Broken pipe"},
        {EXDEV, "Invalid cross-device link"},
        {ENOTEMPTY, "Directory not empty"},
        {EILSEQ, "Invalid or incomplete multibyte or wide character"},
        {EIO, "Input/output error"},
        {EFBIG, "File too large"},
        {EISDIR, "Is a directory"},
        {ENAMETOOLONG, "File name too long"},
        {EAGAIN, "Resource temporarily unavailable"},
        {ENXIO, "No such device or address"},
    };
    for (const auto& entry : glibcWords)
        EXPECT_EQ(platform::errorText(entry.error), entry.words) << "error " << entry.error;
}

// A UTF-8 name reaches the file system whole, in Japanese script or with an
// accented letter: made, found, resolved, moved and removed by it, and
// listed as it was made.
TEST(ToolCorePlatform, NamesInOtherScriptsRoundTrip)
{
    const TemporaryFolder folder;
    const std::string made = platform::joinPath(folder.path(), u8"日本語-café");
    const std::string moved = platform::joinPath(folder.path(), u8"出力-résumé");
    int fd = -1;
    ASSERT_EQ(platform::createExclusive(made, nullptr, std::string(), fd), 0);
    const platform::ConstBytes abc{"abc", 3};
    EXPECT_EQ(platform::writeVector(fd, &abc, 1), 0);
    EXPECT_EQ(platform::closeFile(fd), 0);
    platform::FileStatus status;
    ASSERT_EQ(platform::statusOf(made, status), 0);
    EXPECT_TRUE(status.regular());
    EXPECT_EQ(status.size, 3u);
    std::string resolved;
    ASSERT_EQ(platform::resolvePath(made, resolved), 0);
    EXPECT_EQ(platform::splitPath(resolved).base, u8"日本語-café");
    ASSERT_EQ(platform::moveIntoPlace(made, moved, false, false), 0);
    EXPECT_FALSE(platform::nameTaken(made));
    EXPECT_EQ(qvxtest::folderEntries(folder.path()), std::vector<std::string>{u8"出力-résumé"});
    ASSERT_EQ(platform::openForReading(moved, fd), 0);
    char bytes[8] = {};
    int error = 0;
    EXPECT_EQ(platform::readSome(fd, bytes, sizeof bytes, error), 3);
    EXPECT_EQ(std::string(bytes, 3), "abc");
    EXPECT_EQ(platform::closeFile(fd), 0);
    platform::removeFile(moved);
    EXPECT_FALSE(platform::nameTaken(moved));
}

#ifdef _WIN32
// A name that is not UTF-8 has no UTF-16 form: every function that takes
// one fails on it with EILSEQ, rather than open what a replacement
// character would name, and nothing is made.
TEST(ToolCorePlatform, NameThatIsNotUtf8FailsCleanly)
{
    const TemporaryFolder folder;
    const std::string bad = platform::joinPath(folder.path(), "a\xff" "b");
    const std::string good = platform::joinPath(folder.path(), "good");
    int fd = -1;
    EXPECT_EQ(platform::openForReading(bad, fd), EILSEQ);
    EXPECT_EQ(platform::openForWriting(bad, fd), EILSEQ);
    EXPECT_EQ(platform::createExclusive(bad, nullptr, std::string(), fd), EILSEQ);
    platform::FileStatus status;
    EXPECT_EQ(platform::statusOf(bad, status), EILSEQ);
    std::string resolved;
    EXPECT_EQ(platform::resolvePath(bad, resolved), EILSEQ);
    EXPECT_FALSE(platform::nameTaken(bad));
    EXPECT_EQ(platform::moveIntoPlace(bad, good, false, false), EILSEQ);
    platform::removeFile(bad);
    EXPECT_EQ(qvxtest::folderEntries(folder.path()), std::vector<std::string>{});
}
#endif

} // namespace
