// The tool's tests' shared parts: the fixtures, the runner, and the test
// that each case table instantiates.
#include "tool_support.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace qvxtool {
namespace {

// The lines of -l's human form, as the tool lays them out.
std::string chunkRow(std::uint64_t index, std::uint64_t start, std::uint64_t end,
                     std::uint64_t decompressed, const std::string& note)
{
    // Four 64-bit numbers of up to 20 digits each, with the blanks, take at most 85 characters, so
    // the buffer cannot cut a row. The note is added outside it and may have any length.
    char line[128];
    std::snprintf(line, sizeof line, "  %7llu %14llu %14llu %14llu", static_cast<unsigned long long>(index),
                  static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
                  static_cast<unsigned long long>(decompressed));
    return line + note + "\n";
}

// The titles are right-aligned over streamRow's columns of 14, 14 and 6 characters, with the two
// blanks before the file name, so a change of width in one must be made in the other too.
std::string streamHeader()
{
    return "    compressed   decompressed  ratio  file\n";
}

// Lays out one line under streamHeader; rest is the text after the ratio, such as a path with its
// verdict, or the summary of several files.
std::string streamRow(std::uint64_t compressed, std::uint64_t decompressed, const std::string& rest)
{
    char line[128];
    // With nothing decompressed there is no ratio to divide out, so the column gets dashes. The
    // string that ratio() returns lives until the end of this full expression, so its c_str() is
    // still good while snprintf reads it.
    std::snprintf(line, sizeof line, "%14llu %14llu %6s  ", static_cast<unsigned long long>(compressed),
                  static_cast<unsigned long long>(decompressed),
                  decompressed == 0 ? "---" : ToolFixtures::ratio(compressed, decompressed).c_str());
    return line + rest + "\n";
}

// A container of the three parts, with the prefix word or without it; with
// corruptSecond, the second chunk's stream fails its check.
Bytes container(const Bytes (&parts)[3], bool withPrefix, bool corruptSecond)
{
    Bytes out = qvxtest::containerLead(withPrefix);
    for (int i = 0; i < 3; ++i) {
        // Each part is compressed on its own, and its record states the part's true size and the
        // stream's true size.
        Bytes stream = qvxtest::zlibCompress(parts[i]);
        // Only the stored check value changes, so the deflate data still decodes in full and the
        // fault shows at the stream's end. The stream keeps its length, so the record offsets are
        // the same as in the container made without corruptSecond.
        if (corruptSecond && i == 1)
            stream[stream.size() - 2] ^= 0xFF;  // the Adler-32 trailer
        qvxtest::appendRecord(out, static_cast<std::uint32_t>(parts[i].size()),
                              static_cast<std::uint32_t>(stream.size()), stream);
    }
    return out;
}

// Whether text is well-formed UTF-8, which a UTF-16 command line can carry:
// no stray continuation bytes, overlong forms, surrogates or values past
// U+10FFFF.
bool validUtf8(const std::string& text)
{
    // Each turn takes one whole character and moves i past it. For the bytes c3 a9 the lead gives
    // length 2, a9 passes the continuation test, and i grows by 2. An empty text is valid.
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
        const unsigned char lead = byte(i);
        // Leads 80 to bf are continuation bytes, c0 and c1 could only start overlong forms, and f5
        // and up would lie past U+10FFFF; all of these get length 0 and are refused.
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xc2 && lead <= 0xdf ? 2
                                                   : lead >= 0xe0 && lead <= 0xef ? 3
                                                   : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                                                  : 0;
        // This must come before the loop below, which reads up to length - 1 bytes past i.
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((byte(i + k) & 0xc0) != 0x80)
                return false;
        }
        // The lead alone does not rule out every bad value, so four leads narrow the second byte.
        // e0 9f bf would be U+07FF, which fits two bytes; ed a0 80 would be the surrogate U+D800;
        // f0 8f bf bf would be U+FFFF, which fits three bytes; f4 90 80 80 would be U+110000.
        const unsigned second = length > 1 ? byte(i + 1) : 0;
        if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second >= 0xa0) || (lead == 0xf0 && second < 0x90) ||
            (lead == 0xf4 && second >= 0x90))
            return false;
        i += length;
    }
    return true;
}

