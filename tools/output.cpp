#include "output.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "failure.h"

namespace qvxinflate {

namespace {

// The destination's buffer: large, so that the module's small passes reach
// the system in few calls.
constexpr std::size_t kTargetBufferSize = std::size_t{256} << 10;

} // namespace

Output::Output(Kind kind, const std::string& path, bool force, bool counting,
               dev_t inputDevice, ino_t inputInode)
{
    switch (kind) {
    case Kind::discard:
        name_ = "(test)";
        break;
    case Kind::standardOutput:
        name_ = "stdout";
        if (!force && isatty(STDOUT_FILENO))
            throw Failure(kExitTrouble,
                          "refusing to write binary data to a terminal; use -o FILE, or -f to force");
        target_ = stdout;
        break;
    case Kind::namedFile:
        openNamedFile(path, force, inputDevice, inputInode);
        break;
    }
    if (target_ != nullptr) {
        targetBuffer_.resize(kTargetBufferSize);
        std::setvbuf(target_, targetBuffer_.data(), _IOFBF, targetBuffer_.size());
    }
    if (target_ != nullptr && !counting) {
        stream_ = target_;
        return;
    }
    // Counting, or discarding: the module writes to an unbuffered cookie
    // stream that counts each write and passes it on, if there is a target.
    stream_ = fopencookie(this, "w", cookie_io_functions_t{nullptr, &Output::countedWrite, nullptr, nullptr});
    if (stream_ == nullptr)
        failWithError(name_ + ": cannot open", errno);
    std::setvbuf(stream_, nullptr, _IONBF, 0);
}

void Output::openNamedFile(const std::string& path, bool force, dev_t inputDevice, ino_t inputInode)
{
    name_ = path;
    int flags = O_WRONLY | O_CLOEXEC;
    struct stat existing {};
    if (stat(path.c_str(), &existing) == 0) {
        if (existing.st_dev == inputDevice && existing.st_ino == inputInode)
            throw Failure(kExitTrouble, path + ": is the input file; choose another output");
        if (S_ISREG(existing.st_mode)) {
            if (!force)
                throw Failure(kExitTrouble, path + ": already exists; use -f to overwrite it");
            flags |= O_TRUNC;
        }
    } else {
        flags |= O_CREAT | O_EXCL;
    }
    const int fd = open(path.c_str(), flags, 0666);
    if (fd < 0)
        failWithError(path + ": cannot open", errno);
    struct stat opened {};
    removeIfUnfinished_ = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
    target_ = fdopen(fd, "wb");
    if (target_ == nullptr) {
        const int error = errno;
        close(fd);
        failWithError(path + ": cannot open", error);
    }
}

Output::~Output()
{
    if (!finished_)
        closeAll();
}

void Output::closeAll()
{
    if (stream_ != nullptr && stream_ != target_)
        std::fclose(stream_);
    stream_ = nullptr;
    // What the module wrote before a failure reaches the target; stdout is
    // closed too, since its buffer belongs to this object.
    if (target_ != nullptr)
        std::fclose(target_);
    target_ = nullptr;
    if (removeIfUnfinished_)
        unlink(name_.c_str());
}

ssize_t Output::countedWrite(void* cookie, const char* data, std::size_t size)
{
    auto* self = static_cast<Output*>(cookie);
    std::size_t taken = size;
    if (self->target_ != nullptr) {
        taken = std::fwrite(data, 1, size, self->target_);
        if (taken < size || std::ferror(self->target_) != 0) {
            self->lastError_ = errno;
            taken = 0;
        }
    }
    self->written_.fetch_add(taken, std::memory_order_relaxed);
    return static_cast<ssize_t>(taken);
}

bool Output::failed() const
{
    return (stream_ != nullptr && std::ferror(stream_) != 0) ||
           (target_ != nullptr && std::ferror(target_) != 0);
}

void Output::failWrite() const
{
    const int error = lastError_ != 0 ? lastError_ : errno;
    if (error == 0)
        throw Failure(kExitTrouble, name_ + ": write failed");
    failWithError(name_ + ": write failed", error);
}

void Output::finish()
{
    if (stream_ != target_) {
        std::FILE* cookieStream = stream_;
        stream_ = target_;
        if (std::fclose(cookieStream) != 0)
            failWrite();
    }
    if (target_ != nullptr) {
        if (std::fflush(target_) != 0 || std::ferror(target_) != 0)
            failWrite();
        std::FILE* target = target_;
        target_ = stream_ = nullptr;
        if (std::fclose(target) != 0)
            failWithError(name_ + ": write failed", errno);
    }
    finished_ = true;
}

} // namespace qvxinflate
