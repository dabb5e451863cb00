/*
 * Wraps each decoder in a function that writes to a FILE* and returns a bool, so a caller can bind
 * any of them in a lambda. Inputs and scratch buffers come from the caller, which keeps their
 * setup out of repeated runs. checkOutput runs such a lambda into a memory stream and compares the
 * result with the payload.
 */
#include "contenders.h"

#include <zlib.h>

#include <cstdlib>

#include "QVXzlibIntf.h"

namespace qvxbench {

bool inventor(Bytes& stream, std::FILE* output)
{
    return decompressInventor(stream.data(), static_cast<std::uint32_t>(stream.size()), output);
}

bool passLoop(const Bytes& stream, std::FILE* output)
{
    z_stream s{};
    if (inflateInit(&s) != Z_OK)
        return false;
    s.next_in = const_cast<Bytef*>(stream.data());
    s.avail_in = static_cast<uInt>(stream.size());
    constexpr std::size_t kPassSize = 1024;
    unsigned char window[kPassSize];
    int ret;
    // Ends at the stream's end or at the first error.
    do {
        s.next_out = window;
        s.avail_out = kPassSize;
        // Input that is cut short ends the loop with Z_BUF_ERROR, and so returns false. A
        // 2500-byte payload takes passes of 1024, 1024 and 452 bytes.
        ret = inflate(&s, Z_NO_FLUSH);
        if (ret == Z_OK || ret == Z_STREAM_END)
            std::fwrite(window, 1, kPassSize - s.avail_out, output);
    } while (ret == Z_OK);
    inflateEnd(&s);
    return ret == Z_STREAM_END;
}

bool uncompressWhole(const Bytes& stream, Bytes& buffer, std::FILE* output)
{
    uLongf length = static_cast<uLongf>(buffer.size());
    if (uncompress(buffer.data(), &length, stream.data(), static_cast<uLong>(stream.size())) != Z_OK)
        return false;
    return std::fwrite(buffer.data(), 1, length, output) == length;
}

bool uncompressChunks(const std::vector<Chunk>& chunks, Bytes& buffer, std::FILE* output)
{
    for (const Chunk& chunk : chunks) {
        // The room stated is the chunk's own size, so buffer must hold the largest chunk.
        uLongf length = chunk.size;
        if (uncompress(buffer.data(), &length, chunk.stream.data(),
                       static_cast<uLong>(chunk.stream.size())) != Z_OK)
            return false;
        std::fwrite(buffer.data(), 1, length, output);
    }
    return true;
}

bool torvaneFromMemory(Bytes& container, std::FILE* output)
{
    std::FILE* input = fmemopen(container.data(), container.size(), "rb");
    if (input == nullptr)
        return false;
    // false, because makeContainer puts a prefix word first.
    const bool ok = decompressTorvane2006(input, output, false);
    std::fclose(input);
    return ok;
}

Check checkOutput(const std::function<bool(std::FILE*)>& decode, const Bytes& payload)
{
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* capture = open_memstream(&data, &size);
    if (capture == nullptr)
        return Check::failed;
    // The flush brings data and size up to date; they must not be read before it.
    const bool ok = decode(capture) && std::fflush(capture) == 0;
    const bool same = ok && Bytes(data, data + size) == payload;
    std::fclose(capture);
    // open_memstream leaves the buffer to its caller, to be freed only once the stream is closed.
    std::free(data);
    return !ok ? Check::failed : same ? Check::matches : Check::differs;
}

} // namespace qvxbench
