// qvxinflate: decompresses a zlib stream or a Torvane 2006 chunked container
// through the QVXzlibIntf module (libQVXzlibIntfa.so, QVXzlibIntfa.dll), as
// a host of the module does.
//
// Exit status: 0 on success, 1 when the data does not decompress, 2 for
// usage and I/O problems (see --help).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <getopt.h>

#include <zlib.h>

#include "QVXzlibIntf.h"
#include "failure.h"
#include "input.h"
#include "memory_limit.h"
#include "output.h"
#include "progress.h"
#include "quote.h"
#include "listing.h"
#include "module_events.h"
#include "platform.h"

namespace qvxinflate {
namespace {

constexpr const char* kProgram = "qvxinflate";

enum class Command { inventor, torvane };

struct Options {
    Command command = Command::inventor;
    std::vector<std::string> inputs{"-"};
    std::optional<std::string> output;
    bool toStandardOutput = false;  // -c
    bool force = false;
    bool test = false;
    bool list = false;
    bool robot = false;
    bool quiet = false;
    bool noPrefix = false;
    bool sync = false;
    std::uint64_t memoryLimit = 0;  // 0: none
};

// What --help and -V print; the help names every option.
constexpr const char* kHelp = R"(Usage: qvxinflate COMMAND [OPTIONS] [FILE...]
Decompress zlib data with the QVXzlibIntf module.

Commands:
  inventor   inflate one zlib stream: the whole of FILE (at most 4 GiB - 1 bytes)
  torvane    decompress a Torvane 2006 chunked container

Several FILEs are decompressed one after another to the same output, as
zcat does; the first that fails ends the run.  With no FILE, or when FILE
is -, read standard input.

Options:
  -c, --stdout           write to standard output; the default
  -o, --output=OUT       write to OUT instead of standard output (- or
                         /dev/stdout for it)
  -f, --force            read compressed data from a terminal; overwrite an
                         existing OUT
  -l, --list             decompress, write nothing, and print a table of
                         sizes on standard output: per chunk for torvane
      --robot            with -l: print the table in a tab-separated form
                         for scripts
  -t, --test             decompress and write nothing; only the exit status
                         tells
  -q, --quiet            show no progress line and no warnings
  -M, --memlimit=SIZE    torvane: refuse a chunk whose buffers would take
                         more than SIZE bytes in all; K, M and G multiply by
                         1024, 1024^2 and 1024^3; 0, the default, means no
                         limit
      --sync             fsync the output file before it replaces OUT
      --no-prefix        torvane: the container starts at its header, with
                         no 4-byte prefix word
  -h, --help             show this help and exit
  -V, --version          show the version of the tool and of zlib, and exit

A progress line is shown after about a second when standard error is a
terminal.  An output file
named with -o is written under a temporary name beside it and renamed over
OUT only when the run succeeds; after a failure, or on a signal, an existing
OUT keeps its bytes.  Devices and FIFOs are written in place.

A warning on standard error, with exit status 0, tells of valid data that
is probably not what was meant: a container that ends at a zero-size record
while more input follows, an input that ends within the prefix and header,
a chunk skipped because it needs a preset dictionary.

Exit status: 0 on success, 1 when the data does not decompress, 2 for usage
and I/O problems.
)";

[[noreturn]] void failUsage(const std::string& message)
{
    throw Failure(kExitTrouble, message + "\nTry 'qvxinflate --help' for more information.");
}

enum class Parsed { run, exitEarly };

bool isLongOption(const std::string& word)
{
    return word.rfind("--", 0) == 0;
}

// The option as the user wrote it, in quotes: the long option's name
// without any "=VALUE", or "-x" for a short option, even among others in
// one word.
std::string optionText(const std::string& word)
{
    if (isLongOption(word))
        return inQuotes(word.substr(0, word.find('=')));
    return inQuotes(std::string("-") + static_cast<char>(optopt));
}

// The long options that the name in word abbreviates, as "'--a' '--b'".
std::string abbreviated(const std::string& word, const option* longOptions)
{
    const std::string typed = word.substr(2, word.find('=') - 2);
    std::string matches;
    for (const option* o = longOptions; o->name != nullptr; ++o) {
        if (std::string(o->name).rfind(typed, 0) == 0)
            matches += (matches.empty() ? "'--" : " '--") + std::string(o->name) + "'";
    }
    return matches;
}

// What getopt_long refused, word being the argument it last finished with.
// optopt tells: 0 for a long option it does not know or that abbreviates
// several (word is then that option); the value of one of ours for a long
// option given a value it does not take ("--quiet=1", word again); anything
// else is a short option it does not know, perhaps inside a word of several
// ("-qZ") that word is not.
[[noreturn]] void failBadOption(const std::string& word, const char* shortOptions, const option* longOptions)
{
    const bool ours = optopt > 255 || (optopt > 0 && std::strchr(shortOptions, optopt) != nullptr);
    if (optopt == 0 && isLongOption(word)) {
        const std::string matches = abbreviated(word, longOptions);
        if (matches.find(' ') != std::string::npos)
            failUsage("option " + optionText(word) + " is ambiguous; it may be " + matches);
    }
    if (optopt == 0)
        failUsage("unknown option " + optionText(word));
    if (ours && isLongOption(word))
        failUsage("option " + optionText(word) + " doesn't allow an argument");
    failUsage("unknown option " + inQuotes(std::string("-") + static_cast<char>(optopt)));
}

// A memory size: decimal digits, then K, M or G for 1024, 1024^2, 1024^3.
std::uint64_t parseSize(const std::string& text)
{
    const auto invalid = [&text] {
        failUsage("invalid memory limit " + inQuotes(text) + " (a number of bytes, with K, M or G after it)");
    };
    std::uint64_t value = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            invalid();
        value = value * 10 + digit;
    }
    if (i == 0 || text.size() - i > 1)
        invalid();
    unsigned shift = 0;
    if (i < text.size()) {
        switch (text[i]) {
        case 'K': case 'k': shift = 10; break;
        case 'M': case 'm': shift = 20; break;
        case 'G': case 'g': shift = 30; break;
        default: invalid();
        }
    }
    if (value > std::numeric_limits<std::uint64_t>::max() >> shift)
        invalid();
    return value << shift;
}

