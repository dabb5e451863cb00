// <io.h> for the Visual C++-ABI hosts: the C runtime's low-level I/O functions
// that the hosts call.
#ifndef QVX_VISUAL_CPP_IO_H
#define QVX_VISUAL_CPP_IO_H

extern "C" {
__declspec(dllimport) int __cdecl _wopen(const wchar_t* path, int flags, ...);
__declspec(dllimport) int __cdecl _dup(int descriptor);
__declspec(dllimport) int __cdecl _dup2(int from, int to);
__declspec(dllimport) int __cdecl _close(int descriptor);
}

#endif
