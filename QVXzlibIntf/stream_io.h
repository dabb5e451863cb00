// Checked reads and writes on the caller's stdio streams.
#ifndef QVXZLIBINTF_STREAM_IO_H
#define QVXZLIBINTF_STREAM_IO_H

#include <cstddef>
#include <cstdio>

namespace qvx {

// Writes n bytes with one fwrite().  Returns false when the stream took fewer
// bytes or has its error indicator set: glibc's unbuffered streams can report
// the full count while a write failed.  A count of 0 writes nothing.
inline bool writeAll(std::FILE* output, const unsigned char* bytes,
                     std::size_t n)
{
    if (n == 0)
        return true;
    return std::fwrite(bytes, 1, n, output) == n && !std::ferror(output);
}

// True when a read that delivered `got` of `wanted` bytes stopped on an
// I/O error rather than at the end of input.
inline bool readFailed(std::FILE* input, std::size_t got, std::size_t wanted)
{
    return got < wanted && std::ferror(input);
}

} // namespace qvx

#endif
