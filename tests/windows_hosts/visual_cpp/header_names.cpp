// The module's three functions as a Visual C++ host declares them, through
// the public header: the object's imports are the names that this host's
// compiler gives them (Module.HeaderGivesMicrosoftsNames lists them).

#include "QVXzlibIntf.h"

void callEachExport(unsigned char* data, std::FILE* stream)
{
    QUORVEL_TESKAR_INTERNAL_QVXzlibIntf();
    decompressInventor(data, 1, stream);
    decompressTorvane2006(stream, stream, false);
}
