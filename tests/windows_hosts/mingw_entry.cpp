// The entry point of the MinGW-w64 host: MinGW's start-up, then hostMain()
// with the UTF-16 command line (-municode).

#include "runner.h"

int wmain(int argc, wchar_t** argv)
{
    return host::hostMain(argc, argv);
}
