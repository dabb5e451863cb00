// qvxinflate torvane's memory at several thread counts: with -M, the peak
// the process reaches stays within what the limit allows, however many
// workers there are; under a limit on the address space, every thread
// count ends as -T 1 does, whether -T 1 completes or runs out of memory,
// and from start-up on no limit ends the tool by a signal; a chunk that
// fails in its batch and not alone leaves the run whole; an allocation
// that fails on one of the tool's own threads ends no run by a signal,
// loses no byte of the output's old ones and leaves no file behind.
// POSIX only: the peak comes from wait4() (qvx_peak_memory), the limit from
// ulimit -v, the failures from preloaded libraries, the progress line's
// terminal from a pseudo-terminal.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <unistd.h>

#include "tool_support.h"

namespace qvxtool {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// n chunks of the same payload: the file is small where the payload
// compresses well, and the chunks' buffers are what the run holds.
std::string writeContainer(const std::string& folder, const std::string& name, unsigned n, const qvxtest::Bytes& payload)
{
    const qvxtest::Bytes stream = qvxtest::zlibCompress(payload, 1);
    qvxtest::Bytes container = qvxtest::containerLead(true);
    for (unsigned i = 0; i < n; ++i) {
        qvxtest::appendRecord(container, qvxtest::size32(payload), qvxtest::size32(stream));
        container.insert(container.end(), stream.begin(), stream.end());
    }
    const std::string path = folder + "/" + name;
    qvxtest::writeFile(path, container);
    return path;
}

// size bytes, the first `random` of them incompressible, the rest one byte
// again and again.
qvxtest::Bytes payload(std::size_t size, std::size_t random)
{
    qvxtest::Bytes bytes = qvxtest::randomPayload(random);
    bytes.resize(size, 'q');
    return bytes;
}

// The containers, made once per test program.
struct Containers {
    std::string folder = qvxtest::makeTemporaryFolder("qvx-memory-");
    // 16 chunks of 8 MiB: each chunk held counts 2 × (C + U), about 16 MiB.
    std::string eightMiB = writeContainer(folder, "16x8M.tvc", 16, payload(8 << 20, 0));
    // 3 chunks of 64 MiB and 28 MiB of compressed data, each alone past a
    // budget of a quarter of the limits below: its buffers of 28 MiB are
    // what glibc's heaps once kept, one heap per thread.
    std::string sixtyFourMiB = writeContainer(folder, "3x64M.tvc", 3, payload(64 << 20, 28 << 20));
    // 2^20 records of one byte: 256 batches, enough for hundreds of
    // workers to run one each and keep their own memory.
    std::string tinyRecords = writeContainer(folder, "1M-tiny.tvc", 1 << 20, payload(1, 0));

    ~Containers() { qvxtest::removeFolder(folder); }
};

const Containers& containers()
{
    static const Containers made;
    return made;
}

bool measurable()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;  // the sanitizers' shadow memory is part of the peak, and of the address space
#else
    return !kEmulated;  // qemu-user's own memory would be, and it applies no ulimit -v
#endif
}

// The thread counts of a row; no option leaves the default.
std::vector<std::string> threadOptions(const char* threads)
{
    if (*threads == '\0')
        return {};
    return {"-T", threads};
}

// -----------------------------------------------------------------------------
// -M holds the peak: every buffer the batches reserve is counted against it,
// and no more workers run than batches are held, so that the peak stays
// within the limit and the tool's own fixed needs (kFixedOverhead: the
// program and its libraries, about 3.5 MiB, the main, writer and settler
// threads), whatever the workers allowed.  Without the limit, 16 chunks of
// 8 MiB in flight would hold 256 MiB.

constexpr std::uint64_t kFixedOverhead = 8 * kMiB;

struct BudgetCase {
    const char* name;
    const char* memoryLimit;
    std::uint64_t limitBytes;
    const char* threads;
    std::string Containers::*container = &Containers::eightMiB;

    friend void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }
};

const BudgetCase kBudgetCases[] = {
    {"OneChunkWithOneThread", "20M", 20 * kMiB, "1"},
    {"OneChunkWithFourThreads", "20M", 20 * kMiB, "4"},
    {"OneChunkWithTheDefaultThreads", "20M", 20 * kMiB, ""},
    {"ThreeChunksWithOneThread", "64M", 64 * kMiB, "1"},
    {"ThreeChunksWithFourThreads", "64M", 64 * kMiB, "4"},
    {"ThreeChunksWith16Threads", "64M", 64 * kMiB, "16"},
    {"ThreeChunksWith64Threads", "64M", 64 * kMiB, "64"},
    {"ThreeChunksWith256Threads", "64M", 64 * kMiB, "256"},
    {"ThreeChunksWith1024Threads", "64M", 64 * kMiB, "1024"},
    {"TinyRecordsWithOneThread", "1M", 1 * kMiB, "1", &Containers::tinyRecords},
    {"TinyRecordsWithFourThreads", "1M", 1 * kMiB, "4", &Containers::tinyRecords},
    {"TinyRecordsWith16Threads", "1M", 1 * kMiB, "16", &Containers::tinyRecords},
    {"TinyRecordsWith64Threads", "1M", 1 * kMiB, "64", &Containers::tinyRecords},
    {"TinyRecordsWith256Threads", "1M", 1 * kMiB, "256", &Containers::tinyRecords},
    {"TinyRecordsWith1024Threads", "1M", 1 * kMiB, "1024", &Containers::tinyRecords},
    {"TinyRecordsWith1024ThreadsAndRoom", "24M", 24 * kMiB, "1024", &Containers::tinyRecords},
};

