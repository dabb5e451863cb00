// The program that loads a host DLL (dll_entry.cpp), qvx_runner.dll beside
// it, and hands it its arguments.  The program's own runtime is another
// than the DLL's: its stdio, which it never calls, is imported from
// msvcrt.dll.
//
//   dll_loader conformance|gigabytes|out-of-memory CASES

#include "host_library.h"
#include "runner.h"
#include "system.h"

int host::hostMain(int argc, wchar_t** argv)
{
    const win::HANDLE runner = LoadLibraryW(L"qvx_runner.dll");
    if (runner == nullptr)
        return usage("qvx_runner.dll cannot be loaded\n");
    using Run = int (*)(int argc, wchar_t** argv);
    const auto run = reinterpret_cast<Run>(GetProcAddress(runner, "qvxRunHost"));
    if (run == nullptr)
        return usage("qvx_runner.dll has no qvxRunHost\n");
    return run(argc, argv);
}
