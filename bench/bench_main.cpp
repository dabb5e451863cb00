// Speed of the two decompression exports against what zlib itself does on
// the same bytes, with the output going to /dev/null.  After the usual table
// it prints, from the same run:
//   I1  decompressInventor / a bare loop of 1024-byte inflate passes
//   I2  decompressInventor / uncompress() into one buffer, then one write
//   T1  decompressTorvane2006 / a bare loop of uncompress() over the chunks
//       held in memory, one write each
// With --benchmark_repetitions, each ratio is of the medians; random
// interleaving (--benchmark_enable_random_interleaving=true) spreads the
// machine's noise over all cases alike.  Every case checks its output once
// before it is timed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "contenders.h"
#include "corpora.h"

namespace {

using namespace qvxbench;

constexpr Corpus kCorpora[] = {Corpus::text, Corpus::floats, Corpus::indices, Corpus::random};
constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
constexpr std::size_t kStreamSizes[] = {kKiB, 4 * kKiB, 64 * kKiB, kMiB, 4 * kMiB, 64 * kMiB};
constexpr std::size_t kChunkSizes[] = {kKiB, 64 * kKiB, 4 * kMiB};
constexpr std::size_t kContainerPayload = 16 * kMiB;

std::FILE* devNull()
{
    static std::FILE* const stream = [] {
        std::FILE* s = std::fopen("/dev/null", "wb");
        if (s == nullptr)
            throw std::runtime_error("cannot open /dev/null");
        return s;
    }();
    return stream;
}

// ---- cases, made once and checked once -----------------------------------

// Cases are made on first use, since a run may select only a few of them,
// and kept for the rest of the run.
struct StreamCase {
    StreamCase(Corpus corpus, std::size_t size)
        : payload(makePayload(corpus, size)), stream(zlibCompress(payload)), buffer(size)
    {
    }
    Bytes payload;
    Bytes stream;
    Bytes buffer;  // room for the whole payload, for uncompress()
};

struct ContainerCase {
    ContainerCase(Corpus corpus, std::size_t chunkSize)
        : payload(makePayload(corpus, kContainerPayload)), chunks(makeChunks(payload, chunkSize)),
          container(makeContainer(chunks)), buffer(chunkSize)
    {
    }
    Bytes payload;
    std::vector<Chunk> chunks;
    Bytes container;
    Bytes buffer;  // room for the largest chunk
};

template <class Case>
Case& cachedCase(Corpus corpus, std::size_t size)
{
    static std::map<std::pair<Corpus, std::size_t>, std::unique_ptr<Case>> cache;
    auto& slot = cache[{corpus, size}];
    if (!slot)
        slot = std::make_unique<Case>(corpus, size);
    return *slot;
}

// Runs `decode` once into a capture and compares with the payload; false
// (and the benchmark skipped with an error) when they differ.
template <class Decode>
bool checkedOnce(benchmark::State& state, const std::string& name, const Bytes& payload, Decode decode)
{
    static std::set<std::string> checked;
    if (checked.count(name) != 0)
        return true;
    switch (checkOutput(decode, payload)) {
    case Check::matches:
        checked.insert(name);
        return true;
    case Check::failed:
        state.SkipWithError("decompression failed");
        return false;
    case Check::differs:
        state.SkipWithError("output differs from the payload");
        return false;
    }
    return false;
}

template <class Decode>
void timeDecode(benchmark::State& state, const std::string& name, const Bytes& payload, Decode decode)
{
    if (!checkedOnce(state, name, payload, decode))
        return;
    for (auto _ : state) {
        const bool ok = decode(devNull());
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(payload.size()));
}

template <class Case>
using Decoder = bool (*)(Case&, std::FILE*);

// Registers one contender on one case, named e.g. "inventor/text/4KiB".
template <class Case>
void registerCase(const std::string& contender, Corpus corpus, std::size_t size, Decoder<Case> decode)
{
    const std::string name = contender + "/" + corpusName(corpus) + "/" + sizeName(size);
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
        Case& c = cachedCase<Case>(corpus, size);
        timeDecode(state, name, c.payload, [&](std::FILE* out) { return decode(c, out); });
    });
}

