// The stdio of a host that imports no C runtime: msvcr100.dll, which it
// loads itself (loaded_stdio.cpp).  The module cannot tell its runtime.

#include "host_stdio.h"

crt::Stdio crt::stdio()
{
    return loadedStdio(L"msvcr100.dll");
}
