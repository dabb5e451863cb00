// Checked reads and writes on the caller's stdio streams.
#ifndef QVXZLIBINTF_STREAM_IO_H
#define QVXZLIBINTF_STREAM_IO_H

#include <cstddef>
#include <cstdio>
#include <optional>

namespace qvx {

// The module's only calls on a caller's stream: fread() and fwrite() with
// element size 1, and ferror().  A FILE belongs to one C runtime, locked and
// buffered by that runtime alone, so the three are the caller's runtime's:
// each export finds them (callerStreamCalls) and hands them down the call.
struct StreamCalls {
    std::size_t (*readCall)(void* bytes, std::size_t size, std::size_t count, std::FILE* stream);
    std::size_t (*writeCall)(const void* bytes, std::size_t size, std::size_t count, std::FILE* stream);
    int (*errorCall)(std::FILE* stream);

    std::size_t read(std::FILE* input, unsigned char* bytes, std::size_t n) const
    {
        return readCall(bytes, 1, n, input);
    }

    // Writes n bytes with one fwrite().  Returns false when the stream took
    // fewer bytes or has its error indicator set: glibc's unbuffered streams
    // can report the full count while a write failed.  A count of 0 writes
    // nothing.
    bool writeAll(std::FILE* output, const unsigned char* bytes, std::size_t n) const
    {
        if (n == 0)
            return true;
        return writeCall(bytes, 1, n, output) == n && errorCall(output) == 0;
    }

    // True when a read that delivered `got` of `wanted` bytes stopped on an
    // I/O error rather than at the end of input.
    bool readFailed(std::FILE* input, std::size_t got, std::size_t wanted) const
    {
        return got < wanted && errorCall(input) != 0;
    }
};

// The calls of the C runtime the module itself is linked with.
inline StreamCalls moduleStreamCalls()
{
    return {std::fread, std::fwrite, std::ferror};
}

// The calls on the streams of the code at returnAddress, an export's own
// return address.  Everywhere but Windows that code and the module share
// one C library, whose calls these are (stream_calls.cpp).  On Windows each
// module may have a C runtime of its own, and the caller's is the one its
// imports name (windows/caller_runtime.cpp); there the result is empty when
// they name none, or several with nothing to choose between them, and the
// export then fails before it touches a stream, since a call on another
// runtime's FILE would hang.  Keeps nothing: it is asked afresh on each call,
// and may be asked on several threads at once.
std::optional<StreamCalls> callerStreamCalls(const void* returnAddress);

} // namespace qvx

#endif
