// The commands of qvxinflate, each in a unit of its own: how one input is
// decompressed into the output, and what is reported of it.
#ifndef QVXINFLATE_COMMAND_H
#define QVXINFLATE_COMMAND_H

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "failure.h"
#include "input.h"
#include "listing.h"
#include "options.h"
#include "output.h"
#include "progress.h"

namespace qvxinflate {

// Data that does not decompress: a Failure with status kExitBadData that
// also carries what -l lists of the file.
class BadData : public Failure {
public:
    BadData(const std::string& message, FileReport report)
        : Failure(kExitBadData, message), report_(std::move(report)) {}
    const FileReport& report() const { return report_; }

private:
    FileReport report_;
};

class Command {
public:
    virtual ~Command() = default;

    // The table -l prints for this command.
    virtual ListPrinter::Kind listKind() const = 0;

    // Decompresses input into output and returns what -l reports of it.
    // Throws BadData when the data does not decompress, and a Failure for
    // what is not the data's fault (a read or a write that failed, no
    // memory, a limit).  readOnLater: the input is standard input, named
    // again later, which goes on where this call stopped.
    virtual FileReport decompress(Input& input, Output& output, bool readOnLater) = 0;
};

std::unique_ptr<Command> makeInventorCommand(const Options& options);
std::unique_ptr<Command> makeTorvaneCommand(const Options& options);

// "qvxinflate: NAME: warning: TEXT" on standard error, unless -q.
void warn(const Options& options, const std::string& name, const std::string& text);

// Starts the progress line in line when it is wanted: not with -q, and only
// on a terminal.  It tells of the bytes written, checked (-t) or
// decompressed and listed (-l).
void startProgress(std::optional<ProgressLine>& line, const Options& options, const Output& output,
                   ProgressLine::PercentRead percentRead);

} // namespace qvxinflate

#endif
