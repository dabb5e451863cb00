// Makes one allocation fail on the tool's threads of one name, as if memory
// had run out there: the QVX_FAIL_ALLOCATION-th allocation (counting from
// 1) made on any thread named QVX_FAIL_THREAD ("qvx-writer", as
// platform::Thread names them) gets no memory, and every other allocation
// is glibc's own.  An allocation is a call of malloc, calloc, realloc,
// posix_memalign, aligned_alloc or memalign, which new and new[] end in, or
// an anonymous mapping of mmap64, where the tool's own new[] takes its
// large buffers (buffer_cache.cpp) and which _FILE_OFFSET_BITS=64 makes of
// every mmap of its.  The file named by QVX_FAILED_MARK is made when the
// allocation fails, so that a test can tell that it did.  Loaded with
// LD_PRELOAD, before glibc.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#if !defined(__GLIBC__)
#error "replacing malloc needs glibc's __libc_malloc"
#endif

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void* __libc_memalign(std::size_t, std::size_t);

namespace {

struct Settings {
    const char* thread;
    long failing;
    const char* mark;
};

long numberIn(const char* variable)
{
    const char* value = std::getenv(variable);
    return value != nullptr ? std::atol(value) : 0;
}

const Settings& settings()
{
    static const Settings read{std::getenv("QVX_FAIL_THREAD"), numberIn("QVX_FAIL_ALLOCATION"),
                               std::getenv("QVX_FAILED_MARK")};
    return read;
}

std::atomic<long> madeOnThread{0};

// The calling thread's name, asked of the kernel, which takes no memory.
bool onChosenThread(const char* chosen)
{
    char name[16] = {};
    return prctl(PR_GET_NAME, name) == 0 && std::strcmp(name, chosen) == 0;
}

bool allocationFails()
{
    const Settings& s = settings();
    if (s.thread == nullptr || s.failing <= 0 || !onChosenThread(s.thread))
        return false;
    if (madeOnThread.fetch_add(1) + 1 != s.failing)
        return false;
    if (s.mark != nullptr)
        close(open(s.mark, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // As glibc's own do when they find no memory.
    errno = ENOMEM;
    return true;
}

using Mmap64 = void* (*)(void*, std::size_t, int, int, int, off64_t);

} // namespace

extern "C" void* malloc(std::size_t n)
{
    return allocationFails() ? nullptr : __libc_malloc(n);
}

extern "C" void* calloc(std::size_t count, std::size_t n)
{
    return allocationFails() ? nullptr : __libc_calloc(count, n);
}

extern "C" void* realloc(void* p, std::size_t n)
{
    return allocationFails() ? nullptr : __libc_realloc(p, n);
}

extern "C" void* memalign(std::size_t alignment, std::size_t n)
{
    return allocationFails() ? nullptr : __libc_memalign(alignment, n);
}

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t n)
{
    return memalign(alignment, n);
}

extern "C" int posix_memalign(void** made, std::size_t alignment, std::size_t n)
{
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* p = memalign(alignment, n);
    if (p == nullptr)
        return errno;
    *made = p;
    return 0;
}

extern "C" void* mmap64(void* address, std::size_t size, int protection, int flags, int fd, off64_t offset) noexcept
{
    static const auto system = reinterpret_cast<Mmap64>(dlsym(RTLD_NEXT, "mmap64"));
    if ((flags & MAP_ANONYMOUS) != 0 && allocationFails())
        return MAP_FAILED;
    return system(address, size, protection, flags, fd, offset);
}
