// The machine and its randomness on Windows (platform.h).
#include "platform/platform.h"

#include <algorithm>
#include <bitset>
#include <climits>
#include <random>

#include "platform/internal.h"
#include "platform/windows/handles.h"

namespace qvxinflate::platform {

unsigned usableProcessors()
{
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask))
        return 1;
    const auto usable = static_cast<unsigned>(std::bitset<sizeof processMask * CHAR_BIT>(processMask).count());
    return std::max(usable, 1u);
}

// Windows has no limit on a process's address space beside the system's.
std::uint64_t addressSpaceLimit()
{
    return 0;
}

// Windows has no limit on the address space that ulimit -v would set.
std::uint64_t addressSpaceInUse()
{
    return 0;
}

std::uint64_t physicalMemory()
{
    MEMORYSTATUSEX status {};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

// The system's heap, which the C runtime allocates from, is one for every
// thread, maps large blocks on their own and has no settings for a running
// process.
void tuneAllocator(std::size_t, bool) {}

void returnFreeMemory() {}

void fillRandomBytes(unsigned char* bytes, std::size_t n)
{
    std::random_device noise;
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>(noise());
}

} // namespace qvxinflate::platform
