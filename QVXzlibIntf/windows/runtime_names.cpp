// The names by which a module's imports show its C runtime.

#include "windows/runtime_names.h"

#include <cstring>
#include <initializer_list>

namespace qvx {
namespace {

char lowerCase(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether text starts with prefix, ignoring case; rest is what follows it.
bool startsWith(const char* text, const char* prefix, const char*& rest)
{
    for (; *prefix != '\0'; ++text, ++prefix) {
        if (lowerCase(*text) != *prefix)
            return false;
    }
    rest = text;
    return true;
}

bool sameName(const char* text, const char* name)
{
    const char* rest = nullptr;
    return startsWith(text, name, rest) && *rest == '\0';
}

// Moves text past the digits at its start, and gives how many there were.
int skipDigits(const char*& text)
{
    int n = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        ++n;
    return n;
}

bool isOneOf(const char* function, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        if (std::strcmp(function, name) == 0)
            return true;
    }
    return false;
}

// Whether a function's name, past its leading underscores, starts as a name
// of opensFiles() or givesStandardStreams() does: most of what a program
// imports from its runtime is passed over without a comparison.
bool mayBeStreamFunction(const char* function)
{
    while (*function == '_')
        ++function;
    switch (*function) {
    case 'a': // __acrt_iob_func
    case 'f': // fopen and the like
    case 'i': // _iob, __iob_func
    case 'p': // _popen, __p__iob
    case 't': // tmpfile
    case 'w': // _wfopen and the like
        return true;
    default:
        return false;
    }
}

} // namespace

bool isCRuntime(const char* dll)
{
    for (const char* name : {"msvcrt.dll", "msvcrtd.dll", "crtdll.dll", "ucrtbase.dll", "ucrtbased.dll"}) {
        if (sameName(dll, name))
            return true;
    }
    const char* rest = nullptr;
    if (startsWith(dll, "msvcr", rest)) {
        const int digits = skipDigits(rest);
        if (*rest == 'd' || *rest == 'D')
            ++rest;
        return (digits == 2 || digits == 3) && sameName(rest, ".dll");
    }
    if (startsWith(dll, "api-ms-win-crt-stdio-l1-1-", rest))
        return skipDigits(rest) > 0 && sameName(rest, ".dll");
    return false;
}

bool opensFiles(const char* function)
{
    return mayBeStreamFunction(function) &&
           isOneOf(function, {"fopen", "_wfopen", "fopen_s", "_wfopen_s", "_fsopen", "_wfsopen", "_fdopen", "_wfdopen",
                              "freopen", "_wfreopen", "freopen_s", "_wfreopen_s", "tmpfile", "tmpfile_s", "_popen",
                              "_wpopen"});
}

bool givesStandardStreams(const char* function)
{
    return mayBeStreamFunction(function) && isOneOf(function, {"__acrt_iob_func", "__iob_func", "_iob", "__p__iob"});
}

} // namespace qvx
