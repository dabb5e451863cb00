// What qvxinflate reads: several inputs one after another, and inputs that
// cannot be read or are refused.
#include <string>
#include <vector>

#include "tool_support.h"

namespace qvxtool {
namespace {

std::vector<ToolCase> inputCases()
{
    return {
        // Several files: one after another to one output; the first failure ends the run.
        {"SeveralFilesToStdout", {"torvane", "@container.tvc", "-"}, 0, "", "chunks-twice", "@container.tvc"},
        {"SeveralFilesToOneFile", {"inventor", "-o", "@out-several", "@good.zz", "@good.zz"}, 0, "", "", "/dev/null", "", "out-several", "text-twice"},
        {"SeveralFilesStopAtTheFirstFailure", {"inventor", "@good.zz", "@data.gz", "@good.zz"}, 1, "data.gz: not a valid zlib stream", "text"},
        {"LaterInputIsTheOutput", {"inventor", "-f", "-o", "@good-copy.zz", "@good.zz", "@good-copy.zz"}, 2, "good-copy.zz: is the input file; choose another output\n", "", "/dev/null", "", "good-copy.zz", "good.zz"},
        {"StdoutOptionIsTheDefault", {"inventor", "-c", "@good.zz"}, 0, "", "text"},

        // Inputs that cannot be read, named as they are shown.
        {"MissingInput", {"torvane", "@missing"}, 2, "missing: cannot open: No such file or directory\n"},
        {"MissingJapaneseInputIsNamed", {"inventor", u8"@見つからない.zz"}, 2, u8"見つからない.zz: cannot open: No such file or directory\n"},
        {"MissingAccentedInputIsNamed", {"torvane", u8"@absent-é.tvc"}, 2, u8"absent-é.tvc: cannot open: No such file or directory\n"},
        {"DirectoryInput", {"inventor", "/"}, 2, "qvxinflate: /: is a directory\n"},
        {"ClosedStdin", {"torvane"}, 2, "qvxinflate: stdin: cannot read: Bad file descriptor\n", "", kClosed},
        {"C1ByteInANameIsQuoted", {"torvane", "a\x9b" "b"}, 2, R"(qvxinflate: 'a'$'\233''b': cannot open: No such file or directory)" "\n"},
        {"ControlCharactersInANameAreQuoted", {"torvane", "no\nsuch\033[2J'file"}, 2, R"(qvxinflate: 'no'$'\n''such'$'\E''[2J'\''file': cannot open: No such file or directory)" "\n"},
        {"TerminalInputRefused", {"torvane"}, 2, "qvxinflate: refusing to read binary data from a terminal; name a FILE, or use -f to force\n", "", kTerminal},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolTest, testing::ValuesIn(inputCases()), qvxtest::CaseName());

#ifdef _WIN32
// A lone surrogate, which a Windows name may hold but no UTF-8 can: the run
// fails cleanly, naming the argument, and opens nothing.
TEST(ToolNames, ArgumentThatIsNotUtf16FailsCleanly)
{
    const ToolFixtures& f = fixtures();
    qvxtest::ProgramStreams streams;
    streams.stdinPath = qvxtest::nullDevice();
    streams.stdoutPath = f.path("stdout-unconvertible");
    streams.stderrPath = f.path("stderr-unconvertible");
    const int status = qvxtest::runProgramUtf16(QVXINFLATE_PATH, {L"inventor", L"a\xD800" L"b.zz"}, streams);
    EXPECT_EQ(status, 2);
    std::string err = qvxtest::readText(streams.stderrPath);
    for (std::size_t at; (at = err.find("\r\n")) != std::string::npos;)
        err.erase(at, 1);
    EXPECT_EQ(err, "qvxinflate: argument 2 is not valid UTF-16: Invalid or incomplete multibyte or wide character\n");
    EXPECT_EQ(qvxtest::readText(streams.stdoutPath), "");
}
#endif

} // namespace
} // namespace qvxtool
