// The in-memory inflate's two ways of computing its passes, shared with the
// tests and the fuzz target that prove them equal.  Not exported.
#ifndef QVXZLIBINTF_MEMORY_INFLATE_H
#define QVXZLIBINTF_MEMORY_INFLATE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "stream_io.h"

namespace qvx {

// The size of one pass: the most that one write of the output ever holds.
constexpr std::size_t kPassSize = 1024;

// A whole number of passes, and large enough that inflate() runs in its fast
// loop and copies little into its window per call: measured here, 256 KiB
// does about 2% fewer instructions per byte than 64 KiB, and larger gains
// nothing worth the memory.
constexpr std::size_t kBlockSize = 256 * kPassSize;

// The reference behaviour of decompressInventor(): one inflate() call per
// pass of at most kPassSize bytes, each pass written as soon as it succeeds.
// The first `alreadyWritten` bytes of output, a whole number of passes, are
// not written again.  Returns what decompressInventor() returns.  The
// writes go through `calls`.
bool inflateInPasses(const StreamCalls& calls, unsigned char* data,
                     std::uint32_t length, std::FILE* output,
                     std::uint64_t alreadyWritten);

// The same result and the same writes, computed in large blocks; this is what
// decompressInventor() runs.
bool inflateInBlocks(const StreamCalls& calls, unsigned char* data,
                     std::uint32_t length, std::FILE* output);

} // namespace qvx

#endif
