// decompressTorvane2006(): a chunked container read from the caller's input
// stream, each chunk decompressed on its own and appended to the output.
// The layout is in container_format.h.

#include "QVXzlibIntf.h"
#include "container_format.h"
#include "out_of_memory.h"
#include "stream_io.h"

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>

namespace qvx {
namespace {

using namespace container;

// How a chunk, or the whole container, was handled.  A chunk that is ok was
// written, or skipped because it asked for a dictionary, and the next record
// follows; a container that is ok has ended.
enum class Outcome { ok, failed, outOfMemory };

Outcome okIf(bool succeeded)
{
    return succeeded ? Outcome::ok : Outcome::failed;
}

// Reads, decompresses and writes one chunk of U and C bytes (both non-zero).
// Both buffers are allocated before the read, exactly sized and not
// zero-filled, and released on return.
Outcome decompressChunk(const StreamCalls& calls, std::FILE* input,
                        std::FILE* output, std::uint32_t u, std::uint32_t c)
{
    std::unique_ptr<unsigned char[]> compressed(new (std::nothrow) unsigned char[c]);
    if (!compressed)
        return Outcome::outOfMemory;
    std::unique_ptr<unsigned char[]> decompressed(new (std::nothrow) unsigned char[u]);
    if (!decompressed)
        return Outcome::outOfMemory;

    // A chunk cut short by the end of input is decompressed over the bytes
    // that arrived, never over the rest of the buffer.
    const std::size_t got = calls.read(input, compressed.get(), c);
    if (calls.readFailed(input, got, c))
        return Outcome::failed;
    if (requestsPresetDictionary(compressed.get(), got))
        return Outcome::ok;

    // got is at most C, so both lengths fit zlib's uLong, 32 bits or more.
    uLongf length = u;
    switch (uncompress(decompressed.get(), &length, compressed.get(),
                       static_cast<uLong>(got))) {
    case Z_OK:
        return okIf(calls.writeAll(output, decompressed.get(), length));
    case Z_BUF_ERROR:   // more than U bytes of output
    case Z_DATA_ERROR:  // corrupt, a bad header, or no end within the chunk
    case Z_MEM_ERROR:   // no memory for zlib's state
    default:
        return Outcome::failed;
    }
}

// The whole container: ok once it has ended, failed at the first chunk that
// fails, outOfMemory at the first chunk whose buffers cannot be had.
// Kept out of the export, so that the export's own frame holds nothing to
// release when it raises the out-of-memory exception, and no cleanup of this
// module's stands between the raise and the host.
[[gnu::noinline]] Outcome readContainer(const StreamCalls& calls, std::FILE* input,
                                        std::FILE* output, bool prefixAbsent)
{
    unsigned char skipped[kPrefixSize + kHeaderSize];
    const std::size_t lead = leadSize(prefixAbsent);
    const std::size_t gotLead = calls.read(input, skipped, lead);
    if (gotLead < lead)
        return okIf(!calls.readFailed(input, gotLead, lead));

    // Ends: each record either ends the container, fails, or consumes its
    // eight size bytes and C more, so the input runs out at the latest.
    for (;;) {
        unsigned char sizes[kRecordHeadSize];
        const std::size_t got = calls.read(input, sizes, kRecordHeadSize);
        if (calls.readFailed(input, got, kRecordHeadSize))
            return Outcome::failed;
        if (got == 0)
            return Outcome::ok;
        if (got < kSizeFieldSize)
            return Outcome::failed;
        const std::uint32_t u = loadLittleEndian32(sizes);
        if (got < kRecordHeadSize)
            return okIf(u == 0);
        const std::uint32_t c = loadLittleEndian32(sizes + kSizeFieldSize);
        if (u == 0 || c == 0)
            return Outcome::ok;
        const Outcome chunk = decompressChunk(calls, input, output, u, c);
        if (chunk != Outcome::ok)
            return chunk;
    }
}

} // namespace
} // namespace qvx

// Never inlined: the return address it takes must be its caller's.
[[gnu::noinline]] bool QVXZLIBINTF_CALL decompressTorvane2006(FILE* input, FILE* output, bool prefixAbsent)
{
    const std::optional<qvx::StreamCalls> calls = qvx::callerStreamCalls(__builtin_return_address(0));
    if (!calls)
        return false;
    const qvx::Outcome outcome = qvx::readContainer(*calls, input, output, prefixAbsent);
    if (outcome == qvx::Outcome::outOfMemory)
        qvx::raiseOutOfMemory();
    return outcome == qvx::Outcome::ok;
}
