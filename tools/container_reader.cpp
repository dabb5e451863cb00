#include "container_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "container_format.h"

namespace qvxinflate {

using namespace qvx::container;

namespace {

// A record's data is read into room that starts at this size and then
// doubles.
constexpr std::size_t kFirstDataRoom = std::size_t{1} << 20;

// Room for at least wanted bytes in stream, and where that takes growing, for
// twice what it holds: records appended one after another are copied a few
// times, not once each.
void makeRoomFor(ByteBuffer& stream, std::uint64_t wanted, const std::function<bool()>& makeRoom)
{
    if (wanted <= stream.capacity())
        return;
    if (wanted > std::numeric_limits<std::size_t>::max())
        throw std::bad_alloc();
    const std::size_t doubled = stream.capacity() <= std::numeric_limits<std::size_t>::max() / 2 ? 2 * stream.capacity() : 0;
    for (;;) {
        try {
            stream.reserve(std::max(static_cast<std::size_t>(wanted), doubled));
            return;
        } catch (const std::bad_alloc&) {
            if (!makeRoom || !makeRoom())
                throw;
        }
    }
}

} // namespace

bool Record::sized() const
{
    return sizeBytes == kRecordHeadSize;
}

ContainerReader::ContainerReader(std::FILE* input, bool prefixAbsent) : input_(input), prefixAbsent_(prefixAbsent) {}

std::size_t ContainerReader::readUpTo(unsigned char* into, std::size_t n)
{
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
    if (record.sizeBytes >= kSizeFieldSize && loadLittleEndian32(sizes_) == 0)
        return Next::zeroRecord;
    if (!record.sized())
        return Next::record;
    record.u = loadLittleEndian32(sizes_);
    record.c = loadLittleEndian32(sizes_ + kSizeFieldSize);
    return record.c == 0 ? Next::zeroRecord : Next::record;
}

bool ContainerReader::readData(Record& record, ByteBuffer& stream, const std::function<bool()>& makeRoom)
{
    makeRoomFor(stream, std::uint64_t{stream.size()} + record.sizeBytes + std::min<std::uint64_t>(record.c, kFirstDataRoom),
                makeRoom);
    const std::size_t start = stream.size();
    std::memcpy(stream.data() + start, sizes_, record.sizeBytes);
    stream.resize(start + record.sizeBytes);
    std::uint64_t left = record.c;
    while (left > 0) {
        if (stream.size() == stream.capacity())
            makeRoomFor(stream, std::uint64_t{stream.size()} + std::min<std::uint64_t>(left, stream.size() - start), makeRoom);
        const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(left, stream.capacity() - stream.size()));
        const std::size_t got = readUpTo(stream.data() + stream.size(), room);
        stream.resize(stream.size() + got);
        record.dataBytes += got;
        left -= got;
        if (got < room)
            break;
    }
    record.end = position_;
    return error_ == 0;
}

} // namespace qvxinflate
