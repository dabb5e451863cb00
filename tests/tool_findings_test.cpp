// What qvxinflate finds out for itself about data that the module took or
// refused: the Adler-32 of what inventor wrote, where a stream ended within
// its input, and why a chunk failed.
#include "QVXzlibIntf.h"
#include "adler32.h"
#include "byte_buffer.h"
#include "torvane/chunk_diagnosis.h"
#include "container_format.h"
#include "platform/platform.h"
#include "stream_end.h"

#include "support.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

namespace {

using qvxtest::Bytes;

Bytes bytesOf(const std::string& text)
{
    return {text.begin(), text.end()};
}

std::uint32_t zlibAdler(const Bytes& bytes)
{
    return static_cast<std::uint32_t>(adler32(adler32(0, nullptr, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

// ---------------------------------------------------------------------------
// The Adler-32, against zlib's, over lengths on both sides of its blocks
// and runs and over bytes of 255, which fill its counters the most.

struct AdlerCase {
    const char* name;
    Bytes bytes;
    std::uint32_t start = qvxinflate::kAdler32Start;  // carried on from earlier bytes

    friend void PrintTo(const AdlerCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<AdlerCase> adlerCases()
{
    const Bytes random = qvxtest::randomPayload(3 << 20, 11);
    const auto prefix = [&random](std::size_t n) { return Bytes(random.begin(), random.begin() + static_cast<long>(n)); };
    return {
        {"Nothing", {}},
        {"OneByte", {0x5a}},
        {"ShortOfABlock", prefix(31)},
        {"OneBlock", prefix(32)},
        {"OneBlockAndAByte", prefix(33)},
        {"ARunOfBlocks", prefix(22 * 32)},
        {"ARunAndAByte", prefix(22 * 32 + 1)},
        {"EveryRunOfAPass", prefix(64 * 22 * 32)},
        {"MorePasses", prefix(3 << 20)},
        {"AllBytes255", Bytes(1 << 20, 0xff)},
        {"AllBytes255ShortOfAPass", Bytes(64 * 22 * 32 - 1, 0xff)},
        {"CarriedOnFromALargeChecksum", Bytes(100000, 0xff), 0xfff0fff0},
        {"Text", qvxtest::textPayload(70000, 3)},
    };
}

class ToolAdlerTest : public testing::TestWithParam<AdlerCase> {};

TEST_P(ToolAdlerTest, SameAsZlibs)
{
    const AdlerCase& c = GetParam();
    const auto want = static_cast<std::uint32_t>(adler32(c.start, c.bytes.data(), static_cast<uInt>(c.bytes.size())));
    EXPECT_EQ(qvxinflate::adler32Of(c.start, c.bytes.data(), c.bytes.size()), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolAdlerTest, testing::ValuesIn(adlerCases()), qvxtest::CaseName());

// ---------------------------------------------------------------------------
// Where a stream ends.

// A zlib stream of stored blocks (level 0), which hold the payload as it
// is, whose payload starts with its own Adler-32 trailer: its last four
// bytes occur in it twice, the stream ends at its end all the same.  The
// payload is the trailer's four bytes, text, and a tail whose bytes are
// chosen to bring the checksum to those four bytes: the tail's sum sets
// the checksum's low half, and where in the tail its bytes stand the high
// half, which a unit moved one place towards the front raises by 1.
Bytes streamHoldingItsTrailer()
{
    const Bytes trailer = {0x41, 0x42, 0x43, 0x44};  // both halves below 65521
    constexpr std::uint32_t kModulus = 65521;
    const std::uint32_t wantLow = 0x4344;
    const std::uint32_t wantHigh = 0x4142;
    Bytes payload = qvxtest::concat({trailer, qvxtest::textPayload(1000, 5)});
    const std::uint32_t before = zlibAdler(payload);
    const std::uint64_t s1 = before & 0xffff;
    const std::uint64_t s2 = before >> 16;
    constexpr std::size_t kTail = 1024;
    // The tail's sum: the low half's distance, and a whole modulus more
    // for room; its bytes packed at the end, 255 each, weigh the least.
    const std::uint64_t sum = (wantLow + kModulus - s1) % kModulus + kModulus;
    Bytes tail(kTail, 0);
    std::uint64_t left = sum;
    for (std::size_t i = kTail; left > 0; --i) {
        tail[i - 1] = static_cast<unsigned char>(std::min<std::uint64_t>(left, 255));
        left -= tail[i - 1];
    }
    // The high half gains kTail * s1 and each tail byte times its
    // distance from the end, plus one.
    std::uint64_t weighted = 0;
    for (std::size_t i = 0; i < kTail; ++i)
        weighted += (kTail - i) * std::uint64_t{tail[i]};
    const std::uint64_t high = (s2 + kTail * s1 + weighted) % kModulus;
    // Each move takes a unit from the last byte whose neighbour in front
    // has room, so that the bytes stay packed towards the end.
    for (std::uint64_t moves = (wantHigh + kModulus - high) % kModulus; moves > 0; --moves) {
        std::size_t from = kTail - 1;
        while (tail[from] == 0 || tail[from - 1] == 255)
            --from;
        --tail[from];
        ++tail[from - 1];
    }
    payload = qvxtest::concat({payload, tail});
    const Bytes stream = qvxtest::zlibCompress(payload, 0);
    if (!std::equal(stream.end() - 4, stream.end(), trailer.begin()))
        throw std::logic_error("the made stream's trailer is not the one it holds");
    return stream;
}

struct EndCase {
    const char* name;
    Bytes stream;  // a whole zlib stream
    Bytes after;   // bytes after it

    friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<EndCase> endCases()
{
    const Bytes text = qvxtest::textPayload(5000, 3);
    const Bytes stream = qvxtest::zlibCompress(text);
    const Bytes trailer(stream.end() - 4, stream.end());
    const Bytes empty = qvxtest::zlibCompress({});
    const Bytes holding = streamHoldingItsTrailer();
    const Bytes holdingTrailer(holding.end() - 4, holding.end());
    return {
        {"NothingAfter", stream, {}},
        {"OneByteAfter", stream, {0x00}},
        {"FourBytesAfter", stream, bytesOf("abcd")},
        {"TextAfter", stream, bytesOf("more text after it\n")},
        {"ZerosAfter", stream, Bytes(4096, 0)},
        {"ASecondStream", stream, stream},
        // Bytes after that end as the stream does, in its trailer: the
        // input's last four bytes are the output's Adler-32.
        {"TheTrailerAgainAfter", stream, trailer},
        {"BytesThenTheTrailerAfter", stream, qvxtest::concat({bytesOf("junk"), trailer})},
        // An empty payload, whose Adler-32 is 1.
        {"EmptyStreamNothingAfter", empty, {}},
        {"EmptyStreamTrailerAgainAfter", empty, {0, 0, 0, 1}},
        // The trailer held in the stream's data, nothing after.
        {"TrailerInTheDataNothingAfter", holding, {}},
        {"TrailerInTheDataAndAfter", holding, qvxtest::concat({bytesOf("x"), holdingTrailer})},
    };
}

class ToolStreamEndTest : public testing::TestWithParam<EndCase> {};

TEST_P(ToolStreamEndTest, CountsTheBytesAfterExactly)
{
    const EndCase& c = GetParam();
    const Bytes input = qvxtest::concat({c.stream, c.after});
    // The Adler-32 of the output, which the stream's trailer holds.
    const Bytes trailer(c.stream.end() - 4, c.stream.end());
    const std::uint32_t outputAdler = std::uint32_t{trailer[0]} << 24 | std::uint32_t{trailer[1]} << 16 |
                                      std::uint32_t{trailer[2]} << 8 | trailer[3];
    qvxinflate::StreamEnd end(input.data(), input.size());
    EXPECT_EQ(end.bytesAfter(outputAdler), std::optional<std::uint64_t>(c.after.size()));
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolStreamEndTest, testing::ValuesIn(endCases()), qvxtest::CaseName());

// ---------------------------------------------------------------------------
// Why a chunk failed.

using qvxinflate::ChunkFault;

const char* faultName(ChunkFault fault)
{
    switch (fault) {
    case ChunkFault::tooLarge: return "tooLarge";
    case ChunkFault::corrupt: return "corrupt";
    case ChunkFault::checkFailed: return "checkFailed";
    case ChunkFault::unended: return "unended";
    case ChunkFault::cutShort: return "cutShort";
    case ChunkFault::noMemory: return "noMemory";
    case ChunkFault::noFaultFound: return "noFaultFound";
    }
    return "?";
}

struct DiagnosisCase {
    const char* name;
    Bytes data;            // the data bytes that arrived
    std::uint32_t u;
    std::uint32_t c;       // at least data's size; more when the input ended within the record
    ChunkFault fault;
    std::size_t sizeBytes = 8;

    friend void PrintTo(const DiagnosisCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<DiagnosisCase> diagnosisCases()
{
    const Bytes text = qvxtest::textPayload(3000, 4);
    const Bytes stream = qvxtest::zlibCompress(text);
    const auto u = static_cast<std::uint32_t>(text.size());
    const auto c = static_cast<std::uint32_t>(stream.size());
    const auto cut = [](const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n)); };
    const auto changed = [](Bytes bytes, std::size_t at, unsigned char value) {
        bytes[at] = value;
        return bytes;
    };
    Bytes wrongTrailer = stream;
    wrongTrailer[wrongTrailer.size() - 2] ^= 0xFF;
    // A block of fixed codes whose first code copies 3 bytes from 1 back,
    // before there is any output to copy.
    const Bytes tooFarBack = {0x78, 0x9c, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    const Bytes dictionary = qvxtest::textPayload(100, 2);
    const Bytes withDictionary = qvxtest::zlibCompress(text, 6, &dictionary);
    const Bytes empty = qvxtest::zlibCompress({});
    const auto size = [](const Bytes& bytes) { return static_cast<std::uint32_t>(bytes.size()); };
    return {
        {"StatesMoreThanItsOutput", stream, u + 100, c, ChunkFault::noFaultFound},
        {"ExactlyItsU", stream, u, c, ChunkFault::noFaultFound},
        {"MoreThanItsU", stream, u - 1, c, ChunkFault::tooLarge},
        {"FarMoreThanItsU", stream, 1, c, ChunkFault::tooLarge},
        {"BytesAfterTheStreamWithinC", qvxtest::concat({stream, Bytes(10, 0)}), u, c + 10, ChunkFault::noFaultFound},
        {"EmptyStream", empty, 1, size(empty), ChunkFault::noFaultFound},
        {"WrongTrailer", wrongTrailer, u, c, ChunkFault::checkFailed},
        {"WrongTrailerButTooLargeFirst", wrongTrailer, u - 1, c, ChunkFault::tooLarge},
        {"WrongTrailerThenMoreBytes", qvxtest::concat({wrongTrailer, Bytes(3, 7)}), u, c + 3, ChunkFault::checkFailed},
        {"HeaderCheckBitsWrong", changed(stream, 1, static_cast<unsigned char>(stream[1] ^ 1)), u, c, ChunkFault::corrupt},
        {"NotDeflate", changed(stream, 0, 0x77), u, c, ChunkFault::corrupt},
        {"WindowTooLarge", {0x88, 0x98, 0x03, 0x00}, 1, 4, ChunkFault::corrupt},
        {"ReservedBlockType", {0x78, 0x9c, 0x07, 0x00, 0x00, 0x00, 0x00}, 10, 7, ChunkFault::corrupt},
        {"DistanceTooFarBack", tooFarBack, 100, size(tooFarBack), ChunkFault::corrupt},
        {"CorruptAfterMoreThanU", changed(stream, stream.size() - 6, 0xFF), 10, c, ChunkFault::tooLarge},
        {"TrailerPastC", cut(stream, stream.size() - 2), u, c - 2, ChunkFault::unended},
        {"DataPastC", cut(stream, stream.size() / 2), u, c / 2, ChunkFault::unended},
        {"OnlyAHeaderByte", cut(stream, 1), u, 1, ChunkFault::unended},
        {"InputEndsWithinTheData", cut(stream, stream.size() / 2), u, c, ChunkFault::cutShort},
        {"InputEndsWithinTheTrailer", cut(stream, stream.size() - 1), u, c, ChunkFault::cutShort},
        {"InputEndsWithinTheHeader", cut(stream, 1), u, c, ChunkFault::cutShort},
        {"InputEndsBeforeTheData", {}, u, c, ChunkFault::cutShort},
        {"InputEndsWithinTheSizeFields", {}, u, c, ChunkFault::cutShort, 5},
        {"InputEndsAfterCorruptData", cut(changed(stream, 2, 0x07), 20), u, c, ChunkFault::corrupt},
        {"DictionaryIdentifierPastC", cut(withDictionary, 4), u, 4, ChunkFault::unended},
        {"InputEndsWithinTheDictionaryIdentifier", cut(withDictionary, 4), u, size(withDictionary), ChunkFault::cutShort},
        {"AsksForADictionary", withDictionary, u, size(withDictionary), ChunkFault::noFaultFound},
    };
}

// The module's call over the record alone, as the tool makes it: true when
// it took the record (decompressed or skipped it).
bool moduleTakes(const DiagnosisCase& c)
{
    Bytes sizes(8);
    qvx::container::storeLittleEndian32(sizes.data(), c.u);
    qvx::container::storeLittleEndian32(sizes.data() + 4, c.c);
    sizes.resize(c.sizeBytes);
    Bytes recordStream = qvxtest::concat({Bytes(qvx::container::kHeaderSize, 0), sizes, c.data});
    qvxinflate::platform::ChunkStreams streams;
    qvxinflate::ByteBuffer output;
    if (streams.prepare(recordStream.data(), recordStream.size(), output) != 0)
        throw std::runtime_error("cannot make the chunk's streams");
    const bool taken = decompressTorvane2006(streams.input(), streams.output(), true);
    streams.collect();
    return taken;
}

class ToolChunkDiagnosisTest : public testing::TestWithParam<DiagnosisCase> {};

// Each case is first held to the module: it fails every chunk that has a
// fault, and takes the others.
TEST_P(ToolChunkDiagnosisTest, FindsTheFault)
{
    const DiagnosisCase& c = GetParam();
    ASSERT_EQ(moduleTakes(c), c.fault == ChunkFault::noFaultFound) << "the module's call over the case's record";
    qvxinflate::Record record;
    record.index = 2;
    record.start = 100;
    record.sizeBytes = c.sizeBytes;
    if (record.sized()) {
        record.u = c.u;
        record.c = c.c;
    }
    record.dataBytes = c.data.size();
    record.end = record.start + record.sizeBytes + record.dataBytes;
    ASSERT_EQ(record.cut(), c.sizeBytes < 8 || c.data.size() < c.c) << "the case's record";
    const ChunkFault found = qvxinflate::diagnoseChunk(record, c.data.data());
    EXPECT_EQ(faultName(found), std::string(faultName(c.fault)));
    // Fed as it passes from the input, in pieces of any size, the same.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
        qvxinflate::ChunkDiagnoser diagnoser(record.u);
        for (std::size_t at = 0; record.sized() && at < c.data.size(); at += piece)
            diagnoser.feed(c.data.data() + at, std::min(piece, c.data.size() - at));
        EXPECT_EQ(faultName(diagnoser.fault(record)), std::string(faultName(c.fault))) << "fed " << piece << " at a time";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolChunkDiagnosisTest, testing::ValuesIn(diagnosisCases()), qvxtest::CaseName());

} // namespace
