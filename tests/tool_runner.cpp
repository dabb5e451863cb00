/*
 * Builds the command line for one run of the tool from four groups of words, in this order: the
 * outer runner from the environment, the emulator, the tool's path and the caller's arguments. One
 * call hands that line to qvxtest::runProgram and then reads the captured standard error back as
 * text. Nothing is kept between calls, so a changed QVX_TOOL_RUNNER takes effect at the next run.
 */
#include "tool_runner.h"

#include <cstdlib>
#include <iterator>
#include <sstream>

namespace qvxtool {
namespace {

// The blank-separated words of text.
std::vector<std::string> wordsOf(const std::string& text)
{
    std::istringstream words(text);
    return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
}

} // namespace

std::vector<std::string> toolCommand()
{
    std::vector<std::string> words = wordsOf(QVX_EMULATOR);
    // Added whole, not split at blanks, so a path with a space in it stays one word.
    words.emplace_back(QVXINFLATE_PATH);
    return words;
}

ToolRun runToolProgram(const std::vector<std::string>& args, const qvxtest::ProgramStreams& streams,
                       const std::vector<std::string>& environment, std::uint64_t fileSizeLimit,
                       bool pipeSignalIgnored, std::uint64_t addressSpaceLimit)
{
    std::vector<std::string> words;
    if (const char* runner = std::getenv("QVX_TOOL_RUNNER"))
        words = wordsOf(runner);
    const std::vector<std::string> command = toolCommand();
    words.insert(words.end(), command.begin(), command.end());
    words.insert(words.end(), args.begin(), args.end());

    ToolRun run;
    run.status = qvxtest::runProgram(words, streams, environment, fileSizeLimit, pipeSignalIgnored,
                                     addressSpaceLimit, &run.stdinOffset);
    run.err = qvxtest::readText(streams.stderrPath);
    // Standard error is in text mode on Windows, as a console's messages
    // are: each line ends in \r\n there.
    for (std::size_t at; qvxtest::kWindows && (at = run.err.find("\r\n")) != std::string::npos;)
        run.err.erase(at, 1);
    return run;
}

} // namespace qvxtool
