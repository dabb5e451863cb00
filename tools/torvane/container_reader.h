// Reads a Torvane 2006 container record by record, as the module's one call
// over the whole stream would read it, and appends each record, its size
// fields and data exactly as they arrived, to an in-memory stream that a
// call over those records takes after a 16-byte header.
#ifndef QVXINFLATE_CONTAINER_READER_H
#define QVXINFLATE_CONTAINER_READER_H

#include <cstdint>
#include <cstdio>

#include "byte_buffer.h"

namespace qvxinflate {

// One chunk record, as far as it arrived.
struct Record {
    std::uint64_t index = 0;      // 1 for the container's first record
    std::uint64_t start = 0;      // its first byte, from where the container began
    std::uint64_t end = 0;        // one past the last byte that arrived
    std::size_t sizeBytes = 0;    // how many of its 8 size bytes arrived
    std::uint32_t u = 0;          // stated sizes; 0 while not read whole
    std::uint32_t c = 0;
    std::uint64_t dataBytes = 0;  // how many of its C data bytes arrived

    // Whether both size fields arrived.
    bool sized() const;
    // Whether the input ended within the record.
    bool cut() const { return !sized() || dataBytes < c; }
    // What the module allocates for it: C + U.
    std::uint64_t cost() const { return std::uint64_t{u} + c; }
};

class ContainerReader {
public:
    enum class Next {
        record,      // a record to decompress follows
        end,         // the input ended before a record
        zeroRecord,  // a record with U or C of 0 ended the container
        readFailed,  // reading failed; error() tells why
    };

    // Reads input, a stream positioned at the container's start, which
    // stays the caller's.
    ContainerReader(std::FILE* input, bool prefixAbsent);

    // Reads the prefix and the header.  False when the input ended within
    // or right after them, or reading failed (error() is then nonzero).
    bool readLead();
    // Reads the next record's size fields into record, unless readData()
    // read them already.  For Next::record, readData() must follow before
    // the next call.
    Next readSizes(Record& record);
    // Reads the data of the record that readSizes() gave, and appends the
    // record to stream, which must have room for its size fields and all
    // of its C bytes, and with sizesAfter, 8 more: the next record's size
    // fields are then read in the same read, as the module's one call
    // reads them after a chunk that did not fail.  False when reading
    // failed within the data; a failure after it is the next record's, and
    // readSizes() tells it.
    bool readData(Record& record, ByteBuffer& stream, bool sizesAfter);

    // For a record whose data the module reads straight from the input, in
    // place of readData(): its size fields as they arrived (sizeBytes of
    // them), and then its data, up to n more bytes into into at a time.
    // passData() returns how many it read, 0 once the record's C are read,
    // the input ended or reading failed (error() then tells).
    const unsigned char* sizeFields() const { return sizes_; }
    std::size_t passData(Record& record, unsigned char* into, std::size_t n);

    // The bytes read so far, from the container's start; those of the next
    // record's size fields that readData() read included.
    std::uint64_t position() const { return position_; }
    // The reason reading failed (an errno value), or 0.
    int error() const { return error_; }

private:
    std::size_t readUpTo(unsigned char* into, std::size_t n);

    std::FILE* input_;
    bool prefixAbsent_;
    std::uint64_t position_ = 0;
    std::uint64_t records_ = 0;
    unsigned char sizes_[8] = {};
    std::size_t sizesAhead_ = 0;  // of the next record's, read by readData()
    bool readAhead_ = false;      // readData() read the next record's as far as there were any
    int error_ = 0;
};

} // namespace qvxinflate

#endif
