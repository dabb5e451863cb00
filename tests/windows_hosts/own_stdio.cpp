// The stdio of a host's own <cstdio> and <io.h>: in a Visual C++-ABI host,
// imported from whichever C runtime the import library it is linked with
// names, as a /MD or /MDd program imports them; in the MinGW-w64 host on
// msvcrt.dll, MinGW-w64's, which are msvcrt.dll's.

#include "host_stdio.h"

#include <io.h>

crt::Stdio crt::stdio()
{
    return {_wfopen, std::fclose, std::fread, std::fwrite, std::ferror, std::setvbuf, std::ftell,
            std::fseek, _fileno, _wopen, _dup, _dup2, _close};
}
