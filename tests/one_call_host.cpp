// The smallest host of the module: one call of decompressTorvane2006 over
// standard input, its 4-byte prefix included, to standard output.  Exit status 0 when the call returns
// true, 1 when false, 2 when it throws std::bad_alloc.  The memory tests
// run it under the limits they run qvxinflate under, to learn where one
// call succeeds.
#include <cstdio>
#include <new>

#include "QVXzlibIntf.h"

int main()
{
    try {
        const bool decompressed = decompressTorvane2006(stdin, stdout, false);
        return std::fflush(stdout) == 0 && decompressed ? 0 : 1;
    } catch (const std::bad_alloc&) {
        std::fputs("one_call_host: out of memory\n", stderr);
        return 2;
    }
}
