// qvxinflate's output: standard output, a file named with -o, or nothing
// at all for -t and -l.  Its bytes go through a Writer (writer.h), whose
// thread overlaps writing with decompression.
//
// A named regular file, or a name not yet taken, is written as a new
// temporary file beside the file the name finally resolves to, and renamed
// over it only when the run has succeeded; after a failure, or on a
// termination signal, the temporary file is removed and an existing file
// keeps its bytes.  Anything else (standard output, a device, a FIFO) is
// written in place and never removed.
#ifndef QVXINFLATE_OUTPUT_H
#define QVXINFLATE_OUTPUT_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "writer.h"

namespace qvxinflate {

struct OutputChoice {
    enum class Kind { standardOutput, namedFile, discard };
    Kind kind = Kind::standardOutput;
    std::string path;      // for namedFile
    bool force = false;    // replace an existing file
    bool sync = false;     // sync a file before it is renamed into place
};

// A descriptor owned, and closed on destruction unless taken with release().
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    // Closes now.  Returns 0 or the error.
    int close();

private:
    int fd_ = -1;
};

// A temporary file created beside target, to replace it on commit().
class ReplacementFile {
public:
    // Creates the file exclusively (platform::createExclusive), with the
    // access a new file gets or, when it is to replace a file of the tool's
    // own user (replaced), that file's.  replaceExisting says whether
    // commit() may replace a file that exists under target by then.
    // Throws Failure.
    ReplacementFile(std::string target, std::string name, bool replaceExisting,
                    const platform::FileStatus* replaced);
    // Unless committed, closes and removes the temporary file.
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    int fd() const { return fd_.get(); }
    // Closes the file (after syncing it with sync) and renames it over
    // target.
    // Throws Failure.
    void commit(bool sync);

private:
    std::string target_;
    std::string name_;       // for messages: OUT as the user wrote it
    std::string temporary_;
    bool replaceExisting_;
    FileDescriptor fd_;
    bool committed_ = false;
};

class Output {
public:
    // Opens the output.  A named regular file is replaced only with force;
    // a regular file that is the input (input's device and inode) is
    // refused, as standard output or as a named file.  A name of what
    // standard output is open on is standard output.  Throws Failure.
    Output(const OutputChoice& choice, const platform::FileStatus& input);
    // An output not finished gets what was queued, if written in place; a
    // temporary file is removed.
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Throws a Failure when input (a later input of the run) is the
    // regular file that this output writes to.
    void refuseInput(const platform::FileStatus& input) const;

    // What the bytes go through, in order; owned by this object.
    Writer& writer() { return *writer_; }
    const std::string& name() const { return name_; }

    // Bytes that reached the destination (or, for -t and -l, that were
    // queued).  Safe to read from any thread; writer().drain() first makes
    // it count everything queued so far.
    const std::atomic<std::uint64_t>& written() const { return written_; }

    // Ends the run for a failed write: quietly by SIGPIPE when a pipe's
    // reader has gone, as cat does; otherwise with a Failure naming the
    // system's reason.  Where an exception failed the writer (its thread
    // out of memory), the run ends with that exception instead.
    [[noreturn]] void failWrite(int error) const;

    // Writes everything out, closes the output and, for a named file,
    // renames it into place.  Ends the run through failWrite() when that
    // fails, so a full disk or a closed pipe never goes unreported.
    void finish();

private:
    void openStandardOutput(const platform::FileStatus& input);
    void openNamedFile(const OutputChoice& choice, const platform::FileStatus& input);

    std::string name_;
    bool sync_ = false;
    std::atomic<std::uint64_t> written_{0};
    FileDescriptor ownedFd_;                             // a device or FIFO named with -o
    std::optional<ReplacementFile> replacement_;         // a regular file named with -o
    std::optional<platform::FileStatus> destination_;    // an existing file written to or replaced
    int fd_ = -1;                                        // where the bytes go; -1 for -t
    std::optional<Writer> writer_;
};

} // namespace qvxinflate

#endif
