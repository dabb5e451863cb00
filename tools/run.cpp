#include "run.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "QVXzlibIntf.h"
#include "command.h"
#include "failure.h"
#include "input.h"
#include "listing.h"
#include "output.h"
#include "platform/platform.h"
#include "print.h"

namespace qvxinflate {

namespace {

void checkModuleMarker()
{
    const int answer = QUORVEL_TESKAR_INTERNAL_QVXzlibIntf();
    if (answer != 1)
        throw Failure(kExitTrouble, std::string("the loaded ") + platform::kModuleFile +
                                        " is not the QVXzlibIntf module (its marker answered " +
                                        std::to_string(answer) + ", not 1)");
}

OutputChoice outputChoice(const Options& options)
{
    OutputChoice choice;
    if (options.test || options.list)
        choice.kind = OutputChoice::Kind::discard;
    else if (options.output && *options.output != "-")
        choice.kind = OutputChoice::Kind::namedFile;
    choice.path = options.output.value_or("");
    choice.force = options.force;
    choice.sync = options.sync;
    return choice;
}

// Opens the output, before the first input is read, so that an output that
// is refused is refused before a pipe's bytes are read and lost; for a
// later input, checks that it is not the output.
void prepareOutput(const Options& options, const Input& input, std::optional<Output>& output)
{
    if (output)
        output->refuseInput(input.status());
    else
        output.emplace(outputChoice(options), input.status());
}

} // namespace

// Standard input is one input however often it is named, so that a second
// "-" goes on where the first stopped.  The first input that fails ends the
// run, except with -l, which reports the failure, lists every other input
// and then fails with the worst status.
int run(const Options& options)
{
    checkModuleMarker();
    const std::unique_ptr<Command> command =
        options.command == CommandName::inventor ? makeInventorCommand(options) : makeTorvaneCommand(options);
    std::optional<Output> output;
    std::optional<ListPrinter> printer;
    if (options.list)
        printer.emplace(command->listKind(), options.robot, stdout);
    std::optional<Input> standardInput;
    int status = kExitSuccess;
    for (auto operand = options.inputs.begin(); operand != options.inputs.end(); ++operand) {
        const std::string& path = *operand;
        const bool readOnLater = path == "-" && std::find(operand + 1, options.inputs.end(), "-") != options.inputs.end();
        std::optional<Input> named;
        std::string failure;
        try {
            Input& input = path != "-" ? named.emplace(path)
                           : standardInput ? *standardInput
                                           : standardInput.emplace(path);
            if (path == "-" && !options.force && platform::isTerminal(platform::kStandardInput))
                throw Failure(kExitTrouble,
                              "refusing to read binary data from a terminal; name a FILE, or use -f to force");
            prepareOutput(options, input, output);
            const FileReport report = command->decompress(input, *output, readOnLater);
            if (printer)
                printer->file(report);
            continue;
        } catch (const BadData& bad) {
            if (!printer)
                throw;
            printer->file(bad.report());
            failure = bad.what();
            status = std::max(status, bad.status());
        } catch (const Failure& failed) {
            if (!printer)
                throw;
            printer->fileNotListed();
            failure = failed.what();
            status = std::max(status, failed.status());
        }
        printMessage(failure.c_str());
    }
    if (printer)
        printer->finish();
    if (output)
        output->finish();
    return status;
}

} // namespace qvxinflate
