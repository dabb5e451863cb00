#include "torvane/buffer_cache.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <new>

#include "platform/platform.h"

namespace qvxinflate {

namespace {

// AddressSanitizer checks the bounds of the blocks that its malloc gives,
// their use once freed and their leaks, and knows nothing of pages mapped
// here: under it, every buffer comes from malloc and none is kept.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

// Each block starts with its size, 0 for a small one from malloc, and hands
// out what follows; the header keeps the alignment that new[] promises.
constexpr std::size_t kHeader = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
static_assert(kHeader >= sizeof(std::size_t), "the header holds a size");

// A large buffer is mapped on its own (platform::mapBuffer), so that it goes
// back to the system whole, wherever it was used: from a heap, it would go
// back to the heap it came from, where a hole left by it is still address
// space.  Large buffers come in sizes of an eighth of the power of two below
// them, so that buffers of much the same size share one: at most a quarter
// is wasted; the block adds a page for its header.  Under a limit on the
// address space (ulimit -v) they come in whole pages alone: there the
// rounding would take address space that one call of the module would have.
constexpr std::size_t kPage = 4096;

std::size_t blockSizeFor(std::size_t n)
{
    static const bool exactSizes = platform::addressSpaceLimit() != 0;
    if (exactSizes)
        return (n + kPage - 1) / kPage * kPage + kPage;
    std::size_t step = kLargeBuffer / 8;
    while (step < n / 8)
        step *= 2;
    return (n + step - 1) / step * step + kPage;
}

// Buffers are kept while they stay within the limit; those kept beyond a
// lowered limit go back once a buffer of another size must be taken from
// the system, so that a chunk admitted, which lowers it, still finds the
// buffers the chunk before it gave back.
class Cache {
public:
    // The one of its size kept last, whose pages are the likeliest to be in
    // the processor's caches still.
    void* take(std::size_t capacity)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        auto found = kept_.upper_bound(capacity);
        if (found == kept_.begin() || std::prev(found)->first != capacity) {
            shrinkTo(limit_.load(std::memory_order_relaxed));
            return nullptr;
        }
        --found;
        void* block = found->second;
        kept_.erase(found);
        bytes_ -= capacity;
        return block;
    }

    // False when the block is not kept: the caller gives it back.
    bool keep(void* block, std::size_t capacity) noexcept
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t limit = limit_.load(std::memory_order_relaxed);
        if (bytes_ > limit || capacity > limit - bytes_)
            return false;
        try {
            kept_.emplace(capacity, block);
        } catch (const std::bad_alloc&) {
            return false;
        }
        bytes_ += capacity;
        return true;
    }

    void setLimit(std::uint64_t limit) { limit_.store(limit, std::memory_order_relaxed); }

    void drop()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        shrinkTo(0);
    }

    std::uint64_t bytes()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }

private:
    // The largest go first: they are the fewest to give back.
    void shrinkTo(std::uint64_t limit)
    {
        while (bytes_ > limit) {
            const auto largest = std::prev(kept_.end());
            bytes_ -= largest->first;
            platform::unmapBuffer(largest->second, largest->first);
            kept_.erase(largest);
        }
    }

    std::mutex mutex_;
    std::multimap<std::size_t, void*> kept_;
    std::uint64_t bytes_ = 0;
    std::atomic<std::uint64_t> limit_{0};
};

// Made at the first use, which may come before main(), and never destroyed,
// since buffers may be deleted after static objects are.
Cache& cache()
{
    static Cache& made = *new Cache;
    return made;
}

void* hand(void* block, std::size_t capacity)
{
    if (block == nullptr)
        return nullptr;
    *static_cast<std::size_t*>(block) = capacity;
    return static_cast<unsigned char*>(block) + kHeader;
}

// Null when there is no memory.  A large buffer that the system cannot give
// is asked again once the kept ones are given back.
void* allocateArray(std::size_t n)
{
    if (n > std::numeric_limits<std::size_t>::max() / 2)
        return nullptr;
    if (n < kLargeBuffer || kAddressSanitizer)
        return hand(std::malloc(n + kHeader), 0);
    const std::size_t size = blockSizeFor(n);
    void* block = cache().take(size);
    if (block == nullptr)
        block = platform::mapBuffer(size);
    if (block == nullptr) {
        cache().drop();
        block = platform::mapBuffer(size);
    }
    return hand(block, size);
}

void* allocateArrayOrThrow(std::size_t n)
{
    for (;;) {
        if (void* p = allocateArray(n))
            return p;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}

void freeArray(void* p) noexcept
{
    if (p == nullptr)
        return;
    void* block = static_cast<unsigned char*>(p) - kHeader;
    const std::size_t size = *static_cast<std::size_t*>(block);
    if (size == 0)
        std::free(block);
    else if (!cache().keep(block, size))
        platform::unmapBuffer(block, size);
}

} // namespace

void setBufferCacheLimit(std::uint64_t bytes)
{
    cache().setLimit(bytes);
}

void dropBufferCache()
{
    cache().drop();
}

std::uint64_t bufferCacheBytes()
{
    return cache().bytes();
}

} // namespace qvxinflate

// The replaceable array forms, for the whole program and the module it
// loads.
void* operator new[](std::size_t n)
{
    return qvxinflate::allocateArrayOrThrow(n);
}

void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    try {
        return qvxinflate::allocateArrayOrThrow(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void operator delete[](void* p) noexcept
{
    qvxinflate::freeArray(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    qvxinflate::freeArray(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    qvxinflate::freeArray(p);
}