// Why a case cannot run on Windows, from what it needs; empty when it can.
std::string windowsSkipReason(const ToolCase& c)
{
    // Looks for text anywhere in the arguments and the two stream names, so a fixture is found in
    // a word such as "--option=@link" too, and also inside a longer name that begins the same way.
    // The case's outputFile and outputIs are not searched.
    const auto uses = [&c](const std::string& text) {
        const auto holds = [&text](const std::string& word) { return word.find(text) != std::string::npos; };
        // The runner gives the null device for the default /dev/null.
        const bool fromNull = c.stdinFrom == "/dev/null";
        return std::any_of(c.args.begin(), c.args.end(), holds) || (!fromNull && holds(c.stdinFrom)) ||
               holds(c.stdoutTo);
    };
    for (const char* fixture : {"@dangling", "@link", "@keep-link", "@keep-hard"}) {
        if (uses(fixture))
            return "needs symbolic or hard links";
    }
    // The checks run from here to the end in order and the first that applies gives the reason, so
    // a case with several needs reports one of them.
    if (c.stdoutTo == kClosed || c.stdoutTo == kClosedPipe)
        return "needs a closed standard output or a pipe whose reader has gone (SIGPIPE)";
    if (c.stdinFrom == kTerminal)
        return "needs a pseudo-terminal";
    if (c.stdinFrom == kClosed)
        return "needs a closed standard input";
    if (c.addressSpaceLimit != 0)
        return "needs ulimit -v";
    // The cast matters where char is signed: without it the bytes of a UTF-8 name, 0x80 and up,
    // would be negative and count as control characters.
    const auto control = [](char ch) { return static_cast<unsigned char>(ch) < 0x20; };
    for (const std::string& a : c.args) {
        if (std::any_of(a.begin(), a.end(), control) || !validUtf8(a))
            return "names with control characters or stray bytes cannot be made on Windows";
    }
    if (uses("/dev/"))
        return "needs a POSIX device name (/dev/...)";
    // What the environment sets is not looked at: a case with any entry at all is skipped.
    if (!c.environment.empty())
        return "needs LD_PRELOAD";
    if (c.fileSizeLimit != 0 || c.pipeSignalIgnored)
        return "needs ulimit -f or an ignored SIGPIPE";
    if (c.outputMode != 0)
        return "checks POSIX permission bits";
    return "";
}

} // namespace

Bytes bytesOf(const std::string& text)
{
    return {text.begin(), text.end()};
}

// Checks one message stream for a piece of text. An empty wanted is the stricter case, not the
// looser one: find("") would match whatever was shown, so it is turned into a demand that the
// stream be empty.
void expectToHold(const char* stream, const std::string& shown, const std::string& wanted)
{
    if (wanted.empty())
        EXPECT_EQ(shown, "") << stream << " should be empty";
    else
        EXPECT_NE(shown.find(wanted), std::string::npos)
            << stream << " shows \"" << shown << "\", wanted it to hold \"" << wanted << "\"";
}

