/*
 * Gives the hosts console output, byte comparison and file helpers without the C++ library. Text
 * goes straight to the standard output handle, while file work goes through the caller's stdio
 * table, keeping each stream and descriptor within one runtime. File failures come back as false.
 */
#include "host_library.h"

namespace host {

void print(const char* text)
{
    win::DWORD written = 0;
    WriteFile(GetStdHandle(win::kStandardOutput), text, static_cast<win::DWORD>(lengthOf(text)), &written, nullptr);
}

int usage(const char* line)
{
    print(line);
    return 2;
}

std::size_t lengthOf(const char* text)
{
    std::size_t n = 0;
    while (text[n] != '\0')
        ++n;
    return n;
}

bool sameBytes(const unsigned char* a, std::size_t aSize, const unsigned char* b, std::size_t bSize)
{
    if (aSize != bSize)
        return false;
    for (std::size_t i = 0; i < aSize; ++i) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

bool readWhole(const crt::Stdio& io, const wchar_t* path, Bytes& bytes)
{
    Stream file(io, path, L"rb");
    if (file.get() == nullptr)
        return false;
    for (;;) {
        if (!bytes.reserveMore(65536))
            return false;
        const std::size_t got = io.fread(bytes.end(), 1, 65536, file.get());
        bytes.grew(got);
        // A short read means end of file or an error, which ferror tells apart; a file of exactly
        // 65536 bytes takes a second read, returning 0.
        if (got < 65536)
            return io.ferror(file.get()) == 0;
    }
}

bool makeEmpty(const crt::Stdio& io, const wchar_t* path)
{
    Stream file(io, path, L"wb");
    // Closed here because the destructor would drop a failed close.
    return file.get() != nullptr && file.close();
}

bool setErrorIndicator(const crt::Stdio& io, std::FILE* stream, const wchar_t* path)
{
    const int descriptor = io.fileno(stream);
    const int saved = io.dup(descriptor);
    const int readOnly = io.wopen(path, crt::kReadOnlyBinary);
    const unsigned char byte = 0;
    // Microsoft's _dup2 returns 0 on success, unlike POSIX. Without a saved copy to restore from,
    // the swap is not tried.
    const bool swapped = saved >= 0 && readOnly >= 0 && io.dup2(readOnly, descriptor) == 0;
    if (swapped)
        io.fwrite(&byte, 1, 1, stream);
    const bool restored = swapped && io.dup2(saved, descriptor) == 0;
    if (saved >= 0)
        io.close(saved);
    if (readOnly >= 0)
        io.close(readOnly);
    // The indicator outlasts the swap, since restoring the descriptor does not clear it.
    return restored && io.ferror(stream) != 0;
}

} // namespace host
