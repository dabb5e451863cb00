#include "adler32.h"

#include <algorithm>

namespace qvxinflate {

namespace {

constexpr std::uint32_t kModulus = 65521;

// Bytes are summed in blocks of kLanes, each lane in a counter of its own,
// which compilers turn into vector additions.  Within a run of kRun blocks
// the counters are 16 bits wide: a lane's sum of bytes, and the sum of
// those sums over the run, fit.  Runs are then added up in 32 bits, for
// kRuns runs at a time.
constexpr std::size_t kLanes = 32;
constexpr std::size_t kRun = 22;    // 255 * 22 * 23 / 2 < 2^16
constexpr std::size_t kRuns = 64;   // the 32-bit sums stay below 2^32

} // namespace

// Over n bytes x[0..n) after the sums s1, s2: s1 gains the sum of x[i], and
// s2 gains n * s1 and the sum of (n - i) * x[i].  In blocks of kLanes,
// with x[i] the byte in lane j of block g: n - i = kLanes * (G - 1 - g) +
// (kLanes - j), so s2 gains kLanes times the sum, over the blocks, of
// every lane's sum before the block (before[j]), and the sum of
// (kLanes - j) times each lane's sum (sums[j]).
std::uint32_t adler32Of(std::uint32_t adler, const unsigned char* bytes, std::size_t size)
{
    std::uint64_t s1 = adler & 0xffff;
    std::uint64_t s2 = adler >> 16;
    while (size >= kLanes) {
        std::uint32_t sums[kLanes] = {};
        std::uint32_t before[kLanes] = {};
        std::size_t blocks = 0;
        for (std::size_t run = 0; run < kRuns && size / kLanes > blocks; ++run) {
            const std::size_t inRun = std::min(kRun, size / kLanes - blocks);
            std::uint16_t runSums[kLanes] = {};
            std::uint16_t runBefore[kLanes] = {};
            for (std::size_t g = 0; g < inRun; ++g, bytes += kLanes) {
                for (std::size_t j = 0; j < kLanes; ++j) {
                    runBefore[j] = static_cast<std::uint16_t>(runBefore[j] + runSums[j]);
                    runSums[j] = static_cast<std::uint16_t>(runSums[j] + bytes[j]);
                }
            }
            for (std::size_t j = 0; j < kLanes; ++j) {
                before[j] += static_cast<std::uint32_t>(inRun) * sums[j] + runBefore[j];
                sums[j] += runSums[j];
            }
            blocks += inRun;
        }
        std::uint64_t sum = 0;
        std::uint64_t sumBefore = 0;
        std::uint64_t weighted = 0;
        for (std::size_t j = 0; j < kLanes; ++j) {
            sum += sums[j];
            sumBefore += before[j];
            weighted += (kLanes - j) * std::uint64_t{sums[j]};
        }
        const std::size_t n = blocks * kLanes;
        s2 = (s2 + s1 * n + kLanes * sumBefore + weighted) % kModulus;
        s1 = (s1 + sum) % kModulus;
        size -= n;
    }
    for (; size > 0; --size) {
        s1 += *bytes++;
        s2 += s1;
    }
    return static_cast<std::uint32_t>((s2 % kModulus) << 16 | (s1 % kModulus));
}

} // namespace qvxinflate
