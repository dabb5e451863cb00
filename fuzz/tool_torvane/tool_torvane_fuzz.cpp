// qvxinflate's torvane path, its container reader and chunk pool, on
// containers made from the fuzz input, checked against one call of
// decompressTorvane2006 over the same bytes: with no worker, one and four,
// the bytes written, how the run ended and how far the input counts as
// read must be the module's.
//
// The input is a recipe for the container rather than the container: its
// first byte chooses prefixAbsent and how many bytes are cut off the end;
// each step after it adds records: zlib streams made here (whole, corrupted,
// or asking for a preset dictionary, under a right or a wrong U and C),
// bytes taken as they come, a zero-size record, runs of tiny records, copies
// of the record before.  A byte of 0 always picks the plainest choice.  A
// record made here states at most 64 KiB of output, and the container at
// most 2 MiB; what a wrong C leaves to be read as sizes is then clamped as
// the torvane target clamps its input, so that the run explores the pool
// rather than allocation.

#include "QVXzlibIntf.h"
#include "fuzz_support.h"
#include "torvane/clamp_sizes.h"

#include "torvane/chunk_pool.h"
#include "torvane/container_reader.h"
#include "writer.h"

#include <zlib.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>

using qvxfuzz::Bytes;
using qvxinflate::ChunkPool;
using qvxinflate::ChunkResult;
using qvxinflate::RunEnd;
using qvxinflate::runEndKindName;

namespace {

// A container may state more output, and hold more records, than one of the
// pool's batches takes (1 MiB, 4096 records), but no more than a run needs.
constexpr std::size_t kMostStatedPerRecord = std::size_t{64} << 10;
constexpr std::size_t kMostStatedInAll = std::size_t{2} << 20;
constexpr std::size_t kMostRecords = 5000;
constexpr std::size_t kMostTinyPayload = 3;
// Far more than such a container's chunks hold, and no more: the tool keeps
// buffers given back, up to about the budget, from run to run.
constexpr std::uint64_t kMemoryBudget = std::uint64_t{64} << 20;
constexpr unsigned kWorkerCounts[] = {0, 1, 4};

// The fuzz input, taken from the front; past its end every byte is 0.
class Recipe {
public:
    Recipe(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}

    bool done() const { return left_ == 0; }

    unsigned byte()
    {
        if (left_ == 0)
            return 0;
        --left_;
        return *data_++;
    }

    // A number from 0 to most, from two bytes.
    std::size_t upTo(std::size_t most)
    {
        const std::size_t low = byte();
        return (low | std::size_t{byte()} << 8) % (most + 1);
    }

    // Up to n bytes as they come.
    Bytes take(std::size_t n)
    {
        const std::size_t got = std::min(n, left_);
        Bytes bytes(data_, data_ + got);
        data_ += got;
        left_ -= got;
        return bytes;
    }

private:
    const std::uint8_t* data_;
    std::size_t left_;
};

// Stops the run when the harness itself cannot go on.
[[noreturn]] void harnessFailed(const char* what)
{
    std::fprintf(stderr, "tool_torvane harness: %s\n", what);
    std::abort();
}

// size bytes to compress: a pattern of a few recipe bytes repeated, which
// compresses well, or bytes of a generator seeded by them, which does not.
Bytes payloadOf(Recipe& recipe, std::size_t size)
{
    const bool random = recipe.byte() % 2 != 0;
    Bytes pattern = recipe.take(1 + recipe.byte() % 16);
    if (pattern.empty())
        pattern.push_back(0);
    Bytes payload(size);
    std::uint32_t state = 2463534242u ^ pattern[0];
    for (std::size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        payload[i] = random ? static_cast<unsigned char>(state) : pattern[i % pattern.size()];
    }
    return payload;
}

Bytes deflated(const Bytes& payload, int level)
{
    uLongf length = compressBound(static_cast<uLong>(payload.size()));
    Bytes stream(length);
    if (compress2(stream.data(), &length, payload.data(), static_cast<uLong>(payload.size()), level) != Z_OK)
        harnessFailed("compress2 failed");
    stream.resize(length);
    return stream;
}

// A stream that inflates only with dictionary.
Bytes deflatedWithDictionary(const Bytes& payload, const Bytes& dictionary)
{
    z_stream s{};
    if (deflateInit(&s, Z_DEFAULT_COMPRESSION) != Z_OK)
        harnessFailed("deflateInit failed");
    deflateSetDictionary(&s, dictionary.data(), static_cast<uInt>(dictionary.size()));
    // Asked after the dictionary, whose identifier the bound then counts.
    Bytes stream(deflateBound(&s, static_cast<uLong>(payload.size())));
    s.next_in = const_cast<unsigned char*>(payload.data());
    s.avail_in = static_cast<uInt>(payload.size());
    s.next_out = stream.data();
    s.avail_out = static_cast<uInt>(stream.size());
    const int ret = deflate(&s, Z_FINISH);
    stream.resize(s.total_out);
    deflateEnd(&s);
    if (ret != Z_STREAM_END)
        harnessFailed("deflate with a dictionary did not finish");
    return stream;
}

// Flips from one to four bytes of stream.
void corrupt(Recipe& recipe, Bytes& stream)
{
    if (stream.empty())
        return;
    for (unsigned flips = 1 + recipe.byte() % 4; flips > 0; --flips)
        stream[recipe.upTo(stream.size() - 1)] ^= static_cast<unsigned char>(1 + recipe.byte() % 255);
}

// The container as it is made, and what it states so far.
class Container {
public:
    explicit Container(bool prefixAbsent) : bytes_(qvxfuzz::leadSize(prefixAbsent), 0xa5) {}

