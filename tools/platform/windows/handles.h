// What the Windows files of the platform layer share: handles owned,
// descriptors of the C runtime made of them, the system's errors as the
// layer's, and names widened for the system's W functions.
#ifndef QVXINFLATE_PLATFORM_WINDOWS_HANDLES_H
#define QVXINFLATE_PLATFORM_WINDOWS_HANDLES_H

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

// Names as the C runtime gives them, in the ANSI code page, and back.
std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& text);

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

} // namespace qvxinflate::platform

#endif
