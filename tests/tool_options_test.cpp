// qvxinflate's command line: help, version, usage errors, options that do
// not go together, and the module it loads.
#include <csignal>
#include <string>
#include <vector>

#include <zlib.h>

#include "tool_support.h"

namespace qvxtool {
namespace {

// Checks how the command line is parsed and refused, by the exact words of the messages. The rows
// of optionCases() run through ToolTest, and the usage errors among them expect status 2; this
// hint is appended to the expected text of some of them. Rows that succeed show instead that a
// spelling was understood, by the output it leads to. ToolUsage runs the tool directly, because
// its expected text depends on the platform and on the zlib in use.
const char* const kTryHelp = "Try 'qvxinflate --help' for more information.\n";

// A word that starts with @ stands for a fixture's path, as the MissingCommand row shows: it
// passes @good.zz and expects fixtures().path("good.zz") in the message. The @ also works after
// the = of a long option, but the -o row with its value attached has to spell the path out.
std::vector<ToolCase> optionCases()
{
    // A long option may be cut to a prefix that fits one name: --out is --output, while --s fits
    // two and is refused. In -qtT2, the T takes the rest of the word, 2, as its value. After --,
    // -t is a file name, hence the error about opening it. 1025 is one past the largest thread
    // count. The escape byte in the unknown command comes back as \E in shell quoting, with no
    // second pair of quotes around it. In the last row, ASan would refuse to start with another
    // library preloaded before its runtime, so that check is switched off.
    return {
        {"Help", {"--help"}, 0, "", nullptr},
        {"Version", {"-V"}, 0, "", nullptr},
        {"NoArguments", {}, 2, std::string("qvxinflate: no command given (inventor or torvane)\n") + kTryHelp},
        {"UnknownCommand", {"deflate"}, 2, "qvxinflate: unknown command 'deflate' (inventor or torvane)\n"},
        {"UnknownShortOption", {"inventor", "-x"}, 2, "qvxinflate: unknown option '-x'\n"},
        {"UnknownLongOption", {"inventor", "--fast"}, 2, "qvxinflate: unknown option '--fast'\n"},
        {"AmbiguousLongOption", {"inventor", "--s"}, 2, "qvxinflate: option '--s' is ambiguous; it may be '--stdout' '--sync'\n"},
        // A file where the command should be: the command was left out.
        {"MissingCommand", {"@good.zz"}, 2, "qvxinflate: '" + fixtures().path("good.zz") + "' is not a command; did you mean 'qvxinflate inventor " + fixtures().path("good.zz") + "' or 'qvxinflate torvane " + fixtures().path("good.zz") + "'?\n" + kTryHelp},
        {"MissingCommandBeforeStandardInput", {"-t", "-"}, 2, std::string("qvxinflate: '-' is not a command; did you mean 'qvxinflate inventor -' or 'qvxinflate torvane -'?\n") + kTryHelp},
        {"UnknownCommandIsQuotedOnce", {"\033[31m"}, 2, "qvxinflate: unknown command $'\\E''[31m' (inventor or torvane)\n"},
        {"OutputWithoutName", {"inventor", "@good.zz", "-o"}, 2, "qvxinflate: option '-o' needs an argument\n"},
        {"LongOutputWithoutName", {"inventor", "@good.zz", "--output"}, 2, "qvxinflate: option '--output' needs an argument\n"},
        {"LongOptionGivenAValue", {"inventor", "--quiet=1", "@good.zz"}, 2, "qvxinflate: option '--quiet' doesn't allow an argument\n"},
        {"LongOptionOfOurOwnGivenAValue", {"torvane", "--no-prefix=1", "@good.zz"}, 2, std::string("qvxinflate: option '--no-prefix' doesn't allow an argument\n") + kTryHelp},
        {"HelpToClosedPipe", {"--help"}, 128 + SIGPIPE, "", "", "/dev/null", kClosedPipe},
        {"ShortOptionsInOneWordWithAValue", {"torvane", "-qtT2", "@container.tvc"}, 0, ""},
        {"ValueInTheOptionsWord", {"inventor", "-o" + fixtures().path("out-attached"), "@good.zz"}, 0, "", "", "/dev/null", "", "out-attached", "text"},
        {"AbbreviatedLongOption", {"inventor", "--out=@out-abbreviated", "@good.zz"}, 0, "", "", "/dev/null", "", "out-abbreviated", "text"},
        {"DoubleDashEndsOptions", {"inventor", "--", "-t"}, 2, "qvxinflate: -t: cannot open: No such file or directory\n"},
        {"BadOptionInsideAWord", {"--quiet", "-qZ", "inventor"}, 2, "qvxinflate: unknown option '-Z'\n"},
        {"EmptyOutputName", {"inventor", "-o", "", "@good.zz"}, 2, "qvxinflate: -o needs a file name, or - for standard output\n"},
        {"MemoryLimitOnInventor", {"inventor", "-M", "1M", "@good.zz"}, 2, "qvxinflate: -M applies to torvane only (inventor holds its whole input)\n"},
        {"ListWithOutput", {"torvane", "-l", "-o", "@out-never", "@container.tvc"}, 2, "qvxinflate: -l writes nothing; it does not take -o\n"},
        {"RobotWithoutList", {"torvane", "--robot", "@container.tvc"}, 2, "qvxinflate: --robot applies to -l only\n"},
        {"StdoutOptionAndOutput", {"inventor", "-c", "-o", "@out-never", "@good.zz"}, 2, "qvxinflate: -c and -o both name the output; give one\n"},
        {"NoPrefixOnInventor", {"inventor", "--no-prefix", "@good.zz"}, 2, "qvxinflate: --no-prefix applies to torvane only\n"},
        {"BadMemoryLimit", {"torvane", "-M", "12X"}, 2, "qvxinflate: invalid memory limit '12X' (a number of bytes, with K, M or G after it)\n"},
        {"BadThreadCount", {"torvane", "-T", "x", "@container.tvc"}, 2, std::string("qvxinflate: invalid thread count 'x' (0 to 1024; 0 for one per processor)\n") + kTryHelp},
        {"ThreadCountTooLarge", {"torvane", "--threads=1025", "@container.tvc"}, 2, "qvxinflate: invalid thread count '1025' (0 to 1024; 0 for one per processor)\n"},
        {"ThreadsNeedACount", {"torvane", "-T"}, 2, "qvxinflate: option '-T' needs an argument\n"},
        {"InventorTakesAndIgnoresThreads", {"inventor", "-T", "8", "@good.zz"}, 0, "", "text"},
        {"TorvaneOnEveryThreadCount", {"torvane", "--threads=3", "@container.tvc"}, 0, "", "chunks"},
        {"TestWithOutput", {"inventor", "-t", "-o", "@out-never", "@good.zz"}, 2, "qvxinflate: -t writes nothing; it does not take -o\n", "", "/dev/null", "", "out-never", nullptr},

        // A module that does not answer its marker with 1 is not used.
        {"WrongModuleMarker", {"inventor", "@good.zz"}, 2, "qvxinflate: the loaded libQVXzlibIntfa.so is not the QVXzlibIntf module (its marker answered 0, not 1)\n", "", "/dev/null", "", nullptr, nullptr,
         {std::string("LD_PRELOAD=") + QVX_FAKE_MARKER_PATH, "ASAN_OPTIONS=verify_asan_link_order=0"}},
    };
}

// GoogleTest calls optionCases() while it registers the tests, before the first one runs. The
// names CaseName gives must be unique in the table and hold only letters, digits and underscores,
// or the program aborts.
INSTANTIATE_TEST_SUITE_P(Cases, ToolTest, testing::ValuesIn(optionCases()), qvxtest::CaseName());

TEST(ToolUsage, HelpAndVersionGoToStdout)
{
    // The short -h is used here and --help in the table, so both spellings are run; --version and
    // -V are split the same way.
    const ToolRun help = runTool({"-h"}, "/dev/null", "");
    const std::string helpText(help.out.begin(), help.out.end());
    // EXPECT_NE lets the loop go on after a miss, so one run reports all the words that the help
    // lacks.
    for (const char* word : {"Usage: qvxinflate inventor [OPTIONS] [FILE...]", "qvxinflate torvane [--no-prefix] [OPTIONS] [FILE...]", "inventor", "torvane", "--output",
                             "--force", "--list", "--robot", "--stdout", "--test", "--quiet", "--no-prefix",
                             "--version", "Exit status"})
        EXPECT_NE(helpText.find(word), std::string::npos) << "help lacks " << word;
    // The help names only what the platform has.
    EXPECT_EQ(helpText.find("/dev/stdout") != std::string::npos, !qvxtest::kWindows) << helpText;

    const ToolRun version = runTool({"--version"}, "/dev/null", "");
    // The whole output is compared, so an extra line fails too. zlibVersion() gives the version of
    // the library loaded at run time, not of the header compiled against, so the tool has to
    // report the same zlib as the test program's. The literals around QVXINFLATE_VERSION join
    // before the + is applied, which then has a std::string on its right.
    EXPECT_EQ(std::string(version.out.begin(), version.out.end()),
              "qvxinflate " QVXINFLATE_VERSION "\nzlib " + std::string(zlibVersion()) + "\n");
}

} // namespace
} // namespace qvxtool
