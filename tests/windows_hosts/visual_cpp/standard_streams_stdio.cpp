// The stdio of a host that imports two runtimes and opens files with
// neither, as far as its imports tell: it loads msvcr100.dll for its
// streams (loaded_stdio.cpp) and imports __iob_func, the standard streams,
// from it, while the C++ support of its code comes from msvcrt.dll.  The
// standard streams decide: the module takes msvcr100.dll.

#include "host_stdio.h"

extern "C" __declspec(dllimport) void* __cdecl __iob_func();

crt::Stdio crt::stdio()
{
    // Only its address is read, so that the import stays.
    void* volatile standardStreams = reinterpret_cast<void*>(&__iob_func);
    static_cast<void>(standardStreams);
    return loadedStdio(L"msvcr100.dll");
}
