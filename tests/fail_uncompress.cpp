// Makes one call of zlib's uncompress() in a process fail as if zlib had no
// memory for its state: the QVX_FAIL_UNCOMPRESS-th call, counting from 1,
// returns Z_MEM_ERROR, and every other is zlib's own.  The file named by
// QVX_FAILED_MARK is made when that call fails, so that a test can tell
// the failure happened, and each call appends a byte to the file named by
// QVX_COUNT_UNCOMPRESS, so that its size counts the calls.  Loaded with
// LD_PRELOAD, so that it comes before zlib for the module's calls.
#include <atomic>
#include <cstdlib>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

namespace {

using Uncompress = int (*)(Bytef*, uLongf*, const Bytef*, uLong);

std::atomic<long> callsMade{0};

long failingCall()
{
    const char* value = std::getenv("QVX_FAIL_UNCOMPRESS");
    return value != nullptr ? std::atol(value) : 0;
}

} // namespace

extern "C" int uncompress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen)
{
    static const long failing = failingCall();
    static const auto zlibs = reinterpret_cast<Uncompress>(dlsym(RTLD_NEXT, "uncompress"));
    static const char* const counted = std::getenv("QVX_COUNT_UNCOMPRESS");
    if (counted != nullptr) {
        const int fd = open(counted, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)!write(fd, "u", 1);
            close(fd);
        }
    }
    if (callsMade.fetch_add(1) + 1 == failing) {
        if (const char* mark = std::getenv("QVX_FAILED_MARK"))
            close(open(mark, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        return Z_MEM_ERROR;
    }
    return zlibs(dest, destLen, source, sourceLen);
}
