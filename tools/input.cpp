#include "input.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "bounds.h"
#include "failure.h"
#include "print.h"
#include "quote.h"

namespace qvxinflate {

namespace {

// Reads from a pipe go straight into anonymous pages that grow in place,
// so that nothing is copied or zero-filled ahead, and the pages in use are
// the bytes read.
constexpr std::size_t kFirstPipeCapacity = std::size_t{1} << 20;
constexpr std::size_t kPipeReadStep = std::size_t{1} << 20;

[[noreturn]] void failTooLarge(const std::string& name, std::uint64_t size, std::uint64_t limit)
{
    throw Failure(kExitTrouble, name + ": " + std::to_string(size) +
                                    " bytes is too large for one in-memory stream (at most " + boundText(limit) +
                                    " bytes)");
}

[[noreturn]] void failTooLargeUnknown(const std::string& name, std::uint64_t limit)
{
    throw Failure(kExitTrouble,
                  name + ": too large for one in-memory stream (more than " + boundText(limit) + " bytes)");
}

} // namespace

Input::Input(const std::string& path)
{
    if (path == "-") {
        name_ = "stdin";
        fd_ = platform::kStandardInput;
    } else {
        name_ = shownName(path);
        if (const int error = platform::openForReading(path, fd_))
            failToOpen(name_, error);
        ownsFd_ = true;
    }
    if (platform::isHeldClosed(fd_))
        failWithError(name_ + ": cannot read", EBADF);
    if (const int error = platform::statusOf(fd_, status_))
        failWithError(name_ + ": cannot read", error);
    if (status_.kind == platform::FileStatus::Kind::directory)
        throw Failure(kExitTrouble, name_ + ": is a directory");
    startOffset_ = platform::currentOffset(fd_);
}

Input::~Input()
{
    if (status_.regular() && (stream_ || readWhole_))
        platform::setOffset(fd_, startOffset_ + (readWhole_ ? *size() : leaveAt_.value_or(position())));
    stream_.reset();
    if (ownsFd_)
        platform::closeFile(fd_);
}

InputBytes Input::loadWhole(std::uint64_t limit)
{
    // Standard input named again: what the first call took is gone.
    if (readWhole_)
        return InputBytes();
    InputBytes bytes = loadRemaining(limit);
    readWhole_ = true;
    return bytes;
}

InputBytes Input::loadRemaining(std::uint64_t limit)
{
    // The size that the status tells: a regular file's, a block device's.
    const std::uint64_t knownSize = status_.size;
    // A regular file of size 0 may still have content (as /proc files do).
    if (knownSize == 0)
        return readAll(limit);
    const std::uint64_t remaining = knownSize > startOffset_ ? knownSize - startOffset_ : 0;
    if (remaining > limit)
        failTooLarge(name_, remaining, limit);
    if (!status_.regular() || startOffset_ != 0 || remaining == 0)
        return readAll(limit);
    // Files that cannot be mapped are read instead.
    InputBytes mapped = InputBytes::mapFile(fd_, static_cast<std::size_t>(remaining));
    if (mapped.data() == nullptr)
        return readAll(limit);
    return mapped;
}

// Reads until the end of input, and never more than limit + 1 bytes, so
// that an input too large is refused the moment it is known to be.
InputBytes Input::readAll(std::uint64_t limit)
{
    InputBytes bytes = InputBytes::anonymous(kFirstPipeCapacity);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size())
            bytes.grow();
        const std::uint64_t room =
            std::min<std::uint64_t>({bytes.size() - filled, kPipeReadStep, limit + 1 - filled});
        int error = 0;
        const std::ptrdiff_t got = platform::readSome(fd_, bytes.data() + filled, static_cast<std::size_t>(room), error);
        if (got < 0)
            failWithError(name_ + ": read failed", error);
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
        if (filled > limit)
            failTooLargeUnknown(name_, limit);
    }
    bytes.shrinkTo(filled);
    return bytes;
}

std::FILE* Input::stream()
{
    if (!stream_) {
        std::unique_ptr<platform::ReadStream> made;
        try {
            made = std::make_unique<platform::ReadStream>();
        } catch (const std::bad_alloc&) {
            throw Failure(kExitTrouble, name_ + ": out of memory for the input's buffer of " +
                                            byteCount(platform::ReadStream::kBufferSize));
        }
        if (const int error = made->open(fd_))
            failWithError(name_ + ": cannot read", error);
        stream_ = std::move(made);
    }
    return stream_->get();
}

std::uint64_t Input::position() const
{
    return stream_ ? stream_->position() : 0;
}

bool Input::readyFor(std::uint64_t position, std::size_t n) const
{
    if (!stream_)
        return true;
    const std::uint64_t taken = stream_->taken();
    return (taken > position && taken - position >= n) || !stream_->mayWait();
}

std::optional<std::uint64_t> Input::size() const
{
    if (!status_.regular())
        return std::nullopt;
    return status_.size > startOffset_ ? status_.size - startOffset_ : 0;
}

std::optional<int> Input::percentRead() const
{
    const std::optional<std::uint64_t> total = size();
    if (!total || *total == 0)
        return std::nullopt;
    const std::uint64_t taken = stream_ ? stream_->taken() : 0;
    return static_cast<int>(std::min(taken, *total) * 100 / *total);
}

} // namespace qvxinflate
