// decompressTorvane2006(): a chunked container read from the caller's input
// stream, each chunk decompressed on its own and appended to the output.
// The layout is in container_format.h.

#include "QVXzlibIntf.h"
#include "container_format.h"
#include "stream_io.h"

#include <zlib.h>

#include <cstdint>
#include <memory>

namespace qvx {
namespace {

using namespace container;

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
    using namespace qvx::container;

    unsigned char skipped[kPrefixSize + kHeaderSize];
    const std::size_t lead = leadSize(prefixAbsent);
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
