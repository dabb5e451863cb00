// Files, paths and descriptors on POSIX systems with glibc (platform.h).
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace qvxinflate::platform {

namespace {

FileStatus fromStat(const struct stat& s)
{
    FileStatus status;
    if (S_ISREG(s.st_mode))
        status.kind = FileStatus::Kind::regular;
    else if (S_ISDIR(s.st_mode))
        status.kind = FileStatus::Kind::directory;
    status.size = S_ISREG(s.st_mode) ? static_cast<std::uint64_t>(s.st_size) : 0;
    status.device = static_cast<std::uint64_t>(s.st_dev);
    status.index = static_cast<std::uint64_t>(s.st_ino);
    status.identified = true;
    status.mode = static_cast<std::uint32_t>(s.st_mode);
    status.owner = static_cast<std::uint32_t>(s.st_uid);
    status.group = static_cast<std::uint32_t>(s.st_gid);
    return status;
}

// The extended attribute that holds a file's access ACL.
constexpr const char* kAccessAcl = "system.posix_acl_access";

// A file replaced passes its access on to the new file, so that a private
// file stays private, only when it is the tool's user's own: one that
// another user owns (say, planted in /tmp for root to write to) lends
// nothing, and the new file is the tool's user's with the mode a new file
// gets.
//
// takeAccessOf() gives the new file the permission bits and the access ACL
// of the file it replaces, and its group where the tool's user may give it
// that.  Set-user-ID, set-group-ID and sticky bits are never carried over.
bool passesAccessOn(const FileStatus* replaced)
{
    return replaced != nullptr && replaced->owner == geteuid();
}

void takeAccessOf(int fd, const std::string& target, const FileStatus& replaced)
{
    struct stat created {};
    if (fstat(fd, &created) != 0)
        return;
    mode_t mode = replaced.mode & 0777;
    if (replaced.group != created.st_gid && fchown(fd, static_cast<uid_t>(-1), replaced.group) != 0)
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

} // namespace

bool sameFile(const FileStatus& a, const FileStatus& b)
{
    return a.device == b.device && a.index == b.index;
}

int statusOf(int fd, FileStatus& status)
{
    struct stat s {};
    if (fstat(fd, &s) != 0)
        return errno;
    status = fromStat(s);
    std::uint64_t size = 0;
    if (S_ISBLK(s.st_mode) && ioctl(fd, BLKGETSIZE64, &size) == 0)
        status.size = size;
    return 0;
}

int statusOf(const std::string& path, FileStatus& status)
{
    struct stat s {};
    if (stat(path.c_str(), &s) != 0)
        return errno;
    status = fromStat(s);
    return 0;
}

bool nameTaken(const std::string& path)
{
    struct stat s {};
    return lstat(path.c_str(), &s) == 0;
}

int resolvePath(const std::string& path, std::string& resolved)
{
    char* found = realpath(path.c_str(), nullptr);
    if (found == nullptr)
        return errno;
    resolved = found;
    std::free(found);
    return 0;
}

PathParts splitPath(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string joinPath(const std::string& folder, const std::string& name)
{
    return folder + "/" + name;
}

namespace {

int openExisting(const std::string& path, int flags, int& fd)
{
    const int opened = open(path.c_str(), flags | O_CLOEXEC);
    if (opened < 0)
        return errno;
    fd = opened;
    return 0;
}

} // namespace

int openForReading(const std::string& path, int& fd)
{
    return openExisting(path, O_RDONLY, fd);
}

int openForWriting(const std::string& path, int& fd)
{
    return openExisting(path, O_WRONLY, fd);
}

// 0666 and the umask: the mode a new file gets.  One that replaces a file
// starts private and then takes that file's access.
int createExclusive(const std::string& path, const FileStatus* replaced, const std::string& replacedPath, int& fd)
{
    const bool takesAccess = passesAccessOn(replaced);
    const int created = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, takesAccess ? 0600 : 0666);
    if (created < 0)
        return errno;
    if (takesAccess)
        takeAccessOf(created, replacedPath, *replaced);
    fd = created;
    return 0;
}

int closeFile(int fd)
{
    return close(fd) == 0 || errno == EINTR ? 0 : errno;
}

void removeFile(const std::string& path)
{
    unlink(path.c_str());
}

std::ptrdiff_t readSome(int fd, void* data, std::size_t size, int& error)
{
    ssize_t got;
    do
        got = read(fd, data, size);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        error = errno;
    return got;
}

// The vector is on the stack: a writer thread that ran out of memory here
// could not report it.
int writeVector(int fd, const ConstBytes* pieces, std::size_t count)
{
    constexpr std::size_t kMostPerCall = 64;
    iovec vector[kMostPerCall];
    std::size_t next = 0;       // the first piece not yet wholly written
    std::size_t writtenOfNext = 0;
    while (next < count) {
        std::size_t used = 0;
        for (std::size_t i = next; i < count && used < kMostPerCall; ++i) {
            const std::size_t skip = i == next ? writtenOfNext : 0;
            vector[used++] = iovec{const_cast<char*>(static_cast<const char*>(pieces[i].data)) + skip,
                                   pieces[i].size - skip};
        }
        const ssize_t done = writev(fd, vector, static_cast<int>(used));
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            return errno;
        // Past the pieces written whole, into the one written in part.
        auto left = static_cast<std::size_t>(done);
        while (next < count && left >= pieces[next].size - writtenOfNext) {
            left -= pieces[next].size - writtenOfNext;
            writtenOfNext = 0;
            ++next;
        }
        writtenOfNext += left;
    }
    return 0;
}

void enlargePipe(int fd)
{
    struct stat s {};
    if (fstat(fd, &s) != 0 || !S_ISFIFO(s.st_mode))
        return;
    std::FILE* limitFile = std::fopen("/proc/sys/fs/pipe-max-size", "re");
    if (limitFile == nullptr)
        return;
    long limit = 0;
    const bool read = std::fscanf(limitFile, "%ld", &limit) == 1;
    std::fclose(limitFile);
    if (read && limit > fcntl(fd, F_GETPIPE_SZ))
        fcntl(fd, F_SETPIPE_SZ, static_cast<int>(std::min<long>(limit, INT_MAX)));
}

std::uint64_t currentOffset(int fd)
{
    const off_t offset = lseek(fd, 0, SEEK_CUR);
    return offset > 0 ? static_cast<std::uint64_t>(offset) : 0;
}

void setOffset(int fd, std::uint64_t offset)
{
    [[maybe_unused]] const off_t ignored = lseek(fd, static_cast<off_t>(offset), SEEK_SET);
}

bool isHeldClosed(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_PATH) != 0;
}

int syncFile(int fd)
{
    return fsync(fd) == 0 ? 0 : errno;
}

int syncFolder(const std::string& folder)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int error = fsync(fd) != 0 && errno != EINVAL ? errno : 0;
    close(fd);
    return error;
}

// Without replaceExisting, the rename says RENAME_NOREPLACE, or where the
// file system lacks that (NFS), a hard link, which fails on a name that
// exists, takes its place, and the temporary name goes.
int moveIntoPlace(const std::string& temporary, const std::string& target, bool replaceExisting, bool)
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

} // namespace qvxinflate::platform
