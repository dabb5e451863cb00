// qvxinflate's input: a named file or standard input, either held whole in
// memory (for the in-memory stream) or read as a stream (for the
// container).
#ifndef QVXINFLATE_INPUT_H
#define QVXINFLATE_INPUT_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "input_bytes.h"
#include "platform/platform.h"

namespace qvxinflate {

class Input {
public:
    // Opens path, or takes standard input when path is "-".  Throws Failure.
    explicit Input(const std::string& path);
    // A regular file is left where its reader stopped (for standard input
    // redirected from a file, the next program goes on from there).
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // The name that messages use: the path, or "stdin".
    const std::string& name() const { return name_; }
    const platform::FileStatus& status() const { return status_; }

    // The whole input from its current position, refused with a Failure
    // before anything is read when it is known to hold more than limit
    // bytes (a regular file, a block device), or as soon as it does (a
    // pipe).  Empty when called again: the first call took everything.
    // Throws std::bad_alloc when there is no memory for it.
    InputBytes loadWhole(std::uint64_t limit);

    // The input as a stdio stream, owned by this object.  Throws Failure.
    std::FILE* stream();

    // Where the stream's reader stands within the input, from where the
    // input stood when it was opened, pipes included; 0 before stream().
    // Safe to call from another thread while the stream is read, when that
    // thread was started after stream() made it.
    std::uint64_t position() const;

    // Whether n bytes can be read from the stream at position, where its
    // reader stands (in position()'s terms), without waiting for input:
    // they were taken from a pipe already, or it is a file.
    bool readyFor(std::uint64_t position, std::size_t n) const;

    // Where a regular file is left when this object ends, in position()'s
    // terms, when that is not where the stream's reader stopped: a reader
    // that read ahead of what was decompressed says where that ended.
    void leaveAt(std::uint64_t position) { leaveAt_ = position; }

    // The bytes from where the input stood when opened to its end, when it
    // is a regular file.
    std::optional<std::uint64_t> size() const;

    // Bytes consumed from the stream so far, as a share of the input's size
    // in percent, when the input is a regular file.  Safe to call from
    // another thread as position() is.
    std::optional<int> percentRead() const;

private:
    InputBytes loadRemaining(std::uint64_t limit);
    InputBytes readAll(std::uint64_t limit);

    std::string name_;
    int fd_ = -1;
    bool ownsFd_ = false;
    platform::FileStatus status_;
    std::uint64_t startOffset_ = 0;
    bool readWhole_ = false;
    std::optional<std::uint64_t> leaveAt_;
    std::unique_ptr<platform::ReadStream> stream_;
};

} // namespace qvxinflate

#endif
