#include "torvane/direct_call.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "QVXzlibIntf.h"
#include "platform/platform.h"

namespace qvxinflate {

using qvx::container::kHeaderSize;

DirectCall::DirectCall(ContainerReader& reader, Record& record, Writer& writer)
    : reader_(reader), record_(record), writer_(writer), diagnoser_(record.u)
{
    std::memcpy(lead_ + kHeaderSize, reader.sizeFields(), record.sizeBytes);
    leadSize_ = kHeaderSize + record.sizeBytes;
}

bool DirectCall::run(int& streamsError)
{
    platform::SourceStream input;
    platform::CallbackStream output;
    streamsError = input.open([this](unsigned char* into, std::size_t n) { return give(into, n); });
    if (streamsError == 0)
        streamsError = output.open([this](const unsigned char* data, std::size_t n) { return take(data, n); });
    if (streamsError != 0)
        return false;
    const bool decompressed = decompressTorvane2006(input.get(), output.get(), true);
    const int closed = output.close();
    return decompressed && closed == 0;
}

bool DirectCall::asksForDictionary() const
{
    return qvx::container::requestsPresetDictionary(firstData_, firstDataBytes_);
}

// The header, the size fields, then the data as the input has it, and the
// end once its C bytes are read: the module's call reads the one record.
std::size_t DirectCall::give(unsigned char* into, std::size_t n)
{
    if (leadGiven_ < leadSize_) {
        const std::size_t given = std::min(n, leadSize_ - leadGiven_);
        std::memcpy(into, lead_ + leadGiven_, given);
        leadGiven_ += given;
        return given;
    }
    const std::size_t got = reader_.passData(record_, into, n);
    diagnoser_.feed(into, got);
    const std::size_t kept = std::min(got, sizeof firstData_ - firstDataBytes_);
    std::memcpy(firstData_ + firstDataBytes_, into, kept);
    firstDataBytes_ += kept;
    return got;
}

// Nothing is written of a chunk whose data could not all be read: the
// module reads a chunk's data whole before it writes.
int DirectCall::take(const unsigned char* data, std::size_t n)
{
    if (reader_.error() != 0)
        return EIO;
    writeError_ = writer_.writeNow(data, n);
    if (writeError_ == 0)
        written_ += n;
    return writeError_;
}

} // namespace qvxinflate
