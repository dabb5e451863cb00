/*
 * Turns the command line into an Options value, or prints the help or version text and tells the
 * caller to stop. One table of options drives both the parser and the help, so an entry there
 * gives an option its names, its argument and its description, while apply() holds its effect.
 * CommandLine walks the words once, applying options as they come and setting operands aside;
 * parseOptions() then reads the command from the first operand, takes the rest as inputs, and
 * checks the combinations last. Usage errors leave through failUsage() as exceptions, so Options
 * may be half filled by then.
 */
#include "options.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

#include "bounds.h"
#include "failure.h"
#include "platform/platform.h"
#include "print.h"
#include "quote.h"

namespace qvxinflate {

namespace {

enum class Id { toStandardOutput, output, force, list, robot, test, quiet, memoryLimit, threads, sync, noPrefix,
                help, version };

// One option: its names, the name of its argument (empty for none), and
// what --help says of it.  The parser and the help are made from the one
// table of them.
struct OptionEntry {
    // Links the entry to its case in apply(); take() singles out help and version before that
    // switch.
    Id id;
    // An entry with '\0' is never matched by takeShorts(), since words made from C strings hold no
    // such character.
    char shortName;  // '\0' for none
    const char* longName;
    // Does double duty: the help prints it after "=", and the parser takes a value only where it
    // is not empty.
    const char* argument;
    // A std::string rather than a pointer, because some texts are put together from constants.
    // Words are parted by single blanks; optionHelp() puts in the line breaks.
    std::string help;
};

// In the order --help lists them.
const std::vector<OptionEntry>& optionTable()
{
    // Built on the first call and constant from then on, so the entry pointers that takeLong() and
    // takeShorts() keep stay good.
    static const std::vector<OptionEntry> table = {
        {Id::toStandardOutput, 'c', "stdout", "", "write to standard output; the default"},
        {Id::output, 'o', "output", "OUT",
         platform::kWindows ? "write to OUT instead of standard output (- for it)"
                            : "write to OUT instead of standard output (- or /dev/stdout for it)"},
        {Id::force, 'f', "force", "", "read compressed data from a terminal; overwrite an existing OUT"},
        {Id::list, 'l', "list", "",
         "decompress, write nothing, and print a table of sizes on standard output: per chunk for torvane"},
        {Id::robot, '\0', "robot", "", "with -l: print the table in a tab-separated form for scripts"},
        {Id::test, 't', "test", "", "decompress and write nothing; only the exit status tells"},
        {Id::quiet, 'q', "quiet", "", "show no progress line and no warnings"},
        // What -M's 0 stands for is the torvane command's rule for the
        // memory of the chunks held (poolSettings() there), which holds to
        // the bounds this says.
        {Id::memoryLimit, 'M', "memlimit", "SIZE",
         "torvane: hold no more than SIZE bytes of chunks at once, counting every buffer reserved for them, "
         "and refuse a chunk that needs more than SIZE alone, counted at twice its C + U bytes (the module's "
         "two buffers and the tool's copies of them), before anything is allocated for it; K, M and G multiply by 1024, 1024^2 and 1024^3; 0, the "
         "default, is no limit: the chunks held then take at most a quarter of physical memory (" +
             std::to_string(kMost32BitChunkMemoryMiB) +
             " MiB at most in a 32-bit build), and a chunk that needs more is decompressed alone"},
        {Id::threads, 'T', "threads", "N",
         "torvane: decompress chunks on N threads, 0 to " + std::to_string(kMostThreads) +
             "; 0, the default, is one per processor that the tool may run on; 1 decompresses one chunk at "
             "a time; a thread starts only once a chunk waits for one; inventor takes it and ignores it, since "
             "one stream cannot be split"},
        {Id::sync, '\0', "sync", "",
         platform::kWindows ? "flush the output file to disk before it replaces OUT"
                            : "fsync the output file before it replaces OUT"},
        {Id::noPrefix, '\0', "no-prefix", "", "torvane: the container starts at its header, with no 4-byte prefix word"},
        {Id::help, 'h', "help", "", "show this help and exit"},
        {Id::version, 'V', "version", "", "show the version of the tool and of zlib, and exit"},
    };
    return table;
}

// The help's columns: names from the third, descriptions from the 26th,
// lines of at most 79.
constexpr std::size_t kDescriptionColumn = 25;
constexpr std::size_t kLineWidth = 79;

// A line of the help's options: the names, and the description in lines
// of at most kLineWidth, broken at blanks, each from kDescriptionColumn.
std::string optionHelp(const OptionEntry& entry)
{
    // Six blanks take the room of "  -c, ", so that long names line up whether or not there is a
    // short one.
    std::string text = entry.shortName != '\0' ? std::string("  -") + entry.shortName + ", " : std::string(6, ' ');
    text += std::string("--") + entry.longName;
    if (*entry.argument != '\0')
        text += std::string("=") + entry.argument;
    const std::string indent(kDescriptionColumn, ' ');
    // At least two blanks part the names from the description. "  -f, --force" is 13 characters
    // and gets 12 blanks to reach 25; names of 24 or more would put the description on a line of
    // its own.
    text += text.size() + 2 > kDescriptionColumn ? "\n" + indent : indent.substr(text.size());
    std::size_t column = kDescriptionColumn;
    // Goes word by word; after the last word find() gives npos, which min() turns into the end of
    // the text.
    for (std::size_t at = 0; at < entry.help.size();) {
        const std::size_t end = std::min(entry.help.find(' ', at), entry.help.size());
        // A column past kDescriptionColumn means the line already holds a word, so the first word
        // of a line is placed even if it is too long. The 1 counts the blank before the word: at
        // column 70 a word of 8 ends at 79 and stays, one of 9 moves to the next line.
        if (column > kDescriptionColumn && column + 1 + (end - at) > kLineWidth) {
            text += "\n" + indent;
            column = kDescriptionColumn;
        } else if (column > kDescriptionColumn) {
            text += ' ';
            ++column;
        }
        text.append(entry.help, at, end - at);
        column += end - at;
        // Steps over the blank itself, which is written only when the next word stays on the same
        // line.
        at = end + 1;
    }
    return text + "\n";
}

// The lines of the help that differ between the platforms: when an OUT
// keeps its bytes, and what is written in place.
constexpr const char* kKeptPosix = R"(or on a signal, an existing OUT keeps its bytes.  Devices and FIFOs are
written in place.
)";
constexpr const char* kKeptWindows = R"(or on Ctrl-C, an existing OUT keeps its bytes.  Devices and named pipes are
written in place.
)";

