// decompressInventor(): one zlib stream in the caller's memory, inflated in
// passes of at most 1024 bytes, each pass appended to the output stream.

#include "QVXzlibIntf.h"
#include "memory_inflate.h"
#include "stream_io.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

namespace qvx {
namespace {

// A zlib inflate stream over data[0, length), released on every way out.  A
// failed inflateInit() leaves no state, and the first inflate() then reports
// Z_STREAM_ERROR, so the result of the initialisation needs no test here.
class InflateStream {
public:
    InflateStream(unsigned char* data, std::uint32_t length)
    {
        stream_.next_in = data;
        stream_.avail_in = length;
        (void)inflateInit(&stream_);
    }
    ~InflateStream() { inflateEnd(&stream_); }
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;

    // Inflates into out[0, size) and returns zlib's result; produced() then
    // tells how many bytes the call placed there.
    int inflateInto(unsigned char* out, std::size_t size)
    {
        stream_.next_out = out;
        stream_.avail_out = static_cast<uInt>(size);
        capacity_ = size;
        return inflate(&stream_, Z_NO_FLUSH);
    }
    std::size_t produced() const { return capacity_ - stream_.avail_out; }
    bool filled() const { return stream_.avail_out == 0; }

private:
    z_stream stream_{};
    std::size_t capacity_ = 0;
};

// Writes bytes[0, n), which start on a pass boundary, one pass per write.
bool writePasses(const StreamCalls& calls, std::FILE* output,
                 const unsigned char* bytes, std::size_t n)
{
    for (std::size_t done = 0; done < n; done += kPassSize) {
        if (!calls.writeAll(output, bytes + done, std::min(kPassSize, n - done)))
            return false;
    }
    return true;
}

// The outcome of the block path: settled with a result, or left for the pass
// loop to finish after `written` bytes.
struct BlockOutcome {
    bool settled;
    bool result;
    std::uint64_t written;
};

BlockOutcome inflateWholeBlocks(const StreamCalls& calls, unsigned char* data,
                                std::uint32_t length, std::FILE* output,
                                unsigned char* block)
{
    InflateStream stream(data, length);
    std::uint64_t written = 0;
    // Ends: each full block moves the stream on, and any other result leaves.
    for (;;) {
        const int ret = stream.inflateInto(block, kBlockSize);
        const bool wholeBlock = ret == Z_OK && stream.filled();
        if (ret != Z_STREAM_END && !wholeBlock)
            return {false, false, written};
        if (!writePasses(calls, output, block, stream.produced()))
            return {true, false, written};
        written += stream.produced();
        if (ret == Z_STREAM_END)
            return {true, true, written};
    }
}

} // namespace

bool inflateInPasses(const StreamCalls& calls, unsigned char* data,
                     std::uint32_t length, std::FILE* output,
                     std::uint64_t alreadyWritten)
{
    InflateStream stream(data, length);
    unsigned char window[kPassSize];
    std::uint64_t passStart = 0;
    // Ends: every pass consumes input or produces output, so zlib reaches the
    // stream's end, an error, or Z_BUF_ERROR once the input has run out.
    for (;;) {
        const int ret = stream.inflateInto(window, kPassSize);
        switch (ret) {
        case Z_OK:
        case Z_STREAM_END: {
            const std::size_t n = stream.produced();
            if (passStart >= alreadyWritten && !calls.writeAll(output, window, n))
                return false;
            passStart += n;
            if (ret == Z_STREAM_END)
                return true;
            break;
        }
        case Z_NEED_DICT:    // no dictionary is ever supplied
        case Z_DATA_ERROR:   // corrupt data, bad header or trailer
        case Z_BUF_ERROR:    // the input ended before the stream did
        case Z_MEM_ERROR:    // no memory for the window
        case Z_STREAM_ERROR: // the state could not be initialised
        default:
            return false;
        }
    }
}

// Why the two agree.  zlib decodes as far as the input allows until it needs
// room for the next output byte, whatever the size of the room, and an error
// is found where its bytes would go.  So while inflate() fills each block
// completely, the pass loop would have filled every pass of it too, with the
// same bytes and no error, and the block's passes are the passes that loop
// writes; a block that ends the stream ends it in its last pass.  Any other
// result may fail part-way through a pass, so the pass loop settles it,
// replaying the stream from its start and writing only what the blocks did
// not.  Failures are rare, and the replay costs nothing on good data.
bool inflateInBlocks(const StreamCalls& calls, unsigned char* data,
                     std::uint32_t length, std::FILE* output)
{
    std::unique_ptr<unsigned char[]> block(new (std::nothrow)
                                               unsigned char[kBlockSize]);
    if (!block)
        return inflateInPasses(calls, data, length, output, 0);
    const BlockOutcome outcome =
        inflateWholeBlocks(calls, data, length, output, block.get());
    if (outcome.settled)
        return outcome.result;
    return inflateInPasses(calls, data, length, output, outcome.written);
}

} // namespace qvx

// Never inlined: the return address it takes must be its caller's.
[[gnu::noinline]] bool QVXZLIBINTF_CALL decompressInventor(unsigned char* data, QVXzlibIntfLength length,
                                                           FILE* output)
{
    if (data == nullptr || length == 0)
        return false;
    const std::optional<qvx::StreamCalls> calls = qvx::callerStreamCalls(__builtin_return_address(0));
    if (!calls)
        return false;
    return qvx::inflateInBlocks(*calls, data, static_cast<std::uint32_t>(length), output);
}
