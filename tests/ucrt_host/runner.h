// What every host on the Universal C Runtime runs against the module, with
// streams of that runtime: the case tables that write_conformance_cases
// wrote, each checked byte for byte; the same cases on 8 threads at once;
// and, within a limited address space, containers whose chunk buffers cannot
// be had, whose std::bad_alloc the host catches, then good calls again.
//
//   HOST ... conformance CASES     every case, then the cases on 8 threads
//   HOST ... out-of-memory CASES   the oversized containers, then every case
//                                  that needs no gigabytes
//
// CASES is the folder the cases were written to; each call's output goes to
// a file in the current folder.  The host prints a line for each case that
// went wrong and a summary, and exits 0 when everything went as expected, 1
// when something did not, 2 when it could not start.  The code uses no C++
// library beyond <new> and <exception>, which a host without Microsoft's SDK
// has only as declarations of its own.
#ifndef QVXZLIBINTF_UCRT_HOST_RUNNER_H
#define QVXZLIBINTF_UCRT_HOST_RUNNER_H

#include <cstdio>

#include "QVXzlibIntf.h"

namespace host {

struct Exports {
    int (*marker)();
    bool (*inventor)(unsigned char* data, QVXzlibIntfLength length, std::FILE* output);
    bool (*torvane)(std::FILE* input, std::FILE* output, bool prefixAbsent);
};

// Runs COMMAND on the cases in the folder CASES; badAllocWhat is what the
// host's std::bad_alloc says.
int run(const Exports& exports, const wchar_t* command, const wchar_t* cases, const char* badAllocWhat);

// Each host's own start: the arguments of its command line.  Its entry point
// calls it and exits with what it returns.
int hostMain(int argc, wchar_t** argv);

} // namespace host

#endif