class ToolMemoryBudgetTest : public testing::TestWithParam<BudgetCase> {};

TEST_P(ToolMemoryBudgetTest, PeakStaysWithinTheLimit)
{
    if (!measurable())
        GTEST_SKIP() << "the peak is not the tool's own here";
    const BudgetCase& c = GetParam();
    const std::string peakPath = containers().folder + "/peak";
    std::vector<std::string> words = {QVX_PEAK_MEMORY_PATH, peakPath};
    for (const std::string& word : toolCommand())
        words.push_back(word);
    for (const char* word : {"torvane", "-t", "-M", c.memoryLimit})
        words.emplace_back(word);
    for (const std::string& word : threadOptions(c.threads))
        words.push_back(word);
    words.push_back(containers().*c.container);
    const std::string errPath = containers().folder + "/stderr";
    const int err = qvxtest::openOrFail(errPath, O_WRONLY | O_CREAT | O_TRUNC);
    const int status = qvxtest::waitForProgram(qvxtest::spawnProgram(words, -1, -1, err, {}, false));
    close(err);
    ASSERT_EQ(status, 0) << "stderr: " << qvxtest::readText(errPath);
    const std::uint64_t peak = std::stoull(qvxtest::readText(peakPath));
    const std::uint64_t bound = kFixedOverhead + c.limitBytes;
    EXPECT_LE(peak, bound) << "peak resident memory " << peak / kMiB << " MiB, bound " << bound / kMiB << " MiB";
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolMemoryBudgetTest, testing::ValuesIn(kBudgetCases), qvxtest::CaseName());

// -----------------------------------------------------------------------------
// Under ulimit -v, a chunk that cannot get its memory while others are held,
// or while the workers' stacks take their room, is run again alone: every
// thread count ends as -T 1 does, with the same message and the same bytes
// before it, over limits from where one chunk does not fit to where it does
// with room to spare.  A chunk of these needs about 200 MiB while it is
// decompressed; with two workers, glibc's heaps of their own once kept 28
// MiB buffers of theirs beside it.

struct LimitCase {
    const char* name;
    std::uint64_t limit;

    friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

const LimitCase kLimitCases[] = {
    {"Limit100MiB", 100 * kMiB}, {"Limit200MiB", 200 * kMiB}, {"Limit230MiB", 230 * kMiB},
    {"Limit260MiB", 260 * kMiB}, {"Limit295MiB", 295 * kMiB}, {"Limit300MiB", 300 * kMiB},
    {"Limit305MiB", 305 * kMiB}, {"Limit400MiB", 400 * kMiB},
};

class ToolMemoryLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(ToolMemoryLimitTest, EveryThreadCountEndsAsOneThreadDoes)
{
    if (!measurable())
        GTEST_SKIP() << "needs ulimit -v for the tool's own address space";
    const LimitCase& c = GetParam();
    const auto runWith = [&c](const char* threads) {
        std::vector<std::string> args = {"torvane"};
        for (const std::string& word : threadOptions(threads))
            args.push_back(word);
        args.push_back(containers().sixtyFourMiB);
        return runTool(args, "/dev/null", "", {}, 0, false, static_cast<rlim_t>(c.limit));
    };
    const ToolRun one = runWith("1");
    for (const char* threads : {"2", "4", ""}) {
        SCOPED_TRACE(*threads == '\0' ? std::string("the default threads") : std::string("-T ") + threads);
        const ToolRun run = runWith(threads);
        EXPECT_EQ(run.status, one.status) << "stderr: " << run.err;
        EXPECT_EQ(run.err, one.err);
        EXPECT_TRUE(run.out == one.out) << "stdout: " << qvxtest::describeDifference(run.out, one.out);
    }
    if (c.limit <= 100 * kMiB) {
        EXPECT_EQ(one.status, 2) << "-T 1 found room for a chunk of 200 MiB in " << c.limit / kMiB << " MiB";
    }
    if (c.limit >= 400 * kMiB) {
        EXPECT_EQ(one.status, 0) << "-T 1: " << one.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolMemoryLimitTest, testing::ValuesIn(kLimitCases), qvxtest::CaseName());

// -----------------------------------------------------------------------------
// Under a limit on the address space, the tool ends as one module call over
// the same input does (qvx_one_call_host) with the tool's own fixed needs
// less (kToolsOwnNeedsKiB: its code beside the module's and the input's
// buffer, about 400 KiB, and the stacks of the settler, a worker and the
// writer, 1 MiB and a guard page each, which start only where there is
// room for them): wherever that call completes, the tool completes with the
// same bytes; elsewhere it completes too, or fails with status 2 and a
// message that it is out of memory, and a beginning of those bytes.  Never
// more bytes, another status (a valid chunk blamed for zlib's want of
// memory), a signal (a stream that could not be made, asked where it
// stood; libstdc++'s pool for exceptions left without memory at start-up,
// which ended the tool in std::terminate), or a write refused for want of
// memory written twice.  The limits sweep the windows where each was
// found, at several thread counts.  Near the limits where the program can
// be loaded at all, the loader may fail it (status 127, its own message).

constexpr std::uint64_t kToolsOwnNeedsKiB = 4096;

struct SweepCase {
    const char* name;
    const char* payload;
    unsigned records;
    std::uint64_t fromKiB;
    std::uint64_t toKiB;
    std::uint64_t stepKiB;

