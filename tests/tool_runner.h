// How the tests start qvxinflate: the words that start it, and one run of
// it to its end.  Compiled into each test program that starts the tool
// (qvx_runs_tool in CMakeLists.txt), which says where the tool is.
#ifndef QVXZLIBINTF_TESTS_TOOL_RUNNER_H
#define QVXZLIBINTF_TESTS_TOOL_RUNNER_H

#include <cstdint>
#include <string>
#include <vector>

#include "support.h"

namespace qvxtool {

using qvxtest::Bytes;

struct ToolRun {
    int status = -1;
    Bytes out;                   // what the caller read of standard output
    std::string err;
    long long stdinOffset = -1;  // where the run left standard input's offset
};

// The words that start the tool: the emulator's, if any, then its path.
std::vector<std::string> toolCommand();

// Runs the tool with args to its end, with its standard streams as given;
// the result holds its status, standard error (read from streams.stderrPath,
// each line ending in \n on every platform) and where standard input was
// left, but not standard output.  QVX_TOOL_RUNNER, words such as
// "/usr/bin/valgrind -q --error-exitcode=99", runs the tool under another
// program.  The limits are qvxtest::runProgram's.
ToolRun runToolProgram(const std::vector<std::string>& args, const qvxtest::ProgramStreams& streams,
                       const std::vector<std::string>& environment = {}, std::uint64_t fileSizeLimit = 0,
                       bool pipeSignalIgnored = false, std::uint64_t addressSpaceLimit = 0);

} // namespace qvxtool

#endif
