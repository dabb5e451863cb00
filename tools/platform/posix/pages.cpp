// Pages of memory on Linux: mmap, mremap, and a SIGBUS handler for a
// mapped file that shrinks (platform.h).
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <sys/mman.h>
#include <unistd.h>

#include "platform/internal.h"

namespace qvxinflate::platform {

namespace {

std::size_t pageSize()
{
    static const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t roundUpToPages(std::size_t n)
{
    return (n + pageSize() - 1) / pageSize() * pageSize();
}

// What the SIGBUS handler needs besides the guarded range, read there
// without calling sysconf; and the action it took the place of.
std::atomic<std::size_t> guardedPageSize{0};
struct sigaction previousBusAction {};

// A read of a page past the end of a file that shrank raises SIGBUS.  The
// pages from there to the mapping's end are replaced by zero pages, so
// that the read goes on.
extern "C" void onBusError(int sig, siginfo_t* info, void*)
{
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const GuardedRange range = guardedRange();
    if (address >= range.begin && address < range.end) {
        const std::uintptr_t page = address & ~(guardedPageSize.load() - 1);
        void* replaced = mmap(reinterpret_cast<void*>(page), range.end - page, PROT_READ,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (replaced != MAP_FAILED) {
            markGuardedMappingLost(range.begin);
            return;  // the faulting read now finds zeros
        }
    }
    // Not ours, or not repairable: the fault ends the process, as it would
    // have without this handler.
    std::signal(sig, SIG_DFL);
}

} // namespace

void installLostPageHandler()
{
    guardedPageSize.store(pageSize());
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previousBusAction);
}

void removeLostPageHandler()
{
    sigaction(SIGBUS, &previousBusAction, nullptr);
}

// The mapping spans whole pages, the last one's tail included.
int mapFileReadOnly(int fd, std::size_t size, Pages& pages)
{
    void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping == MAP_FAILED)
        return errno;
    madvise(mapping, size, MADV_SEQUENTIAL);
    pages = Pages{mapping, roundUpToPages(size)};
    return 0;
}

void unmapFile(const Pages& pages)
{
    munmap(pages.begin, pages.size);
}

void* mapBuffer(std::size_t size)
{
    void* made = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return made != MAP_FAILED ? made : nullptr;
}

void unmapBuffer(void* buffer, std::size_t size)
{
    munmap(buffer, size);
}

int reserveAnonymous(std::size_t size, Pages& pages)
{
    void* made = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (made == MAP_FAILED)
        return errno;
    pages = Pages{made, size};
    return 0;
}

// mremap moves the pages themselves where they cannot grow in place.
int growAnonymous(Pages& pages, std::size_t, std::size_t size)
{
    void* grown = mremap(pages.begin, pages.size, size, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED)
        return errno;
    pages = Pages{grown, size};
    return 0;
}

void releaseAnonymous(const Pages& pages)
{
    munmap(pages.begin, pages.size);
}

} // namespace qvxinflate::platform
