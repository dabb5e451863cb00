// Where qvxinflate's output goes: standard output or a file named by -o,
// outputs that cannot be written, and outputs that are refused, kept or
// replaced (files, links, permission bits).
#include <csignal>
#include <string>
#include <vector>

#include "tool_support.h"

namespace qvxtool {
namespace {

// Checks where decompressed bytes end up and what is left behind when they cannot be delivered.
// Rows name the standard output to run with, then a file to look at afterwards and the contents it
// should have, so a row can show that an existing file outlived a failed run. Later fields set a
// file size limit, permission bits and an ignored SIGPIPE. On Windows a second table adds the
// console's device names.
std::vector<ToolCase> outputCases()
{
    // A >> target is opened for appending, so /dev/stdout given with -f must add to the file
    // rather than replace it: the old contents stay in front. Devices such as /dev/full need no -f
    // although they exist. With -f, a link to a file keeps its place and its target gets the text,
    // while a dangling link is replaced. A run that fails keeps the old file, whether it is
    // reached by its name, a symbolic link or another hard link. A closed pipe ends the run with
    // 128 + SIGPIPE, 141 where that is 13, but with the signal ignored the write error is reported
    // with status 2.
    return {
        {"DashOutputIsStdout", {"inventor", "-o", "-", "@good.zz"}, 0, "", "text"},
        {"DevStdoutIsStdout", {"inventor", "-f", "-o", "/dev/stdout", "@good.zz"}, 0, "", "", "/dev/null", ">>@appended-to", "appended-to", "existing-then-text"},
        {"DevFdOneIsStdout", {"inventor", "-f", "-o", "/dev/fd/1", "@good.zz"}, 0, "", "", "/dev/null", ">>@appended-to-fd", "appended-to-fd", "existing-then-text"},
        {"ForcedRunKeepsPrivateMode", {"inventor", "-f", "-o", "@private", "@good.zz"}, 0, "", "", "/dev/null", "", "private", "text", {}, 0, 0600},
        {"SyncedOutput", {"inventor", "--sync", "-o", "@out-synced", "@good.zz"}, 0, "", "", "/dev/null", "", "out-synced", "text"},

        // Outputs that cannot be written, and outputs that are refused.
        {"OutputDevFull", {"inventor", "-o", "/dev/full", "@good.zz"}, 2, "qvxinflate: /dev/full: write failed: No space left on device\n"},
        {"StdoutDevFullAfterTheBuffersFill", {"torvane", "@zeros.tvc"}, 2, "qvxinflate: stdout: write failed: No space left on device\n", "", "/dev/null", "/dev/full"},
        {"StdoutDevFull", {"torvane", "@container.tvc"}, 2, "qvxinflate: stdout: write failed: No space left on device\n", "", "/dev/null", "/dev/full"},

        // A reader that has gone ends the run quietly, as SIGPIPE would.
        {"StdoutClosed", {"inventor", "@good.zz"}, 2, "qvxinflate: stdout: write failed: Bad file descriptor\n", "", "/dev/null", kClosed},
        {"FileSizeLimitFailsTheWrite", {"torvane", "-f", "-o", "@keep-fsize", "@container.tvc"}, 2, "keep-fsize: write failed: File too large\n", "", "/dev/null", "", "keep-fsize", "existing", {}, 1024},
        {"StdoutClosedPipeWithSignalIgnored", {"inventor", "@good.zz"}, 2, "qvxinflate: stdout: write failed: Broken pipe\n", "", "/dev/null", kClosedPipe, nullptr, nullptr, {}, 0, 0, true},
        {"StdoutClosedPipe", {"inventor", "@good.zz"}, 128 + SIGPIPE, "", "", "/dev/null", kClosedPipe},
        {"DevStdoutWhenClosed", {"torvane", "-o", "/dev/stdout", "@container.tvc"}, 2, "qvxinflate: stdout: write failed: Bad file descriptor\n", "", "/dev/null", kClosed},
        {"ExistingOutputKept", {"inventor", "-o", "@existing", "@good.zz"}, 2, "existing: already exists; use -f to overwrite it\n", "", "/dev/null", "", "existing", "existing"},
        {"ExistingJapaneseOutputKept", {"torvane", "-o", u8"@既存.bin", u8"@日本語.tvc"}, 2, u8"既存.bin: already exists; use -f to overwrite it\n", "", "/dev/null", "", u8"既存.bin", "existing"},
        {"DanglingLinkKept", {"inventor", "-o", "@dangling", "@good.zz"}, 2, "dangling: already exists (a symbolic link to nothing); use -f to overwrite it\n"},
        {"DanglingLinkForcedIsReplaced", {"inventor", "-f", "-o", "@dangling-forced", "@good.zz"}, 0, "", "", "/dev/null", "", "dangling-forced", "text"},
        {"ExistingOutputForced", {"inventor", "-f", "-o", "@overwritten", "@good.zz"}, 0, "", "", "/dev/null", "", "overwritten", "text"},
        {"ForcedThroughSymlinkReplacesTarget", {"inventor", "-f", "-o", "@link", "@good.zz"}, 0, "", "", "/dev/null", "", "link-target", "text"},
        {"FailedForcedRunKeepsFile", {"inventor", "-f", "-o", "@keep-plain", "@corrupt.zz"}, 1, kInvalidStream, "", "/dev/null", "", "keep-plain", "existing"},
        {"FailedForcedRunKeepsSymlink", {"torvane", "-f", "-o", "@keep-link", "@corrupt.tvc"}, 1, corruptContainerFailure(), "", "/dev/null", "", "keep-link", "existing"},
        {"FailedForcedRunKeepsLinkTarget", {"torvane", "-f", "-o", "@keep-link", "@corrupt.tvc"}, 1, corruptContainerFailure(), "", "/dev/null", "", "keep-link-target", "existing"},
        {"FailedForcedRunKeepsHardLink", {"inventor", "-f", "-o", "@keep-hard", "@cut.zz"}, 1, "cut.zz: not a valid zlib stream, or cut short\n", "", "/dev/null", "", "keep-hard-other", "existing"},
        {"OutputIsInput", {"inventor", "-f", "-o", "@good.zz", "@good.zz"}, 2, "good.zz: is the input file; choose another output\n", "", "/dev/null", "", "good.zz", "good.zz"},
        {"StdoutIsInput", {"torvane", "@self.tvc"}, 2, "qvxinflate: stdout: is the input file; choose another output\n", "", "/dev/null", ">>@self.tvc", "self.tvc", "container.tvc"},
        {"DevNullInAndOut", {"torvane", "-q", "-o", "/dev/null"}, 0, ""},
    };
}

// outputCases() asks for fixture messages such as corruptContainerFailure(), so these must be
// available while tests are being registered, before the first one runs.
INSTANTIATE_TEST_SUITE_P(Cases, ToolTest, testing::ValuesIn(outputCases()), qvxtest::CaseName());

#ifdef _WIN32
// The console's own names, on Windows, where the tool runs without a
// console (the runner starts it so).
std::vector<ToolCase> windowsOutputCases()
{
    // The names carry no @, so they reach the tool as they stand. The lower-case conout$ shows
    // that case does not matter in recognising them, and that the message repeats the name as it
    // was typed.
    return {
        {"ConsoleNameWithoutAConsole", {"inventor", "-o", "CON", "@good.zz"}, 2, "qvxinflate: CON: cannot open: this process has no console\n"},
        {"ConsoleOutputNameWithoutAConsole", {"torvane", "-o", "conout$", "@container.tvc"}, 2, "qvxinflate: conout$: cannot open: this process has no console\n"},
    };
}

// The prefix has to differ from Cases above: the macro builds function names from prefix and
// suite, and the same pair twice in one source file would not compile.
INSTANTIATE_TEST_SUITE_P(WindowsCases, ToolTest, testing::ValuesIn(windowsOutputCases()), qvxtest::CaseName());
#endif

} // namespace
} // namespace qvxtool
