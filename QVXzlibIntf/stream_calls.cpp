// The caller's calls on its streams where the caller and the module share
// one C library, as every process on Linux and the other POSIX systems does.

#include "stream_io.h"

namespace qvx {

std::optional<StreamCalls> callerStreamCalls(const void* /*returnAddress*/)
{
    return moduleStreamCalls();
}

} // namespace qvx
