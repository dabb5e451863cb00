// What the tool's own looks at zlib streams share: the format's header and
// trailer, and zlib's inflate state, ended when it is done with.
#ifndef QVXINFLATE_ZLIB_STREAM_H
#define QVXINFLATE_ZLIB_STREAM_H

#include <cstddef>
#include <cstdint>

#include <zlib.h>

namespace qvxinflate {

constexpr std::size_t kZlibHeaderSize = 2;
// The Adler-32 of the stream's output, big-endian, after its deflate data.
constexpr std::size_t kZlibTrailerSize = 4;

inline std::uint32_t trailerAdler32(const unsigned char* trailer)
{
    return std::uint32_t{trailer[0]} << 24 | std::uint32_t{trailer[1]} << 16 | std::uint32_t{trailer[2]} << 8 |
           trailer[3];
}

// zlib's inflate state, made with zlib's own allocator, as the module's is.
class Inflater {
public:
    // windowBits as inflateInit2() takes them: MAX_WBITS for a zlib stream,
    // -MAX_WBITS for bare deflate data.
    explicit Inflater(int windowBits) : made_(inflateInit2(&stream_, windowBits) == Z_OK) {}
    ~Inflater()
    {
        if (made_)
            inflateEnd(&stream_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // False when zlib had no memory for the state.
    bool made() const { return made_; }
    z_stream& stream() { return stream_; }

private:
    z_stream stream_{};
    bool made_;
};

} // namespace qvxinflate

#endif