// Writes every fixture into a fresh folder, the expected outputs and listings beside the inputs.
// Offsets and ratios in the listings are worked out from the sizes of the streams made here, so
// they hold whatever sizes the installed zlib produces. The cases of one process share the folder,
// so a file that one case overwrites stays changed for those after it.
ToolFixtures::ToolFixtures()
{
    dir_ = qvxtest::makeTemporaryFolder("qvxinflate-test");

    // The listings below repeat this size as the literal 5000, so the two must change together.
    const Bytes text = qvxtest::textPayload(5000, 3);
    const Bytes stream = qvxtest::zlibCompress(text);
    add("text", text);
    add("good.zz", stream);
    Bytes corrupt = stream;
    // An XOR with a nonzero value is sure to change the byte, whatever the compressor put there.
    // The middle is past the header, so the stream still starts well.
    corrupt[corrupt.size() / 2] ^= 0x55;
    corrupt[corrupt.size() / 2 + 1] ^= 0xAA;
    add("corrupt.zz", corrupt);
    add("cut.zz", Bytes(stream.begin(), stream.begin() + static_cast<long>(stream.size() / 2)));

    // The sizes 300, 2000 and 700, and their sum 3000, stand as literals in the records and
    // listings below.
    const Bytes parts[] = {qvxtest::textPayload(300, 4), qvxtest::textPayload(2000, 5),
                           qvxtest::textPayload(700, 6)};
    add("chunks", qvxtest::concat({parts[0], parts[1], parts[2]}));
    add("first-chunk", parts[0]);
    add("container.tvc", container(parts, true, false));
    add("no-prefix.tvc", container(parts, false, false));
    add("corrupt.tvc", container(parts, true, true));
    const Bytes whole = container(parts, true, false);
    // The last record still states its full size, so the file ends ten bytes before that record
    // does.
    add("cut.tvc", Bytes(whole.begin(), whole.end() - 10));
    // The three parts with a second chunk that fails: it states one byte
    // less than it decompresses to, holds a block of the reserved type, or
    // states a C that ends two bytes before its stream does.
    const auto failingSecond = [&parts](std::uint32_t u, const Bytes& secondStream, std::uint32_t c) {
        // The first and third records are good, so what a run does differently comes from the
        // second alone.
        Bytes out = qvxtest::containerLead(true);
        const Bytes first = qvxtest::zlibCompress(parts[0]);
        const Bytes third = qvxtest::zlibCompress(parts[2]);
        qvxtest::appendRecord(out, 300, qvxtest::size32(first), first);
        // u and c are written as given, right or wrong. The record gets the first c bytes of the
        // stream and the rest follows it directly. With c two short, the last two bytes of the
        // Adler-32 trailer lie where the third record's size fields are expected; with the full
        // size nothing is left over.
        qvxtest::appendRecord(out, u, c, Bytes(secondStream.begin(), secondStream.begin() + c));
        out.insert(out.end(), secondStream.begin() + c, secondStream.end());
        qvxtest::appendRecord(out, 700, qvxtest::size32(third), third);
        return out;
    };
    const Bytes second = qvxtest::zlibCompress(parts[1]);
    Bytes reservedBlock = second;
    // Byte 2 is the first after the two-byte zlib header. In 0x07 bit 0 marks the last block, and
    // bits 1 and 2 are both set, which is block type 3, the one deflate reserves.
    reservedBlock[2] = 0x07;
    add("too-large.tvc", failingSecond(1999, second, qvxtest::size32(second)));
    add("corrupt-data.tvc", failingSecond(2000, reservedBlock, qvxtest::size32(second)));
    add("unended.tvc", failingSecond(2000, second, qvxtest::size32(second) - 2));
    add("existing", bytesOf("keep me\n"));
    add("appended-to", bytesOf("keep me\n"));
    add("appended-to-fd", bytesOf("keep me\n"));
    add("keep-fsize", bytesOf("keep me\n"));
    add("private", bytesOf("keep me\n"));
    qvxtest::setMode(path("private"), 0600);
    // What "existing" or the appended-to files should hold once the text has been added at their
    // end.
    add("existing-then-text", qvxtest::concat({bytesOf("keep me\n"), text}));
    add("empty", {});
    add("self.tvc", whole);
    // Bytes that text mode would change: line ends of both kinds and
    // the DOS end-of-file mark, as a stream and as a container.
    const Bytes binary = qvxtest::concat({bytesOf("one\ntwo\r\nthree\r\r\n"), Bytes{0x1a, 0x0a, 0x1a, 0x00, 0x0d},
                                          qvxtest::randomPayload(3000, 9), bytesOf("\n\r\n\x1a")});
    add("binary", binary);
    add("binary.zz", qvxtest::zlibCompress(binary));
    // The line ends and marks take the first 22 bytes, so the cut at 1000 falls among the random
    // bytes. The last chunk is a lone \r\n, which a text-mode write would lengthen.
    const Bytes binaryParts[] = {Bytes(binary.begin(), binary.begin() + 1000), Bytes(binary.begin() + 1000, binary.end()),
                                 bytesOf("\r\n")};
    add("binary-chunks", qvxtest::concat({binaryParts[0], binaryParts[1], binaryParts[2]}));
    add("binary.tvc", container(binaryParts, true, false));

    // Outputs that a forced run replaces, or must leave as they are.
    for (const char* name : {"keep-plain", "keep-link-target", "keep-hard", "link-target"})
        add(name, bytesOf("keep me\n"));
    // The files named here must have been added first, since a hard link needs an existing file.
    link("keep-hard", "keep-hard-other");
    symlinkTo("keep-link-target", "keep-link");
    symlinkTo("link-target", "link");
    // Nothing makes a "nowhere" folder, so these two links point at a path that does not exist.
    symlinkTo("nowhere/at-all", "dangling");
    symlinkTo("nowhere/at-all", "dangling-forced");

    // A container with a chunk that needs a preset dictionary between
    // two others, and the tables that -l prints for it and for
    // corrupt.tvc; the record offsets follow from the streams' sizes.
    const Bytes dictionary = qvxtest::textPayload(200, 7);
    const Bytes dictParts[] = {parts[0], qvxtest::textPayload(900, 8), parts[2]};
    const Bytes dictStreams[] = {qvxtest::zlibCompress(dictParts[0]),
                                 qvxtest::zlibCompress(dictParts[1], 6, &dictionary),
                                 qvxtest::zlibCompress(dictParts[2])};
    Bytes dict = qvxtest::containerLead(true);
    for (int i = 0; i < 3; ++i)
        qvxtest::appendRecord(dict, static_cast<std::uint32_t>(dictParts[i].size()),
                              static_cast<std::uint32_t>(dictStreams[i].size()), dictStreams[i]);
    add("dict.tvc", dict);
    add("dict.zz", dictStreams[1]);
    add("dict-output", qvxtest::concat({parts[0], parts[2]}));
    // A record is eight bytes of sizes and then its stream, and the first one starts at byte 20.
    // Thus 28 is 20 + 8 and 36 is 20 + 8 + 8: with streams of 200 and 400 bytes the first two
    // records would end at 228 and 636.
    const std::uint64_t dictEnds[] = {28 + dictStreams[0].size(), 36 + dictStreams[0].size() + dictStreams[1].size(),
                                      dict.size()};
    // The skipped record starts where the first one ends; the offset is kept for tests that need
    // to name it.
    dictSkippedRecordStart_ = dictEnds[0];
    // The skipped chunk counts as 0 decompressed, which leaves 300 + 700 = 1000. A skip is not a
    // failure, so the verdict stays ok, and the bytes read are still the whole file.
    add("dict-list", bytesOf(containerBlock("dict.tvc",
                                            {chunkRow(1, 20, dictEnds[0], 300, ""),
                                             chunkRow(2, dictEnds[0], dictEnds[1], 0, "  skipped: needs a preset dictionary"),
                                             chunkRow(3, dictEnds[1], dictEnds[2], 700, "")},
                                            dict.size(), 1000, "ok")));
    const Bytes streams[] = {qvxtest::zlibCompress(parts[0]), qvxtest::zlibCompress(parts[1])};
    const std::uint64_t ends[] = {28 + streams[0].size(), 36 + streams[0].size() + streams[1].size()};
    // The listing ends at the failed chunk: the third has no row, and the bytes read stop at the
    // second record's end instead of the file's size. The offsets come from uncorrupted streams,
    // which have the same lengths.
    add("corrupt-list", bytesOf(containerBlock("corrupt.tvc",
                                               {chunkRow(1, 20, ends[0], 300, ""),
                                                chunkRow(2, ends[0], ends[1], 0, "  failed")},
                                               ends[1], 300, "failed after 300 bytes")));
    const std::string n = std::to_string(whole.size());
    // The tab-separated form of the same two listings. The totals add both files, 1000 + 300 =
    // 1300, one failed file makes the whole run failed, and the last field is the number of files.
    add("list-robot", bytesOf("chunk\t1\t20\t" + std::to_string(dictEnds[0]) + "\t300\tok\n"
                              "chunk\t2\t" + std::to_string(dictEnds[0]) + "\t" + std::to_string(dictEnds[1]) + "\t0\tskipped\n"
                              "chunk\t3\t" + std::to_string(dictEnds[1]) + "\t" + std::to_string(dict.size()) + "\t700\tok\n"
                              "file\t" + std::to_string(dict.size()) + "\t1000\t" + ratio(dict.size(), 1000) + "\tok\t" + path("dict.tvc") + "\n"
                              "chunk\t1\t20\t" + std::to_string(ends[0]) + "\t300\tok\n"
                              "chunk\t2\t" + std::to_string(ends[0]) + "\t" + std::to_string(ends[1]) + "\t0\tfailed\n"
                              "file\t" + std::to_string(ends[1]) + "\t300\t" + ratio(ends[1], 300) + "\tfailed\t" + path("corrupt.tvc") + "\n"
                              "totals\t" + std::to_string(dict.size() + ends[1]) + "\t1300\t" + ratio(dict.size() + ends[1], 1300) + "\tfailed\t2\n"));
    // A zlib stream cannot start with gzip's 1f 8b, so the file is expected to fail before a byte
    // comes out.
    const Bytes gzipLike{0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x03, 0x00};
    add("data.gz", gzipLike);
    // The failed file's 12 bytes still count in the compressed total, while it adds nothing to the
    // decompressed one.
    add("inventor-list", bytesOf(streamHeader() + streamRow(stream.size(), 5000, path("good.zz") + ": ok") +
                                 streamRow(gzipLike.size(), 0, path("data.gz") + ": failed after 0 bytes") +
                                 streamRow(stream.size() + gzipLike.size(), 5000, "2 files: 1 failed")));
    // A zero-size record, and more after it.
    Bytes zeroRecord = qvxtest::containerLead(true);
    const Bytes firstStream = qvxtest::zlibCompress(parts[0]);
    qvxtest::appendRecord(zeroRecord, 300, static_cast<std::uint32_t>(firstStream.size()), firstStream);
    // Taken before the zero-size record is appended, so it is the offset of that record and not of
    // the bytes after it.
    zeroRecordStart_ = zeroRecord.size();
    qvxtest::appendRecord(zeroRecord, 0, 0);
    zeroRecord.insert(zeroRecord.end(), {'m', 'o', 'r', 'e', ' ', 'b', 'y', 't', 'e', 's', '\n'});
    add("zero-record.tvc", zeroRecord);
    // Eight bytes for the zero-size record's two fields and then one more, the "m" of the text.
    Bytes oneByteAfter(zeroRecord.begin(), zeroRecord.begin() + static_cast<long>(zeroRecordStart_ + 9));
    add("one-byte-after.tvc", oneByteAfter);

    // Two containers back to back, each ended by a zero-size record.
    Bytes twoContainers = qvxtest::concat({Bytes(zeroRecord.begin(), zeroRecord.begin() + static_cast<long>(zeroRecordStart_ + 8)),
                                           qvxtest::containerLead(true)});
    const Bytes lastStream = qvxtest::zlibCompress(parts[2]);
    // The second container repeats the lead, so its record does not follow directly on the
    // zero-size record that ends the first.
    qvxtest::appendRecord(twoContainers, 700, static_cast<std::uint32_t>(lastStream.size()), lastStream);
    qvxtest::appendRecord(twoContainers, 0, 0);
    add("two-containers.tvc", twoContainers);
    add("two-containers-output", qvxtest::concat({parts[0], parts[2]}));

    // A chunk that decompresses to nothing, which is not a skipped chunk.
    const Bytes nothing = qvxtest::zlibCompress({});
    Bytes emptyChunk = qvxtest::containerLead(true);
    qvxtest::appendRecord(emptyChunk, 300, static_cast<std::uint32_t>(firstStream.size()), firstStream);
    // The record states one byte and its stream gives none. The stated size must not be 0 here, so
    // that this is not taken for a zero-size record; the listing shows the 0 bytes that came out,
    // and ok.
    qvxtest::appendRecord(emptyChunk, 1, static_cast<std::uint32_t>(nothing.size()), nothing);
    add("empty-chunk.tvc", emptyChunk);
    // A record cut within its size fields, after a good one.
    Bytes cutSizes(emptyChunk.begin(), emptyChunk.begin() + static_cast<long>(28 + firstStream.size() + 5));
    add("cut-sizes.tvc", cutSizes);
    // The cut record's row ends at the end of the file, as there is no full size to reckon from,
    // and carries a further field, "cut".
    add("cut-sizes-list", bytesOf("chunk\t1\t20\t" + std::to_string(28 + firstStream.size()) + "\t300\tok\n"
                                  "chunk\t2\t" + std::to_string(28 + firstStream.size()) + "\t" + std::to_string(cutSizes.size()) + "\t0\tfailed\tcut\n"
                                  "file\t" + std::to_string(cutSizes.size()) + "\t300\t" + ratio(cutSizes.size(), 300) + "\tfailed\t" + path("cut-sizes.tvc") + "\n"));
    const std::string emptyStart = std::to_string(28 + firstStream.size());
    add("empty-chunk-list", bytesOf("chunk\t1\t20\t" + emptyStart + "\t300\tok\n"
                                    "chunk\t2\t" + emptyStart + "\t" + std::to_string(emptyChunk.size()) + "\t0\tok\n"
                                    "file\t" + std::to_string(emptyChunk.size()) + "\t300\t" + ratio(emptyChunk.size(), 300) + "\tok\t" + path("empty-chunk.tvc") + "\n"));
    // firstStream and streams[1] hold the same data that container() compressed for the first two
    // records, so their sizes give the ends of those records in container.tvc.
    const std::string containerEnds[] = {std::to_string(28 + firstStream.size()),
                                         std::to_string(36 + firstStream.size() + streams[1].size()),
                                         std::to_string(whole.size())};
    const std::vector<std::string> containerRows = {
        chunkRow(1, 20, std::stoull(containerEnds[0]), 300, ""),
        chunkRow(2, std::stoull(containerEnds[0]), std::stoull(containerEnds[1]), 2000, ""),
        chunkRow(3, std::stoull(containerEnds[1]), whole.size(), 700, "")};
    add("container-list", bytesOf(containerBlock("container.tvc", containerRows, whole.size(), 3000, "ok")));
    // A file that cannot be opened, first: the next one's table still has its
    // header, with no blank line before it.
    add("inventor-list-after-missing", bytesOf(streamHeader() + streamRow(stream.size(), 5000, path("good.zz") + ": ok") +
                                               streamRow(stream.size(), 5000, "2 files: 1 failed")));
    add("container-list-after-missing",
        bytesOf(containerBlock("container.tvc", containerRows, whole.size(), 3000, "ok") + "\n2 files: " +
                containerEnds[2] + " bytes read, 3000 decompressed, ratio " + ratio(whole.size(), 3000) + ": 1 failed\n"));
    add("list-after-missing", bytesOf("chunk\t1\t20\t" + containerEnds[0] + "\t300\tok\n"
                                      "chunk\t2\t" + containerEnds[0] + "\t" + containerEnds[1] + "\t2000\tok\n"
                                      "chunk\t3\t" + containerEnds[1] + "\t" + containerEnds[2] + "\t700\tok\n"
                                      "file\t" + containerEnds[2] + "\t3000\t" + ratio(whole.size(), 3000) + "\tok\t" + path("container.tvc") + "\n"
                                      "totals\t" + containerEnds[2] + "\t3000\t" + ratio(whole.size(), 3000) + "\tfailed\t2\n"));
    add("chunks-twice", qvxtest::concat({parts[0], parts[1], parts[2], parts[0], parts[1], parts[2]}));
    add("text-twice", qvxtest::concat({text, text}));
    add("good-copy.zz", stream);
    // Names in other scripts than Latin's ASCII, which Windows takes and
    // gives as UTF-16 and the tool as UTF-8: Japanese, and a letter with an
    // accent.
    add(u8"日本語.zz", stream);
    add(u8"café.zz", stream);
    add(u8"日本語.tvc", whole);
    add(u8"café.tvc", whole);
    add(u8"既存.bin", bytesOf("keep me\n"));
    add(u8"café-notes.txt", bytesOf("abcdefg"));
    add("names-list", bytesOf("file\t" + std::to_string(stream.size()) + "\t5000\t" + ratio(stream.size(), 5000) + "\tok\t" + path(u8"日本語.zz") + "\t0\n"
                              "file\t" + std::to_string(stream.size()) + "\t5000\t" + ratio(stream.size(), 5000) + "\tok\t" + path(u8"café.zz") + "\t0\n"
                              "totals\t" + std::to_string(2 * stream.size()) + "\t10000\t" + ratio(2 * stream.size(), 10000) + "\tok\t2\n"));
    add("seven", bytesOf("abcdefg"));

    // An empty chunk right before a record cut in its size fields: one
    // failed row, for the cut record alone.
    Bytes emptyThenCut = qvxtest::containerLead(true);
    qvxtest::appendRecord(emptyThenCut, 5, static_cast<std::uint32_t>(nothing.size()), nothing);
    // Kept before the three stray bytes go in: it is both the end of the empty chunk and the start
    // of the cut record.
    const std::size_t cutRecordStart = emptyThenCut.size();
    emptyThenCut.insert(emptyThenCut.end(), {1, 2, 3});
    add("empty-then-cut.tvc", emptyThenCut);
    // Nothing was decompressed, so the ratio is "-" here, where the human form has dashes.
    add("empty-then-cut-list", bytesOf("chunk\t1\t20\t" + std::to_string(cutRecordStart) + "\t0\tok\n"
                                       "chunk\t2\t" + std::to_string(cutRecordStart) + "\t" + std::to_string(emptyThenCut.size()) + "\t0\tfailed\tcut\n"
                                       "file\t" + std::to_string(emptyThenCut.size()) + "\t0\t-\tfailed\t" + path("empty-then-cut.tvc") + "\n"));
    // A last record that states 1 MiB of data but holds only a complete
    // stream: it decompresses, and the input's end ends the listing.
    const Bytes hello = qvxtest::zlibCompress(bytesOf("hello"));
    Bytes statesMore = qvxtest::containerLead(true);
    qvxtest::appendRecord(statesMore, 5, std::uint32_t{1} << 20, hello);
    add("states-more.tvc", statesMore);
    add("hello", bytesOf("hello"));
    // The row ends at the end of the file, not at the stated 1 MiB. The stream itself was whole,
    // so the chunk and the file are ok and "cut" is only a remark.
    add("states-more-list", bytesOf("chunk\t1\t20\t" + std::to_string(statesMore.size()) + "\t5\tok\tcut\n"
                                    "file\t" + std::to_string(statesMore.size()) + "\t5\t" + ratio(statesMore.size(), 5) + "\tok\t" + path("states-more.tvc") + "\n"));
    // A stream of one byte padded to 200: a ratio too large for its
    // column.
    Bytes padded = qvxtest::zlibCompress(bytesOf("x"));
    padded.resize(200, 0);
    add("padded.zz", padded);
    // Written out by hand because streamRow would print 200 / 1 as "200.000", seven characters in
    // a column of six. The count of ignored bytes is what the padding added: 191 if the stream
    // takes 9 bytes.
    add("padded-list", bytesOf(streamHeader() + "           200              1    ---  " + path("padded.zz") +
                               ": ok; " + std::to_string(200 - qvxtest::zlibCompress(bytesOf("x")).size()) +
                               " bytes after the stream ignored\n"));

    // Bytes after a stream's end: a line of text, one byte, a second
    // stream, and bytes that end with the stream's own last four, its
    // Adler-32 trailer, as if the stream ended at the input's end.
    add("text-then-line.zz", qvxtest::concat({stream, bytesOf("more text\n")}));
    add("text-then-byte.zz", qvxtest::concat({stream, bytesOf("\n")}));
    add("two-streams.zz", qvxtest::concat({stream, stream}));
    // The input's last four bytes match the stream's check value, so looking at the end of the
    // input alone would not show that there is more after the stream.
    add("trailer-twice.zz", qvxtest::concat({stream, bytesOf("junk"), Bytes(stream.end() - 4, stream.end())}));
    // The compressed size is that of the whole file, although the second half is ignored.
    add("two-streams-list", bytesOf(streamHeader() + streamRow(2 * stream.size(), 5000, path("two-streams.zz") + ": ok; " +
                                                                 std::to_string(stream.size()) + " bytes after the stream ignored")));
    // The last field of a file row counts the bytes after the stream: 10 for "more text" with its
    // line end, 0 for none, and "-" for a file that failed. The two good files make up the total
    // of 10000.
    add("bytes-after-list", bytesOf("file\t" + std::to_string(stream.size() + 10) + "\t5000\t" + ratio(stream.size() + 10, 5000) + "\tok\t" + path("text-then-line.zz") + "\t10\n"
                                    "file\t" + std::to_string(stream.size()) + "\t5000\t" + ratio(stream.size(), 5000) + "\tok\t" + path("good.zz") + "\t0\n"
                                    "file\t" + std::to_string(gzipLike.size()) + "\t0\t-\tfailed\t" + path("data.gz") + "\t-\n"
                                    "totals\t" + std::to_string(2 * stream.size() + 10 + gzipLike.size()) + "\t10000\t" + ratio(2 * stream.size() + 10 + gzipLike.size(), 10000) + "\tfailed\t3\n"));

    // 4 MiB of zeros in four chunks: more than the writer's buffers
    // hold, so that a failing output fails the module's later writes.
    const Bytes zeroStream = qvxtest::zlibCompress(Bytes(std::size_t{1} << 20, 0), 1);
    Bytes zeros = qvxtest::containerLead(true);
    // Each chunk holds the same 1 MiB of zeros, so one compressed stream serves for all four
    // records.
    for (int i = 0; i < 4; ++i)
        qvxtest::appendRecord(zeros, std::uint32_t{1} << 20, static_cast<std::uint32_t>(zeroStream.size()), zeroStream);
    add("zeros.tvc", zeros);

    // A chunk of 1 GiB, which -M refuses before allocating it.
    Bytes bigChunk = qvxtest::containerLead(true);
    // The 100 zero bytes are no zlib stream, so a run that went on to decompress them would fail
    // for another cause than the limit.
    qvxtest::appendRecord(bigChunk, std::uint32_t{1} << 30, 100, Bytes(100, 0));
    add("big-chunk.tvc", bigChunk);
    // A record that states 1 GiB of data and holds 100 bytes: the tool's
    // copy of it is what cannot be had.
    Bytes bigData = qvxtest::containerLead(true);
    // The reverse of the record above: here the decompressed size is small and the compressed size
    // is the 1 GiB.
    qvxtest::appendRecord(bigData, 100, std::uint32_t{1} << 30, Bytes(100, 0));
    add("big-data.tvc", bigData);

    // Sparse: 600 MiB, more than a run under a 512 MiB address space
    // can map, and 4 GiB of nothing, one byte too many for a 32-bit
    // length.
    if (!qvxtest::makeFileOfSize(path("sparse-600m"), std::uint64_t{600} << 20) ||
        !qvxtest::makeFileOfSize(path("huge"), std::uint64_t{1} << 32))
        throw std::runtime_error("cannot make the sparse files");
}

