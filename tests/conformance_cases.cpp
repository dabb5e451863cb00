/*
 * Builds the inputs for both decompression calls, together with the result, bytes, write sizes and
 * input position expected of them. Valid zlib streams are compressed from generated payloads, then
 * cut, corrupted, given other headers or wrapped in records whose declared sizes may not match
 * their data. Expected values come from the payloads and from arithmetic on the 1024-byte pass or
 * the container offsets, not from running the calls under test. The Inventor table holds functions
 * that build their data when called, whereas the container table holds finished bytes. Small
 * builder functions supply the payloads and streams for the remaining tables.
 */
#include "conformance_cases.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace qvxtest {

namespace {

// Every write of the expected output but the last is a full 1024-byte pass.
std::vector<std::size_t> passSizes(std::size_t n)
{
    // For 2500 bytes this gives 1024, 1024, 452. For 3072 it gives three full passes and no
    // zero-sized write, and for 0 it stays empty.
    std::vector<std::size_t> sizes(n / 1024, 1024);
    if (n % 1024 != 0)
        sizes.push_back(n % 1024);
    return sizes;
}

// The last byte of a zlib stream belongs to its Adler-32 trailer, so the compressed data still
// decodes in full and only the final check fails. The argument must not be empty.
Bytes withLastByteFlipped(Bytes b)
{
    b.back() ^= 0x01;
    return b;
}

// A stream holding one stored, non-final block of `content`, then a block of
// the invalid type 3: decoding fails right after the stored bytes.
Bytes storedThenInvalidBlock(const Bytes& content)
{
    // A stored block keeps its length in 16 bits, so content may hold at most 65535 bytes.
    const auto len = static_cast<unsigned>(content.size());
    Bytes s;
    s.reserve(content.size() + 8);
    // The two zlib header bytes, a block header of zero bits (not final, stored), then the length
    // and its complement, low byte first. The cast below keeps the low eight bits of each value: a
    // length of 2148 (0x0864) gives 64 08 9B F7.
    for (unsigned byte : {0x78u, 0x01u, 0x00u, len, len >> 8, ~len, ~len >> 8})
        s.push_back(static_cast<unsigned char>(byte));
    s.insert(s.end(), content.begin(), content.end());
    s.push_back(0x07); // BFINAL=1, BTYPE=11
    return s;
}

const Bytes& dictionary()
{
    // Static, because the table's functions take its address when they are called, long after the
    // table was built.
    static const Bytes d = textPayload(300, 9);
    return d;
}

// The stream with its two header bytes replaced (see zlibHeader()).
Bytes withHeader(Bytes stream, unsigned cmf, unsigned flags)
{
    const Bytes header = zlibHeader(cmf, flags);
    // Overwrites in place, so the stream must be at least as long as the header; everything after
    // it, including a dictionary id, is kept.
    std::copy(header.begin(), header.end(), stream.begin());
    return stream;
}

} // namespace

Chunk chunkOf(std::size_t n, unsigned seed)
{
    Bytes payload = textPayload(n, seed);
    Bytes stream = zlibCompress(payload);
    return {payload, stream};
}