std::string helpText()
{
    const std::string name = kProgramName;
    std::string text = "Usage: " + name + " inventor [OPTIONS] [FILE...]\n" +
                       "  or:  " + name + " torvane [--no-prefix] [OPTIONS] [FILE...]\n" +
                       "Decompress zlib data with the QVXzlibIntf module.\n"
                       "\n"
                       "Commands:\n"
                       "  inventor   inflate one zlib stream: the whole of FILE, at most " +
                       boundText(kLargestStream) + " bytes\n" +
                       R"(  torvane    decompress a Torvane 2006 chunked container

Several FILEs are decompressed one after another to the same output, as
zcat does; the first that fails ends the run.  With no FILE, or when FILE
is -, read standard input.

Options:
)";
    for (const OptionEntry& entry : optionTable())
        text += optionHelp(entry);
    text += R"(
A progress line is shown after about a second when standard error is a
terminal.  An output file named with -o is written under a temporary name
beside it and renamed over OUT only when the run succeeds; after a failure,
)";
    // Both variants begin in mid-sentence, going on from "after a failure," above; a change to
    // either side must keep the sentence whole.
    text += platform::kWindows ? kKeptWindows : kKeptPosix;
    text += R"(
Warnings on standard error, with exit status 0, tell of valid data that is
probably not what was meant:
  - bytes after the end of an inventor stream;
  - a container that ends at a zero-size record while more input follows;
  - an input that ends within the container's prefix and header;
  - a chunk skipped because it needs a preset dictionary;
  - a last chunk whose stream was complete although the input ended before
    its stated size.

