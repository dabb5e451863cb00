// qvxinflate's system layer on POSIX systems with glibc (platform.h).
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <malloc.h>
#include <sched.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>


namespace qvxinflate {

namespace platform {

namespace {

// The signals whose default action ends the process and that can reach it
// from outside: a user's or a script's (interrupt, terminate, hang-up, quit,
// alarm, the user signals), the system's (the CPU time limit, profiling
// timers, I/O possible, power failure).  SIGPIPE is left out: the tool
// ignores it and sees a closed pipe as a failed write.
constexpr int kTerminationSignals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2,
                                       SIGXCPU, SIGPROF, SIGVTALRM, SIGPOLL, SIGPWR};

std::atomic<const char*> fileToRemove{nullptr};
bool pipeSignalIgnoredAtStart = false;
std::atomic<std::size_t> progressWidth{0};
static_assert(std::atomic<const char*>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);

// The holds of TerminationSignalsHeld on this thread, and the mask from
// before the first.
thread_local int holdDepth = 0;
thread_local bool heldForGood = false;
thread_local sigset_t maskBeforeHold;

sigset_t terminationSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kTerminationSignals)
        sigaddset(&set, sig);
    return set;
}

// "\r", blanks over the line, "\r", written with write() alone.
void clearProgressLineFromHandler()
{
    std::size_t width = progressWidth.load();
    if (width == 0)
        return;
    static const char kBlanks[] = "                                                                ";
    [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, "\r", 1);
    while (width > 0) {
        const std::size_t n = width < sizeof kBlanks - 1 ? width : sizeof kBlanks - 1;
        ignored = write(STDERR_FILENO, kBlanks, n);
        width -= n;
    }
    ignored = write(STDERR_FILENO, "\r", 1);
}

extern "C" void onTerminationSignal(int sig)
{
    if (const char* path = fileToRemove.exchange(nullptr))
        unlink(path);
    clearProgressLineFromHandler();
    endBySignal(sig);
}

void installTerminationHandlers()
{
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    action.sa_mask = terminationSet();
    for (const int sig : kTerminationSignals) {
        struct sigaction previous {};
        if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &action, nullptr);
    }
}

// Descriptors 0, 1 and 2 that whoever started the tool left closed would
// be taken by the first files the tool opens, and output meant for the
// standard streams would land in them.  Each is held instead by a
// descriptor that can neither be read nor written (an O_PATH one of "/"), so
// that using it fails with EBADF, as using the closed descriptor would have,
// and its names (/dev/stdout) open a folder, which fails too.
void holdClosedStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int held = open("/", O_PATH);
        if (held != fd && held >= 0)
            close(held);
    }
}

FileStatus fromStat(const struct stat& s)
{
    FileStatus status;
    if (S_ISREG(s.st_mode))
        status.kind = FileStatus::Kind::regular;
    else if (S_ISDIR(s.st_mode))
        status.kind = FileStatus::Kind::directory;
    else if (S_ISBLK(s.st_mode))
        status.kind = FileStatus::Kind::blockDevice;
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

std::string errorText(int error)
{
    return std::strerror(error);
}

void setUpProcess()
{
    holdClosedStandardDescriptors();
    // A closed pipe then shows as a failed write with EPIPE, and the run
    // ends by SIGPIPE after cleaning up; a file past the size limit
    // (ulimit -f) shows as a failed write with EFBIG, reported as any other.
    pipeSignalIgnoredAtStart = std::signal(SIGPIPE, SIG_IGN) == SIG_IGN;
    std::signal(SIGXFSZ, SIG_IGN);
    installTerminationHandlers();
}

bool isTerminal(int fd)
{
    return isatty(fd) == 1;
}

std::size_t terminalWidth(int fd)
{
    winsize size {};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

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

int openForReading(const std::string& path, int& fd)
{
    const int opened = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened < 0)
        return errno;
    fd = opened;
    return 0;
}

int openForWriting(const std::string& path, int& fd)
{
    const int opened = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (opened < 0)
        return errno;
    fd = opened;
    return 0;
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

int writeAll(int fd, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t done = write(fd, bytes, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            return errno;
        bytes += done;
        size -= static_cast<std::size_t>(done);
    }
    return 0;
}

int writeVector(int fd, const ConstBytes* pieces, std::size_t count)
{
    constexpr std::size_t kMostPerCall = 64;
    std::vector<iovec> vector;
    vector.reserve(std::min(count, kMostPerCall));
    std::size_t next = 0;       // the first piece not yet wholly written
    std::size_t writtenOfNext = 0;
    while (next < count) {
        vector.clear();
        for (std::size_t i = next; i < count && vector.size() < kMostPerCall; ++i) {
            const std::size_t skip = i == next ? writtenOfNext : 0;
            vector.push_back(iovec{const_cast<char*>(static_cast<const char*>(pieces[i].data)) + skip,
                                   pieces[i].size - skip});
        }
        const ssize_t done = writev(fd, vector.data(), static_cast<int>(vector.size()));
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

unsigned usableProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
    return static_cast<unsigned>(std::max(sysconf(_SC_NPROCESSORS_ONLN), 1L));
}

std::uint64_t physicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageBytes = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageBytes <= 0)
        return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageBytes);
}

