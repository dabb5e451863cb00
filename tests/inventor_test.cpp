// decompressInventor(): results, the bytes written and the size of each write.

#include "QVXzlibIntf.h"
#include "support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

using namespace qvxtest;

namespace {

struct InventorCase {
    std::string name;
    std::function<Bytes()> stream;
    bool result;
    std::function<Bytes()> output;
    std::vector<std::size_t> writes; // checked when not empty, or when noWrites
    bool noWrites = false;
    friend void PrintTo(const InventorCase& c, std::ostream* os) { *os << c.name; }
};

// Every write of the expected output but the last is a full 1024-byte pass.
std::vector<std::size_t> passSizes(std::size_t n)
{
    std::vector<std::size_t> sizes(n / 1024, 1024);
    if (n % 1024 != 0)
        sizes.push_back(n % 1024);
    return sizes;
}

Bytes prefixOf(const Bytes& b, std::size_t n)
{
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

Bytes withLastByteFlipped(Bytes b)
{
    b.back() ^= 0x01;
    return b;
}

// A stream holding one stored, non-final block of `content`, then a block of
// the invalid type 3: decoding fails right after the stored bytes.
Bytes storedThenInvalidBlock(const Bytes& content)
{
    const auto len = static_cast<unsigned>(content.size());
    Bytes s;
    s.reserve(content.size() + 8);
    for (unsigned byte : {0x78u, 0x01u, 0x00u, len, len >> 8, ~len, ~len >> 8})
        s.push_back(static_cast<unsigned char>(byte));
    s.insert(s.end(), content.begin(), content.end());
    s.push_back(0x07); // BFINAL=1, BTYPE=11
    return s;
}

const Bytes& dictionary()
{
    static const Bytes d = textPayload(300, 9);
    return d;
}

std::vector<InventorCase> inventorCases()
{
    const Bytes p2500 = textPayload(2500);
    const Bytes p3072 = textPayload(3072);
    const Bytes p200k = textPayload(200 * 1024);
    const Bytes p200000 = textPayload(200000, 3);
    const Bytes noise = randomPayload(100000);
    const Bytes stored2148 = randomPayload(2148, 5);
    const Bytes stored60000 = randomPayload(60000, 6);
    const auto z = [](const Bytes& p) { return [p] { return zlibCompress(p); }; };
    const auto same = [](const Bytes& p) { return [p] { return p; }; };
    const auto none = [] { return Bytes{}; };
    return {
        {"Payload2500InThreePasses", z(p2500), true, same(p2500), {1024, 1024, 452}},
        {"ExactMultipleOf1024", z(p3072), true, same(p3072), {1024, 1024, 1024}},
        {"EmptyPayload", z({}), true, none, {}, true},
        {"TrailingBytesIgnored", [p2500] { return concat({zlibCompress(p2500), Bytes(40, 0xEE)}); },
         true, same(p2500), {1024, 1024, 452}},
        {"LargeText", z(p200k), true, same(p200k), passSizes(p200k.size())},
        {"LargeIncompressible", z(noise), true, same(noise), passSizes(noise.size())},
        {"StoredLevel0", [p200000] { return zlibCompress(p200000, 0); }, true, same(p200000),
         passSizes(p200000.size())},
        {"CutInsideTrailer", [p2500] { Bytes s = zlibCompress(p2500); s.pop_back(); return s; },
         false, same(p2500), {1024, 1024, 452}},
        {"TrailerMissing", [p2500] { Bytes s = zlibCompress(p2500); s.resize(s.size() - 4); return s; },
         false, same(p2500), {1024, 1024, 452}},
        {"BadAdlerDropsLastPass", [p2500] { return withLastByteFlipped(zlibCompress(p2500)); },
         false, [p2500] { return prefixOf(p2500, 2048); }, {1024, 1024}},
        {"BadAdlerDropsLastFullPass", [p3072] { return withLastByteFlipped(zlibCompress(p3072)); },
         false, [p3072] { return prefixOf(p3072, 2048); }, {1024, 1024}},
        {"BadAdlerLargeExactMultiple", [p200k] { return withLastByteFlipped(zlibCompress(p200k)); },
         false, [p200k] { return prefixOf(p200k, p200k.size() - 1024); },
         passSizes(p200k.size() - 1024)},
        {"BadAdlerLarge", [p200000] { return withLastByteFlipped(zlibCompress(p200000)); },
         false, [p200000] { return prefixOf(p200000, 199680); }, passSizes(199680)},
        {"CorruptBlockAfterTwoPasses", [stored2148] { return storedThenInvalidBlock(stored2148); },
         false, [stored2148] { return prefixOf(stored2148, 2048); }, {1024, 1024}},
        {"CorruptBlockLarge", [stored60000] { return storedThenInvalidBlock(stored60000); },
         false, [stored60000] { return prefixOf(stored60000, 59392); }, passSizes(59392)},
        {"HeaderCheckFails", [p2500] { Bytes s = zlibCompress(p2500); s[1] ^= 0x01; return s; },
         false, none, {}, true},
        {"MethodNotDeflate", [p2500] { Bytes s = zlibCompress(p2500); Bytes h = zlibHeader(0x77, 0);
                                        s[0] = h[0]; s[1] = h[1]; return s; },
         false, none, {}, true},
        {"WindowOver32KiB", [p2500] { Bytes s = zlibCompress(p2500); Bytes h = zlibHeader(0x88, 0);
                                       s[0] = h[0]; s[1] = h[1]; return s; },
         false, none, {}, true},
        {"AsksForPresetDictionary", [p2500] { return zlibCompress(p2500, 6, &dictionary()); },
         false, none, {}, true},
        {"HeaderOnly", [] { return zlibHeader(0x78, 0); }, false, none, {}, true},
    };
}

class InventorTest : public testing::TestWithParam<InventorCase> {};

TEST_P(InventorTest, ResultBytesAndWrites)
{
    const InventorCase& c = GetParam();
    const Bytes stream = c.stream();
    const Bytes want = c.output();
    // The stream sits right against an unreadable page: reading past its
    // length faults.
    GuardedBytes data(stream);
    RecordingOutput out;

    EXPECT_EQ(decompressInventor(data.data(), data.size(), out.stream()), c.result);
    EXPECT_TRUE(out.bytes() == want) << describeDifference(out.bytes(), want);
    if (RecordingOutput::seesEachWrite() && (!c.writes.empty() || c.noWrites)) {
        EXPECT_EQ(out.writeSizes(), c.writes)
            << "writes " << describeSizes(out.writeSizes());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, InventorTest, testing::ValuesIn(inventorCases()),
                         CaseName());

struct NoInputCase {
    const char* name;
    bool nullData;
    std::uint32_t length;
    friend void PrintTo(const NoInputCase& c, std::ostream* os) { *os << c.name; }
};

class InventorNoInputTest : public testing::TestWithParam<NoInputCase> {};

TEST_P(InventorNoInputTest, FailsWritingNothing)
{
    const NoInputCase& c = GetParam();
    Bytes stream = zlibCompress(textPayload(100));
    RecordingOutput out;
    EXPECT_FALSE(decompressInventor(c.nullData ? nullptr : stream.data(), c.length,
                                    out.stream()));
    EXPECT_TRUE(out.bytes().empty()) << out.bytes().size() << " bytes written";
}

INSTANTIATE_TEST_SUITE_P(Cases, InventorNoInputTest,
                         testing::Values(NoInputCase{"NullData", true, 20},
                                         NoInputCase{"NullDataLength0", true, 0},
                                         NoInputCase{"Length0", false, 0}),
                         CaseName());

// What inflate makes of the first n bytes of a stream, decoded in one go: the
// bytes a cut-short stream must have written.
Bytes decodablePrefix(const Bytes& stream, std::size_t n, std::size_t maxOut)
{
    Bytes out(maxOut + 1);
    z_stream s{};
    EXPECT_EQ(inflateInit(&s), Z_OK);
    s.next_in = const_cast<Bytef*>(stream.data());
    s.avail_in = static_cast<uInt>(n);
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    inflate(&s, Z_NO_FLUSH);
    out.resize(s.total_out);
    inflateEnd(&s);
    return out;
}

struct PrefixCase {
    const char* name;
    std::size_t payloadSize;
    int level;
    std::size_t stride; // 1 tries every prefix
    friend void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.name; }
};

class InventorPrefixTest : public testing::TestWithParam<PrefixCase> {};

// Every prefix of a valid stream fails, never reads past its length, and
// writes exactly what its bytes decompress to, in full passes but the last.
TEST_P(InventorPrefixTest, EveryPrefixFailsCleanly)
{
    const PrefixCase& c = GetParam();
    const Bytes payload = textPayload(c.payloadSize, 7);
    const Bytes stream = zlibCompress(payload, c.level);
    for (std::size_t n = 1; n < stream.size(); n += c.stride) {
        SCOPED_TRACE("prefix of " + std::to_string(n) + " of " +
                     std::to_string(stream.size()) + " bytes");
        GuardedBytes data(prefixOf(stream, n));
        RecordingOutput out;
        EXPECT_FALSE(decompressInventor(data.data(), data.size(), out.stream()));
        const Bytes want = decodablePrefix(stream, n, payload.size());
        ASSERT_TRUE(out.bytes() == want) << describeDifference(out.bytes(), want);
        const auto& sizes = out.writeSizes();
        for (std::size_t i = 0; i + 1 < sizes.size(); ++i)
            ASSERT_EQ(sizes[i], 1024u) << "write " << i << " of " << describeSizes(sizes);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, InventorPrefixTest,
                         testing::Values(PrefixCase{"Text5000", 5000, 6, 1},
                                         PrefixCase{"Stored3000", 3000, 0, 1},
                                         PrefixCase{"Text70000", 70000, 9, 37}),
                         CaseName());

} // namespace
