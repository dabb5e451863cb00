// The stdio of a host that opens files with two runtimes, as far as its
// imports tell: its streams are the UCRT's, from its <cstdio> and <io.h>,
// and it imports fopen() from msvcrt.dll as well.  The module cannot tell
// which runtime a stream it is handed belongs to.

#include "host_stdio.h"

#include <io.h>

extern "C" __declspec(dllimport) std::FILE* __cdecl fopen(const char* path, const char* mode);

crt::Stdio crt::stdio()
{
    // Only its address is read, so that the import stays.
    void* volatile otherOpener = reinterpret_cast<void*>(&fopen);
    static_cast<void>(otherOpener);
    return {_wfopen, std::fclose, std::fread, std::fwrite, std::ferror, std::setvbuf, std::ftell,
            std::fseek, _fileno, _wopen, _dup, _dup2, _close};
}