// n must not exceed the size of b, as nothing checks it here.
Bytes prefixOf(const Bytes& b, std::size_t n)
{
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

std::vector<InventorCase> inventorCases()
{
    const Bytes p2500 = textPayload(2500);
    const Bytes p3072 = textPayload(3072);
    const Bytes p200k = textPayload(200 * 1024);
    const Bytes p200000 = textPayload(200000, 3);
    const Bytes noise = randomPayload(100000);
    const Bytes stored2148 = randomPayload(2148, 5);
    const Bytes stored60000 = randomPayload(60000, 6);
    // These helpers return functions that capture the payload by value: the table outlives the
    // locals above, so a captured reference would dangle. Compression is put off until a case
    // calls its stream function.
    const auto z = [](const Bytes& p) { return [p] { return zlibCompress(p); }; };
    const auto same = [](const Bytes& p) { return [p] { return p; }; };
    const auto none = [] { return Bytes{}; };
    // A pass is written only if its inflate call succeeds. A stream cut in the trailer still
    // delivers its last 452 bytes before the next call finds no input, but a wrong trailer fails
    // the very call that filled the last pass, so that pass is lost. Thus 200000 bytes, 195 full
    // passes and 320 bytes, leave 199680, and the invalid block after 60000 stored bytes leaves 58
    // passes, 59392. Cases without output set the final flag, since an empty write list alone is
    // not checked.
    return {
        {"Payload2500InThreePasses", z(p2500), true, same(p2500), {1024, 1024, 452}},
        {"ExactMultipleOf1024", z(p3072), true, same(p3072), {1024, 1024, 1024}},
        {"EmptyPayload", z({}), true, none, {}, true},
        {"TrailingBytesIgnored", [p2500] { return concat({zlibCompress(p2500), Bytes(40, 0xEE)}); },
         true, same(p2500), {1024, 1024, 452}},
        {"LargeText", z(p200k), true, same(p200k), passSizes(p200k.size())},
        {"LargeIncompressible", z(noise), true, same(noise), passSizes(noise.size())},
        {"StoredLevel0", [p200000] { return zlibCompress(p200000, 0); }, true, same(p200000),
         passSizes(p200000.size())},
        {"CutInsideTrailer", [p2500] { Bytes s = zlibCompress(p2500); s.pop_back(); return s; },
         false, same(p2500), {1024, 1024, 452}},
        {"TrailerMissing", [p2500] { Bytes s = zlibCompress(p2500); s.resize(s.size() - 4); return s; },
         false, same(p2500), {1024, 1024, 452}},
        {"BadAdlerDropsLastPass", [p2500] { return withLastByteFlipped(zlibCompress(p2500)); },
         false, [p2500] { return prefixOf(p2500, 2048); }, {1024, 1024}},
        {"BadAdlerDropsLastFullPass", [p3072] { return withLastByteFlipped(zlibCompress(p3072)); },
         false, [p3072] { return prefixOf(p3072, 2048); }, {1024, 1024}},
        {"BadAdlerLargeExactMultiple", [p200k] { return withLastByteFlipped(zlibCompress(p200k)); },
         false, [p200k] { return prefixOf(p200k, p200k.size() - 1024); },
         passSizes(p200k.size() - 1024)},
        {"BadAdlerLarge", [p200000] { return withLastByteFlipped(zlibCompress(p200000)); },
         false, [p200000] { return prefixOf(p200000, 199680); }, passSizes(199680)},
        {"CorruptBlockAfterTwoPasses", [stored2148] { return storedThenInvalidBlock(stored2148); },
         false, [stored2148] { return prefixOf(stored2148, 2048); }, {1024, 1024}},
        {"CorruptBlockLarge", [stored60000] { return storedThenInvalidBlock(stored60000); },
         false, [stored60000] { return prefixOf(stored60000, 59392); }, passSizes(59392)},
        {"HeaderCheckFails", [p2500] { Bytes s = zlibCompress(p2500); s[1] ^= 0x01; return s; },
         false, none, {}, true},
        {"MethodNotDeflate", [p2500] { Bytes s = zlibCompress(p2500); Bytes h = zlibHeader(0x77, 0);
                                        // The low four bits of the first header byte give the
                                        // method: 7 here, where deflate is 8.
                                        s[0] = h[0]; s[1] = h[1]; return s; },
         false, none, {}, true},
        {"WindowOver32KiB", [p2500] { Bytes s = zlibCompress(p2500); Bytes h = zlibHeader(0x88, 0);
                                       // The high four bits give the window as a power of two less
                                       // 8, so 8 asks for 64 KiB, above the 32 KiB limit.
                                       s[0] = h[0]; s[1] = h[1]; return s; },
         false, none, {}, true},
        {"AsksForPresetDictionary", [p2500] { return zlibCompress(p2500, 6, &dictionary()); },
         false, none, {}, true},
        {"HeaderOnly", [] { return zlibHeader(0x78, 0); }, false, none, {}, true},
    };
}

// Null data is tried with a length of 20 as well as 0, so that the null pointer must be refused on
// its own account.
const std::vector<NoInputCase> kNoInputCases = {
    {"NullData", true, 20},
    {"NullDataLength0", true, 0},
    {"Length0", false, 0},
};

Bytes noInputStream()
{
    // Being valid, this stream leaves the zero length as the only reason for Length0 to fail.
    return zlibCompress(textPayload(100));
}

// Level 0 gives stored blocks, where a cut can fall inside plain bytes. The largest payload tries
// one prefix in 37, as each prefix tried is a decompression of its own.
const std::vector<PrefixCase> kPrefixCases = {
    {"Text5000", 5000, 6, 1},
    {"Stored3000", 3000, 0, 1},
    {"Text70000", 70000, 9, 37},
};

Bytes prefixCasePayload(const PrefixCase& c)
{
    return textPayload(c.payloadSize, 7);
}

// Needs n no larger than the stream, and maxOut no smaller than the whole payload for the answer
// to be complete.
Bytes decodablePrefix(const Bytes& stream, std::size_t n, std::size_t maxOut)
{
    // The spare byte keeps the output from ever filling up when maxOut holds, so that a single
    // inflate call stops for want of input and not of room. It also keeps the buffer from being
    // empty when maxOut is 0.
    Bytes out(maxOut + 1);
    z_stream s{};
    if (inflateInit(&s) != Z_OK)
        throw std::runtime_error("inflateInit failed");
    s.next_in = const_cast<Bytef*>(stream.data());
    s.avail_in = static_cast<uInt>(n);
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    // The return code is ignored because a cut stream is expected to end early; total_out tells
    // how much was decoded.
    inflate(&s, Z_NO_FLUSH);
    out.resize(s.total_out);
    inflateEnd(&s);
    return out;
}

std::vector<ContainerCase> containerCases()
{
    // The payload of b is one byte, so its whole output is a single write of size 1, while c is
    // large enough for its stream to be cut in half.
    const Chunk a = chunkOf(2500, 1), b = chunkOf(1, 2), c = chunkOf(70000, 3);
    const Bytes dictionary = textPayload(200, 4);
    const Bytes dictStream = zlibCompress(textPayload(900, 5), 6, &dictionary);
    const Bytes lead = containerLead(true);
    const Bytes noPrefixLead = containerLead(false);
    const long leadSize = static_cast<long>(lead.size());

    // Well-formed records only: both sizes are taken from the chunk itself.
    const auto records = [&](std::initializer_list<const Chunk*> chunks) {
        Bytes out = lead;
        for (const Chunk* ch : chunks)
            appendRecord(out, size32(ch->payload), size32(ch->stream), ch->stream);
        return out;
    };
    const Bytes threeChunks = records({&a, &b, &c});
    const Bytes abc = concat({a.payload, b.payload, c.payload});
    // Here the declared sizes u and cs are independent of the chunk's real length. With thenA, a
    // valid record follows, and whether its payload appears in the output shows if reading went on
    // or stopped.
    const auto recordsThen = [&](const Bytes& front, std::uint32_t u, std::uint32_t cs,
                                 const Bytes& chunk, bool thenA) {
        Bytes out = front;
        appendRecord(out, u, cs, chunk);
        if (thenA)
            appendRecord(out, size32(a.payload), size32(a.stream), a.stream);
        return out;
    };
    const Bytes leadA = records({&a});
    // The offset of the record under test. Its two size words take 8 bytes, so its data starts at
    // afterA + 8, and a failed chunk leaves the input past the declared data.
    const long afterA = static_cast<long>(leadA.size());

    // The same bytes read with and without the prefix: at offset 16 lies a
    // zero word, which ends the container when no prefix is skipped.
    Bytes zeroAt16 = noPrefixLead;
    appendRecord(zeroAt16, 0, size32(a.payload));
    // Keeps only the zero U word of that record, bringing the lead to 20 bytes.
    zeroAt16.resize(16 + 4);
    // With the prefix skipped, this record is found at offset 20 and decodes. Without, U is the
    // zero at 16 and C is this record's first word at 20, so reading ends at 24.
    appendRecord(zeroAt16, size32(a.payload), size32(a.stream), a.stream);

    Bytes cutStream = c.stream;
    cutStream.resize(cutStream.size() / 2);
    const Bytes garbage(5, 0x5A);

    // A chunk is written whole or not at all: with U one byte short, nothing of c appears. The
    // next record is found by C, not by where the stream ended, so surplus bytes do no harm. A
    // dictionary chunk is skipped once its 2 header bytes and 4-byte id are present, hence success
    // at C = 6 and failure at C = 5. Input ending inside the lead or inside C after a zero U
    // succeeds, but inside U it fails.
    std::vector<ContainerCase> cases = {
        {"EmptyInput", {}, false, true, {}, {}, 0},
        {"InsidePrefix", Bytes(lead.begin(), lead.begin() + 3), false, true, {}, {}, 3},
        {"InsideHeader", Bytes(lead.begin(), lead.begin() + 11), false, true, {}, {}, 11},
        {"PrefixAndHeaderOnly", lead, false, true, {}, {}, leadSize},
        {"HeaderOnlyNoPrefix", noPrefixLead, true, true, {}, {}, 16},
        {"ThreeChunks", threeChunks, false, true, abc,
         {a.payload.size(), b.payload.size(), c.payload.size()}, -1},
        {"NoPrefixThreeChunks", Bytes(threeChunks.begin() + 4, threeChunks.end()), true, true,
         abc, {a.payload.size(), b.payload.size(), c.payload.size()}, -1},
        {"PrefixSkipped", zeroAt16, false, true, a.payload, {a.payload.size()}, -1},
        {"PrefixTakenAsRecord", zeroAt16, true, true, {}, {}, 24},
        {"UZeroEndsWithChunksAfter", recordsThen(leadA, 0, size32(b.stream), b.stream, true),
         false, true, a.payload, {a.payload.size()}, afterA + 8},
        {"CZeroEndsWithChunksAfter", recordsThen(leadA, 100, 0, b.stream, true),
         false, true, a.payload, {a.payload.size()}, afterA + 8},
        {"ULargerThanOutput", recordsThen(lead, 9000, size32(b.stream), b.stream, true),
         false, true, concat({b.payload, a.payload}), {1, a.payload.size()}, -1},
        {"UOneByteTooSmall", recordsThen(leadA, size32(c.payload) - 1, size32(c.stream),
                                         c.stream, true),
         false, false, a.payload, {a.payload.size()}, afterA + 8 + long(c.stream.size())},
        {"CLongerThanStream", recordsThen(lead, size32(b.payload), size32(b.stream) + 5,
                                          concat({b.stream, garbage}), true),
         false, true, concat({b.payload, a.payload}), {1, a.payload.size()}, -1},
        {"CShorterThanStream", recordsThen(leadA, size32(c.payload), size32(c.stream) - 1,
                                           c.stream, false),
         false, false, a.payload, {a.payload.size()}, afterA + 8 + long(c.stream.size()) - 1},
        {"CorruptChunk", recordsThen(leadA, 5000, size32(b.stream), [&] {
             // Damages the trailer. U is 5000 for a one-byte payload, so lack of room cannot be
             // the cause of the failure.
             Bytes s = b.stream; s[s.size() - 1] ^= 1; return s; }(), true),
         false, false, a.payload, {a.payload.size()}, afterA + 8 + long(b.stream.size())},
        {"BadChunkHeader", recordsThen(leadA, 5000, size32(b.stream), [&] {
             // The two header bytes, read as one big-endian number, must be a multiple of 31;
             // changing it by one breaks that.
             Bytes s = b.stream; s[1] ^= 1; return s; }(), true),
         false, false, a.payload, {a.payload.size()}, afterA + 8 + long(b.stream.size())},
        {"DictionaryChunkSkipped", recordsThen(leadA, 5000, size32(dictStream), dictStream, true),
         false, true, concat({a.payload, a.payload}), {a.payload.size(), a.payload.size()}, -1},
        {"DictionaryChunkTooShort", recordsThen(leadA, 5000, 5, Bytes(dictStream.begin(),
                                                                      dictStream.begin() + 5), true),
         false, false, a.payload, {a.payload.size()}, afterA + 8 + 5},
        // The dictionary flag is set, but one other condition of a valid
        // header fails: the chunk fails rather than being skipped.
        {"DictionaryFlagButNotDeflate", recordsThen(leadA, 5000, size32(dictStream),
                                                    withHeader(dictStream, 0x77, 0x20), true),
         false, false, a.payload, {a.payload.size()}, afterA + 8 + long(dictStream.size())},
        {"DictionaryFlagButWindowOver32KiB", recordsThen(leadA, 5000, size32(dictStream),
                                                         withHeader(dictStream, 0x88, 0x20), true),
         false, false, a.payload, {a.payload.size()}, afterA + 8 + long(dictStream.size())},
        {"DictionaryFlagButCheckBitsWrong", recordsThen(leadA, 5000, size32(dictStream), [&] {
             // Only the lowest check bit changes, so the dictionary flag, 0x20 in the same byte,
             // stays set.
             Bytes s = dictStream; s[1] ^= 1; return s; }(), true),
         false, false, a.payload, {a.payload.size()}, afterA + 8 + long(dictStream.size())},
        {"DictionaryIdOnlyIsSkipped", recordsThen(leadA, 5000, 6, Bytes(dictStream.begin(),
                                                                        dictStream.begin() + 6), true),
         false, true, concat({a.payload, a.payload}), {a.payload.size(), a.payload.size()}, -1},
        // A record cut short by the end of the input.
        {"CutInsideU", concat({leadA, {0x10, 0x00}}), false, false, a.payload,
         {a.payload.size()}, afterA + 2},
        {"CutInsideCAfterNonZeroU", concat({leadA, {0x10, 0, 0, 0, 0x20}}), false, false,
         a.payload, {a.payload.size()}, afterA + 5},
        {"CutInsideCAfterZeroU", concat({leadA, {0, 0, 0, 0, 0x20}}), false, true, a.payload,
         {a.payload.size()}, afterA + 5},
        {"CutAfterSizes", recordsThen(leadA, 100, 100, {}, false), false, false, a.payload,
         {a.payload.size()}, afterA + 8},
        {"DataCutButStreamComplete", recordsThen(leadA, size32(b.payload), size32(b.stream) + 50,
                                                 b.stream, false),
         false, true, concat({a.payload, b.payload}), {a.payload.size(), b.payload.size()}, -1},
        {"DataCutInsideStream", recordsThen(leadA, size32(c.payload), size32(c.stream),
                                            cutStream, false),
         false, false, a.payload, {a.payload.size()}, -1},
        {"LargestSizesOnTinyInput", recordsThen(leadA, 0xFFFFFFFFu, 0xFFFFFFFFu, b.stream, false),
         false, true, concat({a.payload, b.payload}), {a.payload.size(), b.payload.size()}, -1,
         true},
        // A stream whose error indicator is already set fails at its first
        // short read, here the end of the input, even though no read failed.
        {"InputErrorAlreadySet", threeChunks, false, false, abc,
         {a.payload.size(), b.payload.size(), c.payload.size()}, -1, false, true},
    };
    return cases;
}

const std::vector<ByteOrderCase> kByteOrderCases = {
    {"WithPrefix", false},
    {"WithoutPrefix", true},
};

Bytes byteOrderInput(const ByteOrderCase& c)
{
    const Bytes& bytes = byteOrderContainer().bytes;
    // Dropping the 4-byte prefix word leaves the 16-byte header in front, as prefixAbsent
    // requires.
    return c.prefixAbsent ? Bytes(bytes.begin() + 4, bytes.end()) : bytes;
}

// The second write is the second 1024-byte pass for a plain stream, but the second chunk for a
// container. A buffered stream may accept a write and report the failure only when it is flushed.
const std::vector<OutputFailureCase> kOutputFailureCases = {
    {"InventorFailsAtWrite2", Sink::FailsAtWrite2, false},
    {"InventorUnbufferedFull", Sink::UnbufferedFull, false},
    {"InventorBufferedFull", Sink::BufferedFull, false},
    {"InventorFailsAtWrite1", Sink::FailsAtWrite1, false},
    {"InventorErrorAlreadySet", Sink::ErrorAlreadySet, false},
    {"ContainerFailsAtWrite2", Sink::FailsAtWrite2, true},
    {"ContainerUnbufferedFull", Sink::UnbufferedFull, true},
    {"ContainerBufferedFull", Sink::BufferedFull, true},
    {"ContainerErrorAlreadySet", Sink::ErrorAlreadySet, true},
};

Bytes outputFailurePayload()
{
    // Large enough for ten passes, nine of 1024 bytes and one of 784, so a failure at the second
    // write comes well before the end.
    return textPayload(10000);
}

Bytes outputFailureStream()
{
    return zlibCompress(outputFailurePayload());
}

Bytes outputFailureContainer()
{
    const Bytes first = outputFailureStream();
    const Bytes second = zlibCompress(textPayload(10000, 2));
    // This lead has no prefix word, so the container must be read with prefixAbsent true.
    Bytes bytes = containerLead(false);
    // U is twice the real payload, so each chunk's output is shorter than the room declared for
    // it.
    appendRecord(bytes, 20000, size32(first), first);
    appendRecord(bytes, 20000, size32(second), second);
    return bytes;
}

} // namespace qvxtest
