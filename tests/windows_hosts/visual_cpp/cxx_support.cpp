// What the code that clang makes for the Visual C++ ABI needs from a C++
// runtime and no runtime DLL gives every host: linked into every
// Visual C++-ABI host, program or DLL.

#include "system.h"

// The vtable of type_info, which the type descriptors that this compiler
// makes for catch clauses name: no runtime DLL exports it, and catching
// compares the descriptors' names, never their vtables.  The link takes it
// as ??_7type_info@@6B@ (/alternatename).
extern "C" const void* const qvx_type_info_vtable[1] = {nullptr};

// What clang's code calls where a noexcept function would let an exception
// out: vcruntime140.dll has it, the older runtimes do not.
extern "C" void __std_terminate()
{
    ExitProcess(3);
}
