// What the fuzz targets share: an unbuffered output stream that records each
// write, and a way to stop loudly when the module and an oracle disagree.
#ifndef QVXZLIBINTF_FUZZ_SUPPORT_H
#define QVXZLIBINTF_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/types.h>

namespace qvxfuzz {

using Bytes = std::vector<unsigned char>;

struct Capture {
    Bytes bytes;
    std::vector<std::size_t> writes;

    bool operator==(const Capture& o) const
    {
        return bytes == o.bytes && writes == o.writes;
    }
};

// An unbuffered stream whose writes land in a Capture.
class CaptureStream {
public:
    CaptureStream()
    {
        cookie_io_functions_t functions{};
        functions.write = &CaptureStream::write;
        stream_ = fopencookie(this, "w", functions);
        if (stream_ == nullptr)
            std::abort();
        std::setvbuf(stream_, nullptr, _IONBF, 0);
    }
    ~CaptureStream() { std::fclose(stream_); }
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    std::FILE* stream() const { return stream_; }
    const Capture& capture() const { return capture_; }

private:
    static ssize_t write(void* cookie, const char* data, std::size_t size)
    {
        auto* self = static_cast<CaptureStream*>(cookie);
        self->capture_.writes.push_back(size);
        self->capture_.bytes.insert(self->capture_.bytes.end(), data, data + size);
        return static_cast<ssize_t>(size);
    }

    std::FILE* stream_;
    Capture capture_;
};

// Stops the run with a message when the module and its oracle disagree.
inline void require(bool agree, const char* what)
{
    if (!agree) {
        std::fprintf(stderr, "mismatch: %s\n", what);
        std::abort();
    }
}

} // namespace qvxfuzz

#endif
