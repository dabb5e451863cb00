/*
 * Takes a container off a stdio stream as a lead and then records, the sizes of each before its
 * data. All reads go through readUpTo, which keeps the position and error that the other methods
 * use, and sizes_ carries a record's raw size bytes from readSizes to readData.
 */
#include "container_reader.h"

#include <cerrno>
#include <cstring>

#include "container_format.h"

namespace qvxinflate {

using namespace qvx::container;

bool Record::sized() const
{
    return sizeBytes == kRecordHeadSize;
}

ContainerReader::ContainerReader(std::FILE* input, bool prefixAbsent) : input_(input), prefixAbsent_(prefixAbsent) {}

std::size_t ContainerReader::readUpTo(unsigned char* into, std::size_t n)
{
    // Cleared so that a stale errno is not taken for the cause; EIO stands in when fread sets
    // none.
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
    record.start = position_;
    record.sizeBytes = readUpTo(sizes_, kRecordHeadSize);
    record.end = position_;
    if (error_ != 0)
        return Next::readFailed;
    if (record.sizeBytes == 0)
        return Next::end;
    // A record cut after its first field still counts as a zero record when that field is 0.
    if (record.sizeBytes >= kSizeFieldSize && loadLittleEndian32(sizes_) == 0)
        return Next::zeroRecord;
    if (!record.sized())
        return Next::record;
    record.u = loadLittleEndian32(sizes_);
    record.c = loadLittleEndian32(sizes_ + kSizeFieldSize);
    return record.c == 0 ? Next::zeroRecord : Next::record;
}

bool ContainerReader::readData(Record& record, ByteBuffer& stream)
{
    // Written before the resize, so stream must already have capacity for the size bytes and c
    // more.
    std::memcpy(stream.data() + stream.size(), sizes_, record.sizeBytes);
    stream.resize(stream.size() + record.sizeBytes);
    const std::size_t got = readUpTo(stream.data() + stream.size(), record.c);
    stream.resize(stream.size() + got);
    record.dataBytes = got;
    record.end = position_;
    return error_ == 0;
}

} // namespace qvxinflate
