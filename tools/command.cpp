/*
 * Warnings and the progress line, both left out with -q.
 */
#include "command.h"

#include <cstdio>
#include <utility>

#include "platform/platform.h"
#include "print.h"

namespace qvxinflate {

void warn(const Options& options, const std::string& name, const std::string& text)
{
    if (!options.quiet)
        printFormatted(stderr, "%s: %s: warning: %s\n", kProgramName, name.c_str(), text.c_str());
}

void startProgress(std::optional<ProgressLine>& line, const Options& options, const Output& output,
                   ProgressLine::PercentRead percentRead)
{
    if (options.quiet || !platform::isTerminal(platform::kStandardError))
        return;
    // -l is looked at before -t, so with both set the word is "decompressed".
    const char* done = options.list ? "decompressed" : options.test ? "checked" : "written";
    // After the early return above, line stays as the caller passed it.
    line.emplace(output.written(), std::move(percentRead), done);
}

} // namespace qvxinflate
