// What the benchmarks time: the module's exports as a host calls them, and
// the bare zlib loops they are measured against.  Each returns true when the
// data decompressed.
#ifndef QVXZLIBINTF_BENCH_CONTENDERS_H
#define QVXZLIBINTF_BENCH_CONTENDERS_H

#include <cstdio>
#include <functional>
#include <vector>

#include "corpora.h"

namespace qvxbench {

// decompressInventor() over the whole stream.
bool inventor(Bytes& stream, std::FILE* output);

// inflate() in passes of 1024 bytes, each pass written.
bool passLoop(const Bytes& stream, std::FILE* output);

// uncompress() into buffer (room for the whole payload), then one write.
bool uncompressWhole(const Bytes& stream, Bytes& buffer, std::FILE* output);

// uncompress() of each chunk into buffer (room for the largest), one write
// each.
bool uncompressChunks(const std::vector<Chunk>& chunks, Bytes& buffer, std::FILE* output);

// decompressTorvane2006() over the container, read from memory.
bool torvaneFromMemory(Bytes& container, std::FILE* output);

enum class Check { matches, failed, differs };

// Runs decode once into memory: whether it succeeded and wrote exactly
// payload.  Every benchmark checks its contender this way before timing it.
Check checkOutput(const std::function<bool(std::FILE*)>& decode, const Bytes& payload);

} // namespace qvxbench

#endif
