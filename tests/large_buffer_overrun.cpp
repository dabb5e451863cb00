// Writes one byte past a buffer of the tool's large size, got from new[] as
// a program linked with the tool gets it, after one of the same size was
// deleted, which the cache keeps for reuse where it keeps buffers.  Run under
// AddressSanitizer, which must report the write and end the program with a
// failing status: if it does not, the program says so and exits with 0.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "torvane/buffer_cache.h"

int main()
{
    constexpr std::size_t size = 200000;
    static_assert(size >= qvxinflate::kLargeBuffer, "a buffer the cache would keep");
    qvxinflate::setBufferCacheLimit(std::uint64_t{1} << 30);
    // Through volatile objects, so that neither buffer is optimised away,
    // the write past the end is made as written, and the compiler knows
    // no size to check it against: it is for the allocator's bounds alone.
    unsigned char* volatile deleted = new unsigned char[size];
    delete[] deleted;
    unsigned char* volatile buffer = new unsigned char[size];
    volatile unsigned char* bytes = buffer;
    volatile std::size_t past = size;
    bytes[past] = 1;
    delete[] buffer;
    std::puts("a write past a buffer of the tool's went unreported");
    return 0;
}
