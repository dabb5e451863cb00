// What the tests of qvxinflate share: the fixtures, the runner that starts
// the tool as a user does, and the case table's row, whose test
// (ToolTest.StatusOutputAndMessages, in tool_support.cpp) each
// tool_*_test.cpp instantiates over its own rows as Cases/ToolTest.
#ifndef QVXZLIBINTF_TESTS_TOOL_SUPPORT_H
#define QVXZLIBINTF_TESTS_TOOL_SUPPORT_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>  // rlim_t
#endif

#include <gtest/gtest.h>

#include "support.h"
#include "tool_runner.h"

namespace qvxtool {

using qvxtest::Bytes;

// Where a standard stream of the tool's goes: a file by name, or one of
// these.
inline const std::string kClosedPipe = "closed-pipe";
inline const std::string kClosed = "closed";
inline const std::string kTerminal = "terminal";

// Whether this build's programs run under an emulator (qemu-user, for
// another processor), which then starts the tool too.
constexpr bool kEmulated = sizeof(QVX_EMULATOR) > 1;

#if defined(__s390x__)
constexpr bool kS390x = true;
#else
constexpr bool kS390x = false;
#endif

Bytes bytesOf(const std::string& text);

// What a stream showed holds wanted, or is empty when wanted is "".
void expectToHold(const char* stream, const std::string& shown, const std::string& wanted);

// Fixtures shared by every case, made once per test program in a fresh
// folder; "@name" in a case stands for the path of fixture name.
class ToolFixtures {
public:
    ToolFixtures();
    ~ToolFixtures();
    ToolFixtures(const ToolFixtures&) = delete;
    ToolFixtures& operator=(const ToolFixtures&) = delete;

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Names in the fixtures' folder that a run left under a temporary name.
    std::vector<std::string> temporaryFiles() const;

    // "@name", alone or after "=", becomes the fixture's path; other words
    // stay as they are.
    std::string expand(const std::string& word) const;

    Bytes content(const std::string& name) const { return qvxtest::readBytes(path(name)); }

    // Where dict.tvc's skipped chunk record starts.
    std::uint64_t dictSkippedRecordStart() const { return dictSkippedRecordStart_; }
    // Where zero-record.tvc's zero-size record starts.
    std::uint64_t zeroRecordStart() const { return zeroRecordStart_; }
    // Where record index (1 for the first) of fixture container, a
    // container with the prefix word, starts.
    std::uint64_t recordStart(const std::string& container, int index) const;
    // The message of container's failing chunk: "container: chunk index,
    // the record at byte P, cause" and a line end.
    std::string chunkFailure(const std::string& container, int index, const std::string& cause) const;

    // The ratio column of -l: compressed over decompressed bytes.
    static std::string ratio(std::uint64_t compressed, std::uint64_t decompressed);

private:
    // A container's block in -l's human form, as the tool lays it out.
    std::string containerBlock(const std::string& name, const std::vector<std::string>& rows, std::uint64_t read,
                               std::uint64_t decompressed, const std::string& verdict) const;
    void add(const std::string& name, const Bytes& bytes);
    // Where there are no links (Windows), the cases that need them skip.
    void link(const std::string& existing, const std::string& name);
    void symlinkTo(const std::string& target, const std::string& name);

    std::string dir_;
    std::uint64_t dictSkippedRecordStart_ = 0;
    std::uint64_t zeroRecordStart_ = 0;
};

const ToolFixtures& fixtures();

// Runs the tool with stdin from a fixture or path, stdout captured (or sent
// to a fixture or path, appended to it after ">>", to a pipe whose reader is
// gone, or closed), stderr captured; with fileSizeLimit and
// addressSpaceLimit, under that RLIMIT_FSIZE (ulimit -f) and RLIMIT_AS
// (ulimit -v) in bytes.
ToolRun runTool(const std::vector<std::string>& args, const std::string& stdinFrom,
                const std::string& stdoutTo, const std::vector<std::string>& environment = {},
                rlim_t fileSizeLimit = 0, bool pipeSignalIgnored = false, rlim_t addressSpaceLimit = 0);

// A row of the case tables: one run of the tool and what it must show.
struct ToolCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    // Standard error holds this ("" means it is empty).
    std::string stderrHas;
    // Standard output equals this fixture ("" means empty; null, unchecked).
    const char* stdoutIs = "";
    std::string stdinFrom = "/dev/null";
    std::string stdoutTo;
    // After the run, fixture outputFile equals fixture outputIs, or is
    // absent when outputIs is null.
    const char* outputFile = nullptr;
    const char* outputIs = nullptr;
    std::vector<std::string> environment;
    // RLIMIT_FSIZE for the run, in bytes; 0 for none.
    rlim_t fileSizeLimit = 0;
    // The permission bits outputFile has after the run; 0, unchecked.
    mode_t outputMode = 0;
    // The tool starts with SIGPIPE ignored, as a parent may leave it.
    bool pipeSignalIgnored = false;
    // RLIMIT_AS for the run, in bytes; 0 for none.
    rlim_t addressSpaceLimit = 0;
    // Where the run leaves the offset of standard input; -1, unchecked.
    long long stdinOffset = -1;

    friend void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }
};

// Runs a case, skipping it where the platform lacks what it needs, and
// checks its status, messages, output and files.
class ToolTest : public testing::TestWithParam<ToolCase> {};

constexpr const char* kInvalidStream = "corrupt.zz: not a valid zlib stream, or cut short\n";
// The message of corrupt.tvc, whose second chunk has a wrong Adler-32
// trailer.
inline std::string corruptContainerFailure()
{
    return fixtures().chunkFailure("corrupt.tvc", 2, "fails its Adler-32 check");
}

} // namespace qvxtool

#endif
