// decompressTorvane2006(): results, the bytes written, the size of each write
// and where the input is left.

#include "QVXzlibIntf.h"
#include "conformance_cases.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>

using namespace qvxtest;

namespace {

// Each ContainerCase supplies an input and the result, output bytes, write sizes and final input
// position expected for it.
class ContainerTest : public testing::TestWithParam<ContainerCase> {};

TEST_P(ContainerTest, ResultBytesWritesAndPosition)
{
    const ContainerCase& c = GetParam();
    InputFile in(c.input);
    RecordingOutput out;
    // The indicator is set before the call, and the assertion stops the case if that did not take
    // effect, since the call would then be tested on an ordinary stream.
    if (c.inputErrorSet) {
        in.setErrorIndicator();
        ASSERT_NE(std::ferror(in.stream()), 0);
    }

    bool result;
    try {
        result = decompressTorvane2006(in.stream(), out.stream(), c.prefixAbsent);
    } catch (const std::bad_alloc&) {
        // Only a case marked as allocating gigabytes may run out of memory and be skipped. For the
        // others the exception goes on to the test framework and fails the test.
        if (!c.allocatesGigabytes)
            throw;
        GTEST_SKIP() << "this process may not allocate two buffers of 4 GiB - 1";
    }
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(out.bytes() == c.output) << describeDifference(out.bytes(), c.output);
    // Write sizes are compared only where the recorder can see each write; the joined bytes are
    // checked above in either case.
    if (RecordingOutput::seesEachWrite()) {
        EXPECT_EQ(out.writeSizes(), c.writes) << "writes " << describeSizes(out.writeSizes());
    }
    // A negative position stands for the end of the input: with -1 and 48 input bytes, 48 is
    // expected. Zero is a real position, the untouched start.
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
    // Both records are the same, so output of exactly one payload shows that the first chunk was
    // kept and nothing of the second was written.
    appendRecord(input, size32(a.payload), size32(a.stream), a.stream);
    appendRecord(input, size32(a.payload), size32(a.stream), a.stream);
    // The first record ends after 20 bytes of prefix and header, 8 size bytes and the stream. With
    // a 100-byte stream that is 128, to which the case's offset is added.
    const std::size_t firstRecordEnd = 20 + 8 + a.stream.size();
    FailingInput in(input, (c.afterFirstChunk ? firstRecordEnd : 0) + c.offset);
    RecordingOutput out;

    EXPECT_FALSE(decompressTorvane2006(in.stream(), out.stream(), false));
    const Bytes want = c.afterFirstChunk ? a.payload : Bytes{};
    EXPECT_TRUE(out.bytes() == want) << describeDifference(out.bytes(), want);
}

// The first record's sizes fill bytes 20 to 27, so offset 24 splits them and 40 falls 12 bytes
// into the data. After the first record, 0 is the boundary where a plain end of input would finish
// the container, and 9 is one byte into the second chunk's data.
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
class ContainerByteOrderTest : public testing::TestWithParam<ByteOrderCase> {};

TEST_P(ContainerByteOrderTest, SizesAreLittleEndian)
{
    const ByteOrderCase& c = GetParam();
    const ByteOrderContainer& container = byteOrderContainer();
    const Bytes input = byteOrderInput(c);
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
    // The position is measured against the input built for this case, not container.bytes, as the
    // input depends on the case.
    EXPECT_EQ(in.position(), static_cast<long>(input.size()));
}

INSTANTIATE_TEST_SUITE_P(Cases, ContainerByteOrderTest, testing::ValuesIn(kByteOrderCases), CaseName());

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
    // Both size fields state 4 GiB - 1, while the data that follows is only the short stream of a
    // 100-byte payload. The call must still succeed and write just those 100 bytes.
    appendRecord(input, 0xFFFFFFFFu, 0xFFFFFFFFu, b.stream);
    InputFile in(input);
    RecordingOutput out;
    // The peak never falls, so it is read once the input and the recorder exist, and the
    // difference is what the call adds to it.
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
    // The bound is 64 MiB, far below the nearly 8 GiB that the two buffers would take if their
    // pages were touched.
    EXPECT_LT(growthKiB, 64 * 1024) << "peak resident memory grew by " << growthKiB << " KiB";
}

} // namespace