// The one instance is a static, so the folder goes when the process exits normally, after the
// tests have run.
ToolFixtures::~ToolFixtures()
{
    qvxtest::removeFolder(dir_);
}

// Names the files in the fixture folder that hold the tool's mark for temporary files. The mark
// may stand anywhere in the name, so a prefix before it does not hide a file.
std::vector<std::string> ToolFixtures::temporaryFiles() const
{
    std::vector<std::string> found;
    for (const std::string& entry : qvxtest::folderEntries(dir_)) {
        if (entry.find(".qvxinflate-") != std::string::npos)
            found.push_back(entry);
    }
    return found;
}

// Turns a case's word into what the tool is given. "@good.zz" becomes the path of good.zz, and
// "--option=@good.zz" keeps "--option=" and has the rest replaced; a word with neither form, such
// as "a@b", is passed on as it is.
std::string ToolFixtures::expand(const std::string& word) const
{
    if (!word.empty() && word[0] == '@')
        return path(word.substr(1));
    const std::size_t at = word.find("=@");
    return at == std::string::npos ? word : word.substr(0, at + 1) + path(word.substr(at + 2));
}

// Gives the offset of a record, counted from 1, by walking over those before it. It starts at byte
// 20, so it suits containers that have the prefix word.
std::uint64_t ToolFixtures::recordStart(const std::string& container, int index) const
{
    const Bytes bytes = content(container);
    std::size_t at = 20;
    // Each step skips the eight size bytes and the compressed size, which is stored low byte first
    // at offset 4. If those bytes are 2c 01 00 00, the size is 300 and record 2 starts at 20 + 8 +
    // 300 = 328. at() throws when the file is too short, so a wrong index cannot read outside it.
    // The cast keeps a top byte of 0x80 or more out of an int's sign bit.
    for (int i = 1; i < index; ++i)
        at += 8 + (bytes.at(at + 4) | bytes.at(at + 5) << 8 | bytes.at(at + 6) << 16 |
                   static_cast<std::uint32_t>(bytes.at(at + 7)) << 24);
    return at;
}

