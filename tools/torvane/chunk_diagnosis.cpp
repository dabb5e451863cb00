#include "torvane/chunk_diagnosis.h"

#include <algorithm>
#include <cstdint>

#include "adler32.h"
#include "container_format.h"
#include "zlib_stream.h"

namespace qvxinflate {

// The chunk's bytes end where the input ended (record.cut()) or at its C;
// a stream that runs past them is cut short or unended accordingly.  The
// deflate data is inflated raw, after the header is checked here, so that
// the trailer is compared here too, against the output's Adler-32, and a
// wrong trailer tells from corrupt data.  The output gets room for U bytes
// and one more: the module's uncompress() has U, and a stream that needs
// more fails there the moment it needs the next byte, before zlib reads on.
ChunkDiagnoser::ChunkDiagnoser(std::uint32_t u) : room_(std::uint64_t{u} + 1), adler_(kAdler32Start) {}

void ChunkDiagnoser::feed(const unsigned char* data, std::size_t size)
{
    fed_ += size;
    while (size > 0 && headerBytes_ < kZlibHeaderSize && !verdict_) {
        header_[headerBytes_++] = *data++;
        --size;
        if (headerBytes_ < kZlibHeaderSize)
            continue;
        if (!qvx::container::validZlibHeader(header_)) {
            verdict_ = ChunkFault::corrupt;
        } else if (qvx::container::headerAsksForDictionary(header_)) {
            // With its dictionary's identifier, such a chunk is skipped, not
            // failed.
            dictionary_ = true;
        } else {
            inflater_.emplace(-MAX_WBITS);
            if (!inflater_->made())
                verdict_ = ChunkFault::noMemory;
        }
    }
    if (size == 0 || verdict_ || dictionary_)
        return;
    if (streamEnded_) {
        takeTrailer(data, size);
        return;
    }
    z_stream& stream = inflater_->stream();
    stream.next_in = const_cast<unsigned char*>(data);
    stream.avail_in = static_cast<uInt>(size);
    inflateFed(false);
}

// Inflates what was fed, until it is taken and the output it gives has
// room, or the stream ends or fails; once the data has ended, until inflate
// can do no more.
void ChunkDiagnoser::inflateFed(bool dataEnded)
{
    z_stream& stream = inflater_->stream();
    unsigned char window[1 << 15];
    while (!verdict_ && !streamEnded_) {
        const auto given = static_cast<uInt>(std::min<std::uint64_t>(sizeof window, room_ - made_));
        stream.next_out = window;
        stream.avail_out = given;
        const int result = inflate(&stream, Z_NO_FLUSH);
        adler_ = adler32Of(adler_, window, given - stream.avail_out);
        made_ += given - stream.avail_out;
        if (made_ == room_) {
            verdict_ = ChunkFault::tooLarge;
        } else if (result == Z_STREAM_END) {
            streamEnded_ = true;
            takeTrailer(stream.next_in, stream.avail_in);
        } else if (result == Z_MEM_ERROR) {
            verdict_ = ChunkFault::noMemory;
        } else if (result != Z_OK && result != Z_BUF_ERROR) {
            verdict_ = ChunkFault::corrupt;
        } else if (result == Z_BUF_ERROR || (stream.avail_in == 0 && stream.avail_out != 0 && !dataEnded)) {
            return;  // it needs more data
        }
    }
}

void ChunkDiagnoser::takeTrailer(const unsigned char* data, std::size_t size)
{
    const std::size_t taken = std::min(size, kZlibTrailerSize - trailerBytes_);
    std::copy(data, data + taken, trailer_ + trailerBytes_);
    trailerBytes_ += taken;
}

ChunkFault ChunkDiagnoser::fault(const Record& record)
{
    const ChunkFault endsEarly = record.cut() ? ChunkFault::cutShort : ChunkFault::unended;
    if (!record.sized())
        return ChunkFault::cutShort;
    if (verdict_)
        return *verdict_;
    if (headerBytes_ < kZlibHeaderSize)
        return endsEarly;
    if (dictionary_)
        return fed_ < kZlibHeaderSize + kZlibTrailerSize ? endsEarly : ChunkFault::noFaultFound;
    inflater_->stream().avail_in = 0;
    inflateFed(true);
    if (verdict_)
        return *verdict_;
    if (!streamEnded_ || trailerBytes_ < kZlibTrailerSize)
        return endsEarly;
    return trailerAdler32(trailer_) == adler_ ? ChunkFault::noFaultFound : ChunkFault::checkFailed;
}

ChunkFault diagnoseChunk(const Record& record, const unsigned char* data)
{
    ChunkDiagnoser diagnoser(record.u);
    if (record.sized())
        diagnoser.feed(data, static_cast<std::size_t>(record.dataBytes));
    return diagnoser.fault(record);
}

std::string faultText(ChunkFault fault, const Record& record)
{
    switch (fault) {
    case ChunkFault::tooLarge:
        return "decompresses to more than its stated " + std::to_string(record.u) + " bytes";
    case ChunkFault::corrupt:
        return "holds corrupt zlib data";
    case ChunkFault::checkFailed:
        return "fails its Adler-32 check";
    case ChunkFault::unended:
        return "holds a zlib stream that does not end within its " + std::to_string(record.c) + " compressed bytes";
    case ChunkFault::cutShort:
        if (!record.sized())
            return "is cut short: the input ends within its size fields";
        return "is cut short: the input ends after " + std::to_string(record.dataBytes) + " of its " +
               std::to_string(record.c) + " compressed bytes";
    case ChunkFault::noMemory:
        return "did not decompress, and zlib has no memory for its state to look at it again";
    case ChunkFault::noFaultFound:
        break;
    }
    return "did not decompress, though zlib finds nothing wrong with it; zlib may have run out of memory for "
           "its state";
}

} // namespace qvxinflate
