// The names by which a module's imports show which C runtime it is on:
// those of the runtimes' DLLs, and of the functions that tell, when it
// imports from several, which one its streams come from.  Plain text rules,
// the same on every platform, so that the tests check them anywhere.
#ifndef QVXZLIBINTF_WINDOWS_RUNTIME_NAMES_H
#define QVXZLIBINTF_WINDOWS_RUNTIME_NAMES_H

namespace qvx {

// Whether a DLL a module imports is a C runtime's, whose stdio its streams
// may come from, ignoring case: msvcrt.dll, msvcrtd.dll, crtdll.dll,
// msvcrNN.dll and msvcrNNN.dll with their debug builds (…d.dll),
// ucrtbase.dll, ucrtbased.dll, and the UCRT's stdio API set,
// api-ms-win-crt-stdio-l1-1-N.dll.  Not msvcrt20.dll and the like, nor the
// UCRT's other API sets, which hold no stream.
bool isCRuntime(const char* dll);

// Whether a function opens a FILE (fopen, _wfopen, fopen_s, _wfopen_s,
// _fsopen, _wfsopen, _fdopen, _wfdopen, freopen and its variants, tmpfile,
// tmpfile_s, _popen, _wpopen): a module that imports one from a runtime
// opens its streams on it.
bool opensFiles(const char* function);

// Whether a function gives stdin, stdout and stderr (__acrt_iob_func,
// __iob_func, _iob, __p__iob).
bool givesStandardStreams(const char* function);

} // namespace qvx

#endif
