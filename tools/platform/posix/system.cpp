// The arguments, text for the user, the terminal, the machine and the
// allocator on POSIX systems with glibc (platform.h).
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <malloc.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/internal.h"

namespace qvxinflate::platform {

std::string errorText(int error)
{
    return std::strerror(error);
}

// Names are bytes here, which the tool takes as they are.
int programArguments(int argc, char** argv, std::vector<std::string>& arguments, std::size_t&)
{
    try {
        std::vector<std::string> made(argv, argv + argc);
        arguments = std::move(made);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

void writeText(std::FILE* stream, const char* text, std::size_t size)
{
    std::fwrite(text, 1, size, stream);
}

bool isTerminal(int fd)
{
    return isatty(fd) == 1;
}

std::size_t terminalWidth(int fd)
{
    winsize size {};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

unsigned usableProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
    return static_cast<unsigned>(std::max(sysconf(_SC_NPROCESSORS_ONLN), 1L));
}

std::uint64_t addressSpaceLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 0;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

// The first field of /proc/self/statm: the pages mapped.
std::uint64_t addressSpaceInUse()
{
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    if (statm == nullptr)
        return 0;
    unsigned long long pages = 0;
    const bool read = std::fscanf(statm, "%llu", &pages) == 1;
    std::fclose(statm);
    const long pageBytes = sysconf(_SC_PAGESIZE);
    return read && pageBytes > 0 ? pages * static_cast<std::uint64_t>(pageBytes) : 0;
}

std::uint64_t physicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageBytes = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageBytes <= 0)
        return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageBytes);
}

// A fixed mmap threshold also keeps glibc from raising it by itself once
// mapped blocks are freed.
void tuneAllocator(std::size_t largeFrom, bool oneHeap)
{
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(std::min<std::size_t>(largeFrom, INT_MAX)));
    if (oneHeap)
        mallopt(M_ARENA_MAX, 1);
    else
        mallopt(M_TRIM_THRESHOLD, INT_MAX);
}

void returnFreeMemory()
{
    malloc_trim(0);
}

// getrandom(), or where it cannot give enough at once, bytes from the
// process's number and rand(), which serve names that are only to differ.
void fillRandomBytes(unsigned char* bytes, std::size_t n)
{
    if (getrandom(bytes, n, GRND_NONBLOCK) == static_cast<ssize_t>(n))
        return;
    auto seed = static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(std::rand());
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>(seed >>= 3);
}

} // namespace qvxinflate::platform
