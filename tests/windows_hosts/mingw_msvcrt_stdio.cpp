// The stdio of the MinGW-w64 host on msvcrt.dll: its own <cstdio> and <io.h>,
// which MinGW-w64 takes from msvcrt.dll.

#include "host_stdio.h"

#include <io.h>

crt::Stdio crt::stdio()
{
    return {_wfopen, std::fclose, std::fread, std::fwrite, std::ferror, std::setvbuf, std::ftell,
            std::fseek, _fileno, _wopen, _dup, _dup2, _close};
}
