#include "stream_end.h"

#include <algorithm>
#include <cstring>

#include "zlib_stream.h"

namespace qvxinflate {

namespace {

// Whether the 4 bytes of pattern occur within bytes[0, size).
bool occurs(const unsigned char* bytes, std::size_t size, const unsigned char* pattern)
{
    if (size < kZlibTrailerSize)
        return false;
    const unsigned char* last = bytes + size - kZlibTrailerSize;
    for (const unsigned char* at = bytes; at <= last; ++at) {
        at = static_cast<const unsigned char*>(std::memchr(at, pattern[0], static_cast<std::size_t>(last - at) + 1));
        if (at == nullptr)
            return false;
        if (std::memcmp(at, pattern, kZlibTrailerSize) == 0)
            return true;
    }
    return false;
}

// Where zlib's own inflate finds the end of the stream in bytes[0, size),
// the output thrown away; empty when zlib has no memory for its state, the
// one way it can fail a stream that the module's call took to its end.
std::optional<std::uint64_t> streamEndByZlib(const unsigned char* bytes, std::size_t size)
{
    Inflater inflater(MAX_WBITS);
    if (!inflater.made())
        return std::nullopt;
    z_stream& stream = inflater.stream();
    unsigned char discarded[1 << 15];
    std::size_t fed = 0;
    int result = Z_OK;
    while (result == Z_OK) {
        if (stream.avail_in == 0) {
            const std::size_t piece = std::min<std::size_t>(size - fed, 1u << 30);
            stream.next_in = const_cast<unsigned char*>(bytes + fed);
            stream.avail_in = static_cast<uInt>(piece);
            fed += piece;
        }
        stream.next_out = discarded;
        stream.avail_out = sizeof discarded;
        result = inflate(&stream, Z_NO_FLUSH);
    }
    if (result != Z_STREAM_END)
        return std::nullopt;
    return fed - stream.avail_in;
}

} // namespace

StreamEnd::StreamEnd(const unsigned char* bytes, std::size_t size) : bytes_(bytes), size_(size)
{
    thread_.start([this] { search(); });
}

void StreamEnd::search()
{
    if (size_ > kZlibTrailerSize)
        lastFourEarlier_ = occurs(bytes_, size_ - 1, bytes_ + size_ - kZlibTrailerSize);
    searched_ = true;
}

// The stream's last 4 bytes are its Adler-32 trailer, which the module
// checked against the output.  When the input's last 4 bytes are not the
// output's Adler-32, they are not the trailer: bytes follow the stream,
// and zlib's own pass finds how many.  When they are, the stream ends
// there unless those 4 bytes also occur earlier: a stream that ended
// before the input's end would have its trailer, the same 4 bytes, there.
// Only inputs where they do pay for zlib's pass too: bytes made to hold the
// trailer twice, or by chance (about n in 2^32 for n bytes that look
// random); no input is answered by a guess.
std::optional<std::uint64_t> StreamEnd::bytesAfter(std::uint32_t outputAdler)
{
    thread_.join();
    if (!searched_)
        search();
    if (size_ > kZlibTrailerSize && trailerAdler32(bytes_ + size_ - kZlibTrailerSize) == outputAdler && !lastFourEarlier_)
        return 0;
    const std::optional<std::uint64_t> end = streamEndByZlib(bytes_, size_);
    if (!end)
        return std::nullopt;
    return size_ - *end;
}

} // namespace qvxinflate
