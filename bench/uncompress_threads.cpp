// qvx_uncompress_threads: how fast bare zlib decompresses a chunked
// container's chunks on T threads.
//
//   qvx_uncompress_threads [-T N] [--passes P] [--no-prefix]
//                          [--expect-size BYTES] [--expect-crc HEX] FILE
//   qvx_uncompress_threads --whole-process [-T N] [--no-prefix]
//                          [--expect-size BYTES] [--expect-crc HEX] FILE
//
// By default, in one process: it reads the whole container, records where
// each chunk's zlib stream is, and then decompresses all the chunks with
// `uncompress`, the threads taking the next chunk not yet taken, each into
// a buffer of its own that is as large as the largest chunk.  The first
// pass checks: every chunk must give exactly its recorded size, and the
// CRC-32 of all the output in order, and its total size, are printed (and
// compared with --expect-crc and --expect-size when given).  Then P timed
// passes (3 by default) discard the output, checking only each chunk's
// status and size.  The last line gives the median pass and the
// decompressed bytes per second of it:
//
//   threads=14 chunks=256 bytes=268435456 crc32=1c291ca3 passes=3 median_ms=41.2 best_ms=40.8 MBps=6515.3
//
// (MB = 10^6 bytes.)  This is a ceiling for a tool that decompresses a
// container's chunks in parallel: it reads no input while timing, writes no
// output and allocates nothing per chunk.
//
// With --whole-process it is what a whole process can reach, to be timed
// from outside as a tool is: it maps the container read-only (as qvxinflate
// maps a regular file), makes and touches each thread's buffer, decompresses
// every chunk once on T threads in the same way, checking each chunk's
// status and size, and exits, writing nothing.  --expect-size compares the
// total; --expect-crc also takes the CRC-32 of every chunk's output, which
// costs time: it is for a check run, not a timed one.  A chunk that gives
// other than its recorded size, or a mismatch, exits with 1.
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
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

namespace platform = qvxinflate::platform;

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
                 "[--expect-size BYTES] [--expect-crc HEX] FILE\n"
                 "       qvx_uncompress_threads --whole-process [-T N] [--no-prefix] "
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

// A file mapped read-only, for as long as this lives.
class MappedFile {
public:
    explicit MappedFile(const char* path) {
        int fd = -1;
        if (const int error = platform::openForReading(path, fd); error != 0)
            fail(std::string(path) + ": " + platform::errorText(error));
        platform::FileStatus status;
        if (const int error = platform::statusOf(fd, status); error != 0)
            fail(std::string(path) + ": " + platform::errorText(error));
        if (status.kind != platform::FileStatus::Kind::regular || status.size == 0)
            fail(std::string(path) + ": not a regular file with data in it");
        size_ = static_cast<std::size_t>(status.size);
        if (const int error = platform::mapFileReadOnly(fd, size_, pages_); error != 0)
            fail(std::string(path) + ": cannot map: " + platform::errorText(error));
        platform::closeFile(fd);
    }
    ~MappedFile() { platform::unmapFile(pages_); }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const unsigned char* data() const { return static_cast<const unsigned char*>(pages_.begin); }
    std::size_t size() const { return size_; }

private:
    platform::Pages pages_;
    std::size_t size_ = 0;
};

// The records after the prefix word (when there is one) and the header, up
// to a record with a zero size or the end of the input.
std::vector<Chunk> chunksOf(const unsigned char* file, std::size_t fileSize, bool prefix) {
    std::size_t at = (prefix ? 4 : 0) + 16;
    std::vector<Chunk> chunks;
    while (at <= fileSize && fileSize - at >= 8) {
        const std::uint32_t size = littleEndian32(&file[at]);
        const std::uint32_t compressedSize = littleEndian32(&file[at + 4]);
        at += 8;
        if (size == 0 || compressedSize == 0)
            break;
        if (fileSize - at < compressedSize)
            fail("chunk " + std::to_string(chunks.size() + 1) + " is cut short");
        chunks.push_back({&file[at], compressedSize, size});
        at += compressedSize;
    }
    if (chunks.empty())
        fail("the container holds no chunk");
    return chunks;
}

// The largest chunk's size and the sum of all.
std::pair<std::uint32_t, std::uint64_t> sizesOf(const std::vector<Chunk>& chunks) {
    std::uint32_t largest = 0;
    std::uint64_t total = 0;
    for (const Chunk& chunk : chunks) {
        largest = std::max(largest, chunk.size);
        total += chunk.size;
    }
    return {largest, total};
}