Parsed parseOptions(int argc, char** argv, Options& options)
{
    enum { kNoPrefix = 256, kSync, kRobot };
    static const option kLongOptions[] = {
        {"stdout", no_argument, nullptr, 'c'},         {"output", required_argument, nullptr, 'o'},
        {"force", no_argument, nullptr, 'f'},          {"list", no_argument, nullptr, 'l'},
        {"robot", no_argument, nullptr, kRobot},       {"test", no_argument, nullptr, 't'},
        {"quiet", no_argument, nullptr, 'q'},          {"memlimit", required_argument, nullptr, 'M'},
        {"sync", no_argument, nullptr, kSync},         {"no-prefix", no_argument, nullptr, kNoPrefix},
        {"help", no_argument, nullptr, 'h'},           {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0}};

    // The leading '-' returns operands in place (as 1), so that options may
    // come before or after the command and the file; ':' reports a missing
    // argument as ':'.
    static constexpr const char* kShortOptions = "-:co:fltqM:hV";
    std::vector<std::string> operands;
    opterr = 0;
    int choice;
    while ((choice = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        switch (choice) {
        case 1: operands.emplace_back(optarg); break;
        case 'c': options.toStandardOutput = true; break;
        case 'o': options.output = optarg; break;
        case 'f': options.force = true; break;
        case 'l': options.list = true; break;
        case kRobot: options.robot = true; break;
        case 't': options.test = true; break;
        case 'q': options.quiet = true; break;
        case 'M': options.memoryLimit = parseSize(optarg); break;
        case kSync: options.sync = true; break;
        case kNoPrefix: options.noPrefix = true; break;
        case 'h': std::fputs(kHelp, stdout); return Parsed::exitEarly;
        case 'V': std::printf("%s %s\nzlib %s\n", kProgram, QVXINFLATE_VERSION, zlibVersion()); return Parsed::exitEarly;
        case ':':
            // MinGW-w64's getopt_long gives ':' for a value given to an
            // option that takes none ("--quiet=1") too.
            if (isLongOption(argv[optind - 1]) && std::strchr(argv[optind - 1], '=') != nullptr)
                failUsage("option " + optionText(argv[optind - 1]) + " doesn't allow an argument");
            failUsage("option " + optionText(argv[optind - 1]) + " needs an argument");
        default: failBadOption(argv[optind - 1], kShortOptions, kLongOptions);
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
        failUsage("unknown command " + inQuotes(operands[0]) + " (inventor or torvane)");
    if (operands.size() > 1)
        options.inputs.assign(operands.begin() + 1, operands.end());
    if (options.noPrefix && options.command != Command::torvane)
        failUsage("--no-prefix applies to torvane only");
    if (options.memoryLimit != 0 && options.command != Command::torvane)
        failUsage("-M applies to torvane only (inventor holds its whole input)");
    if (options.memoryLimit != 0 && !platform::kModuleEventsHeard)
        failUsage("-M is not available on Windows: the tool cannot bound the module's allocations there");
    if (options.test && options.output)
        failUsage("-t writes nothing; it does not take -o");
    if (options.list && options.output)
        failUsage("-l writes nothing; it does not take -o");
    if (options.toStandardOutput && options.output)
        failUsage("-c and -o both name the output; give one");
    if (options.robot && !options.list)
        failUsage("--robot applies to -l only");
    if (options.output && options.output->empty())
        failUsage("-o needs a file name, or - for standard output");
    return Parsed::run;
}

void checkModuleMarker()
{
    const int answer = QUORVEL_TESKAR_INTERNAL_QVXzlibIntf();
    if (answer != 1)
        throw Failure(kExitTrouble, std::string("the loaded ") + platform::kModuleFile +
                                        " is not the QVXzlibIntf module (its marker answered " +
                                        std::to_string(answer) + ", not 1)");
}

bool progressWanted(const Options& options)
{
    return !options.quiet && platform::isTerminal(platform::kStandardError);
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

// "qvxinflate: NAME: warning: TEXT", unless -q.
void warn(const Options& options, const std::string& name, const std::string& text)
{
    if (!options.quiet)
        std::fprintf(stderr, "%s: %s: warning: %s\n", kProgram, name.c_str(), text.c_str());
}

bool looksLikeGzip(const InputBytes& bytes)
{
    return bytes.size() >= 2 && bytes.data()[0] == 0x1f && bytes.data()[1] == 0x8b;
}

std::string badDataMessage(const Options& options, const Input& input, const std::optional<InputBytes>& bytes)
{
    if (options.command == Command::torvane)
        return input.name() + ": not a valid Torvane 2006 container, or cut short";
    std::string message = input.name() + ": not a valid zlib stream, or cut short";
    if (bytes && looksLikeGzip(*bytes))
        message += "; looks like gzip data; use gzip -d";
    return message;
}

// The chunks of one container call, as the list mode and the warnings need
// them: every row for -l, else only the skipped ones.
struct ChunkLog {
    std::vector<ChunkRow> rows;
    std::uint64_t skipped = 0;
    std::optional<ChunkRow> firstSkipped;
};

// Calls the module on one input, with the progress line when wanted.  The
// module's exceptions become Failures that name the input.
bool callModule(const Options& options, Input& input, Output& output, const std::optional<InputBytes>& bytes)
{
    std::optional<ProgressLine> progress;
    if (progressWanted(options)) {
        ProgressLine::PercentRead share;
        if (options.command == Command::torvane)
            share = [&input] { return input.percentRead(); };
        progress.emplace(output.written(), std::move(share), options.test);
    }
    try {
        if (options.command == Command::inventor)
            return decompressInventor(bytes->data(), static_cast<std::uint32_t>(bytes->size()), output.stream());
        return decompressTorvane2006(input.stream(), output.stream(), options.noPrefix);
    } catch (const MemoryLimitExceeded& exceeded) {
        throw Failure(kExitTrouble, input.name() + ": " + exceeded.what());
    } catch (const AllocationFailed& failed) {
        throw Failure(kExitTrouble, input.name() + ": out of memory for a chunk buffer of " +
                                        std::to_string(failed.size()) + " bytes");
    } catch (const std::bad_alloc&) {
        throw Failure(kExitTrouble, input.name() + ": out of memory");
    }
}

constexpr std::uint64_t leadSize(const Options& options)
{
    return options.noPrefix ? 16 : 20;
}

// Runs the container through the module while a recorder hears its chunks.
bool callModuleOnContainer(const Options& options, Input& input, Output& output, ChunkLog& log)
{
    ChunkRecorder recorder(input, leadSize(options), [&options, &log](const ChunkRow& row) {
        if (options.list)
            log.rows.push_back(row);
        if (row.state == ChunkRow::State::skipped && log.skipped++ == 0)
            log.firstSkipped = row;
    });
    listenToModule(&recorder);
    bool decompressed;
    try {
        decompressed = callModule(options, input, output, std::nullopt);
    } catch (...) {
        listenToModule(nullptr);
        throw;
    }
    listenToModule(nullptr);
    recorder.finish(decompressed);
    return decompressed;
}

// Whether the input holds another byte after its reader's position; the
// byte stays unread.
bool moreInputFollows(Input& input)
{
    const int next = std::fgetc(input.stream());
    if (next == EOF)
        return false;
    std::ungetc(next, input.stream());
    return true;
}

// The warnings for a container that decompressed but probably is not what
// was meant.  The call began at position base and took read bytes.
void warnAboutContainer(const Options& options, Input& input, std::uint64_t base, std::uint64_t read,
                        const ChunkLog& log, bool readOnLater)
{
    const std::string& name = input.name();
    const std::uint64_t lead = leadSize(options);
    if (read <= lead) {
        warn(options, name, "no chunk record: the input holds " + std::to_string(read) +
                          " bytes, no more than the " + std::to_string(lead) + "-byte prefix and header");
    } else if (!readOnLater && moreInputFollows(input)) {
        const std::optional<std::uint64_t> size = input.size();
        const std::uint64_t left = size && *size > base + read ? *size - base - read : 1;
        const std::string unread = !size ? std::string("at least 1 byte after it was")
                                   : left == 1 ? std::string("1 byte after it was")
                                               : std::to_string(left) + " bytes after it were";
        warn(options, name, "the container ended at a zero-size record at byte " + std::to_string(read - 8) +
                          "; " + unread + " left unread");
    }
    if (log.skipped == 1) {
        warn(options, name, "chunk " + std::to_string(log.firstSkipped->index) + ", the record at byte " +
                          std::to_string(log.firstSkipped->start) + ", was skipped: it needs a preset dictionary");
    } else if (log.skipped > 1) {
        warn(options, name, std::to_string(log.skipped) + " chunks were skipped, the first chunk " +
                          std::to_string(log.firstSkipped->index) + " at byte " +
                          std::to_string(log.firstSkipped->start) + ": they need a preset dictionary");
    }
}

// inventor's input, whole.  No memory for it is a Failure that names it.
InputBytes loadInput(Input& input)
{
    try {
        return input.loadWhole(std::numeric_limits<std::uint32_t>::max());
    } catch (const std::bad_alloc&) {
        const std::optional<std::uint64_t> size = input.size();
        throw Failure(kExitTrouble, input.name() + ": out of memory for " +
                                        (size ? std::to_string(*size) + " bytes of input" : std::string("the input")));
    }
}

// Decompresses one input into output.  A false result is a data failure
// unless a read or a write failed on the way, which throws; so does a
// mapped input that shrank, whatever the module made of the zeros in its
// place.  Returns the report; report.ok false leaves the message in
// failure.  readOnLater: the input is standard input, named again later,
// which goes on with what this call left.
FileReport decompressFile(const Options& options, Input& input, Output& output, bool readOnLater,
                          std::string& failure)
{
    // Once a mapped input has shrunk, nothing more is written from it.
    std::optional<InputBytes> bytes;
    std::uint64_t base = 0;
    if (options.command == Command::inventor)
        bytes = loadInput(input);
    else
        base = input.position();
    const std::uint64_t writtenBefore = output.written().load();
    ChunkLog log;
    const bool decompressed = options.command == Command::inventor
                                  ? callModule(options, input, output, bytes)
                                  : callModuleOnContainer(options, input, output, log);
    if (InputBytes::lost())
        throw Failure(kExitBadData, badDataMessage(options, input, std::nullopt));
    if (!decompressed) {
        if (options.command == Command::torvane && std::ferror(input.stream()) != 0)
            failWithError(input.name() + ": read failed", errno);
        if (output.failed())
            output.failWrite();
    }
    FileReport report;
    report.name = input.name();
    report.ok = decompressed;
    report.compressed = bytes ? bytes->size() : input.position() - base;
    report.decompressed = output.written().load() - writtenBefore;
    report.chunks = std::move(log.rows);
    if (!decompressed)
        failure = badDataMessage(options, input, bytes);
    else if (options.command == Command::torvane)
        warnAboutContainer(options, input, base, report.compressed, log, readOnLater);
    return report;
}

// Opens the output, before the first input is read, so that an output that
// is refused is refused before a pipe's bytes are read and lost; for a
// later input, checks that it is not the output.
void prepareOutput(const Options& options, const Input& input, std::optional<Output>& output)
{
    if (output)
        output->refuseInput(input.status());
    else
        output.emplace(outputChoice(options), input.status(), InputBytes::lost());
}

// Runs the command over every input in turn, into one output.  Standard
// input is one input however often it is named, so that a second "-" goes
// on where the first stopped.  The first input that fails ends the run,
// except with -l, which reports the failure, lists every other input and
// then fails with the worst status.
int run(const Options& options)
{
    checkModuleMarker();
    setChunkMemoryLimit(options.memoryLimit);
    std::optional<Output> output;
    std::optional<ListPrinter> printer;
    if (options.list)
        printer.emplace(options.command == Command::inventor ? ListPrinter::Kind::stream
                                                             : ListPrinter::Kind::container,
                        options.robot, stdout);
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
            const FileReport report = decompressFile(options, input, *output, readOnLater, failure);
            if (printer)
                printer->file(report);
            if (report.ok)
                continue;
            if (!printer)
                throw Failure(kExitBadData, failure);
            status = std::max(status, kExitBadData);
        } catch (const Failure& failed) {
            if (!printer)
                throw;
            printer->fileNotListed();
            failure = failed.what();
            status = std::max(status, failed.status());
        }
        std::fprintf(stderr, "%s: %s\n", kProgram, failure.c_str());
    }
    if (printer)
        printer->finish();
    if (output)
        output->finish();
    return status;
}

// The help or the version, written out: a reader that has gone ends the run
// as SIGPIPE would, any other failure is a Failure.
void finishTextOutput()
{
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0)
        return;
    if (errno == EPIPE && platform::closedPipeEndsBySignal())
        throw EndedBySignal(platform::kClosedPipeSignal);
    failWithError("stdout: write failed", errno);
}

} // namespace
} // namespace qvxinflate

int main(int argc, char** argv)
{
    using namespace qvxinflate;
    platform::setUpProcess();
    try {
        Options options;
        if (parseOptions(argc, argv, options) == Parsed::exitEarly) {
            finishTextOutput();
            return kExitSuccess;
        }
        const int status = run(options);
        if (options.list)
            finishTextOutput();
        return status;
    } catch (const EndedBySignal& ended) {
        platform::endBySignal(ended.signal());
    } catch (const Failure& failure) {
        std::fprintf(stderr, "%s: %s\n", kProgram, failure.what());
        return failure.status();
    } catch (const MemoryLimitExceeded& exceeded) {
        std::fprintf(stderr, "%s: %s\n", kProgram, exceeded.what());
        return kExitTrouble;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: out of memory\n", kProgram);
        return kExitTrouble;
    } catch (const std::length_error& error) {
        // A size beyond what this machine's address space can hold.
        std::fprintf(stderr, "%s: out of memory (%s)\n", kProgram, error.what());
        return kExitTrouble;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: unexpected error: %s\n", kProgram, error.what());
        return kExitTrouble;
    } catch (...) {
        std::fprintf(stderr, "%s: unexpected error\n", kProgram);
        return kExitTrouble;
    }
}
