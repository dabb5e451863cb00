// The module's calls on a caller's stream, made on the C runtime the module
// is linked with: the caller's own wherever the two are one (Linux, and
// Windows hosts on msvcrt.dll, as MinGW-w64's are).

#include "stream_io.h"

namespace qvx {

std::size_t readStream(std::FILE* input, unsigned char* bytes, std::size_t n)
{
    return std::fread(bytes, 1, n, input);
}

std::size_t writeStream(std::FILE* output, const unsigned char* bytes, std::size_t n)
{
    return std::fwrite(bytes, 1, n, output);
}

bool streamHasError(std::FILE* stream)
{
    return std::ferror(stream) != 0;
}

} // namespace qvx
