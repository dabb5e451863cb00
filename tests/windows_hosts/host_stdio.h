// The stdio of the C runtime a host is on, as the host reaches it: the
// functions of its <cstdio> and <io.h>, in a Visual C++-ABI host imported
// from whichever runtime its import libraries name (own_stdio.cpp, which
// the MinGW-w64 host on msvcrt.dll shares), or found in a runtime it loads
// itself (visual_cpp/loaded_stdio.cpp, for the hosts of
// visual_cpp/no_runtime_stdio.cpp and standard_streams_stdio.cpp); and
// ucrtbase.dll's under names of its own in the MinGW-w64 host on the UCRT,
// whose <cstdio> is msvcrt.dll's (mingw_ucrt_stdio.cpp).  Every stream the
// hosts hand the module comes from here.
#ifndef QVXZLIBINTF_WINDOWS_HOSTS_HOST_STDIO_H
#define QVXZLIBINTF_WINDOWS_HOSTS_HOST_STDIO_H

#include <cstddef>
#include <cstdio>

namespace crt {

// The functions, with the signatures every Microsoft C runtime gives them.
struct Stdio {
    std::FILE* (*wfopen)(const wchar_t* path, const wchar_t* mode);
    int (*fclose)(std::FILE* stream);
    std::size_t (*fread)(void* buffer, std::size_t size, std::size_t count, std::FILE* stream);
    std::size_t (*fwrite)(const void* buffer, std::size_t size, std::size_t count, std::FILE* stream);
    int (*ferror)(std::FILE* stream);
    int (*setvbuf)(std::FILE* stream, char* buffer, int mode, std::size_t size);
    long (*ftell)(std::FILE* stream);
    int (*fseek)(std::FILE* stream, long offset, int origin);
    int (*fileno)(std::FILE* stream);
    int (*wopen)(const wchar_t* path, int flags, ...);
    int (*dup)(int descriptor);
    int (*dup2)(int from, int to);
    int (*close)(int descriptor);
};

// The values of setvbuf()'s mode, of fseek()'s origin and of _wopen()'s
// flags, the same in every Microsoft C runtime.
constexpr int kUnbuffered = 0x0004;
constexpr int kSeekSet = 0;
constexpr int kReadOnlyBinary = 0x8000;

// The host's table.
Stdio stdio();

// The table of a runtime DLL that the host loads itself, by name.
Stdio loadedStdio(const wchar_t* dll);

// Whether the table has every function: a runtime a host loads itself may
// lack one.
inline bool complete(const Stdio& io)
{
    return io.wfopen && io.fclose && io.fread && io.fwrite && io.ferror && io.setvbuf && io.ftell && io.fseek &&
           io.fileno && io.wopen && io.dup && io.dup2 && io.close;
}

} // namespace crt

#endif
