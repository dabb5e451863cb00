// What the Windows files of the platform layer share: handles owned,
// descriptors of the C runtime made of them, the system's errors as the
// layer's, and names converted between the tool's UTF-8 and the UTF-16 of
// the system's W functions.
#ifndef QVXINFLATE_PLATFORM_WINDOWS_HANDLES_H
#define QVXINFLATE_PLATFORM_WINDOWS_HANDLES_H

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

#include <io.h>
#include <windows.h>

namespace qvxinflate::platform {

// The system's error code as the layer's error (platform.h): the errno
// that the C runtime's own functions map it to, or the negated code.
int fromSystemError(DWORD code);
// GetLastError(), as fromSystemError() gives it.
int lastError();

// A console's name (CON, CONOUT$, CONIN$) opened by a process that has no
// console, where the system tells no more than that a handle is invalid:
// an error code of the application's own (bit 29 set, which no code of
// the system's has), negated.
constexpr int kNoConsole = -(0x20000000 | 1);

// The tool holds every name and argument as UTF-8; the system takes and
// gives them as UTF-16.  Each conversion returns false, and leaves its
// result alone, for text that does not convert: UTF-8 that is not well
// formed or holds a NUL, UTF-16 with a lone surrogate.  Functions that take
// a name fail on such a one with kNotConverted.
bool widen(const std::string& text, std::wstring& wide);
bool narrow(const std::wstring& text, std::string& utf8);
// A name that does not convert, as the layer's error.
constexpr int kNotConverted = EILSEQ;

inline HANDLE handleOf(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// A HANDLE owned, and closed on destruction.
class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    ~OwnedHandle()
    {
        if (valid())
            CloseHandle(handle_);
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept
    {
        std::swap(handle_, other.handle_);
        return *this;
    }

    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    // Gives the handle up to the caller.
    HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
    void close()
    {
        if (valid())
            CloseHandle(release());
    }

private:
    HANDLE handle_;
};

// A descriptor of the C runtime's for handle, which it then owns; on
// failure the handle is closed.
int toDescriptor(OwnedHandle& handle, int flags, int& fd);

// Writes all of data to fd, through its handle.  Returns 0 or the error.
int writeAll(int fd, const void* data, std::size_t size);

} // namespace qvxinflate::platform

#endif
