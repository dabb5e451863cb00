#include "output.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <utility>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "failure.h"
#include "signals.h"

namespace qvxinflate {

namespace {

// Room for the temporary file's prefix and suffix within a name's limit.
constexpr std::size_t kLongestBaseKept = 200;
constexpr int kTemporaryNameAttempts = 100;

bool isSameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool isRegularInput(const struct stat& input)
{
    return S_ISREG(input.st_mode);
}

// The folder part of path ("." when it has none) and the last part.
std::pair<std::string, std::string> splitPath(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string randomSuffix()
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char noise[6] = {};
    if (getrandom(noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise)) {
        auto seed = static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(std::rand());
        for (unsigned char& n : noise)
            n = static_cast<unsigned char>(seed >>= 3);
    }
    std::string suffix;
    for (const unsigned char n : noise)
        suffix += kLetters[n % (sizeof kLetters - 1)];
    return suffix;
}

// The path a name finally resolves to, through every symbolic link.
std::string resolvedPath(const std::string& path)
{
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        failWithError(path + ": cannot open", errno);
    std::string result(resolved);
    std::free(resolved);
    return result;
}

void syncFolder(const std::string& folder, const std::string& name)
{
    FileDescriptor fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        failWithError(name + ": cannot sync its folder", errno);
    if (fsync(fd.get()) != 0 && errno != EINVAL)
        failWithError(name + ": cannot sync its folder", errno);
}

} // namespace

FileDescriptor::~FileDescriptor()
{
    close();
}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

int FileDescriptor::close()
{
    if (fd_ < 0)
        return 0;
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 || errno == EINTR ? 0 : errno;
}

ReplacementFile::ReplacementFile(std::string target, std::string name, bool replaceExisting)
    : target_(std::move(target)), name_(std::move(name)), replaceExisting_(replaceExisting)
{
    const auto [folder, base] = splitPath(target_);
    const std::string stem = folder + "/." + base.substr(0, kLongestBaseKept) + ".qvxinflate-";
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        std::string candidate = stem + randomSuffix();
        // Created and registered for removal with the signals held back,
        // so that no signal leaves it behind.
        const TerminationSignalsHeld held;
        // 0666 and the umask: the mode a new file gets.
        const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fd_ = FileDescriptor(fd);
            temporary_ = std::move(candidate);
            setFileToRemoveOnSignal(temporary_.c_str());
            return;
        }
        if (errno != EEXIST)
            failWithError(name_ + ": cannot open", errno);
    }
    failWithError(name_ + ": cannot open", EEXIST);
}

ReplacementFile::~ReplacementFile()
{
    if (committed_)
        return;
    fd_.close();
    const TerminationSignalsHeld held;
    unlink(temporary_.c_str());
    setFileToRemoveOnSignal(nullptr);
}

void ReplacementFile::commit(bool sync)
{
    if (sync && fsync(fd_.get()) != 0)
        failWithError(name_ + ": write failed", errno);
    if (const int error = fd_.close())
        failWithError(name_ + ": write failed", error);
    int renamed;
    {
        const TerminationSignalsHeld held;
        // Without -f a file that appeared meanwhile is not replaced.
        renamed = replaceExisting_ ? rename(temporary_.c_str(), target_.c_str())
                                   : renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(),
                                               RENAME_NOREPLACE);
        if (renamed != 0 && !replaceExisting_ && (errno == EINVAL || errno == ENOSYS))
            renamed = rename(temporary_.c_str(), target_.c_str());  // no such rename here
        if (renamed == 0) {
            committed_ = true;
            setFileToRemoveOnSignal(nullptr);
        }
    }
    if (renamed != 0 && errno == EEXIST)
        throw Failure(kExitTrouble, name_ + ": already exists; use -f to overwrite it");
    if (renamed != 0)
        failWithError(name_ + ": cannot rename the finished output into place", errno);
    if (sync)
        syncFolder(splitPath(target_).first, name_);
}

