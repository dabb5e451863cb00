// qvxinflate's input: a named file or standard input, either loaded whole
// into memory (for the in-memory stream) or read as a stream (for the
// container).
#ifndef QVXINFLATE_INPUT_H
#define QVXINFLATE_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace qvxinflate {

// Bytes held in memory: a read-only mapping of a regular file, or a buffer
// filled from a pipe or terminal.  Unmapped or freed on destruction.
class InputBytes {
public:
    InputBytes() = default;
    InputBytes(void* mapping, std::size_t size);
    explicit InputBytes(std::vector<unsigned char> buffer);
    ~InputBytes();
    InputBytes(InputBytes&& other) noexcept;
    InputBytes& operator=(InputBytes&& other) noexcept;
    InputBytes(const InputBytes&) = delete;
    InputBytes& operator=(const InputBytes&) = delete;

    unsigned char* data();
    std::size_t size() const;

private:
    void* mapping_ = nullptr;
    std::size_t mappingSize_ = 0;
    std::vector<unsigned char> buffer_;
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
    // bytes (a regular file), or as soon as it does (a pipe).
    InputBytes loadWhole(std::uint64_t limit);

    // The input as a stdio stream, owned by this object.  Throws Failure.
    std::FILE* stream();

    // Bytes consumed from the stream so far, as a share of the input's size
    // in percent, when the input is a regular file.  Safe to call from
    // another thread while the stream is being read.
    std::optional<int> percentRead() const;

private:
    InputBytes readAll(std::uint64_t limit);

    std::string name_;
    int fd_ = -1;
    bool ownsFd_ = false;
    struct stat status_ {};
    std::FILE* stream_ = nullptr;
    std::uint64_t startOffset_ = 0;
    std::vector<char> streamBuffer_;
};

} // namespace qvxinflate

#endif