    friend void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }
};

const SweepCase kSweepCases[] = {
    // From where the loader stops failing, on x86_64 and i386.
    {"ThreeRecords", "three records, each of these bytes", 3, 5500, 14500, 20},
    {"ThreeThousandRecordsOfOneByte", "x", 3000, 9500, 14500, 50},
    {"FiveThousandRecordsOfFiveBytes", "hello", 5000, 5500, 14500, 100},
    {"HundredThousandRecordsOfOneByte", "x", 100000, 9500, 14500, 100},
};

// Whether one module call over the container at path completes under a
// limit of kib KiB on the address space.
bool oneCallCompletes(const std::string& path, std::uint64_t kib)
{
    qvxtest::ProgramStreams streams;
    streams.stdinPath = path;
    streams.stdoutPath = containers().folder + "/one-call.out";
    streams.stderrPath = containers().folder + "/one-call.err";
    return qvxtest::runProgram({QVX_ONE_CALL_HOST_PATH}, streams, {}, 0, false, kib * 1024) == 0;
}

// The loader's own failure to start the program, for want of memory to map
// its libraries or to set them up: status 127, which the tool never gives,
// and the loader's message, not one of the tool's.
bool notLoaded(const ToolRun& run)
{
    return run.status == 127 && run.err.rfind("qvxinflate: ", 0) != 0;
}

class ToolMemorySweepTest : public testing::TestWithParam<SweepCase> {};

TEST_P(ToolMemorySweepTest, EndsAsOneCallDoes)
{
    if (!measurable())
        GTEST_SKIP() << "needs ulimit -v for the tool's own address space";
    const SweepCase& c = GetParam();
    const std::string text = c.payload;
    const qvxtest::Bytes chunk(text.begin(), text.end());
    const std::string path = writeContainer(containers().folder, std::string(c.name) + ".tvc", c.records, chunk);
    qvxtest::Bytes want;
    for (unsigned i = 0; i < c.records; ++i)
        want.insert(want.end(), chunk.begin(), chunk.end());
    for (std::uint64_t kib = c.fromKiB; kib <= c.toKiB; kib += c.stepKiB) {
        const bool mustComplete = oneCallCompletes(path, kib - kToolsOwnNeedsKiB);
        for (const char* threads : {"1", "2", "8", ""}) {
            std::vector<std::string> args = {"torvane"};
            for (const std::string& word : threadOptions(threads))
                args.push_back(word);
            args.push_back(path);
            const ToolRun run = runTool(args, "/dev/null", "", {}, 0, false, static_cast<rlim_t>(kib * 1024));
            // Near the least limit it loads under, where the loader's
            // mappings land decides whether it loads at all.
            if (notLoaded(run) && !mustComplete)
                continue;
            const std::string where = std::to_string(kib) + " KiB, " + (*threads == '\0' ? "the default threads" : std::string("-T ") + threads);
            const bool beginning = run.out.size() <= want.size() && std::equal(run.out.begin(), run.out.end(), want.begin());
            if (mustComplete || run.status == 0) {
                ASSERT_EQ(run.status, 0) << where << ", where one call completes with " << kToolsOwnNeedsKiB
                                         << " KiB less; stderr: " << run.err;
                ASSERT_TRUE(run.out == want) << where << ": status 0 with " << qvxtest::describeDifference(run.out, want);
            } else {
                ASSERT_EQ(run.status, 2) << where << ", stderr: " << run.err;
                ASSERT_NE(run.err.find("out of memory"), std::string::npos) << where << ": " << run.err;
                ASSERT_TRUE(beginning) << where << ": status 2 after " << qvxtest::describeDifference(run.out, want);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolMemorySweepTest, testing::ValuesIn(kSweepCases), qvxtest::CaseName());

// -----------------------------------------------------------------------------
// A chunk that fails in its batch and then decompresses alone: the rest of
// the batch still runs, and the run ends as if nothing had failed, at every
// thread count.  One uncompress() of the run fails as if zlib had no memory
// (qvx_fail_uncompress, preloaded); ten small chunks make one batch.  Each
// run has a deadline, so that one that hangs fails with status 124; the
// runs are repeated, since a lost wakeup hangs only some of them.

bool preloadable()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;  // the sanitizers' runtime must be the first library loaded
#else
    return !kEmulated;
#endif
}

struct RetryCase {
    const char* name;
    const char* failingCall;

    friend void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }
};

const RetryCase kRetryCases[] = {{"FirstChunk", "1"}, {"SecondChunk", "2"}, {"LastChunk", "10"}};

class ToolRetryAloneTest : public testing::TestWithParam<RetryCase> {};

TEST_P(ToolRetryAloneTest, TheRestOfTheBatchStillRuns)
{
    if (!preloadable())
        GTEST_SKIP() << "the failing uncompress() is preloaded";
    const RetryCase& c = GetParam();
    const qvxtest::Bytes chunk = payload(3000, 1000);
    const std::string container = writeContainer(containers().folder, "ten.tvc", 10, chunk);
    qvxtest::Bytes want;
    for (int i = 0; i < 10; ++i)
        want.insert(want.end(), chunk.begin(), chunk.end());
    const std::string outPath = containers().folder + "/retry.out";
    const std::string errPath = containers().folder + "/retry.err";
    const std::string markPath = containers().folder + "/retry.failed";
    const std::string countPath = containers().folder + "/retry.calls";
    const std::vector<std::string> preloaded = {QVX_TIMEOUT_PATH, "60", QVX_ENV_PATH,
                                                std::string("LD_PRELOAD=") + QVX_FAIL_UNCOMPRESS_PATH,
                                                std::string("QVX_FAIL_UNCOMPRESS=") + c.failingCall,
                                                "QVX_FAILED_MARK=" + markPath, "QVX_COUNT_UNCOMPRESS=" + countPath};
    for (const char* threads : {"1", "2", "4", ""}) {
        SCOPED_TRACE(*threads == '\0' ? std::string("the default threads") : std::string("-T ") + threads);
        std::vector<std::string> words = preloaded;
        for (const std::string& word : toolCommand())
            words.push_back(word);
        words.emplace_back("torvane");
        for (const std::string& word : threadOptions(threads))
            words.push_back(word);
        words.push_back(container);
        for (int round = 0; round < 20; ++round) {
            unlink(markPath.c_str());
            unlink(countPath.c_str());
            const int out = qvxtest::openOrFail(outPath, O_WRONLY | O_CREAT | O_TRUNC);
            const int err = qvxtest::openOrFail(errPath, O_WRONLY | O_CREAT | O_TRUNC);
            const int status = qvxtest::waitForProgram(qvxtest::spawnProgram(words, -1, out, err, {}, false));
            close(out);
            close(err);
            ASSERT_EQ(status, 0) << "round " << round << (status == 124 ? ", hung" : "")
                                 << "; stderr: " << qvxtest::readText(errPath);
            ASSERT_EQ(qvxtest::readText(errPath), "");
            ASSERT_EQ(access(markPath.c_str(), F_OK), 0) << "round " << round << ": no uncompress() call failed";
            const qvxtest::Bytes got = qvxtest::readBytes(outPath);
            ASSERT_TRUE(got == want) << "round " << round << ": " << qvxtest::describeDifference(got, want);
            ASSERT_EQ(qvxtest::readBytes(countPath).size(), 11u)
                << "round " << round << ": uncompress() calls, each chunk once and the failed one again";
        }
    }
}

// A chunk whose data is at fault is handed to zlib once: zlib's own look at
// it tells corrupt data from a chunk that ran out of memory, and only the
// latter runs again.  Two good chunks, a corrupt one, and a good one after
// it in the same batch: three calls, at every thread count.
TEST(ToolFailedChunk, IsDecompressedOnce)
{
    if (!preloadable())
        GTEST_SKIP() << "the counting uncompress() is preloaded";
    const qvxtest::Bytes chunk = payload(3000, 1000);
    const qvxtest::Bytes stream = qvxtest::zlibCompress(chunk, 1);
    qvxtest::Bytes container = qvxtest::containerLead(true);
    const auto appendGood = [&] {
        qvxtest::appendRecord(container, qvxtest::size32(chunk), qvxtest::size32(stream));
        container.insert(container.end(), stream.begin(), stream.end());
    };
    appendGood();
    appendGood();
    qvxtest::appendRecord(container, qvxtest::size32(chunk), 100);
    container.insert(container.end(), 100, 0xAA);
    appendGood();
    const std::string path = containers().folder + "/corrupt-third.tvc";
    qvxtest::writeFile(path, container);
    const std::string countPath = containers().folder + "/corrupt.calls";
    qvxtest::Bytes want = chunk;
    want.insert(want.end(), chunk.begin(), chunk.end());
    for (const char* threads : {"1", "4", ""}) {
        SCOPED_TRACE(*threads == '\0' ? std::string("the default threads") : std::string("-T ") + threads);
        unlink(countPath.c_str());
        std::vector<std::string> words = {QVX_TIMEOUT_PATH, "60", QVX_ENV_PATH,
                                          std::string("LD_PRELOAD=") + QVX_FAIL_UNCOMPRESS_PATH,
                                          "QVX_COUNT_UNCOMPRESS=" + countPath};
        for (const std::string& word : toolCommand())
            words.push_back(word);
        words.emplace_back("torvane");
        for (const std::string& word : threadOptions(threads))
            words.push_back(word);
        words.push_back(path);
        const std::string outPath = containers().folder + "/corrupt.out";
        const std::string errPath = containers().folder + "/corrupt.err";
        const int out = qvxtest::openOrFail(outPath, O_WRONLY | O_CREAT | O_TRUNC);
        const int err = qvxtest::openOrFail(errPath, O_WRONLY | O_CREAT | O_TRUNC);
        const int status = qvxtest::waitForProgram(qvxtest::spawnProgram(words, -1, out, err, {}, false));
        close(out);
        close(err);
        EXPECT_EQ(status, 1) << "stderr: " << qvxtest::readText(errPath);
        EXPECT_NE(qvxtest::readText(errPath).find("chunk 3, the record at byte "), std::string::npos)
            << qvxtest::readText(errPath);
        const qvxtest::Bytes got = qvxtest::readBytes(outPath);
        EXPECT_TRUE(got == want) << qvxtest::describeDifference(got, want);
        EXPECT_EQ(qvxtest::readBytes(countPath).size(), 3u) << "uncompress() calls";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolRetryAloneTest, testing::ValuesIn(kRetryCases), qvxtest::CaseName());

// -----------------------------------------------------------------------------
// A record past the budget is read by the module straight from the input,
// and its output written as it comes: under a limit on the address space
// where one call over it fits and two copies of its C do not, the tool
// ends as that call does, at every thread count, from a file and from a
// pipe.  Its data is looked at as it passes, for the message of a chunk
// that fails.  Each record has 96 MiB of data: a zlib stream of 1 MiB of
// output, then junk, or junk with a zlib header, or a stream cut short.

constexpr std::uint64_t kHugeC = 96 * kMiB;

struct DirectCase {
    const char* name;
    qvxtest::Bytes (*data)(const qvxtest::Bytes& payload);
    std::uint64_t fileBytes;  // of the record's data that the file holds
    int status;
    const char* message;     // what stderr holds; "" for nothing
    bool output;             // whether the payload is written

    friend void PrintTo(const DirectCase& c, std::ostream* os) { *os << c.name; }
};

qvxtest::Bytes streamThenJunk(const qvxtest::Bytes& payload)
{
    qvxtest::Bytes data = qvxtest::zlibCompress(payload, 1);
    data.resize(kHugeC, 0x5A);
    return data;
}

qvxtest::Bytes headerThenJunk(const qvxtest::Bytes&)
{
    qvxtest::Bytes data(kHugeC, 0xFF);
    data[0] = 0x78;
    data[1] = 0x01;
    return data;
}

const DirectCase kDirectCases[] = {
    {"StreamWithinC", streamThenJunk, kHugeC, 0, "", true},
    {"CorruptData", headerThenJunk, kHugeC, 1, "chunk 1, the record at byte 20, holds corrupt zlib data", false},
    {"CutShort", streamThenJunk, 300000, 1, "chunk 1, the record at byte 20, is cut short: the input ends after 300000 of its 100663296 compressed bytes", false},
};

class ToolDirectRecordTest : public testing::TestWithParam<DirectCase> {};

TEST_P(ToolDirectRecordTest, EndsAsOneCallWithinItsMemory)
{
    if (!measurable())
        GTEST_SKIP() << "needs ulimit -v for the tool's own address space";
    const DirectCase& c = GetParam();
    const qvxtest::Bytes payload = qvxtest::randomPayload(1 << 20);
    const qvxtest::Bytes data = c.data(payload);
    qvxtest::Bytes container = qvxtest::containerLead(true);
    qvxtest::appendRecord(container, qvxtest::size32(payload), qvxtest::size32(data));
    container.insert(container.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.fileBytes));
    const std::string path = containers().folder + "/direct-" + c.name + ".tvc";
    qvxtest::writeFile(path, container);
    // One call takes C + U beside the program; the tool once took C twice.
    constexpr std::uint64_t kLimitKiB = (kHugeC + (1 << 20) + 40 * kMiB) / 1024;
    ASSERT_EQ(oneCallCompletes(path, kLimitKiB) ? 0 : 1, c.status) << "one call's status under the limit";
    const qvxtest::Bytes want = c.output ? payload : qvxtest::Bytes();
    for (const char* threads : {"1", "8", ""}) {
        for (const bool fromPipe : {false, true}) {
            SCOPED_TRACE(std::string(*threads == '\0' ? "the default threads" : std::string("-T ") + threads) +
                         (fromPipe ? ", from a pipe" : ", from the file"));
            std::vector<std::string> args = {"torvane"};
            for (const std::string& word : threadOptions(threads))
                args.push_back(word);
            if (!fromPipe)
                args.push_back(path);
            const ToolRun run = runTool(args, fromPipe ? path : "/dev/null", "", {}, 0, false,
                                        static_cast<rlim_t>(kLimitKiB * 1024));
            EXPECT_EQ(run.status, c.status) << "stderr: " << run.err;
            EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
            EXPECT_TRUE(run.out == want) << qvxtest::describeDifference(run.out, want);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolDirectRecordTest, testing::ValuesIn(kDirectCases), qvxtest::CaseName());

// The least limit, to 256 KiB, under which one call over the container at
// path completes, between fromKiB, where it does not, and toKiB, where it
// does.
std::uint64_t leastLimitForOneCall(const std::string& path, std::uint64_t fromKiB, std::uint64_t toKiB)
{
    while (toKiB - fromKiB > 256) {
        const std::uint64_t middle = (fromKiB + toKiB) / 2;
        (oneCallCompletes(path, middle) ? toKiB : fromKiB) = middle;
    }
    return toKiB;
}

// A chunk of 24 MiB stated output and 12 MiB of data, read straight from
// the input: the tool completes with kToolsOwnNeedsKiB more than the least
// limit under which one call does, at every thread count (its buffers are
// mapped at the sizes asked there, not rounded up for reuse).
TEST(ToolDirectRecord, CompletesWithinTheToolsOwnNeedsOfOneCall)
{
    if (!measurable())
        GTEST_SKIP() << "needs ulimit -v for the tool's own address space";
    qvxtest::Bytes payload = qvxtest::randomPayload(12 << 20);
    payload.resize(24 << 20, 'z');
    const qvxtest::Bytes stream = qvxtest::zlibCompress(payload, 1);
    qvxtest::Bytes container = qvxtest::containerLead(true);
    qvxtest::appendRecord(container, qvxtest::size32(payload), qvxtest::size32(stream));
    container.insert(container.end(), stream.begin(), stream.end());
    const std::string path = containers().folder + "/direct-24M.tvc";
    qvxtest::writeFile(path, container);
    const std::uint64_t oneCallKiB = leastLimitForOneCall(path, 8 << 10, 128 << 10);
    ASSERT_TRUE(oneCallCompletes(path, oneCallKiB));
    const std::uint64_t kib = oneCallKiB + kToolsOwnNeedsKiB;
    for (const char* threads : {"1", "8", ""}) {
        SCOPED_TRACE(*threads == '\0' ? std::string("the default threads") : std::string("-T ") + threads);
        std::vector<std::string> args = {"torvane"};
        for (const std::string& word : threadOptions(threads))
            args.push_back(word);
        args.push_back(path);
        const ToolRun run = runTool(args, "/dev/null", "", {}, 0, false, static_cast<rlim_t>(kib * 1024));
        EXPECT_EQ(run.status, 0) << kib << " KiB, one call from " << oneCallKiB << " KiB; stderr: " << run.err;
        EXPECT_TRUE(run.out == payload) << qvxtest::describeDifference(run.out, payload);
    }
}

// -----------------------------------------------------------------------------
// A record that states U of 2 GiB - 1 for two bytes of output is past the
// budget of a 32-bit build: it runs alone, with the workers but one ended,
// and ends as one call over it does at every -T, hundreds of workers
// allowed too (their stacks once took the room its buffer needed).

TEST(ToolMemoryHugeRecord, StatedOutputNear2GiBEndsAsOneCallAtEveryThreadCount)
{
    const qvxtest::Bytes chunk = {'h', 'i'};
    const qvxtest::Bytes stream = qvxtest::zlibCompress(chunk, 9);
    qvxtest::Bytes container = qvxtest::containerLead(true);
    qvxtest::appendRecord(container, 0x7FFFFFFFu, qvxtest::size32(stream));
    container.insert(container.end(), stream.begin(), stream.end());
    const std::string path = containers().folder + "/huge-u.tvc";
    qvxtest::writeFile(path, container);
    const ToolRun one = runTool({"torvane", "-T", "1", path}, "/dev/null", "");
    ASSERT_TRUE(one.status == 0 || one.status == 2) << "status " << one.status << ", stderr: " << one.err;
    if (one.status == 0) {
        EXPECT_TRUE(one.out == chunk) << qvxtest::describeDifference(one.out, chunk);
    }
    for (const char* threads : {"4", "512", "1024", ""}) {
        SCOPED_TRACE(*threads == '\0' ? std::string("the default threads") : std::string("-T ") + threads);
        std::vector<std::string> args = {"torvane"};
        for (const std::string& word : threadOptions(threads))
            args.push_back(word);
        args.push_back(path);
        const ToolRun run = runTool(args, "/dev/null", "");
        EXPECT_EQ(run.status, one.status) << "stderr: " << run.err;
        EXPECT_EQ(run.err, one.err);
        EXPECT_TRUE(run.out == one.out) << qvxtest::describeDifference(run.out, one.out);
    }
}

// -----------------------------------------------------------------------------
// A record that states C near 4 GiB, after one that opened a batch: with -M
// large enough to admit it, it is a batch of its own, never one that joins
// the open batch because C wrapped in a 32-bit size.  It then fails as its
// data does (corrupt bytes), or, where its buffers cannot be had (a 32-bit
// process), as out of memory: the same at every thread count, and never a
// crash.  8 MiB of its data follow, well past what the open batch holds.

TEST(ToolMemoryHugeRecord, StatedSizeNear4GiBOpensABatchOfItsOwn)
{
    const qvxtest::Bytes chunk = payload(3000, 1000);
    const qvxtest::Bytes stream = qvxtest::zlibCompress(chunk, 1);
    qvxtest::Bytes container = qvxtest::containerLead(true);
    qvxtest::appendRecord(container, qvxtest::size32(chunk), qvxtest::size32(stream));
    container.insert(container.end(), stream.begin(), stream.end());
    qvxtest::appendRecord(container, 1, 0xFFFFFFE0u);
    container.resize(container.size() + (8 << 20), 0xAA);
    const std::string path = containers().folder + "/huge-c.tvc";
    qvxtest::writeFile(path, container);

    const auto runWith = [&path](const char* threads) {
        std::vector<std::string> args = {"torvane", "-M", "9G"};
        for (const std::string& word : threadOptions(threads))
            args.push_back(word);
        args.push_back(path);
        return runTool(args, "/dev/null", "");
    };
    const ToolRun one = runWith("1");
    ASSERT_TRUE(one.status == 1 || one.status == 2) << "status " << one.status << ", stderr: " << one.err;
    EXPECT_TRUE(one.err.find("chunk 2, the record at byte") != std::string::npos ||
                one.err.find("out of memory for a chunk buffer") != std::string::npos)
        << one.err;
    EXPECT_TRUE(one.out == chunk) << qvxtest::describeDifference(one.out, chunk);
    for (const char* threads : {"4", ""}) {
        SCOPED_TRACE(*threads == '\0' ? std::string("the default threads") : std::string("-T ") + threads);
        const ToolRun run = runWith(threads);
        EXPECT_EQ(run.status, one.status) << "stderr: " << run.err;
        EXPECT_EQ(run.err, one.err);
        EXPECT_TRUE(run.out == one.out) << qvxtest::describeDifference(run.out, one.out);
    }
}

// -----------------------------------------------------------------------------
// One allocation made to fail on one of the tool's own threads, picked by
// the name the tool gives it (qvx_fail_allocation, preloaded): the run ends
// whole, or, where the row allows, with status 2 and "out of memory" after
// a beginning of the bytes, OUT keeping its old ones; never by a signal,
// and with no temporary file left in OUT's folder.  The input comes through
// a pipe.  On a terminal, its rest is held back until the allocation has
// failed, so that the progress line, drawn only after a quiet second, meets
// the failure while the job runs.  Each run has a deadline, so that one
// that hangs fails with status 124.

enum class Ends {
    whole,               // status 0, every byte, nothing on standard error
    wholeOrOutOfMemory,  // that, or status 2 and "out of memory"
};

enum class Into { namedFile, pipe };

// An input of the rows: its bytes, what they decompress to, and where its
// first record ends.
struct ThreadInput {
    qvxtest::Bytes bytes;
    qvxtest::Bytes output;
    std::size_t firstPart = 0;
};

ThreadInput containerOf(const std::vector<qvxtest::Bytes>& chunks)
{
    ThreadInput made{qvxtest::containerLead(true), {}, 0};
    for (const qvxtest::Bytes& chunk : chunks) {
        const qvxtest::Bytes stream = qvxtest::zlibCompress(chunk, 1);
        qvxtest::appendRecord(made.bytes, qvxtest::size32(chunk), qvxtest::size32(stream), stream);
        if (made.firstPart == 0)
            made.firstPart = made.bytes.size();
        made.output.insert(made.output.end(), chunk.begin(), chunk.end());
    }
    return made;
}

// 128 chunks of 64 KiB, text and noise by turns: 8 batches for the workers,
// and output buffers large enough to be kept for reuse.
std::vector<qvxtest::Bytes> sixtyFourKiBChunks()
{
    std::vector<qvxtest::Bytes> chunks;
    for (unsigned i = 0; i < 128; ++i)
        chunks.push_back(i % 2 == 0 ? qvxtest::textPayload(64 << 10, i) : qvxtest::randomPayload(64 << 10, i));
    return chunks;
}

// Made once per test program.
struct ThreadInputs {
    ThreadInput threeChunks = containerOf({qvxtest::textPayload(300, 4), qvxtest::textPayload(2000, 5),
                                           qvxtest::textPayload(700, 6)});
    ThreadInput manyChunks = containerOf(sixtyFourKiBChunks());
    // The same 8 MiB as one stream, for inventor.
    ThreadInput oneStream{qvxtest::zlibCompress(manyChunks.output, 1), manyChunks.output, 0};
};

const ThreadInputs& threadInputs()
{
    static const ThreadInputs made;
    return made;
}

struct ThreadCase {
    const char* name;
    std::vector<std::string> args;  // the command and its options
    ThreadInput ThreadInputs::*input;
    const char* thread;             // as the tool names it
    const char* failingAllocation;  // the how-manyth on threads of that name, from 1
    Into into;
    Ends ends;
    // Standard error is a terminal, which shows this ("" means nothing at
    // all); else a file, which stays empty when the run is whole.
    bool onTerminal = false;
    std::string terminalHas;
    // Whether the run certainly makes that allocation, and the test holds
    // it to failing it.
    bool failureMet = true;

    friend void PrintTo(const ThreadCase& c, std::ostream* os) { *os << c.name; }
};

const ThreadCase kThreadCases[] = {
    // The writer's thread takes no memory that it cannot do without: what
    // it asks for at all, to keep a buffer given back for reuse, may fail
    // and lose nothing; inventor's buffers go back to it without any.
    {"WriterThreadIntoFile", {"torvane"}, &ThreadInputs::manyChunks, "qvx-writer", "1", Into::namedFile, Ends::whole,
     false, "", false},
    {"WriterThreadIntoPipe", {"torvane"}, &ThreadInputs::manyChunks, "qvx-writer", "1", Into::pipe, Ends::whole,
     false, "", false},
    {"InventorWriterThreadIntoFile", {"inventor"}, &ThreadInputs::oneStream, "qvx-writer", "1", Into::namedFile,
     Ends::whole, false, "", false},
    {"InventorWriterThreadIntoPipe", {"inventor"}, &ThreadInputs::oneStream, "qvx-writer", "1", Into::pipe,
     Ends::whole, false, "", false},
    // The progress line only stops: failing its first line, it shows
    // nothing; failing a later one, the line drawn is cleared at the end.
    {"ProgressFailsItsFirstLine", {"torvane"}, &ThreadInputs::threeChunks, "qvx-progress", "1", Into::pipe,
     Ends::whole, true, ""},
    {"ProgressFailsALaterLine", {"torvane"}, &ThreadInputs::threeChunks, "qvx-progress", "10", Into::namedFile,
     Ends::whole, true, " written, "},
    // The pool's threads: a batch whose run threw for want of memory runs
    // again alone, and the settler's failure ends the run as out of memory.
    {"WorkerThreadIntoFile", {"torvane", "-T", "4"}, &ThreadInputs::manyChunks, "qvx-worker", "1", Into::namedFile,
     Ends::wholeOrOutOfMemory, false, "", true},
    {"WorkerThreadIntoPipe", {"torvane", "-T", "4"}, &ThreadInputs::manyChunks, "qvx-worker", "1", Into::pipe,
     Ends::wholeOrOutOfMemory, false, "", true},
    {"SettlerThreadIntoFile", {"torvane", "-T", "4"}, &ThreadInputs::manyChunks, "qvx-settler", "1", Into::namedFile,
     Ends::wholeOrOutOfMemory, false, "", true},
    {"SettlerThreadIntoPipe", {"torvane", "-T", "4"}, &ThreadInputs::manyChunks, "qvx-settler", "1", Into::pipe,
     Ends::wholeOrOutOfMemory, false, "", true},
};

// A run's own folder, for OUT and what the run leaves beside it.
struct RunFolder {
    std::string path = qvxtest::makeTemporaryFolder("qvx-thread-run-");
    ~RunFolder() { qvxtest::removeFolder(path); }
};

// Everything a descriptor gives until its end.
qvxtest::Bytes drainBytes(int fd)
{
    qvxtest::Bytes got;
    unsigned char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        got.insert(got.end(), buffer, buffer + n);
    return got;
}

bool writeAll(int fd, const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Waits, up to about a minute, until path exists.
bool appears(const std::string& path)
{
    for (int i = 0; i < 6000 && access(path.c_str(), F_OK) != 0; ++i)
        usleep(10'000);
    return access(path.c_str(), F_OK) == 0;
}

class ToolThreadAllocationTest : public testing::TestWithParam<ThreadCase> {};

TEST_P(ToolThreadAllocationTest, NoSignalNoLossNothingLeftBehind)
{
    if (!preloadable())
        GTEST_SKIP() << "the failing allocation is preloaded";
    const ThreadCase& c = GetParam();
    const ThreadInput& input = threadInputs().*c.input;
    const RunFolder run;
    const std::string& folder = run.path;
    const std::string outPath = folder + "/out";
    const std::string markPath = folder + "/failed";
    const qvxtest::Bytes old = {'k', 'e', 'e', 'p', ' ', 'm', 'e', '\n'};
    qvxtest::writeFile(outPath, old);

    std::vector<std::string> words = {QVX_TIMEOUT_PATH, "120", QVX_ENV_PATH,
                                      std::string("LD_PRELOAD=") + QVX_FAIL_ALLOCATION_PATH,
                                      std::string("QVX_FAIL_THREAD=") + c.thread,
                                      std::string("QVX_FAIL_ALLOCATION=") + c.failingAllocation,
                                      "QVX_FAILED_MARK=" + markPath};
    for (const std::string& word : toolCommand())
        words.push_back(word);
    words.insert(words.end(), c.args.begin(), c.args.end());
    if (c.into == Into::namedFile)
        words.insert(words.end(), {"-f", "-o", outPath});
    words.emplace_back("-");

    int in[2];
    int out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    int terminal = -1;
    int err = -1;
    const std::string errPath = folder + "/stderr";
    if (c.onTerminal) {
        ASSERT_EQ(openpty(&terminal, &err, nullptr, nullptr, nullptr), 0);
    } else {
        err = qvxtest::openOrFail(errPath, O_WRONLY | O_CREAT | O_TRUNC);
    }
    // The tool may end before it has read all of its input.
    std::signal(SIGPIPE, SIG_IGN);
    const pid_t pid = qvxtest::spawnProgram(words, in[0], out[1], err, {}, false);
    close(in[0]);
    close(out[1]);
    close(err);

    std::string shown;
    std::thread terminalReader;
    if (c.onTerminal) {
        terminalReader = std::thread([&] {
            const qvxtest::Bytes got = drainBytes(terminal);
            shown.assign(got.begin(), got.end());
        });
    }
    bool met = false;
    std::thread feeder([&] {
        const std::size_t held = c.onTerminal ? input.firstPart : input.bytes.size();
        if (writeAll(in[1], input.bytes.data(), held)) {
            met = c.onTerminal && appears(markPath);
            writeAll(in[1], input.bytes.data() + held, input.bytes.size() - held);
        }
        close(in[1]);
    });
    const qvxtest::Bytes piped = drainBytes(out[0]);
    close(out[0]);
    const int status = qvxtest::waitForProgram(pid);
    feeder.join();
    if (c.onTerminal) {
        terminalReader.join();
        close(terminal);
    }

    const qvxtest::Bytes written = c.into == Into::pipe ? piped : qvxtest::readBytes(outPath);
    const std::string messages = c.onTerminal ? shown : qvxtest::readText(errPath);
    if (c.ends == Ends::whole || status == 0) {
        EXPECT_EQ(status, 0) << "stderr: " << messages;
        EXPECT_TRUE(written == input.output) << "the output: " << qvxtest::describeDifference(written, input.output);
        if (!c.onTerminal) {
            EXPECT_EQ(messages, "");
        }
    } else {
        EXPECT_EQ(status, 2) << "stderr: " << messages;
        EXPECT_NE(messages.find("out of memory"), std::string::npos) << "stderr: " << messages;
        if (c.into == Into::namedFile) {
            EXPECT_TRUE(written == old) << "OUT lost its old bytes: " << qvxtest::describeDifference(written, old);
        } else {
            const bool beginning = written.size() <= input.output.size() &&
                                   std::equal(written.begin(), written.end(), input.output.begin());
            EXPECT_TRUE(beginning) << "the output: " << qvxtest::describeDifference(written, input.output);
        }
    }
    if (c.onTerminal) {
        EXPECT_TRUE(met) << "the progress line never asked for memory";
        expectToHold("the terminal", shown, c.terminalHas);
        if (!shown.empty()) {
            EXPECT_EQ(shown.substr(shown.size() - 2), " \r") << "the line is not cleared: \"" << shown << "\"";
        }
    } else if (c.failureMet) {
        EXPECT_EQ(access(markPath.c_str(), F_OK), 0) << "no allocation on " << c.thread << " failed";
    }
    std::vector<std::string> left;
    for (const std::string& entry : qvxtest::folderEntries(folder)) {
        if (entry.find(".qvxinflate-") != std::string::npos)
            left.push_back(entry);
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "temporary files left behind";
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolThreadAllocationTest, testing::ValuesIn(kThreadCases), qvxtest::CaseName());

} // namespace
} // namespace qvxtool
