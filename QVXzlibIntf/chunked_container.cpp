// decompressTorvane2006(): a chunked container read from the caller's input
// stream, each chunk decompressed on its own and appended to the output.
//
//   prefix word   4 bytes, present unless prefixAbsent; skipped
//   header       16 bytes; skipped
//   records      U (4 bytes), C (4 bytes), C bytes of one zlib stream
//
// Sizes are unsigned little-endian.  The container ends at the end of the
// input or at a record whose U or C is 0.

#include "QVXzlibIntf.h"
#include "stream_io.h"

#include <zlib.h>

#include <cstdint>
#include <memory>

namespace qvx {
namespace {

constexpr std::size_t kPrefixSize = 4;
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kSizeFieldSize = 4;
constexpr std::size_t kRecordHeadSize = 2 * kSizeFieldSize;

std::uint32_t loadLittleEndian32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) |
           static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[3]) << 24;
}

// True when bytes[0, n) start with a valid zlib header (deflate, a window of
// at most 32 KiB, correct check bits) that asks for a preset dictionary and
// is followed by the 4-byte dictionary identifier.  inflate() stops at
// exactly this point with Z_NEED_DICT, but uncompress() turns that into
// Z_DATA_ERROR, the result of corrupt data too, so such a chunk is
// recognised here.
bool requestsPresetDictionary(const unsigned char* bytes, std::size_t n)
{
    constexpr std::size_t kHeaderAndDictId = 6;
    constexpr unsigned kMaxWindowCode = 7;
    constexpr unsigned kPresetDictFlag = 0x20;
    if (n < kHeaderAndDictId)
        return false;
    const unsigned cmf = bytes[0];
    const unsigned flg = bytes[1];
    return (cmf & 0x0fu) == Z_DEFLATED && (cmf >> 4) <= kMaxWindowCode &&
           ((cmf << 8) | flg) % 31 == 0 && (flg & kPresetDictFlag) != 0;
}

// Reads, decompresses and writes one chunk of U and C bytes (both non-zero).
// Returns true to go on with the next record: the chunk was written, or it
// asked for a dictionary and was skipped.  Both buffers are allocated before
// the read, exactly sized and not zero-filled; std::bad_alloc leaves here.
bool decompressChunk(std::FILE* input, std::FILE* output, std::uint32_t u,
                     std::uint32_t c)
{
    std::unique_ptr<unsigned char[]> compressed(new unsigned char[c]);
    std::unique_ptr<unsigned char[]> decompressed(new unsigned char[u]);

    // A chunk cut short by the end of input is decompressed over the bytes
    // that arrived, never over the rest of the buffer.
    const std::size_t got = std::fread(compressed.get(), 1, c, input);
    if (readFailed(input, got, c))
        return false;
    if (requestsPresetDictionary(compressed.get(), got))
        return true;

    // got is at most C, so both lengths fit zlib's uLong, 32 bits or more.
    uLongf length = u;
    switch (uncompress(decompressed.get(), &length, compressed.get(),
                       static_cast<uLong>(got))) {
    case Z_OK:
        return writeAll(output, decompressed.get(), length);
    case Z_BUF_ERROR:   // more than U bytes of output
    case Z_DATA_ERROR:  // corrupt, a bad header, or no end within the chunk
    case Z_MEM_ERROR:   // no memory for zlib's state
    default:
        return false;
    }
}

} // namespace
} // namespace qvx

bool decompressTorvane2006(FILE* input, FILE* output, bool prefixAbsent)
{
    using namespace qvx;

    unsigned char skipped[kPrefixSize + kHeaderSize];
    const std::size_t lead = prefixAbsent ? kHeaderSize
                                          : kPrefixSize + kHeaderSize;
    const std::size_t gotLead = std::fread(skipped, 1, lead, input);
    if (gotLead < lead)
        return !readFailed(input, gotLead, lead);

    // Ends: each record either ends the container, fails, or consumes its
    // eight size bytes and C more, so the input runs out at the latest.
    for (;;) {
        unsigned char sizes[kRecordHeadSize];
        const std::size_t got = std::fread(sizes, 1, kRecordHeadSize, input);
        if (readFailed(input, got, kRecordHeadSize))
            return false;
        if (got == 0)
            return true;
        if (got < kSizeFieldSize)
            return false;
        const std::uint32_t u = loadLittleEndian32(sizes);
        if (got < kRecordHeadSize)
            return u == 0;
        const std::uint32_t c = loadLittleEndian32(sizes + kSizeFieldSize);
        if (u == 0 || c == 0)
            return true;
        if (!decompressChunk(input, output, u, c))
            return false;
    }
}
