// A growable run of bytes that, unlike std::vector, does not zero-fill what
// it allocates: the tool's chunk buffers are filled by reads and by the
// module's writes, and each is reused from chunk to chunk.
#ifndef QVXINFLATE_BYTE_BUFFER_H
#define QVXINFLATE_BYTE_BUFFER_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <memory>
#include <utility>

namespace qvxinflate {

class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(ByteBuffer&& other) noexcept
        : bytes_(std::move(other.bytes_)),
          capacity_(std::exchange(other.capacity_, 0)),
          size_(std::exchange(other.size_, 0))
    {
    }
    ByteBuffer& operator=(ByteBuffer&& other) noexcept
    {
        bytes_ = std::move(other.bytes_);
        capacity_ = std::exchange(other.capacity_, 0);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    unsigned char* data() { return bytes_.get(); }
    const unsigned char* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }

    // Room for at least n bytes, keeping the first size() of them.  Throws
    // std::bad_alloc.
    void reserve(std::size_t n)
    {
        if (n <= capacity_)
            return;
        std::unique_ptr<unsigned char[]> grown(new unsigned char[n]);
        if (size_ > 0)
            std::memcpy(grown.get(), bytes_.get(), size_);
        bytes_ = std::move(grown);
        capacity_ = n;
    }
    // The bytes in use are the first n, which must fit the capacity; new
    // ones are left as they are.
    void resize(std::size_t n) { size_ = n; }
    void clear() { size_ = 0; }
    // Appends n bytes, growing by doubling; with n of 0, data may be null
    // (an empty vector's data()).  Throws std::bad_alloc.
    void append(const void* data, std::size_t n)
    {
        // memcpy wants both pointers valid, even for no bytes, and an
        // empty buffer has none.
        if (n == 0)
            return;
        if (n > capacity_ - size_) {
            if (n > std::numeric_limits<std::size_t>::max() / 2 - size_)
                throw std::bad_alloc();
            reserve(std::max(size_ + n, 2 * capacity_));
        }
        std::memcpy(bytes_.get() + size_, data, n);
        size_ += n;
    }
    // Gives the memory back.
    void release()
    {
        bytes_.reset();
        capacity_ = size_ = 0;
    }

private:
    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

} // namespace qvxinflate

#endif
