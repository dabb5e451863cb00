// What every Windows test host runs against the module, with streams of
// its own C runtime: the case tables that write_conformance_cases wrote,
// each checked byte for byte; the same cases on 8 threads at once; and,
// within a limited address space, containers whose chunk buffers cannot be
// had, whose std::bad_alloc the host catches, then good calls again.  A host
// whose runtime the module cannot tell runs the cases expecting false from
// every call, with nothing read or written.
//
//   HOST ... conformance CASES     every case but those that allocate
//                                  gigabytes, then the cases on 8 threads
//   HOST ... gigabytes CASES       the cases that allocate gigabytes
//   HOST ... out-of-memory CASES   the oversized containers, then every case
//                                  that needs no gigabytes
//   HOST ... refused CASES         every case that calls the module once,
//                                  each expected to fail untouched
//   HOST ... timing CASES          the cost of a tiny call, and of finding
//                                  the caller's runtime in it, per call
//                                  (bench/caller-runtime-cost runs it)
//
// CASES is the folder the cases were written to; each call's output goes to
// a file in the current folder.  The host prints a line for each case that
// went wrong and a summary, and exits 0 when everything went as expected, 1
// when something did not, 2 when it could not start.  The code uses no C++
// library beyond <new> and <exception>, which a host without Microsoft's SDK
// has only as declarations of its own.
#ifndef QVXZLIBINTF_WINDOWS_HOSTS_RUNNER_H
#define QVXZLIBINTF_WINDOWS_HOSTS_RUNNER_H

#include <cstdio>

#include "QVXzlibIntf.h"

namespace host {

struct Exports {
    int(QVXZLIBINTF_CALL* marker)();
    bool(QVXZLIBINTF_CALL* inventor)(unsigned char* data, QVXzlibIntfLength length, std::FILE* output);
    bool(QVXZLIBINTF_CALL* torvane)(std::FILE* input, std::FILE* output, bool prefixAbsent);
};

// Runs COMMAND on the cases in the folder CASES; badAllocWhat is what the
// host's std::bad_alloc says.
int run(const Exports& exports, const wchar_t* command, const wchar_t* cases, const char* badAllocWhat);

// Each host's own start: the arguments of its command line.  Its entry point
// calls it and exits with what it returns.
int hostMain(int argc, wchar_t** argv);

} // namespace host

#endif
