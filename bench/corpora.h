// Deterministic payloads for the benchmarks, and their zlib streams and
// containers.
#ifndef QVXZLIBINTF_BENCH_CORPORA_H
#define QVXZLIBINTF_BENCH_CORPORA_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvxbench {

using Bytes = std::vector<unsigned char>;

enum class Corpus { text, floats, indices, random };

const char* corpusName(Corpus corpus);

// size bytes of the corpus's kind, the same on every run:
//   text     words and numbers, like a log or a source file
//   floats   little-endian 32-bit floats of a smooth signal with noise
//   indices  little-endian 32-bit integers, mostly small steps upwards
//   random   bytes that deflate cannot shrink
Bytes makePayload(Corpus corpus, std::size_t size);

Bytes zlibCompress(const Bytes& payload, int level = 6);

// One container chunk: its payload size and its zlib stream.
struct Chunk {
    std::uint32_t size;
    Bytes stream;
};

// The payload cut into chunks of at most chunkSize bytes, each compressed.
std::vector<Chunk> makeChunks(const Bytes& payload, std::size_t chunkSize);

// The container of those chunks, with its prefix word and header.
Bytes makeContainer(const std::vector<Chunk>& chunks);

// "1KiB", "64KiB", "4MiB".
std::string sizeName(std::size_t size);

} // namespace qvxbench

#endif
