// The stdio of a Visual C++-ABI host: the functions of its <cstdio> and
// <io.h>, imported from whichever C runtime the import library it is linked
// with names, as a /MD or /MDd program imports them.

#include "host_stdio.h"

#include <io.h>

crt::Stdio crt::stdio()
{
    return {_wfopen, std::fclose, std::fread, std::fwrite, std::ferror, std::setvbuf, std::ftell,
            std::fseek, _fileno, _wopen, _dup, _dup2, _close};
}
