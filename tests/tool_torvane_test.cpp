// qvxinflate torvane, the container: chunks decompressed one after another,
// the warnings on valid data that is probably not what was meant, the memory
// limit, where standard input is left, and the size fields' byte order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tool_support.h"

namespace qvxtool {
namespace {

std::vector<ToolCase> torvaneCases()
{
    return {
        {"TorvaneFile", {"torvane", "@container.tvc"}, 0, "", "chunks"},
        {"TorvaneStdinToStdout", {"torvane"}, 0, "", "chunks", "@container.tvc"},
        {"TorvaneNoPrefix", {"torvane", "--no-prefix", "@no-prefix.tvc"}, 0, "", "chunks"},
        {"TorvaneBinaryBytes", {"torvane", "@binary.tvc"}, 0, "", "binary-chunks"},
        {"TorvaneBinaryBytesFromStdinToFile", {"torvane", "-o", "@out-binary-chunks"}, 0, "", "", "@binary.tvc", "", "out-binary-chunks", "binary-chunks"},
        {"TorvaneCorruptKeepsEarlierChunks", {"torvane", "@corrupt.tvc"}, 1, corruptContainerFailure(), "first-chunk"},
        {"TorvaneTruncated", {"torvane", "@cut.tvc"}, 1, fixtures().chunkFailure("cut.tvc", 3, "is cut short: the input ends after " + std::to_string(fixtures().content("cut.tvc").size() - fixtures().recordStart("cut.tvc", 3) - 8) + " of its " + std::to_string(fixtures().content("cut.tvc").size() + 10 - fixtures().recordStart("cut.tvc", 3) - 8) + " compressed bytes"), nullptr},
        // A failing chunk is named, with what zlib finds wrong with it.
        {"TorvaneChunkLargerThanItsU", {"torvane", "@too-large.tvc"}, 1, fixtures().chunkFailure("too-large.tvc", 2, "decompresses to more than its stated 1999 bytes"), "first-chunk"},
        {"TorvaneChunkCorrupt", {"torvane", "-t", "@corrupt-data.tvc"}, 1, fixtures().chunkFailure("corrupt-data.tvc", 2, "holds corrupt zlib data")},
        {"TorvaneChunkStreamNotEndingWithinC", {"torvane", "-t", "@unended.tvc"}, 1, fixtures().chunkFailure("unended.tvc", 2, "holds a zlib stream that does not end within its " + std::to_string(fixtures().recordStart("unended.tvc", 3) - fixtures().recordStart("unended.tvc", 2) - 8) + " compressed bytes")},
        {"TorvaneChunkCutInItsSizeFields", {"torvane", "-t", "@cut-sizes.tvc"}, 1, fixtures().chunkFailure("cut-sizes.tvc", 2, "is cut short: the input ends within its size fields")},
        {"TorvaneEmptyIsAContainer", {"torvane", "@empty"}, 0, "empty: warning: no chunk record: the input holds 0 bytes, no more than the 20-byte prefix and header\n"},
        {"TorvaneToFile", {"torvane", "--output=@out-torvane", "@container.tvc"}, 0, "", "", "/dev/null", "", "out-torvane", "chunks"},
        {"TorvaneTest", {"torvane", "-t", "@container.tvc"}, 0, ""},
        {"TorvaneTestCorrupt", {"torvane", "-t", "@corrupt.tvc"}, 1, corruptContainerFailure()},
        {"TorvaneDictionaryChunkSkipped", {"torvane", "@dict.tvc"}, 0, "dict.tvc: warning: chunk 2, the record at byte " + std::to_string(fixtures().dictSkippedRecordStart()) + ", was skipped: it needs a preset dictionary\n", "dict-output"},

        // Names in Japanese script and with an accented letter, as an input
        // and as -o.
        {"TorvaneJapaneseName", {"torvane", u8"@日本語.tvc"}, 0, "", "chunks"},
        {"TorvaneAccentedNameToJapaneseName", {"torvane", "-o", u8"@出力-torvane.bin", u8"@café.tvc"}, 0, "", "", "/dev/null", "", u8"出力-torvane.bin", "chunks"},
        {"TorvaneJapaneseNameToAccentedName", {"torvane", "-o", u8"@résumé-torvane.out", u8"@日本語.tvc"}, 0, "", "", "/dev/null", "", u8"résumé-torvane.out", "chunks"},
        {"WarningNamesAccentedFile", {"torvane", "-t", u8"@café-notes.txt"}, 0, u8"café-notes.txt: warning: no chunk record: the input holds 7 bytes, no more than the 20-byte prefix and header\n"},

        // Valid data that is probably not what was meant: a warning, status 0.
        {"ZeroRecordWithMoreInputWarns", {"torvane", "@zero-record.tvc"}, 0, "zero-record.tvc: warning: the container ended at a zero-size record at byte " + std::to_string(fixtures().zeroRecordStart()) + "; 11 bytes after it were left unread\n", "first-chunk"},
        {"ZeroRecordOnAStreamWarns", {"torvane", "-t"}, 0, "qvxinflate: stdin: warning: the container ended at a zero-size record at byte 20; at least 1 byte after it was left unread\n", "", "/dev/zero"},
        {"ShortInputWarns", {"torvane", "-t", "@seven"}, 0, "seven: warning: no chunk record: the input holds 7 bytes, no more than the 20-byte prefix and header\n"},
        {"QuietSilencesWarnings", {"torvane", "-q", "@zero-record.tvc"}, 0, "", "first-chunk"},
        {"OneByteLeftUnread", {"torvane", "-t", "@one-byte-after.tvc"}, 0, "one-byte-after.tvc: warning: the container ended at a zero-size record at byte " + std::to_string(fixtures().zeroRecordStart()) + "; 1 byte after it was left unread\n"},
        {"EmptyChunkIsNotSkipped", {"torvane", "-l", "--robot", "@empty-chunk.tvc"}, 0, "", "empty-chunk-list"},
        {"StdinNamedTwiceGoesOn", {"torvane", "-", "-"}, 0, "", "two-containers-output", "@two-containers.tvc"},
        {"StdinLeftAtTheReadersPosition", {"torvane", "-q", "-t"}, 0, "", "", "@zero-record.tvc", "", nullptr, nullptr, {}, 0, 0, false, 0, static_cast<long long>(fixtures().zeroRecordStart() + 8)},
        {"StatedDataPastTheEndWithACompleteStream", {"torvane", "@states-more.tvc"}, 0,
         "states-more.tvc: warning: chunk 1, the record at byte 20, declares 1048576 compressed bytes, but the input ends after 13 of them; its stream was complete within those\n", "hello"},

        // The chunk buffers: -M bounds them, and memory for them may run out.
        {"MemoryLimitCountsBothBuffersTwice", {"torvane", "-M", "1", "@container.tvc"}, 2, "container.tvc: chunk 1, the record at byte 20, needs 916 bytes of memory, more than the memory limit of 1 byte\n", ""},
        {"MemoryLimitRefusesChunk", {"torvane", "-M", "64M", "@big-chunk.tvc"}, 2, "big-chunk.tvc: chunk 1, the record at byte 20, needs 2147483848 bytes of memory, more than the memory limit of 67108864 bytes\n"},
        {"MemoryLimitRefusesALaterChunk", {"torvane", "--memlimit=4K", "@container.tvc"}, 2, "container.tvc: chunk 2, the record at byte 186, needs 5088 bytes of memory, more than the memory limit of 4096 bytes\n", "first-chunk"},
        {"MemoryLimitAllowsSmallChunks", {"torvane", "--memlimit=5088", "@container.tvc"}, 0, "", "chunks"},
        {"OutOfMemoryNamesFileAndSize", {"torvane", "-t", "@big-chunk.tvc"}, 2, "big-chunk.tvc: out of memory for a chunk buffer of 1073741924 bytes\n", "", "/dev/null", "", nullptr, nullptr, {}, 0, 0, false, 512 << 20},
        {"OutOfMemoryForTheRecordNamesFileAndSize", {"torvane", "-t", "@big-data.tvc"}, 2, "big-data.tvc: out of memory for a chunk buffer of 1073741924 bytes\n", "", "/dev/null", "", nullptr, nullptr, {}, 0, 0, false, 512 << 20},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolTest, testing::ValuesIn(torvaneCases()), qvxtest::CaseName());

// The end of record `count` of a container with a prefix: 20 bytes of
// prefix and header, then 8 size bytes and C data bytes a record.
std::size_t endOfRecords(const Bytes& container, int count)
{
    std::size_t at = 20;
    for (int i = 0; i < count; ++i) {
        const std::uint32_t c = container[at + 4] | container[at + 5] << 8 | container[at + 6] << 16 |
                                static_cast<std::uint32_t>(container[at + 7]) << 24;
        at += 8 + c;
    }
    return at;
}

// A container that fails leaves a standard input redirected from a file
// after the record that failed, as one call of the module over it would,
// however far the threads read ahead.
TEST(ToolStdin, FailedContainerLeavesStdinAfterTheFailingRecord)
{
    const ToolFixtures& f = fixtures();
    for (const char* threads : {"1", "4"}) {
        const ToolRun run = runTool({"torvane", "-t", "-T", threads}, "@corrupt.tvc", "");
        EXPECT_EQ(run.status, 1) << "-T " << threads << ": " << run.err;
        EXPECT_EQ(run.stdinOffset, static_cast<long long>(endOfRecords(f.content("corrupt.tvc"), 2)))
            << "-T " << threads;
    }
}

// A chunk past -M's budget whose buffers are large is read by the module
// straight from the input, and its output written as it comes: -M of a
// little more than its 2 x (U + C) admits it, where a batch of it would not
// fit.  It ends as a batch would: a good chunk's bytes, then the corrupt
// chunk after it failing with its message, at several thread counts, from
// a file and from standard input.
TEST(ToolDirectRecord, PastTheBudgetEndsAsABatchWould)
{
    const Bytes payload = qvxtest::randomPayload(256 << 10);
    const Bytes stream = qvxtest::zlibCompress(payload, 1);
    Bytes junk(stream.size(), 0xFF);
    junk[0] = 0x78;
    junk[1] = 0x01;
    Bytes container = qvxtest::containerLead(true);
    qvxtest::appendRecord(container, qvxtest::size32(payload), qvxtest::size32(stream));
    container.insert(container.end(), stream.begin(), stream.end());
    const std::size_t second = container.size();
    qvxtest::appendRecord(container, qvxtest::size32(payload), qvxtest::size32(junk));
    container.insert(container.end(), junk.begin(), junk.end());
    const std::string path = fixtures().path("direct.tvc");
    qvxtest::writeFile(path, container);
    const std::string limit = std::to_string(2 * (payload.size() + stream.size()) + (16 << 10));
    const std::string failure = "direct.tvc: chunk 2, the record at byte " + std::to_string(second) + ", holds corrupt zlib data";
    for (const char* threads : {"1", "4"}) {
        for (const bool fromStdin : {false, true}) {
            SCOPED_TRACE(std::string("-T ") + threads + (fromStdin ? ", from standard input" : ", from the file"));
            std::vector<std::string> args = {"torvane", "-M", limit, "-T", threads};
            if (!fromStdin)
                args.push_back(path);
            const ToolRun run = runTool(args, fromStdin ? path : "/dev/null", "");
            EXPECT_EQ(run.status, 1) << "stderr: " << run.err;
            EXPECT_NE(run.err.find(fromStdin ? failure.substr(std::string("direct.tvc").size()) : failure), std::string::npos) << run.err;
            EXPECT_TRUE(run.out == payload) << qvxtest::describeDifference(run.out, payload);
        }
    }
}

// The size fields are little-endian on every host, as the tool reads them:
// the chunks of qvxtest::byteOrderContainer() are decompressed whole and
// listed at their records' offsets, and -M names each chunk's U + C.
enum class ByteOrderRun {
    decompress,       // the container named as FILE
    decompressStdin,  // the container on standard input
    list,             // -l --robot
    limitRefuses,     // -M of one byte less than chunk's 2 × (U + C)
    limitAllows,      // -M of the largest U + C
};

struct ByteOrderToolCase {
    const char* name;
    ByteOrderRun run;
    std::size_t chunk = 0;  // for limitRefuses, counted from 0

    friend void PrintTo(const ByteOrderToolCase& c, std::ostream* os) { *os << c.name; }
};

class ToolByteOrderTest : public testing::TestWithParam<ByteOrderToolCase> {};

TEST_P(ToolByteOrderTest, SizesAreLittleEndian)
{
    const ByteOrderToolCase& c = GetParam();
    const qvxtest::ByteOrderContainer& container = qvxtest::byteOrderContainer();
    const ToolFixtures& f = fixtures();
    const std::string path = f.path("byte-order.tvc");
    qvxtest::writeFile(path, container.bytes);
    // What a chunk takes while it is held: its two buffers, and the tool's
    // copies of them.
    const auto chunkMemory = [](const qvxtest::ByteOrderChunk& chunk) { return 2 * (std::uint64_t{chunk.u} + chunk.c); };

    std::vector<std::string> args{"torvane"};
    std::string stdinFrom = "/dev/null";
    int status = 0;
    std::string stderrHas;
    Bytes out = container.output;
    switch (c.run) {
    case ByteOrderRun::decompress:
        args.push_back(path);
        break;
    case ByteOrderRun::decompressStdin:
        stdinFrom = path;
        break;
    case ByteOrderRun::list: {
        args.insert(args.end(), {"-l", "--robot", path});
        std::string table;
        for (std::size_t i = 0; i < container.chunks.size(); ++i) {
            const qvxtest::ByteOrderChunk& chunk = container.chunks[i];
            table += "chunk\t" + std::to_string(i + 1) + "\t" + std::to_string(chunk.start) + "\t" +
                     std::to_string(chunk.end) + "\t" + std::to_string(chunk.payload.size()) + "\tok\n";
        }
        table += "file\t" + std::to_string(container.bytes.size()) + "\t" + std::to_string(container.output.size()) +
                 "\t" + ToolFixtures::ratio(container.bytes.size(), container.output.size()) + "\tok\t" + path + "\n";
        out = bytesOf(table);
        break;
    }
    case ByteOrderRun::limitRefuses: {
        const qvxtest::ByteOrderChunk& chunk = container.chunks.at(c.chunk);
        const std::uint64_t needed = chunkMemory(chunk);
        args.insert(args.end(), {"-M", std::to_string(needed - 1), path});
        status = 2;
        stderrHas = "byte-order.tvc: chunk " + std::to_string(c.chunk + 1) + ", the record at byte " +
                    std::to_string(chunk.start) + ", needs " + std::to_string(needed) +
                    " bytes of memory, more than the memory limit of " + std::to_string(needed - 1) + " bytes\n";
        out.clear();
        for (std::size_t i = 0; i < c.chunk; ++i)
            out.insert(out.end(), container.chunks[i].payload.begin(), container.chunks[i].payload.end());
        break;
    }
    case ByteOrderRun::limitAllows: {
        std::uint64_t largest = 0;
        for (const qvxtest::ByteOrderChunk& chunk : container.chunks)
            largest = std::max(largest, chunkMemory(chunk));
        args.insert(args.end(), {"-M", std::to_string(largest), path});
        break;
    }
    }

    const ToolRun run = runTool(args, stdinFrom, "");
    EXPECT_EQ(run.status, status) << "stderr: " << run.err;
    expectToHold("stderr", run.err, stderrHas);
    EXPECT_TRUE(run.out == out) << "stdout: " << qvxtest::describeDifference(run.out, out)
                                << (c.run == ByteOrderRun::list ? "\n" + std::string(run.out.begin(), run.out.end()) : "");
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolByteOrderTest,
    testing::ValuesIn(std::vector<ByteOrderToolCase>{
        {"Decompresses", ByteOrderRun::decompress},
        {"DecompressesStandardInput", ByteOrderRun::decompressStdin},
        {"ListsEachChunkAtItsRecord", ByteOrderRun::list},
        // The first three records' U + C grow, so each of these limits lets
        // the chunks before through.
        {"LimitNamesTheFirstChunksSizes", ByteOrderRun::limitRefuses, 0},
        {"LimitNamesTheSecondChunksSizes", ByteOrderRun::limitRefuses, 1},
        {"LimitNamesTheThirdChunksSizes", ByteOrderRun::limitRefuses, 2},
        {"LimitOfTheLargestChunkAllowsAll", ByteOrderRun::limitAllows},
    }),
    qvxtest::CaseName());

} // namespace
} // namespace qvxtool
