// qvxinflate inventor, the in-memory stream: a stream from a file or
// standard input, to standard output or a file, tested, refused or failed.
#include <string>
#include <vector>

#include "tool_support.h"

namespace qvxtool {
namespace {

std::vector<ToolCase> inventorCases()
{
    return {
        {"InventorFile", {"inventor", "@good.zz"}, 0, "", "text"},
        {"InventorStdinToStdout", {"inventor"}, 0, "", "text", "@good.zz"},
        {"InventorDashIsStdin", {"inventor", "-"}, 0, "", "text", "@good.zz"},
        {"InventorOptionsBeforeCommand", {"-q", "inventor", "@good.zz"}, 0, "", "text"},
        {"InventorCorrupt", {"inventor", "@corrupt.zz"}, 1, kInvalidStream, nullptr},
        {"InventorTruncated", {"inventor", "@cut.zz"}, 1, "cut.zz: not a valid zlib stream, or cut short\n", nullptr},
        {"InventorEmptyInput", {"inventor", "@empty"}, 1, "empty: not a valid zlib stream, or cut short\n"},
        {"InventorEmptyStdin", {"inventor"}, 1, "qvxinflate: stdin: not a valid zlib stream, or cut short\n"},
        {"InventorNotAStream", {"inventor", "@container.tvc"}, 1, "container.tvc: not a valid zlib stream"},
        {"InventorToFile", {"inventor", "-o", "@out-inventor", "@good.zz"}, 0, "", "", "/dev/null", "", "out-inventor", "text"},
        {"InventorFailureRemovesFile", {"inventor", "-o", "@out-removed", "@corrupt.zz"}, 1, kInvalidStream, "", "/dev/null", "", "out-removed", nullptr},
        {"InventorTestGood", {"inventor", "-t", "@good.zz"}, 0, ""},
        {"InventorTestCorrupt", {"inventor", "--test", "@corrupt.zz"}, 1, kInvalidStream},
        {"InventorTooLarge", {"inventor", "@huge"}, 2, "huge: 4294967296 bytes is too large for one in-memory stream (at most 4 GiB - 1 bytes)\n"},
        {"InventorNeedsPresetDictionary", {"inventor", "@dict.zz"}, 1, "qvxinflate: " + fixtures().path("dict.zz") + ": the zlib stream needs a preset dictionary\n"},
        // Bytes after the stream's end are ignored, as the module ignores
        // them, with a warning that counts them exactly.
        {"InventorBytesAfterTheStream", {"inventor", "@text-then-line.zz"}, 0, "qvxinflate: " + fixtures().path("text-then-line.zz") + ": warning: 10 bytes after the end of the zlib stream were ignored\n", "text"},
        {"InventorOneByteAfterTheStream", {"inventor", "-t", "@text-then-byte.zz"}, 0, "text-then-byte.zz: warning: 1 byte after the end of the zlib stream was ignored\n"},
        {"InventorSecondStreamIgnored", {"inventor", "@two-streams.zz"}, 0, "two-streams.zz: warning: " + std::to_string(fixtures().content("good.zz").size()) + " bytes after the end of the zlib stream were ignored\n", "text"},
        {"InventorBytesAfterEndingInTheTrailer", {"inventor", "-t", "@trailer-twice.zz"}, 0, "trailer-twice.zz: warning: 8 bytes after the end of the zlib stream were ignored\n"},
        {"InventorQuietSilencesBytesAfter", {"inventor", "-q", "@text-then-line.zz"}, 0, "", "text"},
        {"InventorBytesAfterTheStreamToFile", {"inventor", "-o", "@out-bytes-after", "@text-then-line.zz"}, 0, "warning: 10 bytes after", "", "/dev/null", "", "out-bytes-after", "text"},
        {"InventorGzipHint", {"inventor", "@data.gz"}, 1, "data.gz: not a valid zlib stream, or cut short; looks like gzip data; use gzip -d\n"},

        // Bytes that text mode would change come through as they are.
        {"InventorBinaryBytes", {"inventor", "@binary.zz"}, 0, "", "binary"},
        {"InventorBinaryBytesFromStdinToFile", {"inventor", "-o", "@out-binary"}, 0, "", "", "@binary.zz", "", "out-binary", "binary"},

        // Names in Japanese script and with an accented letter, as an input
        // and as -o: opened, created and renamed by their UTF-16 names on
        // Windows.
        {"InventorJapaneseName", {"inventor", u8"@日本語.zz"}, 0, "", "text"},
        {"InventorAccentedName", {"inventor", u8"@café.zz"}, 0, "", "text"},
        {"InventorToJapaneseName", {"inventor", "-o", u8"@出力.bin", "@good.zz"}, 0, "", "", "/dev/null", "", u8"出力.bin", "text"},
        // Ł and ź are in no Western code page: only UTF-16 carries them.
        {"InventorAccentedNameToAccentedName", {"inventor", u8"--output=@Łódź.out", u8"@café.zz"}, 0, "", "", "/dev/null", "", u8"Łódź.out", "text"},
        {"InventorCorruptNamesJapaneseOutput", {"inventor", "-o", u8"@出力-失敗.bin", "@corrupt.zz"}, 1, kInvalidStream, "", "/dev/null", "", u8"出力-失敗.bin", nullptr},

        // The input is loaded whole, so memory for it may run out.
        {"InventorOutOfMemoryNamesTheInput", {"inventor", "-t", "@sparse-600m"}, 2, "sparse-600m: out of memory for 629145600 bytes of input\n", "", "/dev/null", "", nullptr, nullptr, {}, 0, 0, false, 512 << 20},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolTest, testing::ValuesIn(inventorCases()), qvxtest::CaseName());

} // namespace
} // namespace qvxtool
