// A chunk buffer that cannot be allocated leaves as this C++ runtime's
// std::bad_alloc, the host's own wherever the two share a C++ ABI.

#include "out_of_memory.h"

#include <new>

namespace qvx {

void raiseOutOfMemory()
{
    throw std::bad_alloc();
}

} // namespace qvx
