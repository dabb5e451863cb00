// A host that links the module through its import library, as a Visual
// Studio project links QVXzlibIntfa.lib and a MinGW-w64 one
// QVXzlibIntfa.dll.a, and calls the functions that the module's header
// declares, under the names this compiler gives them.  QVX_BAD_ALLOC_WHAT is
// what this host's std::bad_alloc says.
//
//   linked_host conformance|out-of-memory|refused CASES

#include "QVXzlibIntf.h"
#include "host_library.h"
#include "runner.h"

int host::hostMain(int argc, wchar_t** argv)
{
    if (argc != 3)
        return usage("usage: linked_host conformance|out-of-memory|refused CASES\n");
    const Exports exports{QUORVEL_TESKAR_INTERNAL_QVXzlibIntf, decompressInventor, decompressTorvane2006};
    return run(exports, argv[1], argv[2], QVX_BAD_ALLOC_WHAT);
}
