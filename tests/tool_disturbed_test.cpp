// qvxinflate disturbed or watched through what only POSIX systems have:
// pipes and shared file offsets, signals, and pseudo-terminals.  Built
// only where those are.
#include <algorithm>
#include <csignal>
#include <cstddef>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "tool_support.h"

namespace qvxtool {
namespace {

std::string drain(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

// Starts the tool with the given descriptors as its standard streams (in or
// out -1: closed) and returns its pid.  SIGPIPE starts at its default action
// whatever this process does with it, or ignored with pipeSignalIgnored.
pid_t spawnTool(const std::vector<std::string>& args, int in, int out, int err,
                const std::vector<std::string>& extraEnvironment, bool pipeSignalIgnored = false)
{
    std::vector<std::string> words = toolCommand();
    words.insert(words.end(), args.begin(), args.end());
    return qvxtest::spawnProgram(words, in, out, err, extraEnvironment, pipeSignalIgnored);
}

int waitForExit(pid_t pid)
{
    return qvxtest::waitForProgram(pid);
}

// Runs refused before any byte of standard input is read: the shared file
// offset has not moved, so a pipe's bytes would not have been lost.
struct UnreadStdinCase {
    const char* name;
    std::vector<std::string> args;
    const char* stdinFixture;
    std::string stderrHas;

    friend void PrintTo(const UnreadStdinCase& c, std::ostream* os) { *os << c.name; }
};

class UnreadStdinTest : public testing::TestWithParam<UnreadStdinCase> {};

TEST_P(UnreadStdinTest, RefusedBeforeReading)
{
    const UnreadStdinCase& c = GetParam();
    const ToolFixtures& f = fixtures();
    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(f.expand(a));
    const std::string errPath = f.path(std::string("stderr-") + c.name);
    const int in = qvxtest::openOrFail(f.path(c.stdinFixture), O_RDONLY);
    const int out = qvxtest::openOrFail("/dev/null", O_WRONLY);
    const int err = qvxtest::openOrFail(errPath, O_WRONLY | O_CREAT | O_TRUNC);
    const int status = waitForExit(spawnTool(args, in, out, err, {}));
    EXPECT_EQ(status, 2);
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), 0) << "the tool read its standard input";
    const std::string stderrText = qvxtest::readText(errPath);
    expectToHold("stderr", stderrText, c.stderrHas);
    close(in);
    close(out);
    close(err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadStdinTest,
    testing::ValuesIn(std::vector<UnreadStdinCase>{
        // 4 GiB is refused from its size.
        {"TooLarge", {"inventor"}, "huge",
         "qvxinflate: stdin: 4294967296 bytes is too large for one in-memory stream (at most 4 GiB - 1 bytes)\n"},
        // The output is refused before the input is loaded.
        {"ExistingOutput", {"inventor", "-o", "@existing"}, "good.zz",
         "existing: already exists; use -f to overwrite it\n"},
    }),
    qvxtest::CaseName());

// Runs disturbed in their middle.  A run is held up either by its input, a
// pipe that gets the container's first record and then nothing, or by its
// output, a pipe that is not read; then it is disturbed, and the pipe is
// drained.
enum class Disturbance { signal, shrinkInput, readTenBytesAndClose };

struct DisturbedCase {
    const char* name;
    std::vector<std::string> args;  // "@big" is a fresh 16 MiB stream made for the run
    bool heldByInput;
    Disturbance disturbance;
    int signal;
    int status;
    std::string stderrHas;  // "" means empty
    // A fixture that must keep its bytes ("existing") through the run.
    const char* keptFile = nullptr;

