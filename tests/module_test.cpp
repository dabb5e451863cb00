// The module as a host sees it: its exports, the library file, and what the
// two decompression calls do when the output stream fails.

#include "QVXzlibIntf.h"
#include "conformance_cases.h"
#include "support.h"

#include <gtest/gtest.h>

#include <memory>

using namespace qvxtest;

namespace {

// The library is found by its file name and its exports by their names: the
// marker's plain one, and the decorated name of decompressInventor() that
// this platform's compiler gives (QVXZLIBINTF_INVENTOR_SYMBOL).
TEST(Module, LoadsByFileNameAndAnswersTheMarker)
{
    LoadedLibrary library(QVXZLIBINTF_LIBRARY_FILE);
    ASSERT_TRUE(library.loaded()) << library.error();
    using Marker = int (*)();
    auto marker = reinterpret_cast<Marker>(library.symbol("QUORVEL_TESKAR_INTERNAL_QVXzlibIntf"));
    ASSERT_NE(marker, nullptr) << library.error();
    EXPECT_EQ(marker(), 1);

    using Inventor = bool (*)(unsigned char*, QVXzlibIntfLength, FILE*);
    auto inventor = reinterpret_cast<Inventor>(library.symbol(QVXZLIBINTF_INVENTOR_SYMBOL));
    ASSERT_NE(inventor, nullptr) << library.error();
    const Bytes payload = textPayload(3000);
    Bytes stream = zlibCompress(payload);
    RecordingOutput out;
    EXPECT_TRUE(inventor(stream.data(), static_cast<std::uint32_t>(stream.size()), out.stream()));
    EXPECT_TRUE(out.bytes() == payload) << describeDifference(out.bytes(), payload);
    EXPECT_EQ(marker(), 1);
}

// Nothing is remembered between calls: the same input gives the same output,
// and the marker answers the same before and after.
TEST(Module, RepeatedCallsGiveTheSameOutput)
{
    const Bytes payload = textPayload(5000);
    Bytes stream = zlibCompress(payload);
    Bytes container = containerLead(true);
    appendRecord(container, 5000, static_cast<std::uint32_t>(stream.size()), stream);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(QUORVEL_TESKAR_INTERNAL_QVXzlibIntf(), 1);
        RecordingOutput inventorOut;
        EXPECT_TRUE(decompressInventor(stream.data(),
                                       static_cast<std::uint32_t>(stream.size()),
                                       inventorOut.stream()));
        EXPECT_TRUE(inventorOut.bytes() == payload);
        InputFile in(container);
        RecordingOutput torvaneOut;
        EXPECT_TRUE(decompressTorvane2006(in.stream(), torvaneOut.stream(), false));
        EXPECT_TRUE(torvaneOut.bytes() == payload);
    }
}

class OutputFailureTest : public testing::TestWithParam<OutputFailureCase> {};

bool decompressInto(bool container, FILE* output)
{
    if (!container) {
        Bytes stream = outputFailureStream();
        return decompressInventor(stream.data(), static_cast<std::uint32_t>(stream.size()),
                                  output);
    }
    InputFile in(outputFailureContainer());
    return decompressTorvane2006(in.stream(), output, true);
}

TEST_P(OutputFailureTest, FailsTheCall)
{
    const OutputFailureCase& c = GetParam();
    const Bytes payload = outputFailurePayload();
    switch (c.sink) {
    case Sink::FailsAtWrite2:
        if (!RecordingOutput::seesEachWrite())
            GTEST_SKIP() << "failing a later write needs custom streams (fopencookie)";
        [[fallthrough]];
    case Sink::FailsAtWrite1: {
        RecordingOutput out(c.sink == Sink::FailsAtWrite2 ? 1 : 0);
        EXPECT_FALSE(decompressInto(c.container, out.stream()));
        // The writes before the failure landed; nothing after it was tried.
        const Bytes want = c.sink == Sink::FailsAtWrite1 ? Bytes{}
                           : c.container ? payload
                                         : Bytes(payload.begin(), payload.begin() + 1024);
        EXPECT_TRUE(out.bytes() == want) << describeDifference(out.bytes(), want);
        break;
    }
    case Sink::ErrorAlreadySet: {
        RecordingOutput out;
        out.setErrorIndicator();
        ASSERT_NE(std::ferror(out.stream()), 0);
        EXPECT_FALSE(decompressInto(c.container, out.stream()));
        break;
    }
    case Sink::UnbufferedFull:
    case Sink::BufferedFull: {
        std::unique_ptr<FILE, int (*)(FILE*)> full(openFullOutput(c.sink == Sink::UnbufferedFull),
                                                   std::fclose);
        EXPECT_FALSE(decompressInto(c.container, full.get()));
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputFailureTest, testing::ValuesIn(kOutputFailureCases), CaseName());

} // namespace