// Blocks up to 32 MiB come from the heap rather than from mmap of their own,
// and free memory at a heap's top is never trimmed: a chunk's buffers then
// reuse pages already faulted in.
void keepFreedMemory()
{
    constexpr int kLargestFromHeap = 32 << 20;
    mallopt(M_MMAP_THRESHOLD, kLargestFromHeap);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
}

std::string randomLetters(std::size_t n)
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::vector<unsigned char> noise(n);
    if (getrandom(noise.data(), n, GRND_NONBLOCK) != static_cast<ssize_t>(n)) {
        auto seed = static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(std::rand());
        for (unsigned char& b : noise)
            b = static_cast<unsigned char>(seed >>= 3);
    }
    std::string letters;
    for (const unsigned char b : noise)
        letters += kLetters[b % (sizeof kLetters - 1)];
    return letters;
}

void setFileToRemoveOnSignal(const char* path)
{
    fileToRemove.store(path);
}

void setProgressWidthOnScreen(std::size_t width)
{
    progressWidth.store(width);
}

bool closedPipeEndsBySignal()
{
    return !pipeSignalIgnoredAtStart;
}

void endBySignal(int sig)
{
    std::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    // Reached only if the default action does not end the process.
    _exit(128 + sig);
}

TerminationSignalsHeld::TerminationSignalsHeld()
{
    if (holdDepth++ > 0)
        return;
    const sigset_t set = terminationSet();
    pthread_sigmask(SIG_BLOCK, &set, &maskBeforeHold);
}

TerminationSignalsHeld::~TerminationSignalsHeld()
{
    heldForGood = heldForGood || keptForGood_;
    if (--holdDepth == 0 && !heldForGood)
        pthread_sigmask(SIG_SETMASK, &maskBeforeHold, nullptr);
}

void TerminationSignalsHeld::keepForGood()
{
    keptForGood_ = true;
}

// A buffered stream whose reads count the bytes taken from the
// descriptor, and whose seek tells stdio that count, so that ftell gives
// the reader's exact position, on a pipe too.
struct ReadStream::State {
    static constexpr std::size_t kBufferSize = std::size_t{64} << 10;

    int fd = -1;
    std::FILE* stream = nullptr;
    std::vector<char> buffer = std::vector<char>(kBufferSize);
    std::atomic<std::uint64_t> taken{0};

    static ssize_t read(void* cookie, char* data, std::size_t size)
    {
        auto* self = static_cast<State*>(cookie);
        ssize_t got;
        do
            got = ::read(self->fd, data, size);
        while (got < 0 && errno == EINTR);
        if (got > 0)
            self->taken.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
        return got;
    }

    // The stream only reports where it stands (ftell); stdio subtracts
    // what its buffer still holds.  Nothing seeks it.
    static int seek(void* cookie, off64_t* offset, int whence)
    {
        if (*offset != 0 || whence != SEEK_CUR) {
            errno = ESPIPE;
            return -1;
        }
        *offset = static_cast<off64_t>(static_cast<State*>(cookie)->taken.load(std::memory_order_relaxed));
        return 0;
    }
};

ReadStream::ReadStream() : state_(std::make_unique<State>()) {}

ReadStream::~ReadStream()
{
    if (state_->stream != nullptr)
        std::fclose(state_->stream);
}

