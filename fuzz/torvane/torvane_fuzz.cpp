// decompressTorvane2006() on arbitrary containers, checked against a plain
// reader written here over the same bytes in memory: the result, the bytes
// written and where the input is left must agree.
//
// The first input byte chooses prefixAbsent; the rest is the container.
// Before the call, each record's sizes are clamped in place so that C stays
// within what the input holds (plus a little, to reach records cut short) and
// U within a bound, so that the run explores chunks rather than allocation.

#include "QVXzlibIntf.h"
#include "fuzz_support.h"
#include "torvane/clamp_sizes.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>

using qvxfuzz::Bytes;
using qvxfuzz::clampSizes;
using qvxfuzz::leadSize;
using qvxfuzz::load32;

namespace {

struct Read {
    bool result;
    Bytes output;
    std::size_t position;
};

// Inflates one chunk into at most u bytes: 1 written, 0 skipped (it asks for
// a dictionary), -1 failed.
int inflateChunk(const unsigned char* chunk, std::size_t n, std::size_t u, Bytes& output)
{
    z_stream s{};
    if (inflateInit(&s) != Z_OK)
        return -1;
    Bytes out(u);
    s.next_in = const_cast<unsigned char*>(chunk);
    s.avail_in = static_cast<uInt>(n);
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(u);
    const int ret = inflate(&s, Z_FINISH);
    const std::size_t produced = u - s.avail_out;
    inflateEnd(&s);
    if (ret == Z_NEED_DICT)
        return 0;
    if (ret != Z_STREAM_END)
        return -1;
    output.insert(output.end(), out.begin(), out.begin() + static_cast<long>(produced));
    return 1;
}

Read plainReader(const Bytes& c, bool prefixAbsent)
{
    const std::size_t n = c.size();
    if (n < leadSize(prefixAbsent))
        return {true, {}, n};
    Read r{false, {}, leadSize(prefixAbsent)};
    for (;;) {
        const std::size_t left = n - r.position;
        if (left == 0) {
            r.result = true;
            return r;
        }
        if (left < 4) {
            r.position = n;
            return r;
        }
        const std::uint32_t u = load32(&c[r.position]);
        if (left < 8) {
            r.position = n;
            r.result = u == 0;
            return r;
        }
        const std::uint32_t cs = load32(&c[r.position + 4]);
        r.position += 8;
        if (u == 0 || cs == 0) {
            r.result = true;
            return r;
        }
        const std::size_t got = std::min<std::size_t>(cs, n - r.position);
        const int chunk = inflateChunk(&c[r.position], got, u, r.output);
        r.position += got;
        if (chunk < 0)
            return r;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const Bytes fuzzInput(data, data + size);
    const bool prefixAbsent = qvxfuzz::prefixAbsentOf(fuzzInput);
    Bytes container(fuzzInput.begin() + 1, fuzzInput.end());
    clampSizes(container, prefixAbsent);

    unsigned char empty = 0;
    FILE* input = fmemopen(container.empty() ? &empty : container.data(),
                           container.size(), "r");
    if (input == nullptr)
        return 0;
    qvxfuzz::CaptureStream output;
    const bool result = decompressTorvane2006(input, output.stream(), prefixAbsent);
    const long position = std::ftell(input);
    std::fclose(input);

    const Read want = plainReader(container, prefixAbsent);
    qvxfuzz::require(result == want.result, "result against the plain reader");
    qvxfuzz::require(output.capture().bytes == want.output, "output against the plain reader");
    qvxfuzz::require(position == static_cast<long>(want.position),
                     "input position against the plain reader");
    return 0;
}