Exit status: 0 on success, 1 when the data does not decompress, 2 for usage
and I/O problems.
)";
    return text;
}

// Being noreturn, it lets callers go on as if the condition it reports were ruled out: takeLong()
// uses found without another test, and commandNamed() ends without a return.
[[noreturn]] void failUsage(const std::string& message)
{
    throw Failure(kExitTrouble, message + "\nTry '" + kProgramName + " --help' for more information.");
}

// A decimal number, with K, M or G after it for 1024, 1024^2 or 1024^3
// where multiplied is true; empty when text is none, or it passes most.
std::optional<std::uint64_t> parseNumber(const std::string& text, bool multiplied, std::uint64_t most)
{
    // Counts the leading digits; what is left of text after them can only be the suffix.
    std::size_t digits = 0;
    std::uint64_t value = 0;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        const auto digit = static_cast<std::uint64_t>(text[digits] - '0');
        // Tests before multiplying, so value never overflows. With most 255, "256" stops at its
        // last digit, as 25 > (255 - 6) / 10 = 24, while "255" passes, as 25 is not above 25. most
        // must be at least 9, since the subtraction is unsigned.
        if (value > (most - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    // Refuses an empty text, a sign, and anything longer than one suffix letter: "4KB" leaves two
    // characters. Without multiplied even "4K" is refused.
    if (digits == 0 || text.size() - digits > (multiplied ? 1u : 0u))
        return std::nullopt;
    unsigned shift = 0;
    if (digits < text.size()) {
        switch (text[digits]) {
        case 'K': case 'k': shift = 10; break;
        case 'M': case 'm': shift = 20; break;
        case 'G': case 'g': shift = 30; break;
        default: return std::nullopt;
        }
    }
    // Compares with most shifted down, because value << shift could already have lost its top
    // bits. "4K" gives 4 << 10 = 4096; with 64 bits for most, the largest count before G is 2^34 -
    // 1.
    if (value > most >> shift)
        return std::nullopt;
    return value << shift;
}

// value is empty for options that take none. An option given twice simply sets its member again,
// so the last value counts.
void apply(Id id, const std::string& value, Options& options)
{
    switch (id) {
    case Id::toStandardOutput: options.toStandardOutput = true; break;
    // Stored even when empty; parseOptions() refuses an empty name once the other checks are done.
    case Id::output: options.output = value; break;
    case Id::force: options.force = true; break;
    case Id::list: options.list = true; break;
    case Id::robot: options.robot = true; break;
    case Id::test: options.test = true; break;
    case Id::quiet: options.quiet = true; break;
    case Id::sync: options.sync = true; break;
    case Id::noPrefix: options.noPrefix = true; break;
    case Id::memoryLimit:
        if (const std::optional<std::uint64_t> limit =
                parseNumber(value, true, std::numeric_limits<std::uint64_t>::max()))
            options.memoryLimit = *limit;
        else
            failUsage("invalid memory limit " + inQuotes(value) + " (a number of bytes, with K, M or G after it)");
        break;
    case Id::threads:
        // The range is checked against kMostThreads before the cast to unsigned.
        if (const std::optional<std::uint64_t> count = parseNumber(value, false, kMostThreads))
            options.threads = static_cast<unsigned>(*count);
        else
            failUsage("invalid thread count " + inQuotes(value) + " (0 to " + std::to_string(kMostThreads) +
                      "; 0 for one per processor)");
        break;
    // take() returns these before it calls here; the cases keep the switch complete over Id.
    case Id::help:
    case Id::version:
        break;
    }
}

// The words of the command line from argv[1] on: options, each applied as
// it comes, and operands, which may stand before, between or after them.
// "--" makes every word after it an operand, and "-" is one.  A long
// option may be abbreviated to any prefix that names it alone; its value
// follows "=" or is the next word, and a short option's is the rest of its
// word or the next word.
class CommandLine {
public:
    // Skips the program's name, so argc must be at least 1.
    CommandLine(int argc, char** argv) : words_(argv + 1, argv + argc) {}

    // Applies every option to options, up to --help or --version, which
    // it then returns.
    std::optional<Id> parse(Options& options)
    {
        bool onlyOperands = false;
        while (at_ < words_.size()) {
            // at_ moves on before the word is looked at, so that valueFor() finds the word after
            // it. words_ doesn't change after construction, which keeps the reference good
            // meanwhile.
            const std::string& word = words_[at_++];
            // An empty word counts as an operand, as its word[0] is '\0'. Past this test a word
            // has at least two characters, so word[1] below is a real one.
            if (onlyOperands || word == "-" || word[0] != '-') {
                operands_.push_back(word);
            } else if (word == "--") {
                // Must be caught before takeLong(), where the empty name left after "--" would be
                // a prefix of every long option.
                onlyOperands = true;
            } else if (const std::optional<Id> stop = word[1] == '-' ? takeLong(word, options)
                                                                     : takeShorts(word, options)) {
                // Words after --help or --version are not looked at, but an error in a word before
                // it has already been thrown.
                return stop;
            }
        }
        return std::nullopt;
    }

    const std::vector<std::string>& operands() const { return operands_; }

private:
    // The one way into apply() for both long and short options.
    static std::optional<Id> take(const OptionEntry& entry, const std::string& value, Options& options)
    {
        if (entry.id == Id::help || entry.id == Id::version)
            return entry.id;
        apply(entry.id, value, options);
        return std::nullopt;
    }

    // The next word, as the value of the option written as typed.
    const std::string& valueFor(const std::string& typed)
    {
        // The next word is taken whatever it looks like: in "-o -f" the value is "-f", and even
        // "--" is used up as a value.
        if (at_ == words_.size())
            failUsage("option " + inQuotes(typed) + " needs an argument");
        return words_[at_++];
    }

    std::optional<Id> takeLong(const std::string& word, Options& options)
    {
        // Only the first "=" splits the word, so "--output=a=b" has the value "a=b". Without one,
        // npos makes substr() take the whole word.
        const std::size_t equals = word.find('=');
        const std::string typed = word.substr(0, equals);
        const std::string name = typed.substr(2);
        const OptionEntry* found = nullptr;
        std::string candidates;
        for (const OptionEntry& entry : optionTable()) {
            // An exact name wins over any abbreviation; dropping the candidates keeps earlier
            // prefix matches from making it ambiguous.
            if (entry.longName == name) {
                found = &entry;
                candidates.clear();
                break;
            }
            if (std::string(entry.longName).rfind(name, 0) == 0) {
                // A blank goes before each candidate but the first, and found stays at the first.
                candidates += std::string(found != nullptr ? " " : "") + "'--" + entry.longName + "'";
                found = found == nullptr ? &entry : found;
            }
        }
        // Long names contain no blank, so one here means two candidates or more: "--t" gives
        // "'--test' '--threads'" and fails, while "--th" leaves --threads alone. A new long name
        // must keep to this, and may make abbreviations that work today ambiguous.
        if (candidates.find(' ') != std::string::npos)
            failUsage("option " + inQuotes(typed) + " is ambiguous; it may be " + candidates);
        if (found == nullptr)
            failUsage("unknown option " + inQuotes(typed));
        if (*found->argument == '\0') {
            // Tests for the "=" and not for a value, so "--force=" is refused too.
            if (equals != std::string::npos)
                failUsage("option " + inQuotes(typed) + " doesn't allow an argument");
            return take(*found, "", options);
        }
        // valueFor() uses up a word, so it is called only when there is no "=". "--output=" passes
        // on an empty value rather than taking the next word.
        return take(*found, equals != std::string::npos ? word.substr(equals + 1) : valueFor(typed), options);
    }

    // Several short options may share a word; one that takes a value ends it.
    std::optional<Id> takeShorts(const std::string& word, Options& options)
    {
        for (std::size_t i = 1; i < word.size(); ++i) {
            const std::string typed = std::string("-") + word[i];
            const OptionEntry* found = nullptr;
            // Runs through the whole table without stopping, so short names must be unique: the
            // last match would win.
            for (const OptionEntry& entry : optionTable())
                found = entry.shortName == word[i] ? &entry : found;
            if (found == nullptr)
                failUsage("unknown option " + inQuotes(typed));
            // "-qfo out" sets q and f, then o takes "out"; in "-T4" the value is "4". An "=" is
            // not skipped here, so "-T=4" passes on "=4", which parseNumber() refuses.
            if (*found->argument != '\0')
                return take(*found, i + 1 < word.size() ? word.substr(i + 1) : valueFor(typed), options);
            if (const std::optional<Id> stop = take(*found, "", options))
                return stop;
        }
        return std::nullopt;
    }

    std::vector<std::string> words_;
    std::size_t at_ = 0;
    std::vector<std::string> operands_;
};

CommandName commandNamed(const std::string& word)
{
    if (word == "inventor")
        return CommandName::inventor;
    if (word == "torvane")
        return CommandName::torvane;
    // A file where the command should be: the command was left out.
    if (word == "-" || platform::nameTaken(word)) {
        const auto with = [&word](const char* command) {
            return std::string("'") + kProgramName + " " + command + " " + shownName(word) + "'";
        };
        failUsage(inQuotes(word) + " is not a command; did you mean " + with("inventor") + " or " +
                  with("torvane") + "?");
    }
    failUsage("unknown command " + inQuotes(word) + " (inventor or torvane)");
}

} // namespace

Parsed parseOptions(int argc, char** argv, Options& options)
{
    CommandLine line(argc, argv);
    const std::optional<Id> stop = line.parse(options);
    // An empty stop equals no Id, so a command line parsed to its end passes both tests. Help and
    // version need no command and skip every check below.
    if (stop == Id::help) {
        print(stdout, helpText());
        return Parsed::exitEarly;
    }
    if (stop == Id::version) {
        // zlibVersion() reports the library in use at run time, which may differ from the header
        // compiled against.
        printFormatted(stdout, "%s %s\nzlib %s\n", kProgramName, QVXINFLATE_VERSION, zlibVersion());
        return Parsed::exitEarly;
    }

    const std::vector<std::string>& operands = line.operands();
    if (operands.empty())
        failUsage("no command given (inventor or torvane)");
    // The first operand is the command wherever it stands among the options, so "-q torvane x"
    // works as "torvane x -q" does.
    options.command = commandNamed(operands[0]);
    // With no files named, inputs keeps its default of "-", standard input.
    if (operands.size() > 1)
        options.inputs.assign(operands.begin() + 1, operands.end());
    // These checks wait until all words are read, so the order of options and command makes no
    // difference. The first that fails is the one reported.
    if (options.noPrefix && options.command != CommandName::torvane)
        failUsage("--no-prefix applies to torvane only");
    // Goes by the value and not by whether -M was given, so "-M 0" is accepted with inventor.
    if (options.memoryLimit != 0 && options.command != CommandName::torvane)
        failUsage("-M applies to torvane only (inventor holds its whole input)");
    // Tests whether -o was given at all, so "-o -" conflicts with -t as well, and with -l and -c
    // below.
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