// Builds the message for a failed chunk, up to its line end, from a fixture's bare name.
// expectToHold looks for a part of the text, so a folder before the name in the tool's message
// does no harm.
std::string ToolFixtures::chunkFailure(const std::string& container, int index, const std::string& cause) const
{
    return container + ": chunk " + std::to_string(index) + ", the record at byte " +
           std::to_string(recordStart(container, index)) + ", " + cause + "\n";
}

// Compressed over decompressed with three decimals: 1500 of 3000 gives "0.500". decompressed must
// not be 0; streamRow tests for that first, and the listings with no output write their "-"
// themselves.
std::string ToolFixtures::ratio(std::uint64_t compressed, std::uint64_t decompressed)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(compressed) / static_cast<double>(decompressed));
    return text;
}

// Joins the path, the column titles, the rows and the total line of one container. The rows must
// bring their own line ends, as chunkRow's do; several containers need a blank line put between
// their blocks by the caller.
std::string ToolFixtures::containerBlock(const std::string& name, const std::vector<std::string>& rows,
                                         std::uint64_t read, std::uint64_t decompressed, const std::string& verdict) const
{
    // The total uses chunkRow's widths, with 0 in the start column and the number of bytes read in
    // the end column, so the columns line up.
    char total[128];
    std::snprintf(total, sizeof total, "  %7s %14d %14llu %14llu  ", "total", 0,
                  static_cast<unsigned long long>(read), static_cast<unsigned long long>(decompressed));
    std::string block = path(name) + ":\n    chunk          start            end   decompressed\n";
    for (const std::string& row : rows)
        block += row;
    return block + total + verdict + "\n";
}