Output::Output(const OutputChoice& choice, const struct stat& input, const std::atomic<bool>& stopWrites)
    : sync_(choice.sync), stopWrites_(stopWrites)
{
    switch (choice.kind) {
    case OutputChoice::Kind::discard:
        name_ = "(test)";
        break;
    case OutputChoice::Kind::standardOutput: {
        name_ = "stdout";
        if (!choice.force && isatty(STDOUT_FILENO))
            throw Failure(kExitTrouble,
                          "refusing to write binary data to a terminal; use -o FILE, or -f to force");
        struct stat out {};
        if (fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode) && isRegularInput(input) &&
            isSameFile(out, input))
            throw Failure(kExitTrouble, "stdout: is the input file; choose another output");
        fd_ = STDOUT_FILENO;
        break;
    }
    case OutputChoice::Kind::namedFile:
        openNamedFile(choice, input);
        break;
    }
    if (fd_ >= 0)
        writer_.emplace(fd_, written_);
    // Unbuffered: each of the module's writes reaches cookieWrite, which
    // copies it into the writer's buffers.
    stream_ = fopencookie(this, "w", cookie_io_functions_t{nullptr, &Output::cookieWrite, nullptr, nullptr});
    if (stream_ == nullptr)
        failWithError(name_ + ": cannot open", errno);
    std::setvbuf(stream_, nullptr, _IONBF, 0);
}

void Output::openNamedFile(const OutputChoice& choice, const struct stat& input)
{
    const std::string& path = choice.path;
    name_ = path;
    struct stat existing {};
    if (stat(path.c_str(), &existing) == 0) {
        if (!S_ISREG(existing.st_mode)) {
            // A device, a FIFO and the like: written in place.
            ownedFd_ = FileDescriptor(open(path.c_str(), O_WRONLY | O_CLOEXEC));
            if (ownedFd_.get() < 0)
                failWithError(path + ": cannot open", errno);
            fd_ = ownedFd_.get();
            return;
        }
        if (isRegularInput(input) && isSameFile(existing, input))
            throw Failure(kExitTrouble, path + ": is the input file; choose another output");
        if (!choice.force)
            throw Failure(kExitTrouble, path + ": already exists; use -f to overwrite it");
        // Through a symbolic link, the link stays and its target is replaced.
        replacement_.emplace(resolvedPath(path), path, true);
    } else {
        struct stat link {};
        if (errno != ENOENT)
            failWithError(path + ": cannot open", errno);
        // A symbolic link to nothing is refused, as it always was.
        if (lstat(path.c_str(), &link) == 0)
            failWithError(path + ": cannot open", EEXIST);
        replacement_.emplace(path, path, choice.force);
    }
    fd_ = replacement_->fd();
}

Output::~Output()
{
    closeStream();
    // What was written in place stays and is written out; a temporary file
    // is dropped and then removed by its own destructor.
    if (writer_ && replacement_)
        writer_->abandon();
    writer_.reset();
}

void Output::closeStream()
{
    if (stream_ != nullptr)
        std::fclose(std::exchange(stream_, nullptr));
}

ssize_t Output::cookieWrite(void* cookie, const char* data, std::size_t size)
{
    auto* self = static_cast<Output*>(cookie);
    if (self->stopWrites_.load(std::memory_order_relaxed)) {
        errno = EIO;
        return -1;
    }
    if (!self->writer_) {
        self->written_.fetch_add(size, std::memory_order_relaxed);
        return static_cast<ssize_t>(size);
    }
    // No exception may cross stdio's frames: no memory for a buffer is a
    // failed write.
    try {
        if (self->writer_->append(data, size))
            return static_cast<ssize_t>(size);
        self->writeError_ = errno;
    } catch (const std::exception&) {
        self->writeError_ = ENOMEM;
    }
    errno = self->writeError_;
    return -1;
}

void Output::failWrite(int error) const
{
    if (error == EPIPE)
        throw EndedBySignal(SIGPIPE);
    if (error == 0)
        throw Failure(kExitTrouble, name_ + ": write failed");
    failWithError(name_ + ": write failed", error);
}

void Output::finish()
{
    closeStream();
    if (writer_) {
        const int error = writer_->finish();
        writer_.reset();
        if (error != 0)
            failWrite(error);
    }
    if (replacement_) {
        replacement_->commit(sync_);
    } else if (fd_ >= 0) {
        struct stat out {};
        if (sync_ && fstat(fd_, &out) == 0 && S_ISREG(out.st_mode) && fsync(fd_) != 0)
            failWrite(errno);
        // Standard output too: a late error (NFS, a full quota) shows here.
        const int error = fd_ == ownedFd_.get() ? ownedFd_.close() : FileDescriptor(fd_).close();
        if (error != 0)
            failWrite(error);
    }
    fd_ = -1;
}

} // namespace qvxinflate
