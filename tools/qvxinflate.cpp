// qvxinflate: decompresses a zlib stream or a Torvane 2006 chunked container
// through libQVXzlibIntfa.so, as a host of the module does.
//
// Exit status: 0 on success, 1 when the data does not decompress, 2 for
// usage and I/O problems (see --help).
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <getopt.h>
#include <unistd.h>

#include "QVXzlibIntf.h"
#include "failure.h"
#include "input.h"
#include "output.h"
#include "progress.h"

namespace qvxinflate {
namespace {

constexpr const char* kProgram = "qvxinflate";

enum class Command { inventor, torvane };

struct Options {
    Command command = Command::inventor;
    std::string input = "-";
    std::optional<std::string> output;
    bool force = false;
    bool test = false;
    bool quiet = false;
    bool noPrefix = false;
};

// What --help and -V print; the help names every option.
constexpr const char* kHelp = R"(Usage: qvxinflate COMMAND [OPTIONS] [FILE]
Decompress zlib data with the QVXzlibIntf module.

Commands:
  inventor   inflate one zlib stream: the whole of FILE (at most 4 GiB - 1)
  torvane    decompress a Torvane 2006 chunked container

With no FILE, or when FILE is -, read standard input.

Options:
  -o, --output=OUT  write to OUT instead of standard output
  -f, --force       read or write a terminal; overwrite an existing OUT
  -t, --test        decompress and write nothing; only the exit status tells
  -q, --quiet       show no progress line
      --no-prefix   torvane: the container starts at its header, with no
                    4-byte prefix word
  -h, --help        show this help and exit
  -V, --version     show the version and exit

A progress line is shown on a terminal after about a second.  After a failure
an output file named with -o is removed.

Exit status: 0 on success, 1 when the data does not decompress, 2 for usage
and I/O problems.
)";

[[noreturn]] void failUsage(const std::string& message)
{
    throw Failure(kExitTrouble, message + "\nTry 'qvxinflate --help' for more information.");
}

enum class Parsed { run, exitEarly };

// The option as the user wrote it: "-x" for an unknown short option, even
// among others in one word, or the long option's word.
std::string optionText(const char* word)
{
    if (optopt != 0)
        return std::string("-") + static_cast<char>(optopt);
    return word;
}

Parsed parseOptions(int argc, char** argv, Options& options)
{
    enum { kNoPrefix = 256 };
    static const option kLongOptions[] = {
        {"output", required_argument, nullptr, 'o'}, {"force", no_argument, nullptr, 'f'},
        {"test", no_argument, nullptr, 't'},         {"quiet", no_argument, nullptr, 'q'},
        {"no-prefix", no_argument, nullptr, kNoPrefix}, {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},      {nullptr, 0, nullptr, 0}};

    std::vector<std::string> operands;
    opterr = 0;
    // The leading '-' returns operands in place (as 1), so that options may
    // come before or after the command and the file.
    int choice;
    while ((choice = getopt_long(argc, argv, "-:o:ftqhV", kLongOptions, nullptr)) != -1) {
        switch (choice) {
        case 1: operands.emplace_back(optarg); break;
        case 'o': options.output = optarg; break;
        case 'f': options.force = true; break;
        case 't': options.test = true; break;
        case 'q': options.quiet = true; break;
        case kNoPrefix: options.noPrefix = true; break;
        case 'h': std::fputs(kHelp, stdout); return Parsed::exitEarly;
        case 'V': std::printf("%s %s\n", kProgram, QVXINFLATE_VERSION); return Parsed::exitEarly;
        case ':': failUsage("option '" + optionText(argv[optind - 1]) + "' needs an argument");
        default: failUsage("unknown option '" + optionText(argv[optind - 1]) + "'");
        }
    }
    // Everything after "--" is an operand.
    for (int i = optind; i < argc; ++i)
        operands.emplace_back(argv[i]);

    if (operands.empty())
        failUsage("no command given (inventor or torvane)");
    if (operands[0] == "inventor")
        options.command = Command::inventor;
    else if (operands[0] == "torvane")
        options.command = Command::torvane;
    else
        failUsage("unknown command '" + operands[0] + "' (inventor or torvane)");
    if (operands.size() > 2)
        failUsage("one FILE at most");
    if (operands.size() == 2)
        options.input = operands[1];
    if (options.noPrefix && options.command != Command::torvane)
        failUsage("--no-prefix applies to torvane only");
    if (options.test && options.output)
        failUsage("-t writes nothing; it does not take -o");
    return Parsed::run;
}

void checkModuleMarker()
{
    const int answer = QUORVEL_TESKAR_INTERNAL_QVXzlibIntf();
    if (answer != 1)
        throw Failure(kExitTrouble, "the loaded libQVXzlibIntfa.so is not the QVXzlibIntf module (its marker answered " +
                                        std::to_string(answer) + ", not 1)");
}

bool progressWanted(const Options& options)
{
    return !options.quiet && isatty(STDERR_FILENO) == 1;
}

Output openOutput(const Options& options, const Input& input)
{
    const Output::Kind kind = options.test     ? Output::Kind::discard
                              : options.output ? Output::Kind::namedFile
                                               : Output::Kind::standardOutput;
    return {kind, options.output.value_or(""), options.force, progressWanted(options),
            input.status().st_dev, input.status().st_ino};
}

// Runs one command.  A false result is a data failure unless a read or a
// write failed on the way.
void run(const Options& options)
{
    checkModuleMarker();
    Input input(options.input);
    if (options.input == "-" && !options.force && isatty(STDIN_FILENO) == 1)
        throw Failure(kExitTrouble, "refusing to read binary data from a terminal; name a FILE, or use -f to force");
    std::optional<InputBytes> bytes;
    if (options.command == Command::inventor)
        bytes = input.loadWhole(std::numeric_limits<std::uint32_t>::max());
    Output output = openOutput(options, input);

    bool decompressed;
    {
        std::optional<ProgressLine> progress;
        if (progressWanted(options)) {
            ProgressLine::PercentRead share;
            if (options.command == Command::torvane)
                share = [&input] { return input.percentRead(); };
            progress.emplace(output.written(), share);
        }
        if (options.command == Command::inventor) {
            decompressed = decompressInventor(bytes->data(), static_cast<std::uint32_t>(bytes->size()),
                                              output.stream());
        } else {
            decompressed = decompressTorvane2006(input.stream(), output.stream(), options.noPrefix);
        }
    }
    if (!decompressed) {
        if (options.command == Command::torvane && std::ferror(input.stream()) != 0)
            failWithError(input.name() + ": read failed", errno);
        if (output.failed())
            output.failWrite();
        throw Failure(kExitBadData, input.name() + (options.command == Command::inventor
                                                        ? ": not a valid zlib stream, or cut short"
                                                        : ": not a valid Torvane 2006 container, or cut short"));
    }
    output.finish();
}

} // namespace
} // namespace qvxinflate

int main(int argc, char** argv)
{
    using namespace qvxinflate;
    // A closed pipe then shows as a failed write, reported with status 2.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        Options options;
        if (parseOptions(argc, argv, options) == Parsed::exitEarly)
            return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? kExitSuccess : kExitTrouble;
        run(options);
        return kExitSuccess;
    } catch (const Failure& failure) {
        std::fprintf(stderr, "%s: %s\n", kProgram, failure.what());
        return failure.status();
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: out of memory\n", kProgram);
        return kExitTrouble;
    }
}
