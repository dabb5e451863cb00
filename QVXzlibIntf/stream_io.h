// Checked reads and writes on the caller's stdio streams.
#ifndef QVXZLIBINTF_STREAM_IO_H
#define QVXZLIBINTF_STREAM_IO_H

#include <cstddef>
#include <cstdio>

namespace qvx {

// The module's only calls on a caller's stream: fread() and fwrite() with
// element size 1, and ferror().  A FILE belongs to one C runtime, so they are
// made on the caller's: stream_calls.cpp calls the runtime the module is
// linked with, and on Windows a DLL for hosts on the Universal C Runtime
// calls that runtime's instead (windows/ucrt_streams.cpp).
std::size_t readStream(std::FILE* input, unsigned char* bytes, std::size_t n);
std::size_t writeStream(std::FILE* output, const unsigned char* bytes, std::size_t n);
bool streamHasError(std::FILE* stream);

// Writes n bytes with one fwrite().  Returns false when the stream took fewer
// bytes or has its error indicator set: glibc's unbuffered streams can report
// the full count while a write failed.  A count of 0 writes nothing.
inline bool writeAll(std::FILE* output, const unsigned char* bytes,
                     std::size_t n)
{
    if (n == 0)
        return true;
    return writeStream(output, bytes, n) == n && !streamHasError(output);
}

// True when a read that delivered `got` of `wanted` bytes stopped on an
// I/O error rather than at the end of input.
inline bool readFailed(std::FILE* input, std::size_t got, std::size_t wanted)
{
    return got < wanted && streamHasError(input);
}

} // namespace qvx

#endif
