// How the torvane fuzz target reads its input, for the target and for the
// tests that replay its corpus elsewhere: the first byte's low bit chooses
// prefixAbsent, the rest is the container, and each record's sizes are
// clamped in place, U to 256 KiB and C to what the input holds plus 16
// bytes (to reach records cut short), so that a run explores chunks rather
// than allocation.  Portable: no stream of the C library's own.
#ifndef QVXZLIBINTF_FUZZ_CLAMP_SIZES_H
#define QVXZLIBINTF_FUZZ_CLAMP_SIZES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvxfuzz {

constexpr std::size_t kMaxU = std::size_t{1} << 18;
constexpr std::size_t kCutSlack = 16;

inline std::uint32_t load32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void store32(unsigned char* p, std::size_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline std::size_t leadSize(bool prefixAbsent)
{
    return prefixAbsent ? 16 : 20;
}

inline bool prefixAbsentOf(const std::vector<unsigned char>& input)
{
    return (input[0] & 1) != 0;
}

inline void clampSizes(std::vector<unsigned char>& c, bool prefixAbsent)
{
    std::size_t at = leadSize(prefixAbsent);
    while (at + 8 <= c.size()) {
        const std::size_t u = std::min<std::size_t>(load32(&c[at]), kMaxU);
        const std::size_t room = c.size() - at - 8 + kCutSlack;
        const std::size_t cs = std::min<std::size_t>(load32(&c[at + 4]), room);
        store32(&c[at], u);
        store32(&c[at + 4], cs);
        if (u == 0 || cs == 0)
            return;
        at += 8 + cs;
    }
}

} // namespace qvxfuzz

#endif
