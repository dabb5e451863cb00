// The UCRT's stdio in the Visual C++-ABI hosts: the functions of their
// <cstdio> and <io.h>, imported from api-ms-win-crt-stdio-l1-1-0.dll as a /MD
// program imports them.

#include "host_stdio.h"

#include <io.h>

ucrt::Stdio ucrt::stdio()
{
    return {_wfopen, std::fclose, std::fread, std::fwrite, std::ferror, std::setvbuf, _ftelli64,
            _fseeki64, _fileno, _wopen, _dup, _dup2, _close};
}
