// Where a zlib stream ends within the input that held it: decompressInventor()
// stops at the stream's end and ignores what follows, without telling where
// that was.
#ifndef QVXINFLATE_STREAM_END_H
#define QVXINFLATE_STREAM_END_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "background_thread.h"

namespace qvxinflate {

// Made before the module's call over bytes[0, size), and asked after it.
// Meanwhile it looks on a thread of its own (or, without one, when asked)
// at what it needs of the input alone.  The bytes must stay unchanged
// until it is asked, or ends.
class StreamEnd {
public:
    StreamEnd(const unsigned char* bytes, std::size_t size);
    StreamEnd(const StreamEnd&) = delete;
    StreamEnd& operator=(const StreamEnd&) = delete;

    // The bytes that follow the end of the zlib stream at the start of the
    // input, a stream that decompressInventor() took to its end and whose
    // output has the Adler-32 outputAdler.  Empty when zlib has no memory
    // for its state, to look.
    std::optional<std::uint64_t> bytesAfter(std::uint32_t outputAdler);

private:
    void search();

    const unsigned char* bytes_;
    std::size_t size_;
    bool searched_ = false;
    bool lastFourEarlier_ = false;  // the input's last 4 bytes occur before them
    BackgroundThread thread_;       // last: it ends before the rest
};

} // namespace qvxinflate

#endif
