// The stdio of the MinGW-w64 host on the UCRT, whose own <cstdio> is
// msvcrt.dll's: the functions of ucrtbase.dll, under names of this host's
// own, which nothing can bind to msvcrt's (mingw_ucrt_stdio.def).  So it
// imports from both runtimes, and opens its files with the UCRT's.

#include "host_stdio.h"

extern "C" {
__declspec(dllimport) std::FILE* qvx_host_wfopen(const wchar_t* path, const wchar_t* mode);
__declspec(dllimport) int qvx_host_fclose(std::FILE* stream);
__declspec(dllimport) std::size_t qvx_host_fread(void* buffer, std::size_t size, std::size_t count, std::FILE* stream);
__declspec(dllimport) std::size_t qvx_host_fwrite(const void* buffer, std::size_t size, std::size_t count,
                                                  std::FILE* stream);
__declspec(dllimport) int qvx_host_ferror(std::FILE* stream);
__declspec(dllimport) int qvx_host_setvbuf(std::FILE* stream, char* buffer, int mode, std::size_t size);
__declspec(dllimport) long qvx_host_ftell(std::FILE* stream);
__declspec(dllimport) int qvx_host_fseek(std::FILE* stream, long offset, int origin);
__declspec(dllimport) int qvx_host_fileno(std::FILE* stream);
__declspec(dllimport) int qvx_host_wopen(const wchar_t* path, int flags, ...);
__declspec(dllimport) int qvx_host_dup(int descriptor);
__declspec(dllimport) int qvx_host_dup2(int from, int to);
__declspec(dllimport) int qvx_host_close(int descriptor);
}

crt::Stdio crt::stdio()
{
    return {qvx_host_wfopen,  qvx_host_fclose,  qvx_host_fread,    qvx_host_fwrite,
            qvx_host_ferror,  qvx_host_setvbuf, qvx_host_ftell,    qvx_host_fseek,
            qvx_host_fileno,  qvx_host_wopen,   qvx_host_dup,      qvx_host_dup2,
            qvx_host_close};
}