    // Whether a record that states u more bytes of output may be added.
    bool roomFor(std::uint32_t u) const
    {
        return records_ < kMostRecords && stated_ + u <= kMostStatedInAll;
    }

    // Adds a record of sizes u and c, followed by data, which need not be c
    // bytes long.
    void add(std::uint32_t u, std::uint32_t c, const Bytes& data)
    {
        last_ = bytes_.size();
        lastU_ = u;
        bytes_.resize(last_ + 8);
        qvxfuzz::store32(&bytes_[last_], u);
        qvxfuzz::store32(&bytes_[last_ + 4], c);
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        ++records_;
        stated_ += u;
    }

    // Adds the last record again, up to copies times.
    void repeatLast(std::size_t copies)
    {
        if (records_ == 0)
            return;
        const Bytes record(bytes_.begin() + static_cast<long>(last_), bytes_.end());
        for (; copies > 0 && roomFor(lastU_); --copies) {
            last_ = bytes_.size();
            bytes_.insert(bytes_.end(), record.begin(), record.end());
            ++records_;
            stated_ += lastU_;
        }
    }

    void cut(std::size_t n) { bytes_.resize(bytes_.size() - std::min(n, bytes_.size())); }

    Bytes& bytes() { return bytes_; }

private:
    Bytes bytes_;
    std::size_t last_ = 0;  // where the last record starts
    std::uint32_t lastU_ = 0;
    std::size_t records_ = 0;
    std::size_t stated_ = 0;
};

// U as stated for size bytes of output: right, one short (the chunk
// fails), a few more, or any; within the bound.
std::uint32_t statedU(Recipe& recipe, std::size_t size)
{
    switch (recipe.byte() % 4) {
    case 0:
        return static_cast<std::uint32_t>(size);
    case 1:
        return static_cast<std::uint32_t>(size == 0 ? 0 : size - 1);
    case 2:
        return static_cast<std::uint32_t>(std::min(size + 1 + recipe.byte(), kMostStatedPerRecord));
    default:
        return static_cast<std::uint32_t>(recipe.upTo(kMostStatedPerRecord));
    }
}

// Adds stream under U of u and a C that is its size, or counts junk after
// it too, or falls short of it (its tail then reads as the next record's
// sizes), or reaches past it into what follows.
void addStream(Recipe& recipe, Container& container, std::uint32_t u, Bytes stream)
{
    std::size_t c = stream.size();
    switch (recipe.byte() % 4) {
    case 0:
        break;
    case 1: {
        const Bytes junk = recipe.take(1 + recipe.byte() % 32);
        stream.insert(stream.end(), junk.begin(), junk.end());
        c = stream.size();
        break;
    }
    case 2:
        c -= std::min<std::size_t>(c, 1 + recipe.byte() % 16);
        break;
    default:
        c += 1 + recipe.byte() % 32;
        break;
    }
    container.add(u, static_cast<std::uint32_t>(c), stream);
}

enum class Step { chunk, corruptChunk, dictionaryChunk, rawBytes, tinyRun, copies, zeroRecord };

constexpr Step kSteps[] = {Step::chunk,   Step::corruptChunk, Step::dictionaryChunk, Step::rawBytes,
                           Step::tinyRun, Step::copies,       Step::zeroRecord};

void addStep(Recipe& recipe, Container& container)
{
    const Step step = kSteps[recipe.byte() % std::size(kSteps)];
    switch (step) {
    case Step::chunk:
    case Step::corruptChunk:
    case Step::dictionaryChunk: {
        const std::size_t size = recipe.upTo(kMostStatedPerRecord);
        const int level = static_cast<int>(recipe.byte() % 10);
        const Bytes payload = payloadOf(recipe, size);
        Bytes stream = step == Step::dictionaryChunk
                           ? deflatedWithDictionary(payload, payloadOf(recipe, 1 + recipe.byte()))
                           : deflated(payload, level);
        if (step == Step::corruptChunk)
            corrupt(recipe, stream);
        const std::uint32_t u = statedU(recipe, size);
        if (container.roomFor(u))
            addStream(recipe, container, u, std::move(stream));
        return;
    }
    case Step::rawBytes: {
        const std::uint32_t u = static_cast<std::uint32_t>(recipe.upTo(kMostStatedPerRecord));
        const Bytes data = recipe.take(recipe.byte());
        if (container.roomFor(u))
            container.add(u, static_cast<std::uint32_t>(data.size()), data);
        return;
    }
    case Step::tinyRun: {
        const std::size_t size = recipe.byte() % (kMostTinyPayload + 1);
        const Bytes payload = payloadOf(recipe, size);
        const std::uint32_t u = static_cast<std::uint32_t>(size + 1);
        if (container.roomFor(u)) {
            const Bytes stream = deflated(payload, Z_DEFAULT_COMPRESSION);
            container.add(u, static_cast<std::uint32_t>(stream.size()), stream);
            container.repeatLast(recipe.upTo(kMostRecords));
        }
        return;
    }
    case Step::copies:
        container.repeatLast(1 + recipe.byte());
        return;
    case Step::zeroRecord: {
        const std::uint32_t other = 1 + static_cast<std::uint32_t>(recipe.byte());
        if (recipe.byte() % 2 == 0)
            container.add(0, other, {});
        else
            container.add(other, 0, {});
        return;
    }
    }
}

struct Made {
    bool prefixAbsent;
    Bytes container;
};

Made makeContainer(const std::uint8_t* data, std::size_t size)
{
    Recipe recipe(data, size);
    const unsigned first = recipe.byte();
    const bool prefixAbsent = (first & 1) != 0;
    Container container(prefixAbsent);
    while (!recipe.done())
        addStep(recipe, container);
    container.cut(first >> 2);
    qvxfuzz::clampSizes(container.bytes(), prefixAbsent);
    return {prefixAbsent, std::move(container.bytes())};
}

// An input stream over bytes in memory.
class MemoryInput {
public:
    explicit MemoryInput(Bytes& bytes)
        : stream_(fmemopen(bytes.empty() ? &empty_ : bytes.data(), bytes.size(), "r"))
    {
        if (stream_ == nullptr)
            harnessFailed("fmemopen failed");
    }
    ~MemoryInput() { std::fclose(stream_); }
    MemoryInput(const MemoryInput&) = delete;
    MemoryInput& operator=(const MemoryInput&) = delete;

