// A whole input held in memory, in pages of its own.
#ifndef QVXINFLATE_INPUT_BYTES_H
#define QVXINFLATE_INPUT_BYTES_H

#include <cstddef>

#include "platform/platform.h"

namespace qvxinflate {

// Bytes held in memory, in pages of their own: a read-only mapping of a
// regular file, or anonymous pages filled from a pipe or terminal.
// Unmapped on destruction.  Used on one thread.
//
// A mapped file is guarded while it is held (platform::guardMapping): pages
// of it that are lost turn into zeros and pagesLost() turns true, so that
// the run ends as an input cut short; the caller must then not trust
// anything read from the mapping since.  One file mapping is held at a
// time.
class InputBytes {
public:
    InputBytes() = default;
    // A read-only mapping of the first size bytes of the regular file open
    // on fd, or an empty object (data() null) when it cannot be mapped.
    // Throws std::bad_alloc when there is no address space for it.
    static InputBytes mapFile(int fd, std::size_t size);
    // size bytes of fresh anonymous pages, to be filled; no pages are used
    // until written.  Throws std::bad_alloc.
    static InputBytes anonymous(std::size_t size);
    ~InputBytes();
    InputBytes(InputBytes&& other) noexcept;
    InputBytes& operator=(InputBytes&& other) noexcept;
    InputBytes(const InputBytes&) = delete;
    InputBytes& operator=(const InputBytes&) = delete;

    unsigned char* data() const { return static_cast<unsigned char*>(pages_.begin); }
    std::size_t size() const { return size_; }

    // Anonymous pages only: doubles the size, keeping the bytes, without
    // copying them.  Throws std::bad_alloc.
    void grow();
    // Anonymous pages only: the bytes in use are the first n.
    void shrinkTo(std::size_t n) { size_ = n; }

    // True once pages of this mapped file were lost.  May be called from
    // any thread.
    bool pagesLost() const;

private:
    void release();

    platform::Pages pages_;
    std::size_t size_ = 0;
    bool fileMapping_ = false;
};

} // namespace qvxinflate

#endif
