// qvx_uncompress_threads: how fast bare zlib decompresses a chunked
// container's chunks on T threads, with every chunk already in memory.
//
//   qvx_uncompress_threads [-T N] [--passes P] [--no-prefix]
//                          [--expect-size BYTES] [--expect-crc HEX] FILE
//
// It reads the whole container, records where each chunk's zlib stream is,
// and then decompresses all the chunks with `uncompress`, the threads taking
// the next chunk not yet taken, each into a buffer of its own that is as
// large as the largest chunk.  The first pass checks: every chunk must give
// exactly its recorded size, and the CRC-32 of all the output in order, and
// its total size, are printed (and compared with --expect-crc and
// --expect-size when given).  Then P timed passes (3 by default) discard
// the output, checking only each chunk's status and size.  The last line
// gives the median pass and the decompressed bytes per second of it:
//
//   threads=14 chunks=256 bytes=268435456 crc32=1c291ca3 passes=3 median_ms=41.2 best_ms=40.8 MBps=6515.3
//
// (MB = 10^6 bytes.)  This is a ceiling for a tool that decompresses a
// container's chunks in parallel: it reads no input while timing, writes no
// output and allocates nothing per chunk.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Chunk {
    const unsigned char* data;
    std::uint32_t compressedSize;
    std::uint32_t size;
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "qvx_uncompress_threads: %s\n", message.c_str());
    std::exit(1);
}

[[noreturn]] void usage(const std::string& message) {
    std::fprintf(stderr,
                 "qvx_uncompress_threads: %s\n"
                 "usage: qvx_uncompress_threads [-T N] [--passes P] [--no-prefix] "
                 "[--expect-size BYTES] [--expect-crc HEX] FILE\n",
                 message.c_str());
    std::exit(2);
}

std::uint32_t littleEndian32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::vector<unsigned char> readWhole(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr)
        fail(std::string(path) + ": " + std::strerror(errno));
    std::vector<unsigned char> bytes;
    unsigned char block[1 << 16];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, f)) > 0)
        bytes.insert(bytes.end(), block, block + got);
    if (std::ferror(f))
        fail(std::string(path) + ": read error");
    std::fclose(f);
    return bytes;
}

// The records after the prefix word (when there is one) and the header, up
// to a record with a zero size or the end of the input.
std::vector<Chunk> chunksOf(const std::vector<unsigned char>& file, bool prefix) {
    std::size_t at = (prefix ? 4 : 0) + 16;
    std::vector<Chunk> chunks;
    while (at <= file.size() && file.size() - at >= 8) {
        const std::uint32_t size = littleEndian32(&file[at]);
        const std::uint32_t compressedSize = littleEndian32(&file[at + 4]);
        at += 8;
        if (size == 0 || compressedSize == 0)
            break;
        if (file.size() - at < compressedSize)
            fail("chunk " + std::to_string(chunks.size() + 1) + " is cut short");
        chunks.push_back({&file[at], compressedSize, size});
        at += compressedSize;
    }
    return chunks;
}

bool inflateInto(const Chunk& chunk, std::vector<unsigned char>& out) {
    uLongf length = chunk.size;
    return uncompress(out.data(), &length, chunk.data, chunk.compressedSize) == Z_OK &&
           length == chunk.size;
}

// Runs work(thread, chunk index) for every chunk, on `threads` threads that
// each take the next chunk not yet taken.
template <typename Work>
void onThreads(unsigned threads, std::size_t chunkCount, Work work) {
    std::atomic<std::size_t> next{0};
    auto worker = [&](unsigned thread) {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < chunkCount;)
            work(thread, i);
    };
    std::vector<std::thread> running;
    for (unsigned t = 1; t < threads; ++t)
        running.emplace_back(worker, t);
    worker(0);
    for (auto& thread : running)
        thread.join();
}

unsigned long parseNumber(const char* text, int base, const char* what) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, base);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-')
        usage(std::string("not a valid ") + what + ": " + text);
    return static_cast<unsigned long>(value);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned threads = 1;
    unsigned passes = 3;
    bool prefix = true;
    const char* path = nullptr;
    const char* expectSize = nullptr;
    const char* expectCrc = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "-T" || arg == "--threads")
            threads = static_cast<unsigned>(parseNumber(value(), 10, "thread count"));
        else if (arg == "--passes")
            passes = static_cast<unsigned>(parseNumber(value(), 10, "pass count"));
        else if (arg == "--no-prefix")
            prefix = false;
        else if (arg == "--expect-size")
            expectSize = value();
        else if (arg == "--expect-crc")
            expectCrc = value();
        else if (!arg.empty() && arg[0] == '-')
            usage("unknown option " + arg);
        else if (path != nullptr)
            usage("one FILE only");
        else
            path = argv[i];
    }
    if (path == nullptr)
        usage("no FILE");
    if (threads == 0)
        threads = std::max(1U, std::thread::hardware_concurrency());
    if (passes == 0)
        usage("--passes must be at least 1");

    const std::vector<unsigned char> file = readWhole(path);
    const std::vector<Chunk> chunks = chunksOf(file, prefix);
    if (chunks.empty())
        fail(std::string(path) + ": no chunk");
    std::uint32_t largest = 0;
    std::uint64_t total = 0;
    for (const Chunk& chunk : chunks) {
        largest = std::max(largest, chunk.size);
        total += chunk.size;
    }
    // Each thread's buffer, touched now so that no pass pays its page faults.
    std::vector<std::vector<unsigned char>> buffers(threads, std::vector<unsigned char>(largest, 0));

    // The checking pass: each chunk's CRC-32, joined in order afterwards.
    std::vector<uLong> crcs(chunks.size());
    std::atomic<bool> bad{false};
    onThreads(threads, chunks.size(), [&](unsigned thread, std::size_t i) {
        if (!inflateInto(chunks[i], buffers[thread])) {
            bad = true;
            return;
        }
        crcs[i] = crc32(0L, buffers[thread].data(), chunks[i].size);
    });
    if (bad)
        fail("a chunk does not decompress to its recorded size");
    uLong crc = crc32(0L, Z_NULL, 0);
    for (std::size_t i = 0; i < chunks.size(); ++i)
        crc = crc32_combine(crc, crcs[i], static_cast<z_off_t>(chunks[i].size));
    const auto crcValue = static_cast<std::uint32_t>(crc);
    if (expectSize != nullptr && total != parseNumber(expectSize, 10, "size"))
        fail("decompressed " + std::to_string(total) + " bytes, not " + expectSize);
    if (expectCrc != nullptr && crcValue != static_cast<std::uint32_t>(parseNumber(expectCrc, 16, "CRC-32")))
        fail("the CRC-32 of the output is not " + std::string(expectCrc));

    std::vector<double> times;
    for (unsigned pass = 0; pass < passes; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        onThreads(threads, chunks.size(), [&](unsigned thread, std::size_t i) {
            if (!inflateInto(chunks[i], buffers[thread]))
                bad = true;
        });
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (bad)
            fail("a chunk did not decompress to its recorded size in a timed pass");
        times.push_back(took.count());
    }
    std::sort(times.begin(), times.end());
    const double median = times.size() % 2 != 0 ? times[times.size() / 2]
                                                : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
    std::printf("threads=%u chunks=%s bytes=%s crc32=%08" PRIx32 " passes=%u median_ms=%.2f best_ms=%.2f MBps=%.1f\n",
                threads, std::to_string(chunks.size()).c_str(), std::to_string(total).c_str(), crcValue, passes,
                median * 1e3, times.front() * 1e3, static_cast<double>(total) / median / 1e6);
    return 0;
}
