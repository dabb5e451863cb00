// One place for the large buffers of the whole process.  The tool replaces
// the array forms of operator new and delete, which the module's own new[]
// for a chunk's two buffers reaches too, being bound to the program's; a
// buffer of kLargeBuffer bytes or more that is deleted is kept here, as
// long as what is kept stays within a limit, and handed out again for the
// next one of its size, on whichever thread asks.  glibc's malloc would
// keep it in the heap of the thread that freed it, one heap per thread, so
// that memory would grow with the threads however few chunks are held.
//
// What is not kept goes back to the system at once (platform::tuneAllocator
// maps large allocations on their own).  Every function here may be called
// from any thread.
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
