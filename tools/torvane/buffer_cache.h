// One place for the large buffers of the whole process.  The tool replaces
// the array forms of operator new and delete; a buffer of kLargeBuffer
// bytes or more that is deleted is kept here, as long as what is kept stays
// within a limit, and handed out again for the next one of its size, on
// whichever thread asks.  On Linux the module's own new[] for a chunk's two
// buffers, being bound to the program's, comes here too; a Windows DLL's
// new[] is its own runtime's, not the program's, so that there only the
// tool's own buffers (a batch's records, input and output) are kept.
//
// A buffer kept has its pages in memory already.  Without the cache every
// chunk would have fresh ones: glibc maps a block of that size on its own
// (platform::tuneAllocator sets its mmap threshold there) and unmaps it when
// it is freed, and the system zero-fills each page of a new mapping as it is
// first touched, with many threads contending for the process's mappings
// (bench/compare-tools, chunks of 4 KiB and more: without the cache, 1.1 to
// 1.6 times the CPU time, up to 2.3 times the wall time on 14 workers).  Left
// in glibc's heaps, a freed block would go back to the heap it came from, one
// heap per thread, which keeps it for that heap's threads alone, so that
// memory would grow with the threads rather than with the chunks held, which
// the limit here follows.
//
// What is not kept goes back to the system at once, each large buffer
// being mapped on its own.  Under AddressSanitizer nothing is kept: every
// buffer comes from malloc, whose bounds, use after delete and leaks it
// checks.  Every function here may be called from any thread.
#ifndef QVXINFLATE_BUFFER_CACHE_H
#define QVXINFLATE_BUFFER_CACHE_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

namespace qvxinflate {

// The smallest buffer that is kept for reuse.
constexpr std::size_t kLargeBuffer = std::size_t{128} << 10;

// Keeps at most bytes of deleted buffers from now on (0, the default: none);
// what is kept beyond it goes back before the system is next asked for a
// large buffer.
void setBufferCacheLimit(std::uint64_t bytes);

// Gives back every buffer kept, as before a call that must have all the
// memory there is.
void dropBufferCache();

// The bytes of the buffers kept.
std::uint64_t bufferCacheBytes();

// An allocator for containers whose blocks should come from the cache when
// they are large, as those of new[] do: std::allocator's come from malloc.
template <typename T>
struct CachedAllocator {
    using value_type = T;
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "new[] aligns it");

    CachedAllocator() = default;
    template <typename U>
    CachedAllocator(const CachedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n)
    {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_alloc();
        return reinterpret_cast<T*>(new unsigned char[n * sizeof(T)]);
    }
    void deallocate(T* p, std::size_t) noexcept { delete[] reinterpret_cast<unsigned char*>(p); }

    template <typename U>
    bool operator==(const CachedAllocator<U>&) const noexcept { return true; }
    template <typename U>
    bool operator!=(const CachedAllocator<U>&) const noexcept { return false; }
};

} // namespace qvxinflate

#endif
