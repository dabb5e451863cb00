// The Torvane 2006 chunked container, written down once for the module and
// for the tools that read it.  Internal: neither installed nor exported.
//
//   prefix word   4 bytes, present unless the caller says it is absent
//   header       16 bytes, never examined
//   records      U (4 bytes), C (4 bytes), then C bytes of one zlib stream
//
// Sizes are unsigned 32-bit little-endian numbers, whatever the host's byte
// order.  The container ends at the end of the input or at a record whose U
// or C is 0.
#ifndef QVXZLIBINTF_CONTAINER_FORMAT_H
#define QVXZLIBINTF_CONTAINER_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace qvx::container {

constexpr std::size_t kPrefixSize = 4;
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kSizeFieldSize = 4;
// A record's two size fields, U then C.
constexpr std::size_t kRecordHeadSize = 2 * kSizeFieldSize;

// The bytes before the first record.
constexpr std::size_t leadSize(bool prefixAbsent)
{
    return prefixAbsent ? kHeaderSize : kPrefixSize + kHeaderSize;
}

inline std::uint32_t loadLittleEndian32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) |
           static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[3]) << 24;
}

inline void storeLittleEndian32(unsigned char* p, std::uint32_t value)
{
    for (std::size_t i = 0; i < kSizeFieldSize; ++i)
        p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// A zlib header (2 bytes) and the preset dictionary's identifier (4 bytes).
constexpr std::size_t kDictionaryRequestSize = 6;

// True when header[0, 2) is a zlib header that zlib takes: deflate, a
// window of at most 32 KiB, correct check bits.
inline bool validZlibHeader(const unsigned char* header)
{
    constexpr unsigned kDeflateMethod = 8;
    constexpr unsigned kMaxWindowCode = 7;
    const unsigned cmf = header[0];
    const unsigned flg = header[1];
    return (cmf & 0x0fu) == kDeflateMethod && (cmf >> 4) <= kMaxWindowCode && ((cmf << 8) | flg) % 31 == 0;
}

// True when the zlib header header[0, 2) has its preset dictionary flag set.
inline bool headerAsksForDictionary(const unsigned char* header)
{
    constexpr unsigned kPresetDictFlag = 0x20;
    return (header[1] & kPresetDictFlag) != 0;
}

// True when bytes[0, n) start with a valid zlib header that asks for a
// preset dictionary and is followed by the 4-byte dictionary identifier.
// inflate() stops at exactly this point with Z_NEED_DICT, but uncompress()
// turns that into Z_DATA_ERROR, the result of corrupt data too, so such a
// chunk is recognised here.
inline bool requestsPresetDictionary(const unsigned char* bytes, std::size_t n)
{
    return n >= kDictionaryRequestSize && validZlibHeader(bytes) && headerAsksForDictionary(bytes);
}

} // namespace qvx::container

#endif