void ToolFixtures::add(const std::string& name, const Bytes& bytes)
{
    qvxtest::writeFile(path(name), bytes);
}

// A failure counts only where the platform has links. Elsewhere the fixture may be missing, and
// windowsSkipReason keeps the cases that name it from running on Windows.
void ToolFixtures::link(const std::string& existing, const std::string& name)
{
    if (!qvxtest::makeHardLink(path(existing), path(name)) && qvxtest::hasLinks())
        throw std::runtime_error("cannot link " + name);
}

// The target is passed on as written, unlike link's, which is made into a full path. A relative
// target is resolved from the link's own folder, so "link-target" finds its neighbour.
void ToolFixtures::symlinkTo(const std::string& target, const std::string& name)
{
    if (!qvxtest::makeSymbolicLink(target, path(name)) && qvxtest::hasLinks())
        throw std::runtime_error("cannot make the symbolic link " + name);
}

// The folder is built on the first call and shared from then on. If the constructor throws, the
// next call tries again.
const ToolFixtures& fixtures()
{
    static const ToolFixtures instance;
    return instance;
}

// Turns a case's words into real paths and streams, runs the tool, and adds the captured standard
// output that runToolProgram leaves out.
ToolRun runTool(const std::vector<std::string>& args, const std::string& stdinFrom,
                const std::string& stdoutTo, const std::vector<std::string>& environment,
                rlim_t fileSizeLimit, bool pipeSignalIgnored, rlim_t addressSpaceLimit)
{
    const ToolFixtures& f = fixtures();
    std::vector<std::string> expanded;
    for (const std::string& a : args)
        expanded.push_back(f.expand(a));

    qvxtest::ProgramStreams streams;
    streams.stdinTerminal = stdinFrom == kTerminal;
    streams.stdinClosed = stdinFrom == kClosed;
    streams.stdinPath = stdinFrom == "/dev/null" ? qvxtest::nullDevice() : f.expand(stdinFrom);
    // Every run uses the same two capture files, so runs in one process must follow one another,
    // and the output must be read before the next run starts.
    const std::string outPath = f.path("stdout-capture");
    streams.stderrPath = f.path("stderr-capture");
    if (stdoutTo == kClosedPipe) {
        streams.stdoutKind = qvxtest::ProgramStreams::Out::closedPipe;
    } else if (stdoutTo == kClosed) {
        streams.stdoutKind = qvxtest::ProgramStreams::Out::closed;
    } else if (stdoutTo.rfind(">>", 0) == 0) {
        // ">>@appended-to" loses its first two characters before it is expanded, so the "@" is at
        // the front again, where expand looks for it.
        streams.stdoutKind = qvxtest::ProgramStreams::Out::append;
        streams.stdoutPath = f.expand(stdoutTo.substr(2));
    } else {
        streams.stdoutPath = stdoutTo.empty() ? outPath : f.expand(stdoutTo);
    }
    ToolRun run = runToolProgram(expanded, streams, environment, fileSizeLimit, pipeSignalIgnored, addressSpaceLimit);
    // When the output went elsewhere, out stays empty and the caller has to look at the file
    // itself.
    if (stdoutTo.empty())
        run.out = qvxtest::readBytes(outPath);
    return run;
}