    std::FILE* stream() const { return stream_; }

private:
    unsigned char empty_ = 0;
    std::FILE* stream_;
};

// A file in memory for the writer's output, read back whole.
class MemoryFile {
public:
    MemoryFile() : fd_(memfd_create("tool_torvane", MFD_CLOEXEC))
    {
        if (fd_ < 0)
            harnessFailed("memfd_create failed");
    }
    ~MemoryFile() { close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    int fd() const { return fd_; }

    Bytes contents() const
    {
        struct stat st {};
        if (fstat(fd_, &st) != 0)
            harnessFailed("fstat failed");
        Bytes bytes(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = pread(fd_, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
            if (n <= 0)
                harnessFailed("pread failed");
            got += static_cast<std::size_t>(n);
        }
        return bytes;
    }

private:
    int fd_;
};

// What a run gives that the tool shows: the bytes written, whether the
// data decompressed, and how far the input counts as read.
struct Run {
    bool result = false;
    Bytes output;
    std::uint64_t read = 0;
};

Run moduleRun(Bytes& container, bool prefixAbsent)
{
    const MemoryInput input(container);
    const qvxfuzz::CaptureStream output;
    Run run;
    run.result = decompressTorvane2006(input.stream(), output.stream(), prefixAbsent);
    run.read = static_cast<std::uint64_t>(std::ftell(input.stream()));
    run.output = output.capture().bytes;
    return run;
}

[[noreturn]] void mismatch(unsigned workers, const std::string& what)
{
    std::fprintf(stderr, "mismatch with %u workers: %s\n", workers, what.c_str());
    std::abort();
}

// The pool over container as the tool runs it, its output written to a
// file.  The chunks' results, which the tool lists, must come in container
// order and add up to the output.  An ending that the data does not decide
// stops the harness: an input in memory does not fail to be read, nor a
// file in memory to be written, and the budget holds every chunk.
Run poolRun(Bytes& container, bool prefixAbsent, unsigned workers)
{
    const MemoryInput input(container);
    const MemoryFile file;
    std::atomic<std::uint64_t> written{0};
    qvxinflate::Writer writer(file.fd(), written);
    Run run;
    RunEnd ending;
    std::uint64_t chunks = 0;
    std::uint64_t listed = 0;
    bool inOrder = true;
    {
        ChunkPool pool(ChunkPool::Settings{workers, kMemoryBudget}, writer, [&](const ChunkResult& result) {
            inOrder = inOrder && result.record.index == ++chunks;
            listed += result.decompressed;
        });
        qvxinflate::ContainerReader reader(input.stream(), prefixAbsent);
        std::optional<std::uint64_t> zeroRecordAt;
        ending = qvxinflate::readIntoPool(reader, pool, 0, zeroRecordAt);
        // As the tool reports it: up to the end of the chunk that failed.
        run.read = ending.kind == RunEnd::Kind::complete ? reader.position() : ending.record.end;
    }
    if (writer.finish() != 0)
        mismatch(workers, "the writer failed to write to a file in memory");
    if (ending.kind != RunEnd::Kind::complete && ending.kind != RunEnd::Kind::chunkFailed)
        mismatch(workers, std::string("the pool ended as ") + runEndKindName(ending.kind) + " at record " +
                              std::to_string(ending.record.index) + ", error " + std::to_string(ending.error) +
                              ", which no container in memory should");
    run.result = ending.kind == RunEnd::Kind::complete;
    run.output = file.contents();
    if (!inOrder || listed != run.output.size())
        mismatch(workers, "the chunks' results: out of order, or listing " + std::to_string(listed) +
                              " bytes of output where " + std::to_string(run.output.size()) + " were written");
    return run;
}

std::string outputDifference(const Bytes& got, const Bytes& want)
{
    const auto differ = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    return "the output: " + std::to_string(got.size()) + " bytes against the module's " +
           std::to_string(want.size()) + ", the first difference at byte " +
           std::to_string(differ.first - got.begin());
}

void compare(const Run& got, const Run& want, unsigned workers)
{
    if (got.result != want.result)
        mismatch(workers, std::string("the pool ended as ") + (got.result ? "complete" : "chunkFailed") +
                              ", the module returned " + (want.result ? "true" : "false"));
    if (got.output != want.output)
        mismatch(workers, outputDifference(got.output, want.output));
    if (got.read != want.read)
        mismatch(workers, "the input read: " + std::to_string(got.read) + " bytes, the module's " +
                              std::to_string(want.read));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Made made = makeContainer(data, size);
    const Run want = moduleRun(made.container, made.prefixAbsent);
    for (const unsigned workers : kWorkerCounts)
        compare(poolRun(made.container, made.prefixAbsent, workers), want, workers);
    return 0;
}
