// Why a chunk failed: the module says only that a chunk did not
// decompress, so the tool looks at the chunk again, once, with zlib
// itself, as the module's uncompress() saw it.
#ifndef QVXINFLATE_CHUNK_DIAGNOSIS_H
#define QVXINFLATE_CHUNK_DIAGNOSIS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "torvane/container_reader.h"
#include "zlib_stream.h"

namespace qvxinflate {

enum class ChunkFault {
    tooLarge,      // it decompresses to more than its U bytes
    corrupt,       // its data is not a valid zlib stream
    checkFailed,   // its Adler-32 trailer does not match its output
    unended,       // its stream does not end within its C bytes
    cutShort,      // the input ended within the record, and the stream with it
    noMemory,      // zlib has no memory for its state, to look
    noFaultFound,  // zlib finds nothing wrong with it
};

// Looks at a chunk's data as it passes, a piece at a time, for a chunk
// that the module reads straight from the input: the verdict is the one
// diagnoseChunk() gives over the same bytes.  Takes zlib's state (about
// 40 KiB) once its header is fed.
class ChunkDiagnoser {
public:
    // For a chunk that decompresses to at most u bytes.
    explicit ChunkDiagnoser(std::uint32_t u);
    ChunkDiagnoser(const ChunkDiagnoser&) = delete;
    ChunkDiagnoser& operator=(const ChunkDiagnoser&) = delete;

    // The chunk's next data bytes.
    void feed(const unsigned char* data, std::size_t size);
    // The fault, once the data fed is all there is of record's: its
    // dataBytes, ending where the input did (record.cut()) or at its C.
    ChunkFault fault(const Record& record);

private:
    void inflateFed(bool dataEnded);
    void takeTrailer(const unsigned char* data, std::size_t size);

    std::uint64_t room_;  // U and one more: the output that tells a chunk too large
    unsigned char header_[kZlibHeaderSize] = {};
    std::size_t headerBytes_ = 0;
    bool dictionary_ = false;      // it asks for a preset dictionary: only its bytes are counted
    std::uint64_t fed_ = 0;
    std::optional<ChunkFault> verdict_;
    std::optional<Inflater> inflater_;
    std::uint64_t made_ = 0;
    std::uint32_t adler_;
    bool streamEnded_ = false;
    unsigned char trailer_[kZlibTrailerSize] = {};
    std::size_t trailerBytes_ = 0;
};

// The fault of the chunk of record, whose data bytes that arrived
// (record.dataBytes of them) are data[0, dataBytes).  Pure but for the
// memory zlib takes for its state.
ChunkFault diagnoseChunk(const Record& record, const unsigned char* data);

// The fault as the message of record's failure says it, after "chunk K,
// the record at byte P, ".
std::string faultText(ChunkFault fault, const Record& record);

} // namespace qvxinflate

#endif
