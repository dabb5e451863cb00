#include "memory_reserve.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "torvane/buffer_cache.h"

namespace qvxinflate {

namespace {

// More than libstdc++'s own pool asks for (71 KiB on 64-bit systems, 18.5
// KiB on 32-bit ones), so that where that could not be had before main(),
// neither can this, and the run ends at once.  Below the size from which
// malloc maps blocks on their own (platform::tuneAllocator), so that it
// goes back to the heap that the exception is then allocated from.
constexpr std::size_t kReserveSize = std::size_t{96} << 10;
static_assert(kReserveSize < kLargeBuffer, "the reserve comes from the heap");

std::atomic<void*> reserve{nullptr};

// The reserve is for the exception, not for what could not be had: the
// allocation fails at once, with the reserve given back the first time.
void giveBackReserve()
{
    std::free(reserve.exchange(nullptr));
    throw std::bad_alloc();
}

} // namespace

bool holdMemoryReserve() noexcept
{
    void* block = std::malloc(kReserveSize);
    if (block == nullptr)
        return false;
    reserve.store(block);
    std::set_new_handler(giveBackReserve);
    return true;
}

} // namespace qvxinflate
