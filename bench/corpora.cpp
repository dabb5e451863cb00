/*
 * Builds the benchmark inputs in stages: makePayload hands a freshly seeded engine to one
 * generator, zlibCompress turns bytes into one stream, and makeChunks and makeContainer turn a
 * payload into a run of records. The text, float and index generators append whole items until
 * they reach the size and then cut to it, so the last item may be partial.
 */
#include "corpora.h"

#include <zlib.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

namespace qvxbench {

namespace {

// Lowest byte first on any host: 0x00010203 becomes 03 02 01 00.
void appendLittleEndian32(Bytes& out, std::uint32_t v)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<unsigned char>(v >> shift));
}

Bytes textLike(std::size_t size, std::mt19937& rng)
{
    static const char* const kWords[] = {
        "request ", "served ",  "in ",      "ms ",     "from ",   "cache ",  "the ",
        "status ",  "200 ",     "404 ",     "user ",   "session ", "opened\n", "closed\n",
        "window ",  "buffer ",  "flushed ", "bytes ",  "of ",      "stream\n"};
    std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
    Bytes out;
    // Room for the overshoot: at most size - 1 bytes, then an 8-byte word and a 6-byte number,
    // make size + 13.
    out.reserve(size + 16);
    while (out.size() < size) {
        const char* w = kWords[word(rng)];
        out.insert(out.end(), w, w + std::strlen(w));
        if (rng() % 5 == 0) {
            const std::string number = std::to_string(rng() % 100000) + ' ';
            out.insert(out.end(), number.begin(), number.end());
        }
    }
    out.resize(size);
    return out;
}

Bytes floatsLike(std::size_t size, std::mt19937& rng)
{
    std::normal_distribution<float> noise(0.0f, 0.01f);
    Bytes out;
    out.reserve(size + 4);
    for (std::uint32_t i = 0; out.size() < size; ++i) {
        // A sine of amplitude 100 that repeats about every 6283 values, so neighbours tend to
        // share their high bytes while noise varies the low ones.
        const float value = std::sin(static_cast<float>(i) * 0.001f) * 100.0f + noise(rng);
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        appendLittleEndian32(out, bits);
    }
    out.resize(size);
    return out;
}

Bytes indicesLike(std::size_t size, std::mt19937& rng)
{
    // Steps average 1.5, and about 40% are zero, which repeats the index.
    std::geometric_distribution<std::uint32_t> step(0.4);
    Bytes out;
    out.reserve(size + 4);
    std::uint32_t index = 0;
    while (out.size() < size) {
        index += step(rng);
        if (rng() % 64 == 0)
            index = static_cast<std::uint32_t>(rng() % 100000);  // a jump, as a new mesh or row starts
        appendLittleEndian32(out, index);
    }
    out.resize(size);
    return out;
}

Bytes randomBytes(std::size_t size, std::mt19937& rng)
{
    Bytes out(size);
    for (auto& b : out)
        b = static_cast<unsigned char>(rng());
    return out;
}

} // namespace

const char* corpusName(Corpus corpus)
{
    switch (corpus) {
    case Corpus::text: return "text";
    case Corpus::floats: return "floats";
    case Corpus::indices: return "indices";
    case Corpus::random: return "random";
    }
    return "?";
}

Bytes makePayload(Corpus corpus, std::size_t size)
{
    // Seeding on each call keeps a payload independent of earlier calls. Another standard library
    // may give other bytes, as the distributions' algorithms are its own choice.
    std::mt19937 rng(20061);
    switch (corpus) {
    case Corpus::text: return textLike(size, rng);
    case Corpus::floats: return floatsLike(size, rng);
    case Corpus::indices: return indicesLike(size, rng);
    case Corpus::random: return randomBytes(size, rng);
    }
    throw std::logic_error("unknown corpus");
}

Bytes zlibCompress(const Bytes& payload, int level)
{
    // The worst case, so data that grows still fits; compress2 then sets length to the bytes used.
    uLongf length = compressBound(static_cast<uLong>(payload.size()));
    Bytes out(length);
    if (compress2(out.data(), &length, payload.data(), static_cast<uLong>(payload.size()), level) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(length);
    return out;
}

std::vector<Chunk> makeChunks(const Bytes& payload, std::size_t chunkSize)
{
    std::vector<Chunk> chunks;
    for (std::size_t start = 0; start < payload.size(); start += chunkSize) {
        // The last chunk takes what is left: 10 bytes in chunks of 4 give 4, 4 and 2. chunkSize
        // must not be zero, or start would never advance.
        const std::size_t n = std::min(chunkSize, payload.size() - start);
        const Bytes part(payload.begin() + static_cast<std::ptrdiff_t>(start),
                         payload.begin() + static_cast<std::ptrdiff_t>(start + n));
        chunks.push_back({static_cast<std::uint32_t>(n), zlibCompress(part)});
    }
    return chunks;
}

Bytes makeContainer(const std::vector<Chunk>& chunks)
{
    // Prefix word and header are zeros; records start at offset 20, and no closing record follows
    // the last.
    Bytes out(4 + 16, 0);
    for (const Chunk& chunk : chunks) {
        appendLittleEndian32(out, chunk.size);
        appendLittleEndian32(out, static_cast<std::uint32_t>(chunk.stream.size()));
        out.insert(out.end(), chunk.stream.begin(), chunk.stream.end());
    }
    return out;
}

std::string sizeName(std::size_t size)
{
    // Only exact multiples take a larger unit: 1536 gives 1536B, and 1572864 gives 1536KiB.
    if (size >= (std::size_t{1} << 20) && size % (std::size_t{1} << 20) == 0)
        return std::to_string(size >> 20) + "MiB";
    if (size >= 1024 && size % 1024 == 0)
        return std::to_string(size >> 10) + "KiB";
    return std::to_string(size) + "B";
}

} // namespace qvxbench
