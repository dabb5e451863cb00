// qvxinflate's input: a named file or standard input, either held whole in
// memory (for the in-memory stream) or read as a stream (for the
// container).
#ifndef QVXINFLATE_INPUT_H
#define QVXINFLATE_INPUT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace qvxinflate {

// Bytes held in memory, in pages of their own: a read-only mapping of a
// regular file, or anonymous pages filled from a pipe or terminal.
// Unmapped on destruction.
//
// A mapped file that shrinks under the tool would end it with SIGBUS at the
// first page past its new end.  While a mapping is held, a SIGBUS handler
// puts zero pages in place of the pages lost and sets lost(), so that the
// run ends as an input cut short; the caller must then not trust anything
// read from the mapping since.
class InputBytes {
public:
    InputBytes() = default;
    // Takes over a read-only mapping of size bytes of a file.
    InputBytes(void* mapping, std::size_t size);
    // size bytes of fresh anonymous pages, to be filled; no pages are used
    // until written.  Throws std::bad_alloc.
    static InputBytes anonymous(std::size_t size);
    ~InputBytes();
    InputBytes(InputBytes&& other) noexcept;
    InputBytes& operator=(InputBytes&& other) noexcept;
    InputBytes(const InputBytes&) = delete;
    InputBytes& operator=(const InputBytes&) = delete;

    unsigned char* data() const { return static_cast<unsigned char*>(pages_); }
    std::size_t size() const { return size_; }

    // Anonymous pages only: doubles the size, keeping the bytes, without
    // copying them.  Throws std::bad_alloc.
    void grow();
    // Anonymous pages only: the bytes in use are the first n.
    void shrinkTo(std::size_t n) { size_ = n; }

    // Set once pages of a mapped file were lost to a shrinking file.
    static const std::atomic<bool>& lost();

private:
    void release();

    void* pages_ = nullptr;
    std::size_t pagesSize_ = 0;
    std::size_t size_ = 0;
    bool fileMapping_ = false;
};

class Input {
public:
    // Opens path, or takes standard input when path is "-".  Throws Failure.
    explicit Input(const std::string& path);
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // The name that messages use: the path, or "stdin".
    const std::string& name() const { return name_; }
    const struct stat& status() const { return status_; }

    // The whole input from its current position, refused with a Failure
    // before anything is read when it is known to hold more than limit
    // bytes (a regular file, a block device), or as soon as it does (a
    // pipe).  Empty when called again: the first call took everything.
    InputBytes loadWhole(std::uint64_t limit);

    // The input as a stdio stream, owned by this object.  Throws Failure.
    std::FILE* stream();

    // Where the stream's reader stands within the input, from where the
    // input stood when it was opened, pipes included.  Not while another
    // thread reads the stream.
    std::uint64_t position();

    // The bytes from where the input stood when opened to its end, when it
    // is a regular file.
    std::optional<std::uint64_t> size() const;

    // Keeps the first kPeekSize bytes at position from (in position()'s
    // terms, not yet passed by the stream's reader) as the stream takes
    // them; peeked() gives those kept so far.
    static constexpr std::size_t kPeekSize = 6;
    void peekFrom(std::uint64_t from);
    const std::vector<unsigned char>& peeked() const { return peeked_; }

    // Bytes consumed from the stream so far, as a share of the input's size
    // in percent, when the input is a regular file.  Safe to call from
    // another thread while the stream is being read.
    std::optional<int> percentRead() const;

private:
    static ssize_t cookieRead(void* cookie, char* data, std::size_t size);
    static int cookieSeek(void* cookie, off64_t* offset, int whence);
    InputBytes loadRemaining(std::uint64_t limit);
    InputBytes readAll(std::uint64_t limit);
    // The input's size where its status tells it (a regular file, a block
    // device), else 0.
    std::uint64_t sizeFromStatus() const;

    std::string name_;
    int fd_ = -1;
    bool ownsFd_ = false;
    struct stat status_ {};
    std::FILE* stream_ = nullptr;
    std::uint64_t startOffset_ = 0;
    std::vector<char> streamBuffer_;
    void keepPeekedBytes();

    // Bytes the stream has taken from the descriptor.
    std::atomic<std::uint64_t> taken_{0};
    // Where the last read put its bytes, and their position.
    const char* lastRead_ = nullptr;
    std::uint64_t lastReadStart_ = 0;
    std::uint64_t peekStart_ = 0;
    std::vector<unsigned char> peeked_;
    bool readWhole_ = false;
};

} // namespace qvxinflate

#endif
