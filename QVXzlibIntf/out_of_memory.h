// How a chunk buffer that cannot be allocated leaves the module: as the
// host's own standard out-of-memory exception.
#ifndef QVXZLIBINTF_OUT_OF_MEMORY_H
#define QVXZLIBINTF_OUT_OF_MEMORY_H

namespace qvx {

// Raises the std::bad_alloc of the host's C++ runtime: out_of_memory.cpp
// throws this module's own, which is the host's wherever the two share a C++
// ABI; a DLL for Visual C++ hosts raises theirs
// (windows/visual_cpp_bad_alloc.cpp).  Called from an export's own frame,
// with nothing left to release.
[[noreturn]] void raiseOutOfMemory();

} // namespace qvx

#endif