// The contenders on one case run side by side.
void registerStreamCases(Corpus corpus, std::size_t size)
{
    registerCase<StreamCase>("inventor", corpus, size,
                             [](StreamCase& c, std::FILE* out) { return inventor(c.stream, out); });
    registerCase<StreamCase>("passloop", corpus, size,
                             [](StreamCase& c, std::FILE* out) { return passLoop(c.stream, out); });
    registerCase<StreamCase>("uncompress", corpus, size, [](StreamCase& c, std::FILE* out) {
        return uncompressWhole(c.stream, c.buffer, out);
    });
}

void registerContainerCases(Corpus corpus, std::size_t chunkSize)
{
    registerCase<ContainerCase>("torvane", corpus, chunkSize, [](ContainerCase& c, std::FILE* out) {
        return torvaneFromMemory(c.container, out);
    });
    registerCase<ContainerCase>("chunkloop", corpus, chunkSize, [](ContainerCase& c, std::FILE* out) {
        return uncompressChunks(c.chunks, c.buffer, out);
    });
}

// ---- the ratios ----------------------------------------------------------

// Prints the usual console table, and keeps each run's speed for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            const auto rate = run.counters.find("bytes_per_second");
            if (rate == run.counters.end())
                continue;
            speeds_[run.benchmark_name()].push_back(rate->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios(std::FILE* out) const
    {
        std::fprintf(out, "\nRatios from this run (above 1: faster than the baseline)\n");
        std::fprintf(out, "%-8s %-7s %6s %6s\n", "corpus", "size", "I1", "I2");
        for (Corpus corpus : kCorpora) {
            for (std::size_t size : kStreamSizes) {
                const std::string key = std::string("/") + corpusName(corpus) + "/" + sizeName(size);
                const double i1 = ratio("inventor" + key, "passloop" + key);
                const double i2 = ratio("inventor" + key, "uncompress" + key);
                if (i1 > 0 || i2 > 0)
                    std::fprintf(out, "%-8s %-7s %6.3f %6.3f\n", corpusName(corpus), sizeName(size).c_str(), i1, i2);
            }
        }
        std::fprintf(out, "\n%-8s %-7s %6s\n", "corpus", "chunk", "T1");
        for (Corpus corpus : kCorpora) {
            for (std::size_t chunk : kChunkSizes) {
                const std::string key = std::string("/") + corpusName(corpus) + "/" + sizeName(chunk);
                const double t1 = ratio("torvane" + key, "chunkloop" + key);
                if (t1 > 0)
                    std::fprintf(out, "%-8s %-7s %6.3f\n", corpusName(corpus), sizeName(chunk).c_str(), t1);
            }
        }
    }

private:
    // The median over repetitions, which a noisy machine disturbs least.
    static double median(std::vector<double> values)
    {
        std::sort(values.begin(), values.end());
        const std::size_t n = values.size();
        return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    }

    // 0 when either side did not run.
    double ratio(const std::string& subject, const std::string& baseline) const
    {
        const auto s = speeds_.find(subject);
        const auto b = speeds_.find(baseline);
        if (s == speeds_.end() || b == speeds_.end())
            return 0;
        const double base = median(b->second);
        return base > 0 ? median(s->second) / base : 0;
    }

    std::map<std::string, std::vector<double>> speeds_;
};

} // namespace

int main(int argc, char** argv)
{
    for (Corpus corpus : kCorpora) {
        for (std::size_t size : kStreamSizes)
            registerStreamCases(corpus, size);
        for (std::size_t chunk : kChunkSizes)
            registerContainerCases(corpus, chunk);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios(stdout);
    benchmark::Shutdown();
    return 0;
}
