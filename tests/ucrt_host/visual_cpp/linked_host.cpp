// A Visual C++-ABI host that links the module through QVXzlibIntfa.lib, as a
// Visual Studio project does, and calls the functions that the module's
// header declares, under the names this compiler gives them.
//
//   linked_host conformance|out-of-memory CASES

#include "QVXzlibIntf.h"
#include "host_library.h"
#include "runner.h"

int host::hostMain(int argc, wchar_t** argv)
{
    if (argc != 3)
        return usage("usage: linked_host conformance|out-of-memory CASES\n");
    const Exports exports{QUORVEL_TESKAR_INTERNAL_QVXzlibIntf, decompressInventor, decompressTorvane2006};
    // What Microsoft's std::bad_alloc says.
    return run(exports, argv[1], argv[2], "bad allocation");
}
