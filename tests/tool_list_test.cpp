// qvxinflate -l: a table on standard output, in the human form or with
// --robot, and nothing decompressed written.
#include <cstdint>
#include <cstdio>
#include <string>

#include "tool_support.h"

namespace qvxtool {
namespace {

// Table-driven cases and one generated container check what the listing prints. Each row of the
// table pairs a command line with its exit status, text on standard error and the table expected
// on standard output, and the shared ToolTest fixture runs it. The separate size test builds its
// own container, lists it in robot form and compares the last chunk line and the file line with
// values worked out from the container's bytes.
std::vector<ToolCase> listCases()
{
    // A failed input does not end a listing: the inputs after it are still listed, and the run
    // exits with 1 for bad data or 2 for a file that cannot be opened.
    return {
        {"ListInventorWithAFailure", {"inventor", "-l", "@good.zz", "@data.gz"}, 1, "data.gz: not a valid zlib stream", "inventor-list"},
        {"ListTorvane", {"torvane", "-l", "@container.tvc"}, 0, "", "container-list"},
        {"ListTorvaneSkippedChunk", {"torvane", "--list", "@dict.tvc"}, 0, "was skipped: it needs a preset dictionary", "dict-list"},
        {"ListTorvaneFailureInTheMiddle", {"torvane", "-l", "@corrupt.tvc"}, 1, corruptContainerFailure(), "corrupt-list"},
        {"ListRecordCutInItsSizeFields", {"torvane", "-l", "--robot", "@cut-sizes.tvc"}, 1, fixtures().chunkFailure("cut-sizes.tvc", 2, "is cut short: the input ends within its size fields"), "cut-sizes-list"},
        {"ListEmptyChunkBeforeACutRecord", {"torvane", "-l", "--robot", "@empty-then-cut.tvc"}, 1, fixtures().chunkFailure("empty-then-cut.tvc", 2, "is cut short: the input ends within its size fields"), "empty-then-cut-list"},
        {"ListStatedDataPastTheEnd", {"torvane", "-lq", "--robot", "@states-more.tvc"}, 0, "", "states-more-list"},
        {"ListRatioTooLargeForItsColumn", {"inventor", "-lq", "@padded.zz"}, 0, "", "padded-list"},
        {"ListBytesAfterTheStream", {"inventor", "-l", "@two-streams.zz"}, 0, "two-streams.zz: warning: ", "two-streams-list"},
        {"ListRobotBytesAfterTheStream", {"inventor", "-lq", "--robot", "@text-then-line.zz", "@good.zz", "@data.gz"}, 1, "data.gz: not a valid zlib stream", "bytes-after-list"},
        {"ListInventorAfterAMissingFirstFile", {"inventor", "-l", "@missing", "@good.zz"}, 2, "missing: cannot open: No such file or directory\n", "inventor-list-after-missing"},
        {"ListTorvaneAfterAMissingFirstFile", {"torvane", "-l", "@missing", "@container.tvc"}, 2, "missing: cannot open: No such file or directory\n", "container-list-after-missing"},
        {"ListGoesOnAfterAMissingFile", {"torvane", "-l", "--robot", "@container.tvc", "@missing"}, 2, "missing: cannot open: No such file or directory\n", "list-after-missing"},
        {"ListNamesInOtherScripts", {"inventor", "-l", "--robot", u8"@日本語.zz", u8"@café.zz"}, 0, "", "names-list"},
        {"ListRobotSeveralFiles", {"torvane", "-lq", "--robot", "@dict.tvc", "@corrupt.tvc"}, 1, corruptContainerFailure(), "list-robot"},
    };
}

// GoogleTest calls listCases() while it registers tests, so the fixtures() calls in the rows run
// before any test body, even when a filter leaves these cases out.
INSTANTIATE_TEST_SUITE_P(Cases, ToolTest, testing::ValuesIn(listCases()), qvxtest::CaseName());

// Sizes past 4 GiB are listed exactly, with no 32-bit wrap: 17 chunks of
// 256 MiB of zeros, 4.25 GiB in all, made only for this test.
TEST(ToolList, SizesPastFourGiBAreExact)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a test of sizes, not of threads, and slow under ThreadSanitizer";
#endif
    // Both conditions must hold, so a native s390x run and other emulated targets still do the
    // test.
    if (kEmulated && kS390x)
        GTEST_SKIP() << "inflating 4.25 GiB takes about 90 s under qemu-user for s390x, most of the stage; "
                        "the 64-bit sums are the same as on x86_64 and aarch64, where this runs";
    constexpr std::uint32_t kChunk = std::uint32_t{256} << 20;
    // With 17 chunks a 32-bit sum would wrap to 268435456, the size of a single chunk, which looks
    // plausible but differs from the true 4563402752.
    constexpr int kChunks = 17;
    const Bytes zeros = qvxtest::zlibCompress(Bytes(kChunk, 0), 1);
    Bytes large = qvxtest::containerLead(true);
    // One compressed stream serves all the records, so only one chunk of zeros is ever held
    // uncompressed here.
    for (int i = 0; i < kChunks; ++i)
        qvxtest::appendRecord(large, kChunk, static_cast<std::uint32_t>(zeros.size()), zeros);
    const std::string path = fixtures().path("large.tvc");
    qvxtest::writeFile(path, large);

    const ToolRun run = runTool({"torvane", "-l", "--robot", path}, "/dev/null", "");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string table(run.out.begin(), run.out.end());
    // Widening before the multiplication matters: a 32-bit product would wrap and make the
    // expected total wrong.
    const std::uint64_t total = std::uint64_t{kChunk} * kChunks;
    // A record starts 8 bytes before its data, at its two 32-bit size fields, and the last one
    // ends where the container does.
    const std::string lastChunk = "chunk\t17\t" + std::to_string(large.size() - 8 - zeros.size()) + "\t" +
                                  std::to_string(large.size()) + "\t" + std::to_string(kChunk) + "\tok\n";
    const std::string fileLine = "file\t" + std::to_string(large.size()) + "\t" + std::to_string(total) + "\t" +
                                 ToolFixtures::ratio(large.size(), total) + "\tok\t" + path + "\n";
    // Joining the two lines also checks that the file line directly follows chunk 17.
    expectToHold("stdout", table, lastChunk + fileLine);
    std::remove(path.c_str());
}

} // namespace
} // namespace qvxtool
