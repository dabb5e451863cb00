/*
 * Reads a container from front to back, a record at a time, and tells a short input from a failed
 * one. After readLead(), each readSizes() is followed by readData() or by passData() until the
 * record's data is used up. position_ counts the bytes taken so far, and sizes_ carries size
 * fields read along with one record's data over to the next readSizes().
 */
#include "torvane/container_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "container_format.h"
#include "platform/platform.h"

namespace qvxinflate {

using namespace qvx::container;

bool Record::sized() const
{
    return sizeBytes == kRecordHeadSize;
}

ContainerReader::ContainerReader(std::FILE* input, bool prefixAbsent) : input_(input), prefixAbsent_(prefixAbsent) {}

// Most records are small: what the stream holds already is copied from its
// buffer, without a call of fread for each.
std::size_t ContainerReader::readUpTo(unsigned char* into, std::size_t n)
{
    const unsigned char* buffered = nullptr;
    if (platform::bufferedBytes(input_, buffered) >= n) {
        std::memcpy(into, buffered, n);
        platform::skipBuffered(input_, n);
        position_ += n;
        return n;
    }
    // Cleared so that an earlier call's errno is not taken for this read's; a short read at the
    // end of input leaves error_ alone.
    errno = 0;
    const std::size_t got = std::fread(into, 1, n, input_);
    position_ += got;
    if (got < n && std::ferror(input_) != 0)
        error_ = errno != 0 ? errno : EIO;
    return got;
}

bool ContainerReader::readLead()
{
    unsigned char lead[kPrefixSize + kHeaderSize];
    const std::size_t wanted = leadSize(prefixAbsent_);
    return readUpTo(lead, wanted) == wanted;
}

ContainerReader::Next ContainerReader::readSizes(Record& record)
{
    record = Record{};
    record.index = ++records_;
    // After a cut record sizesAhead_ is 0, so this gives the end without reading again.
    if (readAhead_) {
        record.sizeBytes = std::exchange(sizesAhead_, 0);
        readAhead_ = false;
    } else {
        record.sizeBytes = readUpTo(sizes_, kRecordHeadSize);
    }
    // Holds for fields read ahead too, as position_ already lies just past them.
    record.start = position_ - record.sizeBytes;
    record.end = position_;
    // Tested before the byte count, so a failed read is not mistaken for the end or a cut record.
    if (error_ != 0)
        return Next::readFailed;
    if (record.sizeBytes == 0)
        return Next::end;
    if (record.sizeBytes >= kSizeFieldSize && loadLittleEndian32(sizes_) == 0)
        return Next::zeroRecord;
    if (!record.sized())
        return Next::record;
    record.u = loadLittleEndian32(sizes_);
    record.c = loadLittleEndian32(sizes_ + kSizeFieldSize);
    return record.c == 0 ? Next::zeroRecord : Next::record;
}

bool ContainerReader::readData(Record& record, ByteBuffer& stream, bool sizesAfter)
{
    // Writes past size(), so stream needs the room reserved beforehand.
    unsigned char* data = stream.data() + stream.size() + record.sizeBytes;
    // Must come before sizes_ is overwritten with the next record's fields below.
    std::memcpy(data - record.sizeBytes, sizes_, record.sizeBytes);
    const std::size_t wanted = std::size_t{record.c} + (sizesAfter ? kRecordHeadSize : 0);
    const std::size_t got = readUpTo(data, wanted);
    record.dataBytes = std::min<std::size_t>(got, record.c);
    record.end = record.start + record.sizeBytes + record.dataBytes;
    stream.resize(stream.size() + record.sizeBytes + static_cast<std::size_t>(record.dataBytes));
    // A record cut short is the last: the next read finds the end.  A read
    // that failed after the data is the next record's to report.
    if (sizesAfter || got < record.c) {
        // With c 100 and 103 bytes got, dataBytes is 100 and 3 bytes go to sizes_.
        sizesAhead_ = got - static_cast<std::size_t>(record.dataBytes);
        std::memcpy(sizes_, data + record.dataBytes, sizesAhead_);
        readAhead_ = true;
    }
    return error_ == 0 || got >= record.c;
}

// A record cut short is the last: the next read finds the end.
std::size_t ContainerReader::passData(Record& record, unsigned char* into, std::size_t n)
{
    const std::uint64_t left = record.c - record.dataBytes;
    if (error_ != 0 || left == 0 || n == 0)
        return 0;
    // With 10 bytes left and n 64 it asks for 10, never touching the next record.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
    const std::size_t got = readUpTo(into, wanted);
    record.dataBytes += got;
    record.end += got;
    if (got < wanted) {
        sizesAhead_ = 0;
        readAhead_ = true;
    }
    return got;
}

} // namespace qvxinflate