// Runs one row of a case table. The checks are EXPECTs, so one that fails does not hide the
// results of those after it.
TEST_P(ToolTest, StatusOutputAndMessages)
{
    const ToolCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (c.addressSpaceLimit != 0)
        GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit";
#endif
    if (qvxtest::kWindows && !windowsSkipReason(c).empty())
        GTEST_SKIP() << windowsSkipReason(c);
    // qemu-user takes a memory limit as set but applies none: it would bound
    // the emulator's own allocations too.
    if (kEmulated && c.addressSpaceLimit != 0)
        GTEST_SKIP() << "needs ulimit -v, which qemu-user does not apply to the program it runs";
    const ToolFixtures& f = fixtures();
    const ToolRun run = runTool(c.args, c.stdinFrom, c.stdoutTo, c.environment, c.fileSizeLimit,
                                c.pipeSignalIgnored, c.addressSpaceLimit);

    EXPECT_EQ(run.status, c.status) << "stderr: " << run.err;
    expectToHold("stderr", run.err, c.stderrHas);
    // A negative offset in the case means that it is not checked; 0 is a real expectation, that
    // nothing was consumed.
    if (c.stdinOffset >= 0) {
        EXPECT_EQ(run.stdinOffset, c.stdinOffset) << "where standard input was left";
    }
    // A null stdoutIs leaves standard output unchecked, an empty one demands no output, and any
    // other names the fixture with the wanted bytes. Output sent elsewhere was not captured, so it
    // is left out here.
    if (c.stdoutIs != nullptr && c.stdoutTo.empty()) {
        const Bytes want = *c.stdoutIs == '\0' ? Bytes{} : f.content(c.stdoutIs);
        EXPECT_TRUE(run.out == want) << "stdout: " << qvxtest::describeDifference(run.out, want);
    }
    if (c.outputFile != nullptr) {
        const bool exists = qvxtest::fileExists(f.path(c.outputFile));
        // With an outputFile given, a null outputIs turns the check round: the run must not have
        // left such a file.
        if (c.outputIs == nullptr) {
            EXPECT_FALSE(exists) << c.outputFile << " should not exist";
        } else {
            const Bytes got = f.content(c.outputFile);
            const Bytes want = f.content(c.outputIs);
            EXPECT_TRUE(got == want) << c.outputFile << ": " << qvxtest::describeDifference(got, want);
        }
        // A mode of 0 means that the case does not check permissions.
        if (c.outputMode != 0) {
            const unsigned mode = qvxtest::fileMode(f.path(c.outputFile));
            EXPECT_EQ(mode, c.outputMode) << c.outputFile << " has mode " << std::oct << mode;
        }
    }
    // Holds for failed runs as well as good ones. The folder is shared, so a file left by one case
    // also shows up in the cases after it.
    EXPECT_EQ(f.temporaryFiles(), std::vector<std::string>{}) << "temporary files left behind";
}

} // namespace qvxtool
