// The bounds that qvxinflate holds its input and its options to, for the
// code that applies them and for the help and the messages that tell them.
#ifndef QVXINFLATE_BOUNDS_H
#define QVXINFLATE_BOUNDS_H

#include <cstdint>
#include <limits>
#include <string>

namespace qvxinflate {

// inventor: the longest stream, the most that the module's 32-bit length
// can say.
constexpr std::uint64_t kLargestStream = std::numeric_limits<std::uint32_t>::max();

// -T: more threads than this gain nothing on any machine the tool runs on.
constexpr unsigned kMostThreads = 1024;

// torvane without -M: the chunks held take at most a quarter of physical
// memory, and in a 32-bit build, whose address space is 4 GiB at the most
// and shared with everything else, at most this many MiB, as xz's threads.
constexpr unsigned kDefaultChunkMemoryShare = 4;  // the help says "a quarter"
constexpr std::uint64_t kMost32BitChunkMemoryMiB = 1400;

// A bound as the help and the messages write it: "4 GiB - 1" for one byte
// short of whole GiB, else its bytes.
inline std::string boundText(std::uint64_t bound)
{
    constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
    if ((bound + 1) % kGiB == 0)
        return std::to_string((bound + 1) / kGiB) + " GiB - 1";
    return std::to_string(bound);
}

} // namespace qvxinflate

#endif