int ReadStream::open(int fd)
{
    state_->fd = fd;
    state_->stream =
        fopencookie(state_.get(), "rb", cookie_io_functions_t{&State::read, nullptr, &State::seek, nullptr});
    if (state_->stream == nullptr)
        return errno;
    std::setvbuf(state_->stream, state_->buffer.data(), _IOFBF, state_->buffer.size());
    return 0;
}

std::FILE* ReadStream::get() const
{
    return state_->stream;
}

std::uint64_t ReadStream::position() const
{
    const long at = std::ftell(state_->stream);
    return at > 0 ? static_cast<std::uint64_t>(at) : 0;
}

std::uint64_t ReadStream::taken() const
{
    return state_->taken.load(std::memory_order_relaxed);
}

namespace {

// A failed write returns 0 with errno set, never -1: stdio would subtract a
// negative count from what it still has to write, and go on past the
// caller's bytes.  Fewer bytes than asked set the stream's error indicator.
ssize_t refuseWrite(int error)
{
    errno = error;
    return 0;
}

} // namespace

// Unbuffered: each write reaches the sink as it was made.
struct CallbackStream::State {
    Sink sink;
    std::FILE* stream = nullptr;
    int error = 0;

    static ssize_t write(void* cookie, const char* data, std::size_t size)
    {
        auto* self = static_cast<State*>(cookie);
        if (self->error == 0)
            self->error = self->sink(reinterpret_cast<const unsigned char*>(data), size);
        if (self->error != 0)
            return refuseWrite(self->error);
        return static_cast<ssize_t>(size);
    }
};

CallbackStream::CallbackStream() : state_(std::make_unique<State>()) {}

CallbackStream::~CallbackStream()
{
    close();
}

int CallbackStream::open(Sink sink)
{
    state_->sink = std::move(sink);
    state_->stream =
        fopencookie(state_.get(), "wb", cookie_io_functions_t{nullptr, &State::write, nullptr, nullptr});
    if (state_->stream == nullptr)
        return errno;
    std::setvbuf(state_->stream, nullptr, _IONBF, 0);
    return 0;
}

std::FILE* CallbackStream::get() const
{
    return state_->stream;
}

int CallbackStream::close()
{
    if (state_->stream != nullptr)
        std::fclose(std::exchange(state_->stream, nullptr));
    return state_->error;
}

int CallbackStream::error() const
{
    return state_->error;
}

// The output is unbuffered, so that the module's one write per chunk goes
// straight into gathered.  The input has a buffer of its own, reused from
// call to call: stdio reads a custom stream only through its buffer, one
// byte at a time when it has none.
struct ChunkStreams::State {
    static constexpr std::size_t kInputBufferSize = std::size_t{128} << 10;

    std::vector<char> inputBuffer = std::vector<char>(kInputBufferSize);
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
    std::size_t read = 0;
    ByteBuffer* gathered = nullptr;
    int error = 0;
    std::FILE* input = nullptr;
    std::FILE* output = nullptr;

    static ssize_t readBytes(void* cookie, char* data, std::size_t size)
    {
        auto* self = static_cast<State*>(cookie);
        const std::size_t n = std::min(size, self->size - self->read);
        std::memcpy(data, self->bytes + self->read, n);
        self->read += n;
        return static_cast<ssize_t>(n);
    }

    // No exception may cross stdio's frames: no memory to gather into is a
    // failed write, told by collect().
    static ssize_t writeBytes(void* cookie, const char* data, std::size_t size)
    {
        auto* self = static_cast<State*>(cookie);
        if (self->error != 0)
            return refuseWrite(self->error);
        try {
            self->gathered->append(data, size);
        } catch (const std::bad_alloc&) {
            self->error = ENOMEM;
            return refuseWrite(self->error);
        }
        return static_cast<ssize_t>(size);
    }

    void close()
    {
        if (input != nullptr)
            std::fclose(std::exchange(input, nullptr));
        if (output != nullptr)
            std::fclose(std::exchange(output, nullptr));
    }
};

ChunkStreams::ChunkStreams() : state_(std::make_unique<State>()) {}

ChunkStreams::~ChunkStreams()
{
    state_->close();
}

