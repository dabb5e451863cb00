/*
 * Owns one block of pages, either a file mapping or anonymous memory, and gives it back once. The
 * two factories set pages_ and size_, and fileMapping_ records which kind it is, so that release()
 * can pick the matching way to free it. A null pages_.begin marks an object that owns nothing.
 */
#include "input_bytes.h"

#include <cerrno>
#include <limits>
#include <new>
#include <utility>

namespace qvxinflate {

// Files that cannot be mapped (sysfs, some FUSE and network file systems)
// give an empty object, and are read instead.
InputBytes InputBytes::mapFile(int fd, std::size_t size)
{
    platform::Pages pages;
    const int error = platform::mapFileReadOnly(fd, size, pages);
    if (error == ENOMEM)
        throw std::bad_alloc();
    if (error != 0)
        return {};
    InputBytes bytes;
    bytes.pages_ = pages;
    bytes.size_ = size;
    bytes.fileMapping_ = true;
    platform::guardMapping(bytes.pages_);
    return bytes;
}

InputBytes InputBytes::anonymous(std::size_t size)
{
    InputBytes bytes;
    if (platform::reserveAnonymous(size, bytes.pages_) != 0)
        throw std::bad_alloc();
    bytes.size_ = size;
    return bytes;
}

InputBytes::~InputBytes()
{
    release();
}

// The source is left with null pages, so its destructor frees nothing.
InputBytes::InputBytes(InputBytes&& other) noexcept
    : pages_(std::exchange(other.pages_, {})),
      size_(std::exchange(other.size_, 0)),
      fileMapping_(std::exchange(other.fileMapping_, false))
{
}

InputBytes& InputBytes::operator=(InputBytes&& other) noexcept
{
    if (this != &other) {
        release();
        pages_ = std::exchange(other.pages_, {});
        size_ = std::exchange(other.size_, 0);
        fileMapping_ = std::exchange(other.fileMapping_, false);
    }
    return *this;
}

void InputBytes::grow()
{
    // Doubling must not wrap around. size_ changes only after the pages have grown, so a throw
    // leaves it as it was.
    if (size_ > std::numeric_limits<std::size_t>::max() / 2)
        throw std::bad_alloc();
    if (platform::growAnonymous(pages_, size_, size_ * 2) != 0)
        throw std::bad_alloc();
    size_ *= 2;
}

void InputBytes::release()
{
    if (pages_.begin == nullptr)
        return;
    if (fileMapping_) {
        // The guard is taken off first, so that it does not outlast the mapping.
        platform::unguardMapping();
        platform::unmapFile(pages_);
    } else {
        platform::releaseAnonymous(pages_);
    }
    // size_ and fileMapping_ keep their old values here; move assignment overwrites both right
    // after.
    pages_ = {};
}

bool InputBytes::pagesLost() const
{
    return fileMapping_ && platform::guardedMappingLost(pages_);
}

} // namespace qvxinflate
