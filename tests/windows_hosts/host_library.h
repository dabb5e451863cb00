// What the Windows test hosts use in place of the C++ library, which a host
// built without Microsoft's SDK does not have: text put together in fixed
// buffers, bytes on the process heap, a guard page after a call's input,
// and files through their C runtime's stdio (host_stdio.h).
#ifndef QVXZLIBINTF_WINDOWS_HOSTS_HOST_LIBRARY_H
#define QVXZLIBINTF_WINDOWS_HOSTS_HOST_LIBRARY_H

#include "host_stdio.h"
#include "system.h"

#include <cstddef>
#include <cstdio>

namespace host {

// Writes text to standard output.
void print(const char* text);

// Prints the usage line, and returns 2.
int usage(const char* line);

std::size_t lengthOf(const char* text);

template <class Char>
bool sameText(const Char* a, const Char* b)
{
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// A line of text being put together, cut short where it would overflow.
class Message {
public:
    Message& operator<<(const char* text)
    {
        while (*text != '\0' && used_ + 1 < sizeof text_)
            text_[used_++] = *text++;
        text_[used_] = '\0';
        return *this;
    }
    Message& operator<<(unsigned long long number)
    {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number != 0);
        char reversed[24];
        for (int i = 0; i < n; ++i)
            reversed[i] = digits[n - 1 - i];
        reversed[n] = '\0';
        return *this << reversed;
    }
    Message& operator<<(long long number)
    {
        if (number < 0)
            return *this << "-" << static_cast<unsigned long long>(-number);
        return *this << static_cast<unsigned long long>(number);
    }
    Message& operator<<(bool value) { return *this << (value ? "true" : "false"); }
    const char* text() const { return text_; }

private:
    char text_[512] = {};
    std::size_t used_ = 0;
};

// A path: a folder, then ASCII parts.
class Path {
public:
    explicit Path(const wchar_t* start)
    {
        while (*start != L'\0' && used_ + 1 < kCapacity)
            text_[used_++] = *start++;
        text_[used_] = L'\0';
    }
    Path& operator<<(const char* part)
    {
        while (*part != '\0' && used_ + 1 < kCapacity)
            text_[used_++] = static_cast<unsigned char>(*part++);
        text_[used_] = L'\0';
        return *this;
    }
    Path& operator<<(unsigned long long number)
    {
        Message digits;
        digits << number;
        return *this << digits.text();
    }
    const wchar_t* text() const { return text_; }

private:
    static constexpr std::size_t kCapacity = 512;
    wchar_t text_[kCapacity] = {};
    std::size_t used_ = 0;
};

// Bytes on the process heap, growing as they are appended to.
class Bytes {
public:
    Bytes() = default;
    ~Bytes()
    {
        if (data_ != nullptr)
            HeapFree(GetProcessHeap(), 0, data_);
    }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;

    unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }

    // Room for n more bytes at end(); false when there is no memory.
    bool reserveMore(std::size_t n)
    {
        if (capacity_ - size_ >= n)
            return true;
        std::size_t capacity = capacity_ == 0 ? 65536 : capacity_;
        while (capacity - size_ < n)
            capacity *= 2;
        void* grown = data_ == nullptr ? HeapAlloc(GetProcessHeap(), 0, capacity)
                                       : HeapReAlloc(GetProcessHeap(), 0, data_, capacity);
        if (grown == nullptr)
            return false;
        data_ = static_cast<unsigned char*>(grown);
        capacity_ = capacity;
        return true;
    }
    unsigned char* end() const { return data_ + size_; }
    void grew(std::size_t n) { size_ += n; }

private:
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

bool sameBytes(const unsigned char* a, std::size_t aSize, const unsigned char* b, std::size_t bSize);

// Room for some bytes right before a page that cannot be read, so that a call
// that read past them would fault.
class GuardedBytes {
public:
    explicit GuardedBytes(std::size_t capacity)
    {
        const std::size_t dataPages = (capacity + win::kPageSize - 1) / win::kPageSize;
        mapping_ = static_cast<unsigned char*>(
            VirtualAlloc(nullptr, (dataPages + 1) * win::kPageSize, win::kMemCommitReserve, win::kPageReadWrite));
        if (mapping_ == nullptr)
            return;
        guard_ = mapping_ + dataPages * win::kPageSize;
        win::DWORD previous = 0;
        if (!VirtualProtect(guard_, win::kPageSize, win::kPageNoAccess, &previous)) {
            VirtualFree(mapping_, 0, win::kMemRelease);
            mapping_ = nullptr;
        }
    }
    ~GuardedBytes()
    {
        if (mapping_ != nullptr)
            VirtualFree(mapping_, 0, win::kMemRelease);
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    bool made() const { return mapping_ != nullptr; }
    // Copies bytes[0, n), n at most the capacity, to end at the guard page.
    unsigned char* place(const unsigned char* bytes, std::size_t n) const
    {
        unsigned char* start = guard_ - n;
        for (std::size_t i = 0; i < n; ++i)
            start[i] = bytes[i];
        return start;
    }

private:
    unsigned char* mapping_ = nullptr;
    unsigned char* guard_ = nullptr;
};

// A stream of the host's runtime, closed with the object.
class Stream {
public:
    Stream(const crt::Stdio& io, const wchar_t* path, const wchar_t* mode) : io_(io), file_(io.wfopen(path, mode)) {}
    ~Stream() { close(); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    std::FILE* get() const { return file_; }
    bool close()
    {
        std::FILE* file = file_;
        file_ = nullptr;
        return file == nullptr || io_.fclose(file) == 0;
    }

private:
    const crt::Stdio& io_;
    std::FILE* file_;
};

// The whole of a file; false when it cannot be read.
bool readWhole(const crt::Stdio& io, const wchar_t* path, Bytes& bytes);

// Makes the file at path empty.
bool makeEmpty(const crt::Stdio& io, const wchar_t* path);

// Sets the error indicator of an unbuffered output stream, which then still
// writes: a write fails while the stream's descriptor is swapped for one of
// the same file opened only for reading, then the descriptor is put back.
bool setErrorIndicator(const crt::Stdio& io, std::FILE* stream, const wchar_t* path);

} // namespace host

#endif
