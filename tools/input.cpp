#include "input.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "failure.h"

namespace qvxinflate {

namespace {

constexpr std::size_t kPipeReadStep = std::size_t{1} << 20;
// Stream buffer for the container: the size fields are small reads, so a
// larger buffer saves system calls on containers of small chunks.
constexpr std::size_t kStreamBufferSize = std::size_t{64} << 10;

[[noreturn]] void failTooLarge(const std::string& name, const std::string& size,
                               std::uint64_t limit)
{
    throw Failure(kExitTrouble, name + ": " + size + " is too large for one in-memory stream (at most " +
                                    std::to_string(limit) + " bytes)");
}

} // namespace

InputBytes::InputBytes(void* mapping, std::size_t size) : mapping_(mapping), mappingSize_(size) {}

InputBytes::InputBytes(std::vector<unsigned char> buffer) : buffer_(std::move(buffer)) {}

InputBytes::~InputBytes()
{
    if (mapping_ != nullptr)
        munmap(mapping_, mappingSize_);
}

InputBytes::InputBytes(InputBytes&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mappingSize_(std::exchange(other.mappingSize_, 0)),
      buffer_(std::move(other.buffer_))
{
}

InputBytes& InputBytes::operator=(InputBytes&& other) noexcept
{
    if (this != &other) {
        if (mapping_ != nullptr)
            munmap(mapping_, mappingSize_);
        mapping_ = std::exchange(other.mapping_, nullptr);
        mappingSize_ = std::exchange(other.mappingSize_, 0);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

unsigned char* InputBytes::data()
{
    return mapping_ != nullptr ? static_cast<unsigned char*>(mapping_) : buffer_.data();
}

std::size_t InputBytes::size() const
{
    return mapping_ != nullptr ? mappingSize_ : buffer_.size();
}

Input::Input(const std::string& path)
{
    if (path == "-") {
        name_ = "stdin";
        fd_ = STDIN_FILENO;
    } else {
        name_ = path;
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            failWithError(name_ + ": cannot open", errno);
        ownsFd_ = true;
    }
    if (fstat(fd_, &status_) != 0)
        failWithError(name_ + ": cannot read", errno);
    if (S_ISDIR(status_.st_mode))
        throw Failure(kExitTrouble, name_ + ": is a directory");
    const off_t offset = lseek(fd_, 0, SEEK_CUR);
    startOffset_ = offset > 0 ? static_cast<std::uint64_t>(offset) : 0;
}

Input::~Input()
{
    // stdin too: its buffer belongs to this object.
    if (stream_ != nullptr)
        std::fclose(stream_);
    else if (ownsFd_)
        close(fd_);
}

InputBytes Input::loadWhole(std::uint64_t limit)
{
    const auto fileSize = static_cast<std::uint64_t>(status_.st_size);
    // A regular file of size 0 may still have content (as /proc files do).
    if (!S_ISREG(status_.st_mode) || fileSize == 0)
        return readAll(limit);
    const std::uint64_t remaining = fileSize > startOffset_ ? fileSize - startOffset_ : 0;
    if (remaining > limit)
        failTooLarge(name_, std::to_string(remaining) + " bytes", limit);
    if (startOffset_ != 0 || remaining == 0)
        return readAll(limit);

    const auto size = static_cast<std::size_t>(remaining);
    void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (mapping == MAP_FAILED)
        failWithError(name_ + ": cannot map", errno);
    madvise(mapping, size, MADV_SEQUENTIAL);
    return InputBytes(mapping, size);
}

InputBytes Input::readAll(std::uint64_t limit)
{
    std::vector<unsigned char> buffer;
    std::size_t filled = 0;
    for (;;) {
        if (buffer.size() - filled < kPipeReadStep)
            buffer.resize(std::max(buffer.size() * 2, filled + kPipeReadStep));
        const ssize_t got = read(fd_, buffer.data() + filled, buffer.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            failWithError(name_ + ": read failed", errno);
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
        if (filled > limit)
            failTooLarge(name_, "more than " + std::to_string(limit) + " bytes", limit);
    }
    buffer.resize(filled);
    return InputBytes(std::move(buffer));
}

std::FILE* Input::stream()
{
    if (stream_ != nullptr)
        return stream_;
    std::FILE* stream = fd_ == STDIN_FILENO && !ownsFd_ ? stdin : fdopen(fd_, "rb");
    if (stream == nullptr)
        failWithError(name_ + ": cannot read", errno);
    stream_ = stream;
    ownsFd_ = false;  // the stream closes the descriptor now
    streamBuffer_.resize(kStreamBufferSize);
    std::setvbuf(stream_, streamBuffer_.data(), _IOFBF, streamBuffer_.size());
    return stream_;
}

std::optional<int> Input::percentRead() const
{
    const auto fileSize = static_cast<std::uint64_t>(status_.st_size);
    if (!S_ISREG(status_.st_mode) || fileSize <= startOffset_)
        return std::nullopt;
    // The descriptor's offset runs ahead of the stream by at most one buffer.
    const off_t offset = lseek(fd_, 0, SEEK_CUR);
    if (offset < 0)
        return std::nullopt;
    const std::uint64_t consumed =
        std::min(static_cast<std::uint64_t>(offset), fileSize) - std::min(startOffset_, fileSize);
    return static_cast<int>(consumed * 100 / (fileSize - startOffset_));
}

} // namespace qvxinflate
