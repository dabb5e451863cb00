// decompressTorvane2006(): results, the bytes written, the size of each write
// and where the input is left.

#include "QVXzlibIntf.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>

using namespace qvxtest;

namespace {

struct Chunk {
    Bytes payload;
    Bytes stream;
};

Chunk chunkOf(std::size_t n, unsigned seed)
{
    Bytes payload = textPayload(n, seed);
    Bytes stream = zlibCompress(payload);
    return {payload, stream};
}

// The stream with its two header bytes replaced (see zlibHeader()).
Bytes withHeader(Bytes stream, unsigned cmf, unsigned flags)
{
    const Bytes header = zlibHeader(cmf, flags);
    std::copy(header.begin(), header.end(), stream.begin());
    return stream;
}

struct ContainerCase {
    std::string name;
    Bytes input;
    bool prefixAbsent;
    bool result;
    Bytes output;
    std::vector<std::size_t> writes;
    long position; // where the input is left; -1 for its end
    // The call allocates gigabytes, which the environment may refuse (a
    // 32-bit process, ulimit -v): the case then skips.
    bool allocatesGigabytes = false;
    // The input's error indicator is set before the call.
    bool inputErrorSet = false;
    friend void PrintTo(const ContainerCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<ContainerCase> containerCases()
{
    const Chunk a = chunkOf(2500, 1), b = chunkOf(1, 2), c = chunkOf(70000, 3);
    const Bytes dictionary = textPayload(200, 4);
    const Bytes dictStream = zlibCompress(textPayload(900, 5), 6, &dictionary);
    const Bytes lead = containerLead(true);
    const Bytes noPrefixLead = containerLead(false);
    const long leadSize = static_cast<long>(lead.size());

    const auto records = [&](std::initializer_list<const Chunk*> chunks) {
        Bytes out = lead;
        for (const Chunk* ch : chunks)
            appendRecord(out, size32(ch->payload), size32(ch->stream), ch->stream);
        return out;
    };
    const Bytes threeChunks = records({&a, &b, &c});
    const Bytes abc = concat({a.payload, b.payload, c.payload});
    const auto recordsThen = [&](const Bytes& front, std::uint32_t u, std::uint32_t cs,
                                 const Bytes& chunk, bool thenA) {
        Bytes out = front;
        appendRecord(out, u, cs, chunk);
        if (thenA)
            appendRecord(out, size32(a.payload), size32(a.stream), a.stream);
        return out;
    };
    const Bytes leadA = records({&a});
    const long afterA = static_cast<long>(leadA.size());

    // The same bytes read with and without the prefix: at offset 16 lies a
    // zero word, which ends the container when no prefix is skipped.
    Bytes zeroAt16 = noPrefixLead;
    appendRecord(zeroAt16, 0, size32(a.payload));
    zeroAt16.resize(16 + 4);
    appendRecord(zeroAt16, size32(a.payload), size32(a.stream), a.stream);

    Bytes cutStream = c.stream;
    cutStream.resize(cutStream.size() / 2);
    const Bytes garbage(5, 0x5A);

    std::vector<ContainerCase> cases = {
        {"EmptyInput", {}, false, true, {}, {}, 0},
        {"InsidePrefix", Bytes(lead.begin(), lead.begin() + 3), false, true, {}, {}, 3},
        {"InsideHeader", Bytes(lead.begin(), lead.begin() + 11), false, true, {}, {}, 11},
        {"PrefixAndHeaderOnly", lead, false, true, {}, {}, leadSize},
        {"HeaderOnlyNoPrefix", noPrefixLead, true, true, {}, {}, 16},
        {"ThreeChunks", threeChunks, false, true, abc,
         {a.payload.size(), b.payload.size(), c.payload.size()}, -1},
        {"NoPrefixThreeChunks", Bytes(threeChunks.begin() + 4, threeChunks.end()), true, true,
         abc, {a.payload.size(), b.payload.size(), c.payload.size()}, -1},
        {"PrefixSkipped", zeroAt16, false, true, a.payload, {a.payload.size()}, -1},
        {"PrefixTakenAsRecord", zeroAt16, true, true, {}, {}, 24},
        {"UZeroEndsWithChunksAfter", recordsThen(leadA, 0, size32(b.stream), b.stream, true),
         false, true, a.payload, {a.payload.size()}, afterA + 8},
        {"CZeroEndsWithChunksAfter", recordsThen(leadA, 100, 0, b.stream, true),
         false, true, a.payload, {a.payload.size()}, afterA + 8},
        {"ULargerThanOutput", recordsThen(lead, 9000, size32(b.stream), b.stream, true),
         false, true, concat({b.payload, a.payload}), {1, a.payload.size()}, -1},
        {"UOneByteTooSmall", recordsThen(leadA, size32(c.payload) - 1, size32(c.stream),
                                         c.stream, true),
         false, false, a.payload, {a.payload.size()}, afterA + 8 + long(c.stream.size())},
        {"CLongerThanStream", recordsThen(lead, size32(b.payload), size32(b.stream) + 5,
                                          concat({b.stream, garbage}), true),
         false, true, concat({b.payload, a.payload}), {1, a.payload.size()}, -1},
        {"CShorterThanStream", recordsThen(leadA, size32(c.payload), size32(c.stream) - 1,
                                           c.stream, false),
         false, false, a.payload, {a.payload.size()}, afterA + 8 + long(c.stream.size()) - 1},
        {"CorruptChunk", recordsThen(leadA, 5000, size32(b.stream), [&] {
             Bytes s = b.stream; s[s.size() - 1] ^= 1; return s; }(), true),
         false, false, a.payload, {a.payload.size()}, afterA + 8 + long(b.stream.size())},
        {"BadChunkHeader", recordsThen(leadA, 5000, size32(b.stream), [&] {
             Bytes s = b.stream; s[1] ^= 1; return s; }(), true),
         false, false, a.payload, {a.payload.size()}, afterA + 8 + long(b.stream.size())},
        {"DictionaryChunkSkipped", recordsThen(leadA, 5000, size32(dictStream), dictStream, true),
         false, true, concat({a.payload, a.payload}), {a.payload.size(), a.payload.size()}, -1},
        {"DictionaryChunkTooShort", recordsThen(leadA, 5000, 5, Bytes(dictStream.begin(),
                                                                      dictStream.begin() + 5), true),
         false, false, a.payload, {a.payload.size()}, afterA + 8 + 5},
        // The dictionary flag is set, but one other condition of a valid
        // header fails: the chunk fails rather than being skipped.
        {"DictionaryFlagButNotDeflate", recordsThen(leadA, 5000, size32(dictStream),
                                                    withHeader(dictStream, 0x77, 0x20), true),
         false, false, a.payload, {a.payload.size()}, afterA + 8 + long(dictStream.size())},
        {"DictionaryFlagButWindowOver32KiB", recordsThen(leadA, 5000, size32(dictStream),
                                                         withHeader(dictStream, 0x88, 0x20), true),
         false, false, a.payload, {a.payload.size()}, afterA + 8 + long(dictStream.size())},
        {"DictionaryFlagButCheckBitsWrong", recordsThen(leadA, 5000, size32(dictStream), [&] {
             Bytes s = dictStream; s[1] ^= 1; return s; }(), true),
         false, false, a.payload, {a.payload.size()}, afterA + 8 + long(dictStream.size())},
        {"DictionaryIdOnlyIsSkipped", recordsThen(leadA, 5000, 6, Bytes(dictStream.begin(),
                                                                        dictStream.begin() + 6), true),
         false, true, concat({a.payload, a.payload}), {a.payload.size(), a.payload.size()}, -1},
        // A record cut short by the end of the input.
        {"CutInsideU", concat({leadA, {0x10, 0x00}}), false, false, a.payload,
         {a.payload.size()}, afterA + 2},
        {"CutInsideCAfterNonZeroU", concat({leadA, {0x10, 0, 0, 0, 0x20}}), false, false,
         a.payload, {a.payload.size()}, afterA + 5},
        {"CutInsideCAfterZeroU", concat({leadA, {0, 0, 0, 0, 0x20}}), false, true, a.payload,
         {a.payload.size()}, afterA + 5},
        {"CutAfterSizes", recordsThen(leadA, 100, 100, {}, false), false, false, a.payload,
         {a.payload.size()}, afterA + 8},
        {"DataCutButStreamComplete", recordsThen(leadA, size32(b.payload), size32(b.stream) + 50,
                                                 b.stream, false),
         false, true, concat({a.payload, b.payload}), {a.payload.size(), b.payload.size()}, -1},
        {"DataCutInsideStream", recordsThen(leadA, size32(c.payload), size32(c.stream),
                                            cutStream, false),
         false, false, a.payload, {a.payload.size()}, -1},
        {"LargestSizesOnTinyInput", recordsThen(leadA, 0xFFFFFFFFu, 0xFFFFFFFFu, b.stream, false),
         false, true, concat({a.payload, b.payload}), {a.payload.size(), b.payload.size()}, -1,
         true},
        // A stream whose error indicator is already set fails at its first
        // short read, here the end of the input, even though no read failed.
        {"InputErrorAlreadySet", threeChunks, false, false, abc,
         {a.payload.size(), b.payload.size(), c.payload.size()}, -1, false, true},
    };
    return cases;
}

class ContainerTest : public testing::TestWithParam<ContainerCase> {};

TEST_P(ContainerTest, ResultBytesWritesAndPosition)
{
    const ContainerCase& c = GetParam();
    InputFile in(c.input);
    RecordingOutput out;
    if (c.inputErrorSet) {
        in.setErrorIndicator();
        ASSERT_NE(std::ferror(in.stream()), 0);
    }

    bool result;
    try {
        result = decompressTorvane2006(in.stream(), out.stream(), c.prefixAbsent);
    } catch (const std::bad_alloc&) {
        if (!c.allocatesGigabytes)
            throw;
        GTEST_SKIP() << "this process may not allocate two buffers of 4 GiB - 1";
    }
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(out.bytes() == c.output) << describeDifference(out.bytes(), c.output);
    if (RecordingOutput::seesEachWrite()) {
        EXPECT_EQ(out.writeSizes(), c.writes) << "writes " << describeSizes(out.writeSizes());
    }
    const long want = c.position < 0 ? static_cast<long>(c.input.size()) : c.position;
    EXPECT_EQ(in.position(), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, ContainerTest, testing::ValuesIn(containerCases()),
                         CaseName());

// A read error is an I/O failure, not the end of the container, wherever it
// strikes; the chunks before it stay written.
struct ReadErrorCase {
    const char* name;
    bool afterFirstChunk;  // the offset counts from the second record
    std::size_t offset;    // bytes delivered before the error
    friend void PrintTo(const ReadErrorCase& c, std::ostream* os) { *os << c.name; }
};

class ContainerReadErrorTest : public testing::TestWithParam<ReadErrorCase> {};

TEST_P(ContainerReadErrorTest, FailsTheCall)
{
    const ReadErrorCase& c = GetParam();
    if (!FailingInput::available())
        GTEST_SKIP() << "an input that fails part-way needs custom streams (fopencookie)";
    const Chunk a = chunkOf(2500, 1);
    Bytes input = containerLead(true);
    appendRecord(input, size32(a.payload), size32(a.stream), a.stream);
    appendRecord(input, size32(a.payload), size32(a.stream), a.stream);
    const std::size_t firstRecordEnd = 20 + 8 + a.stream.size();
    FailingInput in(input, (c.afterFirstChunk ? firstRecordEnd : 0) + c.offset);
    RecordingOutput out;

    EXPECT_FALSE(decompressTorvane2006(in.stream(), out.stream(), false));
    const Bytes want = c.afterFirstChunk ? a.payload : Bytes{};
    EXPECT_TRUE(out.bytes() == want) << describeDifference(out.bytes(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContainerReadErrorTest,
    testing::Values(ReadErrorCase{"AtStart", false, 0},
                    ReadErrorCase{"InsideHeader", false, 10},
                    ReadErrorCase{"BeforeFirstRecord", false, 20},
                    ReadErrorCase{"InsideSizes", false, 24},
                    ReadErrorCase{"InsideChunkData", false, 40},
                    ReadErrorCase{"BeforeSecondRecord", true, 0},
                    ReadErrorCase{"InsideSecondChunk", true, 9}),
    CaseName());

// The size fields are little-endian on every host: each chunk of
// byteOrderContainer() is written whole, in one write, and the call reads
// the container to its end.
struct ByteOrderCase {
    const char* name;
    bool prefixAbsent;
    friend void PrintTo(const ByteOrderCase& c, std::ostream* os) { *os << c.name; }
};

class ContainerByteOrderTest : public testing::TestWithParam<ByteOrderCase> {};

TEST_P(ContainerByteOrderTest, SizesAreLittleEndian)
{
    const ByteOrderCase& c = GetParam();
    const ByteOrderContainer& container = byteOrderContainer();
    const Bytes input = c.prefixAbsent ? Bytes(container.bytes.begin() + 4, container.bytes.end()) : container.bytes;
    InputFile in(input);
    RecordingOutput out;

    EXPECT_TRUE(decompressTorvane2006(in.stream(), out.stream(), c.prefixAbsent));
    std::vector<std::size_t> chunkSizes;
    for (const ByteOrderChunk& chunk : container.chunks)
        chunkSizes.push_back(chunk.payload.size());
    if (RecordingOutput::seesEachWrite()) {
        EXPECT_EQ(out.writeSizes(), chunkSizes) << "writes " << describeSizes(out.writeSizes()) << ", chunks "
                                                << describeSizes(chunkSizes);
    }
    EXPECT_TRUE(out.bytes() == container.output) << describeDifference(out.bytes(), container.output);
    EXPECT_EQ(in.position(), static_cast<long>(input.size()));
}

INSTANTIATE_TEST_SUITE_P(Cases, ContainerByteOrderTest,
                         testing::Values(ByteOrderCase{"WithPrefix", false}, ByteOrderCase{"WithoutPrefix", true}),
                         CaseName());

// Sizes of 4 GiB - 1 on a tiny input are allocated but never touched: the
// process's peak resident memory hardly moves.
TEST(ContainerMemory, LargestSizesTouchLittleMemory)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer writes shadow memory for every allocation";
#elif defined(_WIN32)
    GTEST_SKIP() << "the C runtime's heap here touches the pages of large blocks (wine's does)";
#endif
    const Chunk b = chunkOf(100, 2);
    Bytes input = containerLead(true);
    appendRecord(input, 0xFFFFFFFFu, 0xFFFFFFFFu, b.stream);
    InputFile in(input);
    RecordingOutput out;
    const long before = peakResidentKiB();
    bool result;
    try {
        result = decompressTorvane2006(in.stream(), out.stream(), false);
    } catch (const std::bad_alloc&) {
        GTEST_SKIP() << "this process may not allocate two buffers of 4 GiB - 1";
    }
    const long growthKiB = peakResidentKiB() - before;
    EXPECT_TRUE(result);
    EXPECT_TRUE(out.bytes() == b.payload);
    EXPECT_LT(growthKiB, 64 * 1024) << "peak resident memory grew by " << growthKiB << " KiB";
}

} // namespace