int ChunkStreams::prepare(const unsigned char* bytes, std::size_t size, ByteBuffer& gathered)
{
    State& s = *state_;
    s.close();
    s.bytes = bytes;
    s.size = size;
    s.read = 0;
    s.gathered = &gathered;
    s.error = 0;
    gathered.clear();
    s.input = fopencookie(&s, "rb", cookie_io_functions_t{&State::readBytes, nullptr, nullptr, nullptr});
    if (s.input == nullptr)
        return errno;
    s.output = fopencookie(&s, "wb", cookie_io_functions_t{nullptr, &State::writeBytes, nullptr, nullptr});
    if (s.output == nullptr) {
        const int error = errno;
        s.close();
        return error;
    }
    std::setvbuf(s.input, s.inputBuffer.data(), _IOFBF, s.inputBuffer.size());
    std::setvbuf(s.output, nullptr, _IONBF, 0);
    return 0;
}

std::FILE* ChunkStreams::input() const
{
    return state_->input;
}

std::FILE* ChunkStreams::output() const
{
    return state_->output;
}

int ChunkStreams::collect()
{
    state_->close();
    return state_->error;
}

} // namespace platform

namespace {

std::size_t pageSize()
{
    static const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t roundUpToPages(std::size_t n)
{
    return (n + pageSize() - 1) / pageSize() * pageSize();
}

// The one file mapping that the SIGBUS handler may repair.
std::atomic<std::uintptr_t> guardedBegin{0};
std::atomic<std::uintptr_t> guardedEnd{0};
std::atomic<std::size_t> guardedPageSize{0};
std::atomic<bool> mappingLost{false};
struct sigaction previousBusAction {};

extern "C" void onBusError(int sig, siginfo_t* info, void*)
{
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const std::uintptr_t begin = guardedBegin.load();
    const std::uintptr_t end = guardedEnd.load();
    if (address >= begin && address < end) {
        const std::uintptr_t page = address & ~(guardedPageSize.load() - 1);
        void* replaced = mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (replaced != MAP_FAILED) {
            mappingLost.store(true);
            return;  // the faulting read now finds zeros
        }
    }
    // Not ours, or not repairable: the fault ends the process, as it would
    // have without this handler.
    std::signal(sig, SIG_DFL);
}

void guardMapping(void* pages, std::size_t pagesSize)
{
    mappingLost.store(false);
    guardedPageSize.store(pageSize());
    guardedBegin.store(reinterpret_cast<std::uintptr_t>(pages));
    guardedEnd.store(reinterpret_cast<std::uintptr_t>(pages) + pagesSize);
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previousBusAction);
}

void unguardMapping()
{
    sigaction(SIGBUS, &previousBusAction, nullptr);
    guardedBegin.store(0);
    guardedEnd.store(0);
}

} // namespace

// Files that cannot be mapped (sysfs, some FUSE and network file systems)
// give an empty object, and are read instead.
InputBytes InputBytes::mapFile(int fd, std::size_t size)
{
    void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping == MAP_FAILED && errno == ENOMEM)
        throw std::bad_alloc();
    if (mapping == MAP_FAILED)
        return {};
    madvise(mapping, size, MADV_SEQUENTIAL);
    InputBytes bytes;
    bytes.pages_ = mapping;
    bytes.pagesSize_ = roundUpToPages(size);
    bytes.size_ = size;
    bytes.fileMapping_ = true;
    guardMapping(bytes.pages_, bytes.pagesSize_);
    return bytes;
}

InputBytes InputBytes::anonymous(std::size_t size)
{
    void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        throw std::bad_alloc();
    InputBytes bytes;
    bytes.pages_ = pages;
    bytes.pagesSize_ = size;
    bytes.size_ = size;
    return bytes;
}

void InputBytes::grow()
{
    if (size_ > std::numeric_limits<std::size_t>::max() / 2)
        throw std::bad_alloc();
    void* grown = mremap(pages_, pagesSize_, size_ * 2, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED)
        throw std::bad_alloc();
    pages_ = grown;
    pagesSize_ = size_ = size_ * 2;
}

void InputBytes::release()
{
    if (pages_ == nullptr)
        return;
    if (fileMapping_)
        unguardMapping();
    munmap(pages_, pagesSize_);
    pages_ = nullptr;
}

bool InputBytes::pagesLost() const
{
    return fileMapping_ && mappingLost.load();
}

} // namespace qvxinflate
