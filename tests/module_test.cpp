// The module as a host sees it: its exports, the library file, and what the
// two decompression calls do when the output stream fails.

#include "QVXzlibIntf.h"
#include "support.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <memory>
#include <set>
#include <sstream>

using namespace qvxtest;

namespace {

TEST(Module, ExportsExactlyTheThreeSymbols)
{
    const std::string command =
        std::string("nm -D --defined-only ") + QVXZLIBINTF_LIBRARY_PATH;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    std::array<char, 512> line{};
    while (std::fgets(line.data(), line.size(), pipe.get()) != nullptr) {
        std::istringstream fields(line.data());
        std::string address, type, name;
        if (fields >> address >> type >> name)
            names.insert(name);
    }
    const std::set<std::string> want = {
        "QUORVEL_TESKAR_INTERNAL_QVXzlibIntf",
        "_Z18decompressInventorPhjP8_IO_FILE",
        "_Z21decompressTorvane2006P8_IO_FILES0_b",
    };
    std::string got;
    for (const auto& n : names)
        got += n + " ";
    EXPECT_EQ(names, want) << "exported: " << got;
}

TEST(Module, LoadsByFileNameAndAnswersTheMarker)
{
    std::unique_ptr<void, int (*)(void*)> handle(
        dlopen(QVXZLIBINTF_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL), dlclose);
    ASSERT_NE(handle, nullptr) << dlerror();
    using Marker = int (*)();
    auto marker = reinterpret_cast<Marker>(
        dlsym(handle.get(), "QUORVEL_TESKAR_INTERNAL_QVXzlibIntf"));
    ASSERT_NE(marker, nullptr) << dlerror();
    EXPECT_EQ(marker(), 1);

    using Inventor = bool (*)(unsigned char*, std::uint32_t, FILE*);
    auto inventor = reinterpret_cast<Inventor>(
        dlsym(handle.get(), "_Z18decompressInventorPhjP8_IO_FILE"));
    ASSERT_NE(inventor, nullptr) << dlerror();
    const Bytes payload = textPayload(3000);
    Bytes stream = zlibCompress(payload);
    RecordingOutput out;
    EXPECT_TRUE(inventor(stream.data(), static_cast<std::uint32_t>(stream.size()),
                         out.stream()));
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

// A failed write fails the call, whether the stream reports a short count or
// only sets its error indicator.
enum class Sink { CookieFailsAtWrite2, UnbufferedDevFull, BufferedDevFull, CookieFailsAtWrite1 };

struct OutputFailureCase {
    const char* name;
    Sink sink;
    bool container;
    friend void PrintTo(const OutputFailureCase& c, std::ostream* os) { *os << c.name; }
};

class OutputFailureTest : public testing::TestWithParam<OutputFailureCase> {};

bool decompressInto(bool container, FILE* output, const Bytes& stream,
                    const Bytes& secondStream)
{
    if (!container) {
        Bytes copy = stream;
        return decompressInventor(copy.data(), static_cast<std::uint32_t>(copy.size()),
                                  output);
    }
    Bytes bytes = containerLead(false);
    appendRecord(bytes, 20000, static_cast<std::uint32_t>(stream.size()), stream);
    appendRecord(bytes, 20000, static_cast<std::uint32_t>(secondStream.size()),
                 secondStream);
    InputFile in(bytes);
    return decompressTorvane2006(in.stream(), output, true);
}

TEST_P(OutputFailureTest, FailsTheCall)
{
    const OutputFailureCase& c = GetParam();
    const Bytes payload = textPayload(10000);
    const Bytes stream = zlibCompress(payload);
    const Bytes second = zlibCompress(textPayload(10000, 2));
    if (c.sink == Sink::CookieFailsAtWrite2 || c.sink == Sink::CookieFailsAtWrite1) {
        RecordingOutput out(c.sink == Sink::CookieFailsAtWrite2 ? 1 : 0);
        EXPECT_FALSE(decompressInto(c.container, out.stream(), stream, second));
        // The writes before the failure landed; nothing after it was tried.
        const Bytes want = c.sink == Sink::CookieFailsAtWrite1 ? Bytes{}
                           : c.container ? payload
                                         : Bytes(payload.begin(), payload.begin() + 1024);
        EXPECT_TRUE(out.bytes() == want) << describeDifference(out.bytes(), want);
        return;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> full(std::fopen("/dev/full", "w"), std::fclose);
    ASSERT_NE(full, nullptr);
    if (c.sink == Sink::UnbufferedDevFull)
        std::setvbuf(full.get(), nullptr, _IONBF, 0);
    EXPECT_FALSE(decompressInto(c.container, full.get(), stream, second));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputFailureTest,
    testing::Values(
        OutputFailureCase{"InventorCookieFailsAtWrite2", Sink::CookieFailsAtWrite2, false},
        OutputFailureCase{"InventorUnbufferedDevFull", Sink::UnbufferedDevFull, false},
        OutputFailureCase{"InventorBufferedDevFull", Sink::BufferedDevFull, false},
        OutputFailureCase{"InventorCookieFailsAtWrite1", Sink::CookieFailsAtWrite1, false},
        OutputFailureCase{"ContainerCookieFailsAtWrite2", Sink::CookieFailsAtWrite2, true},
        OutputFailureCase{"ContainerUnbufferedDevFull", Sink::UnbufferedDevFull, true},
        OutputFailureCase{"ContainerBufferedDevFull", Sink::BufferedDevFull, true}),
    CaseName());

} // namespace
