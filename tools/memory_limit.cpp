#include "memory_limit.h"

#include <atomic>
#include <cstdlib>
#include <limits>

#include "module_events.h"
#include "platform.h"

namespace qvxinflate {

namespace {

// Each block starts with its size, so that delete[] can subtract it; the
// header keeps the alignment that new[] promises.
constexpr std::size_t kHeaderSize = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
static_assert(alignof(std::max_align_t) >= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
              "malloc must align as new[] does");

std::atomic<std::uint64_t> limit{0};
std::atomic<std::uint64_t> held{0};

// Adds size to the total held, unless that passes the limit; then sets
// needed to the total it would have made.
bool reserve(std::size_t size, std::uint64_t& needed)
{
    std::uint64_t before = held.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint64_t bound = limit.load(std::memory_order_relaxed);
        if (bound != 0 && (size > bound || before > bound - size)) {
            needed = before + size;
            return false;
        }
        if (held.compare_exchange_weak(before, before + size, std::memory_order_relaxed))
            return true;
    }
}

// Null when the limit or the system refuses; needed is nonzero when the
// limit did, and then tells the total the blocks would have taken.
void* allocate(std::size_t size, std::uint64_t& needed)
{
    needed = 0;
    if (size > std::numeric_limits<std::size_t>::max() - kHeaderSize)
        return nullptr;
    if (!reserve(size, needed))
        return nullptr;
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

MemoryLimitExceeded::MemoryLimitExceeded(std::uint64_t size, std::uint64_t bound)
    : message_("chunk buffer of " + std::to_string(size) + " bytes exceeds the memory limit of " +
               std::to_string(bound) + " bytes")
{
}

void setChunkMemoryLimit(std::uint64_t bytes)
{
    limit.store(bytes, std::memory_order_relaxed);
}

} // namespace qvxinflate

// The message names what the chunk's buffers would hold together, the
// total that the limit bounds.
void* operator new[](std::size_t size)
{
    std::uint64_t needed = 0;
    if (void* pointer = qvxinflate::allocate(size, needed)) {
        qvxinflate::ModuleEvents* events = qvxinflate::platform::kModuleEventsHeard ? qvxinflate::moduleListener() : nullptr;
        if (events != nullptr) {
            try {
                events->allocated(size);
            } catch (...) {
                qvxinflate::release(pointer);
                throw;
            }
        }
        return pointer;
    }
    if (needed != 0)
        throw qvxinflate::MemoryLimitExceeded(needed, qvxinflate::limit.load(std::memory_order_relaxed));
    throw qvxinflate::AllocationFailed(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    std::uint64_t needed = 0;
    return qvxinflate::allocate(size, needed);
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
