#include "output.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <utility>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "failure.h"
#include "module_events.h"
#include "quote.h"
#include "signals.h"

namespace qvxinflate {

namespace {

// The extended attribute that holds a file's access ACL.
constexpr const char* kAccessAcl = "system.posix_acl_access";

// Room for the temporary file's prefix and suffix within a name's limit.
constexpr std::size_t kLongestBaseKept = 200;
constexpr int kTemporaryNameAttempts = 100;

bool isSameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Writing to output would overwrite the input as it is read.  Only regular
// files: a device (/dev/null) may be both.
bool isTheInput(const struct stat& output, const struct stat& input)
{
    return S_ISREG(output.st_mode) && S_ISREG(input.st_mode) && isSameFile(output, input);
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

// The path that the name of an existing file (existing, from stat())
// finally resolves to, through every symbolic link.  The path found must
// name that same file.
std::string resolvedPath(const std::string& path, const struct stat& existing)
{
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        failWithError(shownName(path) + ": cannot open", errno);
    std::string result(resolved);
    std::free(resolved);
    struct stat found {};
    if (stat(result.c_str(), &found) != 0 || !isSameFile(found, existing))
        throw Failure(kExitTrouble, shownName(path) + ": changed while it was opened");
    return result;
}

// A file replaced passes its access on to the new file, so that a private
// file stays private, only when it is the tool's user's own: one that
// another user owns (say, planted in /tmp for root to write to) lends
// nothing, and the new file is the tool's user's with the mode a new file
// gets.
//
// takeAccessOf() gives the new file the permission bits and the access ACL
// of the file it replaces, and its group where the tool's user may give it
// that.  Set-user-ID, set-group-ID and sticky bits are never carried over.
bool passesAccessOn(const struct stat* replaced)
{
    return replaced != nullptr && replaced->st_uid == geteuid();
}

void takeAccessOf(int fd, const std::string& target, const struct stat& replaced)
{
    struct stat created {};
    if (fstat(fd, &created) != 0)
        return;
    mode_t mode = replaced.st_mode & 0777;
    if (replaced.st_gid != created.st_gid && fchown(fd, static_cast<uid_t>(-1), replaced.st_gid) != 0)
        mode &= ~static_cast<mode_t>(S_IRWXG);  // another group: not its rights
    // An ACL's mask is the mode's group bits: without the ACL they would
    // open the file to its whole group, so it must come along, or those
    // bits go.
    char acl[4096];
    const ssize_t aclSize = getxattr(target.c_str(), kAccessAcl, acl, sizeof acl);
    const bool aclKept = aclSize > 0 ? fsetxattr(fd, kAccessAcl, acl, static_cast<std::size_t>(aclSize), 0) == 0
                                     : !(aclSize < 0 && errno == ERANGE);
    if (!aclKept)
        mode &= ~static_cast<mode_t>(S_IRWXG);
    [[maybe_unused]] const int ignored = fchmod(fd, mode);
}

// Moves the finished file from its temporary name to target.  Without
// replaceExisting a file that appeared at target meanwhile is kept: the
// rename says RENAME_NOREPLACE, or where the file system lacks that (NFS), a
// hard link, which fails on a name that exists, takes its place, and the
// temporary name goes.  Returns 0 or errno (EEXIST for a file kept).
int moveIntoPlace(const std::string& temporary, const std::string& target, bool replaceExisting)
{
    if (replaceExisting)
        return rename(temporary.c_str(), target.c_str()) == 0 ? 0 : errno;
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL, ENOSYS: a file system or kernel without the flag; EPERM,
    // EOPNOTSUPP: a sandbox that forbids the call.
    if (errno != EINVAL && errno != ENOSYS && errno != EPERM && errno != EOPNOTSUPP)
        return errno;
    if (link(temporary.c_str(), target.c_str()) == 0) {
        unlink(temporary.c_str());
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP)
        return errno;
    // No hard links either (FAT): a last look, then a plain rename.
    struct stat existing {};
    if (lstat(target.c_str(), &existing) == 0)
        return EEXIST;
    return rename(temporary.c_str(), target.c_str()) == 0 ? 0 : errno;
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

ReplacementFile::ReplacementFile(std::string target, std::string name, bool replaceExisting,
                                 const struct stat* replaced)
    : target_(std::move(target)), name_(std::move(name)), replaceExisting_(replaceExisting)
{
    const auto [folder, base] = splitPath(target_);
    const std::string stem = folder + "/." + base.substr(0, kLongestBaseKept) + ".qvxinflate-";
    // 0666 and the umask: the mode a new file gets.  One that replaces a file
    // starts private and then takes that file's access.
    const bool takesAccess = passesAccessOn(replaced);
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        std::string candidate = stem + randomSuffix();
        // Created and registered for removal with the signals held back,
        // so that no signal leaves it behind.
        const TerminationSignalsHeld held;
        const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                            takesAccess ? 0600 : 0666);
        if (fd >= 0) {
            if (takesAccess)
                takeAccessOf(fd, target_, *replaced);
            fd_ = FileDescriptor(fd);
            temporary_ = std::move(candidate);
            setFileToRemoveOnSignal(temporary_.c_str());
            return;
        }
        if (errno != EEXIST)
            failWithError(name_ + ": cannot create a temporary file in " + shownName(folder), errno);
    }
    failWithError(name_ + ": cannot create a temporary file in " + shownName(folder), EEXIST);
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
        TerminationSignalsHeld held;
        renamed = moveIntoPlace(temporary_, target_, replaceExisting_);
        if (renamed == 0) {
            committed_ = true;
            setFileToRemoveOnSignal(nullptr);
            held.keepForGood();
        }
    }
    if (renamed == EEXIST)
        throw Failure(kExitTrouble, name_ + ": already exists; use -f to overwrite it");
    if (renamed != 0)
        failWithError(name_ + ": cannot rename the finished output into place", renamed);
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
    case OutputChoice::Kind::standardOutput:
        openStandardOutput(input);
        break;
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

void Output::openStandardOutput(const struct stat& input)
{
    name_ = "stdout";
    struct stat out {};
    if (fstat(STDOUT_FILENO, &out) == 0)
        destination_ = out;
    refuseInput(input);
    fd_ = STDOUT_FILENO;
}

void Output::openNamedFile(const OutputChoice& choice, const struct stat& input)
{
    const std::string& path = choice.path;
    name_ = shownName(path);
    // stat() follows symbolic links as any open does, with the kernel's
    // protections: a link that another user planted in a shared sticky
    // folder (/tmp) is refused here, as it is to a shell's "> OUT".
    struct stat existing {};
    if (stat(path.c_str(), &existing) == 0) {
        // A name of what standard output is open on (/dev/stdout, /dev/fd/1;
        // a file, a pipe, a socket, a terminal) is standard output: written
        // through the descriptor, a file the shell opened with ">>" is
        // appended to rather than replaced.
        struct stat out {};
        if (fstat(STDOUT_FILENO, &out) == 0 && isSameFile(existing, out)) {
            openStandardOutput(input);
            return;
        }
        if (!S_ISREG(existing.st_mode)) {
            // A device, a FIFO and the like: written in place.
            ownedFd_ = FileDescriptor(open(path.c_str(), O_WRONLY | O_CLOEXEC));
            if (ownedFd_.get() < 0)
                failWithError(name_ + ": cannot open", errno);
            fd_ = ownedFd_.get();
            return;
        }
        destination_ = existing;
        refuseInput(input);
        if (!choice.force)
            throw Failure(kExitTrouble, name_ + ": already exists; use -f to overwrite it");
        // Through a symbolic link, the link stays and its target is replaced.
        replacement_.emplace(resolvedPath(path, existing), name_, true, &existing);
    } else {
        struct stat link {};
        if (errno != ENOENT)
            failWithError(name_ + ": cannot open", errno);
        // A symbolic link to nothing is a name taken: with -f the link
        // itself is replaced, as gzip -f replaces it; the rename never
        // follows it to create a file where it points.
        if (lstat(path.c_str(), &link) == 0 && !choice.force)
            throw Failure(kExitTrouble, name_ + ": already exists (a symbolic link to nothing); use -f to overwrite it");
        replacement_.emplace(path, name_, choice.force, nullptr);
    }
    fd_ = replacement_->fd();
}

void Output::refuseInput(const struct stat& input) const
{
    if (destination_ && isTheInput(*destination_, input))
        throw Failure(kExitTrouble, name_ + ": is the input file; choose another output");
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
        if (ModuleEvents* events = moduleListener())
            events->wrote(size);
        return static_cast<ssize_t>(size);
    }
    // No exception may cross stdio's frames: no memory for a buffer is a
    // failed write.
    try {
        if (self->writer_->append(data, size)) {
            if (ModuleEvents* events = moduleListener())
                events->wrote(size);
            return static_cast<ssize_t>(size);
        }
        self->writeError_ = errno;
    } catch (const std::exception&) {
        self->writeError_ = ENOMEM;
    }
    errno = self->writeError_;
    return -1;
}

void Output::failWrite(int error) const
{
    if (error == EPIPE && closedPipeEndsBySignal())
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
