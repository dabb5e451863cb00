// The stdio of a runtime that a host loads itself and finds the functions
// of by name, as a program with a static runtime (/MT) has a runtime that no
// import names.  Nothing here is called through the declarations of
// <cstdio>.

#include "host_stdio.h"
#include "system.h"

namespace {

template <class Function>
void find(win::HANDLE runtime, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(GetProcAddress(runtime, name));
}

} // namespace

// A function the runtime lacks stays null, and the host fails at once.
crt::Stdio crt::loadedStdio(const wchar_t* dll)
{
    Stdio io{};
    const win::HANDLE runtime = LoadLibraryW(dll);
    if (runtime == nullptr)
        return io;
    find(runtime, "_wfopen", io.wfopen);
    find(runtime, "fclose", io.fclose);
    find(runtime, "fread", io.fread);
    find(runtime, "fwrite", io.fwrite);
    find(runtime, "ferror", io.ferror);
    find(runtime, "setvbuf", io.setvbuf);
    find(runtime, "ftell", io.ftell);
    find(runtime, "fseek", io.fseek);
    find(runtime, "_fileno", io.fileno);
    find(runtime, "_wopen", io.wopen);
    find(runtime, "_dup", io.dup);
    find(runtime, "_dup2", io.dup2);
    find(runtime, "_close", io.close);
    return io;
}
