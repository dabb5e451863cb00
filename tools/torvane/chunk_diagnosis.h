// Why a chunk failed: the module says only that a chunk did not
// decompress, so the tool looks at the chunk again, once, with zlib
// itself, as the module's uncompress() saw it.
#ifndef QVXINFLATE_CHUNK_DIAGNOSIS_H
#define QVXINFLATE_CHUNK_DIAGNOSIS_H

#include <string>

#include "torvane/container_reader.h"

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

// The fault of the chunk of record, whose data bytes that arrived
// (record.dataBytes of them) are data[0, dataBytes).  Pure but for the
// memory zlib takes for its state.
ChunkFault diagnoseChunk(const Record& record, const unsigned char* data);

// The fault as the message of record's failure says it, after "chunk K,
// the record at byte P, ".
std::string faultText(ChunkFault fault, const Record& record);

} // namespace qvxinflate

#endif
