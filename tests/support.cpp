/*
 * Makes the inputs for the tests and reads or describes their results. Seeded generators give
 * payloads, zlibCompress() turns a payload into a stream, and appendRecord() puts the stream into
 * a container behind its two size fields. makeRecord() starts from a correct stream and sizes,
 * then alters one of them as the plan's kind asks. The byte-order container follows the same path
 * from a fixed table that is checked at compile time, and is kept for the rest of the program.
 */
#include "support.h"

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <utility>

namespace qvxtest {

Bytes textPayload(std::size_t n, unsigned seed)
{
    // The 16 entries match the rng() % 16 that picks one; change both together.
    static const char* const words[] = {
        "inflate ", "stream ",  "window ", "chunk ",   "header ", "the ",
        "of ",      "and ",     "deflate ", "Adler ",  "32 ",     "record\n",
        "a ",       "buffer ",  "zlib ",    "output "};
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(n);
    while (out.size() < n) {
        const char* w = words[rng() % 16];
        // The size test in the loop may cut the last word short, so that exactly n bytes come out.
        for (; *w != '\0' && out.size() < n; ++w)
            out.push_back(static_cast<unsigned char>(*w));
        if (rng() % 7 == 0 && out.size() < n)
            out.push_back(static_cast<unsigned char>('0' + rng() % 10));
    }
    return out;
}

Bytes randomPayload(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<unsigned char>(rng());
    return out;
}

Bytes zlibCompress(const Bytes& payload, int level, const Bytes* dictionary)
{
    // Zeroed, so that zalloc, zfree and opaque are null and deflateInit() uses zlib's own
    // allocator.
    z_stream s{};
    if (deflateInit(&s, level) != Z_OK)
        throw std::runtime_error("deflateInit failed");
    // The dictionary has to be set before the first deflate() call, which then writes its
    // identifier into the header.
    if (dictionary != nullptr &&
        deflateSetDictionary(&s, dictionary->data(),
                             static_cast<uInt>(dictionary->size())) != Z_OK)
        throw std::runtime_error("deflateSetDictionary failed");
    // deflateBound() needs an initialised stream. With that much room, the single Z_FINISH call
    // below can end the stream.
    Bytes out(deflateBound(&s, static_cast<uLong>(payload.size())));
    s.next_in = const_cast<Bytef*>(payload.data());
    s.avail_in = static_cast<uInt>(payload.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    const int ret = deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    if (ret != Z_STREAM_END)
        throw std::runtime_error("deflate did not finish");
    return out;
}

Bytes zlibUncompress(const Bytes& stream, std::size_t maxSize)
{
    Bytes out(maxSize);
    // Holds the room available on entry and the decompressed length on return; a payload longer
    // than maxSize makes the call fail.
    auto length = static_cast<uLongf>(maxSize);
    if (uncompress(out.data(), &length, stream.data(), static_cast<uLong>(stream.size())) != Z_OK)
        throw std::runtime_error("uncompress failed");
    out.resize(length);
    return out;
}

Bytes zlibHeader(unsigned cmf, unsigned flags)
{
    // The low five bits are cleared for the check value, which makes CMF * 256 + FLG a multiple of
    // 31. For CMF 0x78 and no flags, 0x7800 % 31 is 30, so 1 is added and 0x7801 is 31 * 991. The
    // sum adds 1 to 31, which fits in those five bits.
    unsigned flg = flags & 0xe0u;
    flg += 31 - ((cmf << 8) | flg) % 31;
    return {static_cast<unsigned char>(cmf), static_cast<unsigned char>(flg)};
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

static void appendLittleEndian32(Bytes& out, std::uint32_t v)
{
    // Shifts give the low byte first on any host: 0x00050406 is stored as 06 04 05 00.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void appendRecord(Bytes& container, std::uint32_t u, std::uint32_t c,
                  const Bytes& chunk)
{
    appendLittleEndian32(container, u);
    appendLittleEndian32(container, c);
    container.insert(container.end(), chunk.begin(), chunk.end());
}

Bytes containerLead(bool withPrefix)
{
    Bytes lead;
    if (withPrefix)
        lead = {'P', 'R', 'E', '1'};
    for (int i = 0; i < 16; ++i)
        lead.push_back(static_cast<unsigned char>(0xA0 + i));
    return lead;
}

std::uint32_t size32(const Bytes& bytes)
{
    return static_cast<std::uint32_t>(bytes.size());
}

PlannedRecord makeRecord(const RecordPlan& plan)
{
    static const Bytes dictionary = textPayload(200, 99);
    PlannedRecord made;
    // An empty record ignores plan.size here but still announces it as U below.
    made.payload = plan.kind == RecordKind::empty ? Bytes{}
                   : plan.random                 ? randomPayload(plan.size, plan.seed)
                                                 : textPayload(plan.size, plan.seed);
    Bytes stream = zlibCompress(made.payload, plan.level, plan.kind == RecordKind::dictionary ? &dictionary : nullptr);
    std::uint32_t u = plan.size;
    std::uint32_t c = size32(stream);
    switch (plan.kind) {
    case RecordKind::good:
    case RecordKind::dictionary:
    case RecordKind::empty:
        break;
    case RecordKind::corrupt:
        stream.back() ^= 0x5A;
        break;
    case RecordKind::badHeader:
        // Flipping this bit changes the 16-bit header by 32, which is 1 modulo 31, so the header
        // check must fail.
        stream[1] ^= 0x20;
        break;
    case RecordKind::uShort:
        u -= 1;
        break;
    case RecordKind::uLarge:
        u += std::uint32_t{3} << 20;
        break;
    case RecordKind::padded: {
        const Bytes padding = textPayload(13, plan.seed + 1);
        stream.insert(stream.end(), padding.begin(), padding.end());
        c = size32(stream);
        break;
    }
    case RecordKind::cShort:
        // These 4 bytes are the Adler-32 trailer. They are still appended, so C ends just before
        // them.
        c -= 4;
        break;
    case RecordKind::zeroU:
        u = 0;
        break;
    case RecordKind::zeroC:
        c = 0;
        break;
    case RecordKind::sizesCut:
    case RecordKind::sizesCutZeroU:
        // Writes the eight size bytes, then keeps the first plan.cut; no stream follows. With a
        // cut of 5, U is whole and one byte of C remains.
        appendRecord(made.bytes, plan.kind == RecordKind::sizesCutZeroU ? 0 : u, c);
        made.bytes.resize(plan.cut);
        return made;
    case RecordKind::dataCut:
        // c was taken before the halving and still gives the full length.
        stream.resize(stream.size() / 2);
        break;
    case RecordKind::cPastStream:
        c += 50;
        break;
    case RecordKind::cPastEnd:
        c += std::uint32_t{4} << 20;
        break;
    case RecordKind::cFarPastEnd:
        c = 0xFFFFFFF0u;
        break;
    }
    appendRecord(made.bytes, u, c, stream);
    return made;
}

namespace {

struct ByteOrderRecord {
    std::uint32_t u;
    std::uint32_t c;
    std::uint32_t size;  // of the payload
};

// In the second record, U is 0x01030200: reversed it is 131841 and without its top byte 197120,
// both below the payload's 262144.
constexpr ByteOrderRecord kByteOrderRecords[] = {
    {0x00050406, 0x00020103, 0x00050406},
    {0x01030200, 0x00010203, 0x00040000},
    {0x00080709, 0x01020304, 500000},
    {0x00030201, 0x00010302, 1000},
};

constexpr bool fourDifferentBytes(std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j) {
            if ((v >> (8 * i) & 0xff) == (v >> (8 * j) & 0xff))
                return false;
        }
    }
    return true;
}

constexpr std::uint32_t bytesReversed(std::uint32_t v)
{
    return (v >> 24) | (v >> 8 & 0xff00) | (v << 8 & 0xff0000) | v << 24;
}

// Run by the static_assert below, so an edit to the table that breaks these properties stops the
// build.
constexpr bool fieldsAsPlanned()
{
    for (const ByteOrderRecord& r : kByteOrderRecords) {
        if (!fourDifferentBytes(r.u) || !fourDifferentBytes(r.c) || r.size > r.u)
            return false;
    }
    const ByteOrderRecord& second = kByteOrderRecords[1];
    return kByteOrderRecords[0].size == kByteOrderRecords[0].u && bytesReversed(second.u) < second.size &&
           (second.u & 0x00ffffff) < second.size && kByteOrderRecords[2].c >> 24 != 0;
}
static_assert(fieldsAsPlanned(), "the byte-order container's fields are as support.h describes them");

ByteOrderContainer makeByteOrderContainer()
{
    ByteOrderContainer made;
    made.bytes = containerLead(true);
    unsigned seed = 11;
    for (const ByteOrderRecord& r : kByteOrderRecords) {
        // start is taken before the record is appended; end stays 0 until the append is done.
        ByteOrderChunk chunk{r.u, r.c, textPayload(r.size, seed++), made.bytes.size(), 0};
        Bytes stream = zlibCompress(chunk.payload);
        // Must come before the resize, which would otherwise cut a longer stream down to C without
        // notice.
        if (stream.size() > r.c)
            throw std::logic_error("a stream of " + std::to_string(stream.size()) + " bytes does not fit C = " +
                                   std::to_string(r.c));
        stream.resize(r.c, 0);
        appendRecord(made.bytes, r.u, r.c, stream);
        chunk.end = made.bytes.size();
        made.output.insert(made.output.end(), chunk.payload.begin(), chunk.payload.end());
        made.chunks.push_back(std::move(chunk));
    }
    return made;
}

} // namespace

const ByteOrderContainer& byteOrderContainer()
{
    // Built on the first call; later calls return the same object.
    static const ByteOrderContainer container = makeByteOrderContainer();
    return container;
}

// Paths are UTF-8, as the tool takes them: u8path() gives Windows their
// UTF-16 form, and POSIX the bytes as they are.
std::string readText(const std::string& path)
{
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Bytes readBytes(const std::string& path)
{
    const std::string text = readText(path);
    return {text.begin(), text.end()};
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A fatal failure returns from this function, not from its caller, which goes on.
    ASSERT_TRUE(out.good()) << path;
}

std::string describeDifference(const Bytes& got, const Bytes& want)
{
    if (got == want)
        return "equal";
    // Stops at the end of the shorter one: 10 bytes that begin a wanted 12 differ first at 10.
    const auto mismatch = std::mismatch(got.begin(), got.end(), want.begin(),
                                        want.end());
    return "got " + std::to_string(got.size()) + " bytes, want " +
           std::to_string(want.size()) + ", first difference at " +
           std::to_string(mismatch.first - got.begin());
}

std::string describeSizes(const std::vector<std::size_t>& sizes)
{
    std::string s = "{";
    for (std::size_t i = 0; i < sizes.size(); ++i)
        s += (i ? "," : "") + std::to_string(sizes[i]);
    return s + "}";
}

} // namespace qvxtest
