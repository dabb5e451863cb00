// The block path of the in-memory inflate against the plain 1024-byte pass
// loop, its reference: the same result, the same bytes, the same writes.

#include "memory_inflate.h"
#include "support.h"

#include <gtest/gtest.h>

#include <random>

using namespace qvxtest;

namespace {

// Feeds one stream to qvx::inflateInBlocks() and qvx::inflateInPasses() and keeps the return
// value, output bytes and write sizes of each in a Run. compareRuns() turns any difference between
// the two into text, and the tests expect that text to be empty. The streams are valid, given a
// bad trailer, cut short or randomly damaged. Only the valid-stream test also checks the result
// itself; the others pass when both paths fail in the same way.
struct Run {
    bool result;
    Bytes bytes;
    std::vector<std::size_t> writes;
};

Run runBlocks(Bytes stream)
{
    RecordingOutput out;
    const bool result = qvx::inflateInBlocks(
        qvx::moduleStreamCalls(), stream.data(), static_cast<std::uint32_t>(stream.size()), out.stream());
    return {result, out.bytes(), out.writeSizes()};
}

Run runPasses(Bytes stream)
{
    RecordingOutput out;
    const bool result = qvx::inflateInPasses(
        qvx::moduleStreamCalls(), stream.data(), static_cast<std::uint32_t>(stream.size()), out.stream(), 0);
    return {result, out.bytes(), out.writeSizes()};
}

// Returns "" when the two runs agree, else what differs.
std::string compareRuns(const Bytes& stream)
{
    const Run blocks = runBlocks(stream);
    const Run passes = runPasses(stream);
    std::string diff;
    if (blocks.result != passes.result)
        diff += "result " + std::to_string(blocks.result) + " vs " +
                std::to_string(passes.result) + "; ";
    if (blocks.bytes != passes.bytes)
        diff += "bytes: " + describeDifference(blocks.bytes, passes.bytes) + "; ";
    // The full lists are compared but only their lengths are printed, so "writes 3 vs 3" means the
    // counts match and the sizes differ.
    if (blocks.writes != passes.writes)
        diff += "writes " + std::to_string(blocks.writes.size()) + " vs " +
                std::to_string(passes.writes.size());
    return diff;
}

struct PathsCase {
    const char* name;
    std::size_t size;
    int level;
    bool text;
    friend void PrintTo(const PathsCase& c, std::ostream* os) { *os << c.name; }
};

Bytes payloadFor(const PathsCase& c)
{
    return c.text ? textPayload(c.size, 11) : randomPayload(c.size, 11);
}

class PathsTest : public testing::TestWithParam<PathsCase> {};

TEST_P(PathsTest, ValidStreamAgrees)
{
    const Bytes stream = zlibCompress(payloadFor(GetParam()), GetParam().level);
    const std::string diff = compareRuns(stream);
    EXPECT_EQ(diff, "");
    // Two paths that both reject the stream would also agree, so success is checked separately.
    EXPECT_TRUE(runBlocks(stream).result);
}

TEST_P(PathsTest, BadTrailerAgrees)
{
    Bytes stream = zlibCompress(payloadFor(GetParam()), GetParam().level);
    // A zlib stream ends in its Adler-32 checksum. Changing one bit there leaves the compressed
    // data intact, so the mismatch can show only after all of the payload has been decoded.
    stream.back() ^= 0x80;
    EXPECT_EQ(compareRuns(stream), "");
}

constexpr std::size_t kBlock = qvx::kBlockSize;

// The sizes sit on and next to the limits where a last write turns from full to partial: 1025
// bytes make one pass of 1024 and one of 1. Level 0 and random payloads give streams about as long
// as their output, while text gives much shorter ones.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PathsTest,
    testing::Values(PathsCase{"Empty", 0, 6, true}, PathsCase{"One", 1, 6, true},
                    PathsCase{"Pass", 1024, 6, true}, PathsCase{"PassPlusOne", 1025, 6, true},
                    PathsCase{"BlockLessOne", kBlock - 1, 6, true},
                    PathsCase{"Block", kBlock, 6, true}, PathsCase{"BlockPlusOne", kBlock + 1, 6, true},
                    PathsCase{"ThreeBlocks", 3 * kBlock, 1, true},
                    PathsCase{"TwoBlocksAndSome", 2 * kBlock + 12345, 9, true},
                    PathsCase{"Stored", kBlock + 70000, 0, true},
                    PathsCase{"RandomBlock", kBlock, 6, false},
                    PathsCase{"RandomBlockAndHalf", kBlock + kBlock / 2, 6, false}),
    CaseName());

