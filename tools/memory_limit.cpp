#include "memory_limit.h"

#include <atomic>
#include <cstdlib>
#include <limits>

namespace qvxinflate {

namespace {

// Each block starts with its size, so that delete[] can subtract it; the
// header keeps the alignment that new[] promises.
constexpr std::size_t kHeaderSize = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
static_assert(alignof(std::max_align_t) >= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
              "malloc must align as new[] does");

std::atomic<std::uint64_t> limit{0};
std::atomic<std::uint64_t> held{0};

// Adds size to the total held, unless that passes the limit.
bool reserve(std::size_t size)
{
    std::uint64_t before = held.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint64_t bound = limit.load(std::memory_order_relaxed);
        if (bound != 0 && (size > bound || before > bound - size))
            return false;
        if (held.compare_exchange_weak(before, before + size, std::memory_order_relaxed))
            return true;
    }
}

// Null when the limit or the system refuses.
void* allocate(std::size_t size, bool& overLimit)
{
    overLimit = false;
    if (size > std::numeric_limits<std::size_t>::max() - kHeaderSize)
        return nullptr;
    if (!reserve(size)) {
        overLimit = true;
        return nullptr;
    }
    void* block = std::malloc(size + kHeaderSize);
    if (block == nullptr) {
        held.fetch_sub(size, std::memory_order_relaxed);
        return nullptr;
    }
    *static_cast<std::size_t*>(block) = size;
    return static_cast<unsigned char*>(block) + kHeaderSize;
}

void release(void* pointer) noexcept
{
    if (pointer == nullptr)
        return;
    void* block = static_cast<unsigned char*>(pointer) - kHeaderSize;
    held.fetch_sub(*static_cast<std::size_t*>(block), std::memory_order_relaxed);
    std::free(block);
}

} // namespace

MemoryLimitExceeded::MemoryLimitExceeded(std::size_t size, std::uint64_t bound)
    : message_("chunk buffer of " + std::to_string(size) + " bytes exceeds the memory limit of " +
               std::to_string(bound) + " bytes")
{
}

void setChunkMemoryLimit(std::uint64_t bytes)
{
    limit.store(bytes, std::memory_order_relaxed);
}

} // namespace qvxinflate

void* operator new[](std::size_t size)
{
    bool overLimit = false;
    if (void* pointer = qvxinflate::allocate(size, overLimit))
        return pointer;
    if (overLimit)
        throw qvxinflate::MemoryLimitExceeded(size, qvxinflate::limit.load(std::memory_order_relaxed));
    throw std::bad_alloc();
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    bool overLimit = false;
    return qvxinflate::allocate(size, overLimit);
}

void operator delete[](void* pointer) noexcept
{
    qvxinflate::release(pointer);
}

void operator delete[](void* pointer, std::size_t) noexcept
{
    qvxinflate::release(pointer);
}

void operator delete[](void* pointer, const std::nothrow_t&) noexcept
{
    qvxinflate::release(pointer);
}
