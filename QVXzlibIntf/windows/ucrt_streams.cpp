// The module's calls on a caller's stream, for hosts on the Universal C
// Runtime.  A FILE is one runtime's structure and is locked and buffered by
// that runtime alone, while this DLL's own C runtime is msvcrt.dll: so these
// three calls, and nothing else of the module's, are made on the UCRT's
// stdio, api-ms-win-crt-stdio-l1-1-0.dll.  Their import library is made from
// ucrt_stdio.def under names of the module's own, which nothing can bind to
// msvcrt's functions of the same name.

#include "stream_io.h"

extern "C" {
__declspec(dllimport) std::size_t qvx_ucrt_fread(void* buffer, std::size_t size, std::size_t count,
                                                 std::FILE* stream);
__declspec(dllimport) std::size_t qvx_ucrt_fwrite(const void* buffer, std::size_t size, std::size_t count,
                                                  std::FILE* stream);
__declspec(dllimport) int qvx_ucrt_ferror(std::FILE* stream);
}

namespace qvx {

std::size_t readStream(std::FILE* input, unsigned char* bytes, std::size_t n)
{
    return qvx_ucrt_fread(bytes, 1, n, input);
}

std::size_t writeStream(std::FILE* output, const unsigned char* bytes, std::size_t n)
{
    return qvx_ucrt_fwrite(bytes, 1, n, output);
}

bool streamHasError(std::FILE* stream)
{
    return qvx_ucrt_ferror(stream) != 0;
}

} // namespace qvx