// Text that repeats with small changes: a short stream of many blocks.
Bytes repetitivePayload(std::size_t n)
{
    const Bytes unit = textPayload(1500, 13);
    Bytes out;
    // Each round adds the unit and one counter byte, which wraps after 256 rounds. For n = 3000,
    // two rounds of 1501 bytes give 3002, and the resize below drops the last 2.
    for (unsigned i = 0; out.size() < n; ++i) {
        out.insert(out.end(), unit.begin(), unit.end());
        out.push_back(static_cast<unsigned char>(i));
    }
    out.resize(n);
    return out;
}

// Truncations of streams that span several blocks: cuts spread over the
// whole stream, and every cut of its first 600 bytes.
TEST(Paths, TruncationsAgree)
{
    struct Truncated {
        const char* name;
        Bytes stream;
        std::size_t cuts;
    };
    const Truncated streams[] = {
        {"Repetitive", zlibCompress(repetitivePayload(2 * kBlock + 5000), 6), 1500},
        {"Text", zlibCompress(textPayload(2 * kBlock + 5000, 15), 6), 400},
        {"Stored", zlibCompress(textPayload(kBlock + 70000, 14), 0), 400},
    };
    for (const Truncated& t : streams) {
        // Adding 1 keeps the stride above zero even for a stream with fewer bytes than cuts, so
        // the loop always advances. A 45000-byte stream with 400 cuts gets a stride of 113.
        const std::size_t stride = t.stream.size() / t.cuts + 1;
        for (std::size_t n = 1; n < t.stream.size(); n += n < 600 ? 1 : stride) {
            const std::string diff = compareRuns(
                Bytes(t.stream.begin(), t.stream.begin() + static_cast<long>(n)));
            ASSERT_EQ(diff, "") << t.name << " cut to " << n << " of "
                                << t.stream.size() << " bytes";
        }
    }
}

// Random damage: one to three bytes changed anywhere in a stream, 1500
// times in a text stream within one block and 1500 times in a repetitive
// one of several blocks.
TEST(Paths, RandomCorruptionAgrees)
{
    constexpr int kDamagedPerStream = 1500;
    const Bytes streams[] = {zlibCompress(textPayload(90000, 12), 6),
                             zlibCompress(repetitivePayload(2 * kBlock + 777), 6)};
    // The fixed seed makes the damage the same on every run. Both streams draw from this one
    // generator, so changing the number of rounds also changes the damage done to the second
    // stream.
    std::mt19937 rng(2024);
    for (const Bytes& stream : streams) {
        for (int i = 0; i < kDamagedPerStream; ++i) {
            Bytes damaged = stream;
            const int flips = 1 + static_cast<int>(rng() % 3);
            // The XOR value lies between 1 and 255, never 0, so each step really changes a byte.
            // Two steps may still hit the same byte and cancel out, which does no harm because the
            // paths must agree on intact streams too.
            for (int f = 0; f < flips; ++f)
                damaged[rng() % damaged.size()] ^= static_cast<unsigned char>(1 + rng() % 255);
            const std::string diff = compareRuns(damaged);
            ASSERT_EQ(diff, "") << "corrupted stream " << i << " of " << stream.size() << " bytes";
        }
    }
}

} // namespace
