#include "options.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <getopt.h>

#include <zlib.h>

#include "failure.h"
#include "platform/platform.h"
#include "print.h"
#include "quote.h"

namespace qvxinflate {

namespace {

// More threads than this gain nothing on any machine the tool runs on.
constexpr unsigned kMostThreads = 1024;

// What --help and -V print.  The help names every option, and only what
// the platform has: its lines that differ are the pieces of kPlatformHelp
// between the parts that do not.
struct HelpPieces {
    const char* standardOutputNames;  // the rest of -o's line and its next
    const char* sync;                 // --sync's
    const char* kept;                 // two lines: when OUT keeps its bytes, what is written in place
};

constexpr HelpPieces kPosixHelp = {
    R"( (- or
                         /dev/stdout for it)
)",
    R"(      --sync             fsync the output file before it replaces OUT
)",
    R"(or on a signal, an existing OUT keeps its bytes.  Devices and FIFOs are
written in place.
)"};

constexpr HelpPieces kWindowsHelp = {
    R"( (- for it)
)",
    R"(      --sync             flush the output file to disk before it replaces OUT
)",
    R"(or on Ctrl-C, an existing OUT keeps its bytes.  Devices and named pipes are
written in place.
)"};

constexpr HelpPieces kPlatformHelp = platform::kWindows ? kWindowsHelp : kPosixHelp;

constexpr const char* kHelpStart = R"(Usage: qvxinflate COMMAND [OPTIONS] [FILE...]
Decompress zlib data with the QVXzlibIntf module.

Commands:
  inventor   inflate one zlib stream: the whole of FILE (at most 4 GiB - 1 bytes)
  torvane    decompress a Torvane 2006 chunked container

Several FILEs are decompressed one after another to the same output, as
zcat does; the first that fails ends the run.  With no FILE, or when FILE
is -, read standard input.

Options:
  -c, --stdout           write to standard output; the default
  -o, --output=OUT       write to OUT instead of standard output)";

constexpr const char* kHelpOptions = R"(  -f, --force            read compressed data from a terminal; overwrite an
                         existing OUT
  -l, --list             decompress, write nothing, and print a table of
                         sizes on standard output: per chunk for torvane
      --robot            with -l: print the table in a tab-separated form
                         for scripts
  -t, --test             decompress and write nothing; only the exit status
                         tells
  -q, --quiet            show no progress line and no warnings
  -M, --memlimit=SIZE    torvane: refuse a chunk whose buffers would take
                         more than SIZE bytes in all, and hold no more than
                         SIZE at once; K, M and G multiply by 1024, 1024^2
                         and 1024^3; 0, the default, means no limit
  -T, --threads=N        torvane: decompress chunks on N threads; 0, the
                         default, means one per processor less one for the
                         writer; 1 decompresses one chunk at a time.
                         inventor takes it and ignores it: one stream
                         cannot be split
)";

constexpr const char* kHelpLaterOptions = R"(      --no-prefix        torvane: the container starts at its header, with
                         no 4-byte prefix word
  -h, --help             show this help and exit
  -V, --version          show the version of the tool and of zlib, and exit

A progress line is shown after about a second when standard error is a
terminal.  An output file named with -o is written under a temporary name
beside it and renamed over OUT only when the run succeeds; after a failure,
)";

constexpr const char* kHelpEnd = R"(
A warning on standard error, with exit status 0, tells of valid data that
is probably not what was meant: a container that ends at a zero-size record
while more input follows, an input that ends within the prefix and header,
a chunk skipped because it needs a preset dictionary, a last chunk whose
stream was complete although the input ended before its stated size.

Exit status: 0 on success, 1 when the data does not decompress, 2 for usage
and I/O problems.
)";

std::string helpText()
{
    return std::string(kHelpStart) + kPlatformHelp.standardOutputNames + kHelpOptions + kPlatformHelp.sync +
           kHelpLaterOptions + kPlatformHelp.kept + kHelpEnd;
}

[[noreturn]] void failUsage(const std::string& message)
{
    throw Failure(kExitTrouble, message + "\nTry 'qvxinflate --help' for more information.");
}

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

// A thread count: decimal digits, at most kMostThreads.
unsigned parseThreads(const std::string& text)
{
    unsigned value = 0;
    bool valid = !text.empty();
    for (const char digit : text) {
        valid = valid && digit >= '0' && digit <= '9' && value <= kMostThreads;
        if (valid)
            value = value * 10 + static_cast<unsigned>(digit - '0');
    }
    if (!valid || value > kMostThreads)
        failUsage("invalid thread count " + inQuotes(text) + " (0 to " + std::to_string(kMostThreads) +
                  "; 0 for one per processor)");
    return value;
}

} // namespace

Parsed parseOptions(int argc, char** argv, Options& options)
{
    enum { kNoPrefix = 256, kSync, kRobot };
    static const option kLongOptions[] = {
        {"stdout", no_argument, nullptr, 'c'},         {"output", required_argument, nullptr, 'o'},
        {"force", no_argument, nullptr, 'f'},          {"list", no_argument, nullptr, 'l'},
        {"robot", no_argument, nullptr, kRobot},       {"test", no_argument, nullptr, 't'},
        {"quiet", no_argument, nullptr, 'q'},          {"memlimit", required_argument, nullptr, 'M'},
        {"sync", no_argument, nullptr, kSync},         {"no-prefix", no_argument, nullptr, kNoPrefix},
        {"threads", required_argument, nullptr, 'T'},  {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0}};

    // The leading '-' returns operands in place (as 1), so that options may
    // come before or after the command and the file; ':' reports a missing
    // argument as ':'.
    static constexpr const char* kShortOptions = "-:co:fltqM:T:hV";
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
        case 'T': options.threads = parseThreads(optarg); break;
        case kSync: options.sync = true; break;
        case kNoPrefix: options.noPrefix = true; break;
        case 'h': print(stdout, helpText()); return Parsed::exitEarly;
        case 'V': printFormatted(stdout, "%s %s\nzlib %s\n", kProgramName, QVXINFLATE_VERSION, zlibVersion()); return Parsed::exitEarly;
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
        options.command = CommandName::inventor;
    else if (operands[0] == "torvane")
        options.command = CommandName::torvane;
    else
        failUsage("unknown command " + inQuotes(operands[0]) + " (inventor or torvane)");
    if (operands.size() > 1)
        options.inputs.assign(operands.begin() + 1, operands.end());
    if (options.noPrefix && options.command != CommandName::torvane)
        failUsage("--no-prefix applies to torvane only");
    if (options.memoryLimit != 0 && options.command != CommandName::torvane)
        failUsage("-M applies to torvane only (inventor holds its whole input)");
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

} // namespace qvxinflate
