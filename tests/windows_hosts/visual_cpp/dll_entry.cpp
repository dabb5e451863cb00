// A host that is a DLL: the runner and the module's callers inside a DLL on
// a runtime of its own, which a program on another runtime loads
// (dll_loader.cpp) and starts through qvxRunHost.  The module must find the
// DLL's runtime, not the program's.

#include "runner.h"

// The DLL's entry point: nothing to set up or tear down.
extern "C" int __stdcall qvxDllEntry(void* /*module*/, unsigned long /*reason*/, void* /*reserved*/)
{
    return 1;
}

extern "C" __declspec(dllexport) int qvxRunHost(int argc, wchar_t** argv)
{
    return host::hostMain(argc, argv);
}