// Each thread's buffer for the largest chunk, touched now so that no chunk
// pays its page faults.
std::vector<std::vector<unsigned char>> touchedBuffers(unsigned threads, std::uint32_t largest) {
    return std::vector<std::vector<unsigned char>>(threads, std::vector<unsigned char>(largest, 0));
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

// Decompresses every chunk once, on as many threads as there are buffers;
// with crcs, also takes each chunk's CRC-32 into it.  Exits with 1 when a
// chunk does not give its recorded size.
void decompressAll(const std::vector<Chunk>& chunks, std::vector<std::vector<unsigned char>>& buffers,
                   std::vector<uLong>* crcs, const char* pass) {
    std::atomic<bool> bad{false};
    onThreads(static_cast<unsigned>(buffers.size()), chunks.size(), [&](unsigned thread, std::size_t i) {
        if (!inflateInto(chunks[i], buffers[thread])) {
            bad = true;
            return;
        }
        if (crcs != nullptr)
            (*crcs)[i] = crc32(0L, buffers[thread].data(), chunks[i].size);
    });
    if (bad)
        fail(std::string("a chunk does not decompress to its recorded size in ") + pass);
}

// The CRC-32 of all the output in order, from each chunk's.
std::uint32_t joinedCrc(const std::vector<Chunk>& chunks, const std::vector<uLong>& crcs) {
    uLong crc = crc32(0L, Z_NULL, 0);
    for (std::size_t i = 0; i < chunks.size(); ++i)
        crc = crc32_combine(crc, crcs[i], static_cast<z_off_t>(chunks[i].size));
    return static_cast<std::uint32_t>(crc);
}

unsigned long parseNumber(const char* text, int base, const char* what) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, base);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-')
        usage(std::string("not a valid ") + what + ": " + text);
    return static_cast<unsigned long>(value);
}

std::string hex32(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08" PRIx32, value);
    return text;
}

struct Expected {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> crc;
};

// Exits with 1 when the output's total size or CRC-32 is not the one
// expected; crc is looked at only when one is expected.
void checkExpected(const Expected& expected, std::uint64_t total, std::uint32_t crc) {
    if (expected.size && total != *expected.size)
        fail("decompressed " + std::to_string(total) + " bytes, not " + std::to_string(*expected.size));
    if (expected.crc && crc != *expected.crc)
        fail("the CRC-32 of the output is " + hex32(crc) + ", not " + hex32(*expected.crc));
}

// --whole-process: every chunk once, from the mapped file, and nothing
// written.
void decompressMapped(const char* path, bool prefix, unsigned threads, const Expected& expected) {
    const MappedFile file(path);
    const std::vector<Chunk> chunks = chunksOf(file.data(), file.size(), prefix);
    const auto [largest, total] = sizesOf(chunks);
    std::vector<std::vector<unsigned char>> buffers = touchedBuffers(threads, largest);
    std::vector<uLong> crcs(expected.crc ? chunks.size() : 0);
    decompressAll(chunks, buffers, expected.crc ? &crcs : nullptr, "the one pass");
    checkExpected(expected, total, expected.crc ? joinedCrc(chunks, crcs) : 0);
}

// The default: the checking pass, then the timed passes, over the file
// read into memory; prints the line of figures.
void timePasses(const char* path, bool prefix, unsigned threads, unsigned passes, const Expected& expected) {
    const std::vector<unsigned char> file = readWhole(path);
    const std::vector<Chunk> chunks = chunksOf(file.data(), file.size(), prefix);
    const auto [largest, total] = sizesOf(chunks);
    std::vector<std::vector<unsigned char>> buffers = touchedBuffers(threads, largest);

    std::vector<uLong> crcs(chunks.size());
    decompressAll(chunks, buffers, &crcs, "the checking pass");
    const std::uint32_t crc = joinedCrc(chunks, crcs);
    checkExpected(expected, total, crc);

    std::vector<double> times;
    for (unsigned pass = 0; pass < passes; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        decompressAll(chunks, buffers, nullptr, "a timed pass");
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        times.push_back(took.count());
    }
    std::sort(times.begin(), times.end());
    const double median = times.size() % 2 != 0 ? times[times.size() / 2]
                                                : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
    std::printf("threads=%u chunks=%s bytes=%s crc32=%08" PRIx32 " passes=%u median_ms=%.2f best_ms=%.2f MBps=%.1f\n",
                threads, std::to_string(chunks.size()).c_str(), std::to_string(total).c_str(), crc, passes,
                median * 1e3, times.front() * 1e3, static_cast<double>(total) / median / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned threads = 1;
    unsigned passes = 3;
    bool passesGiven = false;
    bool wholeProcess = false;
    bool prefix = true;
    const char* path = nullptr;
    Expected expected;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "-T" || arg == "--threads") {
            threads = static_cast<unsigned>(parseNumber(value(), 10, "thread count"));
        } else if (arg == "--passes") {
            passes = static_cast<unsigned>(parseNumber(value(), 10, "pass count"));
            passesGiven = true;
        } else if (arg == "--whole-process") {
            wholeProcess = true;
        } else if (arg == "--no-prefix") {
            prefix = false;
        } else if (arg == "--expect-size") {
            expected.size = parseNumber(value(), 10, "size");
        } else if (arg == "--expect-crc") {
            expected.crc = static_cast<std::uint32_t>(parseNumber(value(), 16, "CRC-32"));
        } else if (!arg.empty() && arg[0] == '-') {
            usage("unknown option " + arg);
        } else if (path != nullptr) {
            usage("one FILE only");
        } else {
            path = argv[i];
        }
    }
    if (path == nullptr)
        usage("no FILE");
    if (threads == 0)
        threads = std::max(1U, std::thread::hardware_concurrency());
    if (passes == 0)
        usage("--passes must be at least 1");
    if (wholeProcess && passesGiven)
        usage("--whole-process makes one pass and takes no --passes");

    if (wholeProcess)
        decompressMapped(path, prefix, threads, expected);
    else
        timePasses(path, prefix, threads, passes, expected);
    return 0;
}
