// The Universal C Runtime's stdio, as the hosts reach it: the functions of
// their <cstdio> and <io.h> in a Visual C++-ABI host (visual_cpp/stdio.cpp),
// ucrtbase.dll's under names of its own in a MinGW-w64 host, whose <cstdio>
// is msvcrt.dll's (mingw_ucrt_stdio.cpp).  Every stream the hosts hand the
// module comes from here.
#ifndef QVXZLIBINTF_UCRT_HOST_HOST_STDIO_H
#define QVXZLIBINTF_UCRT_HOST_HOST_STDIO_H

#include <cstddef>
#include <cstdio>

namespace ucrt {

// The functions, with the UCRT's signatures.
struct Stdio {
    std::FILE* (*wfopen)(const wchar_t* path, const wchar_t* mode);
    int (*fclose)(std::FILE* stream);
    std::size_t (*fread)(void* buffer, std::size_t size, std::size_t count, std::FILE* stream);
    std::size_t (*fwrite)(const void* buffer, std::size_t size, std::size_t count, std::FILE* stream);
    int (*ferror)(std::FILE* stream);
    int (*setvbuf)(std::FILE* stream, char* buffer, int mode, std::size_t size);
    long long (*ftelli64)(std::FILE* stream);
    int (*fseeki64)(std::FILE* stream, long long offset, int origin);
    int (*fileno)(std::FILE* stream);
    int (*wopen)(const wchar_t* path, int flags, ...);
    int (*dup)(int descriptor);
    int (*dup2)(int from, int to);
    int (*close)(int descriptor);
};

// The UCRT's values of setvbuf()'s mode, of fseek()'s origin and of
// _wopen()'s flags.
constexpr int kUnbuffered = 0x0004;
constexpr int kSeekSet = 0;
constexpr int kReadOnlyBinary = 0x8000;

// The host's table.
Stdio stdio();

} // namespace ucrt

#endif
