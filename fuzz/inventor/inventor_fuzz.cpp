// decompressInventor() on arbitrary bytes, checked against two decodes of the
// same bytes: the plainest possible loop of 1024-byte inflate() passes,
// written here, and the module's own pass loop that its block path must
// match.  The result, every byte and every write must agree.

#include "QVXzlibIntf.h"
#include "fuzz_support.h"
#include "memory_inflate.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>

using qvxfuzz::Bytes;
using qvxfuzz::Capture;

namespace {

struct Decoded {
    bool result;
    Capture output;
};

// One inflate() call per 1024-byte pass; a pass is written when the call
// succeeds, and the stream's end or any other result stops the loop.
Decoded plainPasses(const unsigned char* data, std::size_t size)
{
    Decoded d{false, {}};
    if (data == nullptr || size == 0)
        return d;
    z_stream s{};
    if (inflateInit(&s) != Z_OK)
        return d;
    s.next_in = const_cast<unsigned char*>(data);
    s.avail_in = static_cast<uInt>(size);
    unsigned char pass[1024];
    for (;;) {
        s.next_out = pass;
        s.avail_out = sizeof pass;
        const int ret = inflate(&s, Z_NO_FLUSH);
        if (ret != Z_OK && ret != Z_STREAM_END)
            break;
        const std::size_t n = sizeof pass - s.avail_out;
        if (n > 0) {
            d.output.writes.push_back(n);
            d.output.bytes.insert(d.output.bytes.end(), pass, pass + n);
        }
        if (ret == Z_STREAM_END) {
            d.result = true;
            break;
        }
    }
    inflateEnd(&s);
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // An exact-size copy, so that any read past its end is caught.
    Bytes input(data, data + size);
    unsigned char* bytes = input.empty() ? nullptr : input.data();
    const auto length = static_cast<std::uint32_t>(size);

    qvxfuzz::CaptureStream exported;
    const bool result = decompressInventor(bytes, length, exported.stream());

    qvxfuzz::CaptureStream passes;
    const bool passesResult =
        bytes != nullptr && qvx::inflateInPasses(qvx::moduleStreamCalls(), bytes, length, passes.stream(), 0);

    const Decoded plain = plainPasses(bytes, size);
    qvxfuzz::require(result == plain.result, "result against the plain loop");
    qvxfuzz::require(exported.capture() == plain.output, "output against the plain loop");
    qvxfuzz::require(result == passesResult, "result against the pass loop");
    qvxfuzz::require(exported.capture() == passes.capture(), "output against the pass loop");
    return 0;
}
