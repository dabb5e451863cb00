// qvxinflate's output: standard output, a file named with -o, or nothing
// at all for -t.  It hands the module a FILE* and afterwards tells a write
// failure from a data failure.
#ifndef QVXINFLATE_OUTPUT_H
#define QVXINFLATE_OUTPUT_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qvxinflate {

class Output {
public:
    enum class Kind { standardOutput, namedFile, discard };

    // Opens the output.  A named file that exists as a regular file is
    // overwritten only with force; one that is the input itself (inputDevice
    // and inputInode) is refused.  Standard output on a terminal is refused
    // without force.  With counting, every byte written is counted for the
    // progress line.  Throws Failure.
    Output(Kind kind, const std::string& path, bool force, bool counting,
           dev_t inputDevice, ino_t inputInode);
    // An output not finished is closed, and a regular file made for it is
    // removed, as gzip and zstd do after a failure.
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // The stream the module writes to, owned by this object.
    std::FILE* stream() const { return stream_; }
    const std::string& name() const { return name_; }

    // Bytes written so far, when counting.  Safe to read from another thread.
    const std::atomic<std::uint64_t>& written() const { return written_; }

    // True when a write to the output has failed.
    bool failed() const;

    // Flushes and closes the output.  Throws Failure when that fails, so a
    // full disk or a closed pipe never goes unreported.
    void finish();

    // Throws the Failure for a failed write, naming the system's reason.
    [[noreturn]] void failWrite() const;

private:
    static ssize_t countedWrite(void* cookie, const char* data, std::size_t size);
    void openNamedFile(const std::string& path, bool force, dev_t inputDevice, ino_t inputInode);
    void closeAll();

    std::string name_;
    std::FILE* target_ = nullptr;   // the real destination; null for discard
    std::FILE* stream_ = nullptr;   // what the module writes to
    bool removeIfUnfinished_ = false;
    bool finished_ = false;
    int lastError_ = 0;
    std::atomic<std::uint64_t> written_{0};
    std::vector<char> targetBuffer_;
};

} // namespace qvxinflate

#endif