    friend void PrintTo(const DisturbedCase& c, std::ostream* os) { *os << c.name; }
};

class DisturbedRunTest : public testing::TestWithParam<DisturbedCase> {};

// Waits, up to about ten seconds, until ready() holds.
template <typename Condition>
bool waitUntil(Condition ready)
{
    for (int i = 0; i < 1000; ++i) {
        if (ready())
            return true;
        usleep(10'000);
    }
    return ready();
}

TEST_P(DisturbedRunTest, EndsCleanly)
{
    const DisturbedCase& c = GetParam();
    if (kEmulated && kS390x && c.disturbance == Disturbance::shrinkInput)
        GTEST_SKIP() << "qemu-user hands an s390x program's SIGBUS a fault address with its two 32-bit halves "
                        "swapped, so the tool cannot tell its shrunk input's pages from another fault";
    const ToolFixtures& f = fixtures();
    // Incompressible and stored: the tool consumes its input as fast as it
    // writes, so a run held up by its output has read at most a few MiB.
    const std::string big = f.path(std::string("big-") + c.name + ".zz");
    const Bytes payload = qvxtest::randomPayload(std::size_t{16} << 20, 7);
    qvxtest::writeFile(big, qvxtest::zlibCompress(payload, 0));
    if (c.keptFile != nullptr)
        qvxtest::writeFile(f.path(c.keptFile), f.content("existing"));
    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(a == "@big" ? big : f.expand(a));

    int inPipe[2];
    int outPipe[2];
    ASSERT_EQ(pipe2(inPipe, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
    const int err = qvxtest::openOrFail(f.path(std::string("stderr-") + c.name), O_WRONLY | O_CREAT | O_TRUNC);
    const pid_t pid = spawnTool(args, inPipe[0], outPipe[1], err, {});
    close(inPipe[0]);
    close(outPipe[1]);
    close(err);

    if (c.heldByInput) {
        const Bytes input = f.content("container.tvc");
        const std::size_t firstRecordEnd = 20 + 8 + qvxtest::zlibCompress(f.content("first-chunk")).size();
        ASSERT_EQ(write(inPipe[1], input.data(), firstRecordEnd), static_cast<ssize_t>(firstRecordEnd));
        // The output file is open once its temporary file exists.
        EXPECT_TRUE(waitUntil([&] { return !f.temporaryFiles().empty(); })) << "no temporary file appeared";
    } else {
        int unread = 0;
        EXPECT_TRUE(waitUntil([&] { return ioctl(outPipe[0], FIONREAD, &unread) == 0 && unread > 0; }))
            << "the tool wrote nothing";
    }

    Bytes out;
    switch (c.disturbance) {
    case Disturbance::signal:
        kill(pid, c.signal);
        break;
    case Disturbance::shrinkInput:
        ASSERT_EQ(truncate(big.c_str(), off_t{8} << 20), 0);
        break;
    case Disturbance::readTenBytesAndClose: {
        unsigned char ten[10];
        ASSERT_EQ(read(outPipe[0], ten, sizeof ten), static_cast<ssize_t>(sizeof ten));
        out.assign(ten, ten + sizeof ten);
        close(std::exchange(outPipe[0], -1));
        break;
    }
    }
    close(inPipe[1]);
    if (outPipe[0] >= 0) {
        out = bytesOf(drain(outPipe[0]));
        close(outPipe[0]);
    }
    const int status = waitForExit(pid);
    const std::string stderrText = qvxtest::readText(f.path(std::string("stderr-") + c.name));

    EXPECT_EQ(status, c.status) << "stderr: " << stderrText;
    expectToHold("stderr", stderrText, c.stderrHas);
    if (!c.heldByInput) {
        // Whatever reached the pipe is the payload's beginning, never bytes
        // made up after the input was lost.
        EXPECT_LE(out.size(), payload.size());
        EXPECT_TRUE(std::equal(out.begin(), out.end(), payload.begin())) << "the output is not the payload's start";
    }
    if (c.keptFile != nullptr) {
        const Bytes kept = f.content(c.keptFile);
        EXPECT_TRUE(kept == f.content("existing")) << c.keptFile << ": " << qvxtest::describeDifference(kept, f.content("existing"));
    }
    EXPECT_EQ(f.temporaryFiles(), std::vector<std::string>{}) << "temporary files left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DisturbedRunTest,
    testing::ValuesIn(std::vector<DisturbedCase>{
        {"TermKeepsOldOutput", {"torvane", "-f", "-o", "@kept-term"}, true, Disturbance::signal, SIGTERM, 128 + SIGTERM, "", "kept-term"},
        {"IntKeepsOldOutput", {"torvane", "-f", "-o", "@kept-int"}, true, Disturbance::signal, SIGINT, 128 + SIGINT, "", "kept-int"},
        {"HupKeepsOldOutput", {"torvane", "-f", "-o", "@kept-hup"}, true, Disturbance::signal, SIGHUP, 128 + SIGHUP, "", "kept-hup"},
        {"TermWhileOutputPipeIsFull", {"inventor", "@big"}, false, Disturbance::signal, SIGTERM, 128 + SIGTERM, ""},
        {"InputShrinksWhileMapped", {"inventor", "@big"}, false, Disturbance::shrinkInput, 0, 1, "not a valid zlib stream, or cut short\n"},
        {"ReaderLeavesAfterTenBytes", {"inventor", "@big"}, false, Disturbance::readTenBytesAndClose, 0, 128 + SIGPIPE, ""},
    }),
    qvxtest::CaseName());

// Behaviour on terminals: the tool's stderr, and its stdout when asked, is a
// pseudo-terminal.
struct TerminalCase {
    const char* name;
    std::vector<std::string> args;
    bool stdoutIsTerminal;  // else stdout goes to a pipe
    int status;
    // What the terminal shows must hold this ("" means nothing at all).
    std::string terminalHas;
    // Whether the job runs longer than the progress line's quiet second.
    bool slowInput;
    // The terminal's width in columns; 0 leaves the pseudo-terminal's own.
    unsigned short columns = 0;
    // The fixture that a stdout sent to a pipe equals; null, unchecked.
    const char* stdoutIs = "chunks";

    friend void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.name; }
};

class TerminalTest : public testing::TestWithParam<TerminalCase> {};

// The container arrives through a pipe in two parts; for a slow input the
// second comes more than a second after the tool has taken the first.
TEST_P(TerminalTest, WhatTheTerminalShows)
{
    const TerminalCase& c = GetParam();
    const ToolFixtures& f = fixtures();
    const Bytes input = f.content("container.tvc");
    const std::size_t firstRecordEnd = 20 + 8 + qvxtest::zlibCompress(f.content("first-chunk")).size();

    int terminal = -1;
    int terminalPeer = -1;
    ASSERT_EQ(openpty(&terminal, &terminalPeer, nullptr, nullptr, nullptr), 0);
    if (c.columns != 0) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = c.columns;
        ASSERT_EQ(ioctl(terminal, TIOCSWINSZ, &size), 0);
    }
    int inPipe[2];
    int outPipe[2];
    ASSERT_EQ(pipe2(inPipe, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(outPipe, O_CLOEXEC), 0);

    const pid_t pid = spawnTool(c.args, inPipe[0], c.stdoutIsTerminal ? terminalPeer : outPipe[1],
                                terminalPeer, {});
    close(outPipe[1]);
    close(terminalPeer);
    // Read the terminal as the tool writes, so that it never blocks on it;
    // the read ends when the tool, the last holder of the peer, exits.
    std::string shown;
    std::thread terminalReader([&] { shown = drain(terminal); });

    ASSERT_EQ(write(inPipe[1], input.data(), firstRecordEnd), static_cast<ssize_t>(firstRecordEnd));
    if (c.slowInput) {
        int unread = 1;
        while (ioctl(inPipe[0], FIONREAD, &unread) == 0 && unread > 0)
            usleep(10'000);
        usleep(1'600'000);
    }
    close(inPipe[0]);
    // The tool may have stopped reading already; a closed pipe is fine here.
    std::signal(SIGPIPE, SIG_IGN);
    [[maybe_unused]] const ssize_t rest =
        write(inPipe[1], input.data() + firstRecordEnd, input.size() - firstRecordEnd);
    close(inPipe[1]);
    const std::string captured = drain(outPipe[0]);
    close(outPipe[0]);
    const int status = waitForExit(pid);
    terminalReader.join();
    close(terminal);

    EXPECT_EQ(status, c.status) << "terminal: " << shown;
    expectToHold("the terminal", shown, c.terminalHas);
    if (!c.stdoutIsTerminal && c.stdoutIs != nullptr) {
        const Bytes whole = f.content(c.stdoutIs);
        EXPECT_TRUE(bytesOf(captured) == whole) << qvxtest::describeDifference(bytesOf(captured), whole);
    }
    if (c.slowInput && !c.terminalHas.empty()) {
        // The line is cleared at the end: blanks, then a carriage return.
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.substr(shown.size() - 2), " \r") << "terminal shows \"" << shown << "\"";
    }
    if (c.columns != 0) {
        // Each line drawn, from one carriage return to the next, leaves the
        // last column free, so that the terminal never wraps it.
        std::size_t begin = 0;
        while (begin < shown.size()) {
            const std::size_t end = std::min(shown.find_first_of("\r\n", begin), shown.size());
            EXPECT_LT(end - begin, c.columns) << "a line of " << (end - begin) << " columns: \""
                                              << shown.substr(begin, end - begin) << "\"";
            begin = end + 1;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalTest,
    testing::ValuesIn(std::vector<TerminalCase>{
        {"ProgressShownAndCleared", {"torvane"}, false, 0, " written, ", true},
        {"QuietShowsNoProgress", {"torvane", "-q"}, false, 0, "", true},
        {"QuickJobShowsNoProgress", {"torvane"}, false, 0, "", false},
        // Decompressed output may go to a terminal, as zcat's does.
        {"DecompressedToTerminal", {"torvane", "-q"}, true, 0, "zlib ", false},
        {"DevStdoutIsTheTerminal", {"torvane", "-q", "-o", "/dev/stdout"}, true, 0, "zlib ", false},
        // -t writes nothing, and the line says so.
        {"TestShowsChecked", {"torvane", "-t"}, true, 0, " checked, ", true},
        // -l writes nothing either, and lists what it decompressed.
        {"ListShowsDecompressed", {"torvane", "-l"}, false, 0, " decompressed, ", true, 0, nullptr},
        // The line is cut to the terminal's width.
        {"NarrowTerminalLineFits", {"torvane"}, false, 0, "qvxinflate: ", true, 20},
    }),
    qvxtest::CaseName());

} // namespace
} // namespace qvxtool
