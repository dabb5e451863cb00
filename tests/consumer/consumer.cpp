// Checks the marker, then inflates a small zlib stream ("hello, host\n") to
// standard output.  Exits 0 only when both work.
#include <cstdio>

#include <QVXzlibIntf.h>

int main()
{
    unsigned char stream[] = {0x78, 0x9c, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0xd7, 0x51, 0xc8,
                              0xc8, 0x2f, 0x2e, 0xe1, 0x02, 0x00, 0x1c, 0xc2, 0x04, 0x29};
    if (QUORVEL_TESKAR_INTERNAL_QVXzlibIntf() != 1)
        return 1;
    return decompressInventor(stream, sizeof stream, stdout) ? 0 : 1;
}
