#include "torvane/chunk_diagnosis.h"

#include <algorithm>
#include <cstdint>

#include "adler32.h"
#include "zlib_stream.h"

namespace qvxinflate {

namespace {

// A zlib header that the module's zlib takes: deflate, a window of at most
// 32 KiB, correct check bits.
bool validHeader(const unsigned char* data)
{
    constexpr unsigned kDeflateMethod = 8;
    constexpr unsigned kMostWindowCode = 7;
    const unsigned cmf = data[0];
    const unsigned flg = data[1];
    return (cmf & 0x0fu) == kDeflateMethod && (cmf >> 4) <= kMostWindowCode && ((cmf << 8) | flg) % 31 == 0;
}

bool asksForDictionary(const unsigned char* data)
{
    constexpr unsigned kPresetDictionaryFlag = 0x20;
    return (data[1] & kPresetDictionaryFlag) != 0;
}

} // namespace

// The chunk's bytes end where the input ended (record.cut()) or at its C;
// a stream that runs past them is cut short or unended accordingly.  The
// deflate data is inflated raw, after the header is checked here, so that
// the trailer is compared here too, against the output's Adler-32, and a
// wrong trailer tells from corrupt data.  The output gets room for U bytes
// and one more: the module's uncompress() has U, and a stream that needs
// more fails there the moment it needs the next byte, before zlib reads on.
ChunkFault diagnoseChunk(const Record& record, const unsigned char* data)
{
    const ChunkFault endsEarly = record.cut() ? ChunkFault::cutShort : ChunkFault::unended;
    if (!record.sized())
        return ChunkFault::cutShort;
    const auto size = static_cast<std::size_t>(record.dataBytes);
    if (size < kZlibHeaderSize)
        return endsEarly;
    if (!validHeader(data))
        return ChunkFault::corrupt;
    // With its dictionary's identifier, such a chunk is skipped, not failed.
    if (asksForDictionary(data))
        return size < kZlibHeaderSize + kZlibTrailerSize ? endsEarly : ChunkFault::noFaultFound;

    Inflater inflater(-MAX_WBITS);
    if (!inflater.made())
        return ChunkFault::noMemory;
    z_stream& stream = inflater.stream();
    stream.next_in = const_cast<unsigned char*>(data + kZlibHeaderSize);
    stream.avail_in = static_cast<uInt>(size - kZlibHeaderSize);
    unsigned char window[1 << 15];
    const std::uint64_t room = std::uint64_t{record.u} + 1;
    std::uint64_t made = 0;
    std::uint32_t adler = kAdler32Start;
    int result = Z_OK;
    while (result == Z_OK && made < room) {
        const auto given = static_cast<uInt>(std::min<std::uint64_t>(sizeof window, room - made));
        stream.next_out = window;
        stream.avail_out = given;
        result = inflate(&stream, Z_NO_FLUSH);
        adler = adler32Of(adler, window, given - stream.avail_out);
        made += given - stream.avail_out;
    }
    if (made == room)
        return ChunkFault::tooLarge;
    switch (result) {
    case Z_STREAM_END:
        if (stream.avail_in < kZlibTrailerSize)
            return endsEarly;
        return trailerAdler32(stream.next_in) == adler ? ChunkFault::noFaultFound : ChunkFault::checkFailed;
    case Z_BUF_ERROR:  // the bytes ran out first
        return endsEarly;
    case Z_MEM_ERROR:
        return ChunkFault::noMemory;
    default:
        return ChunkFault::corrupt;
    }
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
