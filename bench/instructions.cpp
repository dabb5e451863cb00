// qvx_bench_once CONTENDER CORPUS SIZE REPEATS
//
// Runs one contender REPEATS times on one case, writing to /dev/null, for
// counting instructions under callgrind (see count-instructions): counts
// repeat exactly on a noisy machine where times do not.  CONTENDER is
// inventor, passloop or uncompress (SIZE is the stream's payload), or
// torvane or chunkloop (SIZE is the chunk size, over a 4 MiB payload).
// Checks the output of the first run; exits 1 if it differs.
#include <cstdio>
#include <functional>
#include <string>

#include "contenders.h"
#include "corpora.h"

using namespace qvxbench;

namespace {

constexpr std::size_t kContainerPayload = std::size_t{4} << 20;

bool parseCorpus(const std::string& name, Corpus& corpus)
{
    for (Corpus c : {Corpus::text, Corpus::floats, Corpus::indices, Corpus::random}) {
        if (name == corpusName(c)) {
            corpus = c;
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    Corpus corpus{};
    if (argc != 5 || !parseCorpus(argv[2], corpus)) {
        std::fprintf(stderr, "usage: qvx_bench_once CONTENDER CORPUS SIZE REPEATS\n");
        return 2;
    }
    const std::string contender = argv[1];
    const std::size_t size = std::stoul(argv[3]);
    const int repeats = std::stoi(argv[4]);
    const bool chunked = contender == "torvane" || contender == "chunkloop";

    Bytes payload = makePayload(corpus, chunked ? kContainerPayload : size);
    Bytes stream = chunked ? Bytes{} : zlibCompress(payload);
    const std::vector<Chunk> chunks = chunked ? makeChunks(payload, size) : std::vector<Chunk>{};
    Bytes container = chunked ? makeContainer(chunks) : Bytes{};
    Bytes buffer(size);

    std::function<bool(std::FILE*)> decode;
    if (contender == "inventor")
        decode = [&](std::FILE* out) { return inventor(stream, out); };
    else if (contender == "passloop")
        decode = [&](std::FILE* out) { return passLoop(stream, out); };
    else if (contender == "uncompress")
        decode = [&](std::FILE* out) { return uncompressWhole(stream, buffer, out); };
    else if (contender == "torvane")
        decode = [&](std::FILE* out) { return torvaneFromMemory(container, out); };
    else if (contender == "chunkloop")
        decode = [&](std::FILE* out) { return uncompressChunks(chunks, buffer, out); };
    else {
        std::fprintf(stderr, "qvx_bench_once: unknown contender '%s'\n", contender.c_str());
        return 2;
    }

    if (checkOutput(decode, payload) != Check::matches) {
        std::fprintf(stderr, "qvx_bench_once: %s output differs from the payload\n", contender.c_str());
        return 1;
    }
    std::FILE* devNull = std::fopen("/dev/null", "wb");
    if (devNull == nullptr)
        return 2;
    for (int i = 0; i < repeats; ++i)
        decode(devNull);
    std::fclose(devNull);
    return 0;
}
