// decompressInventor(): results, the bytes written and the size of each write.

#include "QVXzlibIntf.h"
#include "conformance_cases.h"
#include "support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

using namespace qvxtest;

namespace {

// Three parameterized suites call decompressInventor() on tables of cases and capture its output
// in a RecordingOutput. One checks streams with a stated result, one checks calls that have no
// usable input, and one cuts valid streams at many lengths. Each test builds its input and output
// afresh, so no state passes from case to case.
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
    // Sizes are compared only when the case states them. An empty c.writes alone means "not
    // stated"; with noWrites set it means that no write may happen.
    if (RecordingOutput::seesEachWrite() && (!c.writes.empty() || c.noWrites)) {
        EXPECT_EQ(out.writeSizes(), c.writes)
            << "writes " << describeSizes(out.writeSizes());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, InventorTest, testing::ValuesIn(inventorCases()),
                         CaseName());

class InventorNoInputTest : public testing::TestWithParam<NoInputCase> {};

TEST_P(InventorNoInputTest, FailsWritingNothing)
{
    const NoInputCase& c = GetParam();
    Bytes stream = noInputStream();
    RecordingOutput out;
    EXPECT_FALSE(decompressInventor(c.nullData ? nullptr : stream.data(), c.length,
                                    out.stream()));
    EXPECT_TRUE(out.bytes().empty()) << out.bytes().size() << " bytes written";
}

INSTANTIATE_TEST_SUITE_P(Cases, InventorNoInputTest, testing::ValuesIn(kNoInputCases), CaseName());

class InventorPrefixTest : public testing::TestWithParam<PrefixCase> {};

// Every prefix of a valid stream fails, never reads past its length, and
// writes exactly what its bytes decompress to, in full passes but the last.
TEST_P(InventorPrefixTest, EveryPrefixFailsCleanly)
{
    const PrefixCase& c = GetParam();
    const Bytes payload = prefixCasePayload(c);
    const Bytes stream = zlibCompress(payload, c.level);
    // The whole stream is left out because it would succeed. With 10 bytes and a stride of 4, the
    // cuts are 1, 5 and 9.
    for (std::size_t n = 1; n < stream.size(); n += c.stride) {
        SCOPED_TRACE("prefix of " + std::to_string(n) + " of " +
                     std::to_string(stream.size()) + " bytes");
        GuardedBytes data(prefixOf(stream, n));
        RecordingOutput out;
        EXPECT_FALSE(decompressInventor(data.data(), data.size(), out.stream()));
        const Bytes want = decodablePrefix(stream, n, payload.size());
        ASSERT_TRUE(out.bytes() == want) << describeDifference(out.bytes(), want);
        const auto& sizes = out.writeSizes();
        // The last write may be short: 2500 decoded bytes give 1024, 1024 and 452. Writing the
        // bound as i + 1 avoids the unsigned wrap that size() - 1 would have when nothing was
        // written.
        for (std::size_t i = 0; i + 1 < sizes.size(); ++i)
            ASSERT_EQ(sizes[i], 1024u) << "write " << i << " of " << describeSizes(sizes);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, InventorPrefixTest, testing::ValuesIn(kPrefixCases), CaseName());

} // namespace
