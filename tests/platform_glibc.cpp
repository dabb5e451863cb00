// The tests' streams and memory on glibc systems: custom streams from
// fopencookie, guard pages from mmap, libraries from dlopen; programs from
// posix_spawn, fixtures' folders from mkdtemp.
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <stdexcept>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <pty.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Gives the tests streams that fail on demand, buffers that end at an unreadable page, and helpers
// that start programs and arrange files, built on glibc and POSIX calls. The custom stream classes
// pass themselves to stdio as the cookie, so its calls come back to their static read and write
// functions, which keep their state in the object. To run a program, the descriptors are opened
// first, the child is started and waited for, and only then are this process's copies closed.
// Streams that cannot be made throw; a program that cannot be started is recorded as a test
// failure.
extern char** environ;

namespace qvxtest {

namespace {

// A new file in the temporary folder holding content, opened with mode and
// already unlinked: it goes when the stream is closed.
std::FILE* openAnonymousFile(const Bytes& content, const char* mode)
{
    const char* folder = std::getenv("TMPDIR");
    // mkstemp replaces the X's in place, so the string has to be writable and afterwards holds the
    // real name for fopen and unlink.
    std::string pattern = std::string(folder != nullptr ? folder : "/tmp") + "/qvx-test-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0)
        throw std::runtime_error("mkstemp failed: " + std::string(std::strerror(errno)));
    // A short write counts as failure, not as something to continue.
    const bool written = content.empty() ||
                         write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    // Opening by name gives the stream the caller's mode and a fresh offset of 0; it has to happen
    // before the unlink.
    std::FILE* stream = written ? std::fopen(pattern.c_str(), mode) : nullptr;
    unlink(pattern.c_str());
    if (stream == nullptr)
        throw std::runtime_error("cannot make the temporary file " + pattern);
    return stream;
}

} // namespace

// With no value every write succeeds; with 0 the first one already fails. The stream holds this
// object's address, so the object must stay where it is while the stream is open.
RecordingOutput::RecordingOutput(std::optional<std::size_t> failAfterWrites)
    : failAfterWrites_(failAfterWrites)
{
    cookie_io_functions_t functions{};
    functions.write = &RecordingOutput::write;
    stream_ = fopencookie(this, "w", functions);
    if (stream_ == nullptr)
        throw std::runtime_error("fopencookie failed");
    // Without a buffer stdio passes data on as it is written instead of gathering it, so sizes_
    // follows the caller's writes and bytes() needs no flush.
    std::setvbuf(stream_, nullptr, _IONBF, 0);
}

RecordingOutput::~RecordingOutput()
{
    std::fclose(stream_);
}

bool RecordingOutput::seesEachWrite()
{
    return true;
}

Bytes RecordingOutput::bytes() const
{
    return bytes_;
}

void RecordingOutput::setErrorIndicator()
{
    // The stream has no read function: reading fails and sets the indicator.
    std::fgetc(stream_);
}

// The writes accepted so far are counted by sizes_. With failAfterWrites_ at 2, two writes are
// recorded and the third finds 2 >= 2 and fails; a failed write adds no entry, so later ones fail
// too.
ssize_t RecordingOutput::write(void* cookie, const char* data, std::size_t size)
{
    auto* self = static_cast<RecordingOutput*>(cookie);
    // A failed write returns 0, never -1, which stdio would subtract from
    // what it still has to write.
    if (self->failAfterWrites_ && self->sizes_.size() >= *self->failAfterWrites_) {
        errno = ENOSPC;
        return 0;
    }
    self->sizes_.push_back(size);
    self->bytes_.insert(self->bytes_.end(), data, data + size);
    return static_cast<ssize_t>(size);
}

InputFile::InputFile(const Bytes& content) : stream_(openAnonymousFile(content, "rb")) {}

InputFile::~InputFile()
{
    std::fclose(stream_);
}

void InputFile::setErrorIndicator()
{
    // A write to a stream opened for reading fails and sets the indicator.
    std::fputc(0, stream_);
}

// Every write to /dev/full ends in ENOSPC. With a buffer the error may show only at a flush or at
// fclose; unbuffered, it shows at the write itself. The caller closes the stream.
std::FILE* openFullOutput(bool unbuffered)
{
    std::FILE* stream = std::fopen("/dev/full", "wb");
    if (stream == nullptr)
        throw std::runtime_error("cannot open /dev/full");
    if (unbuffered)
        std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

// good is the number of bytes delivered before reading fails. It must not exceed the content's
// size, because read() checks its offset against good_ alone.
FailingInput::FailingInput(const Bytes& content, std::size_t good)
    : content_(content), good_(good)
{
    cookie_io_functions_t functions{};
    functions.read = &FailingInput::read;
    stream_ = fopencookie(this, "r", functions);
    if (stream_ == nullptr)
        throw std::runtime_error("fopencookie failed");
}

FailingInput::~FailingInput()
{
    std::fclose(stream_);
}

bool FailingInput::available()
{
    return true;
}

// With good_ at 10 and a request for 4096 bytes, the first call delivers 10 and the next returns
// -1 with EIO. Returning 0 there would look like a normal end of file.
ssize_t FailingInput::read(void* cookie, char* data, std::size_t size)
{
    auto* self = static_cast<FailingInput*>(cookie);
    if (self->offset_ >= self->good_) {
        errno = EIO;
        return -1;
    }
    const std::size_t n = std::min(size, self->good_ - self->offset_);
    std::memcpy(data, self->content_.data() + self->offset_, n);
    self->offset_ += n;
    return static_cast<ssize_t>(n);
}

// Places the content so that its last byte touches an inaccessible page, and reading one byte too
// far faults. For 5000 bytes and 4096-byte pages, dataPages is 2, the mapping 12288 bytes, the
// guard starts at 8192 and data_ at 3192. Empty content has no data page, and data_ is the guard
// itself.
GuardedBytes::GuardedBytes(const Bytes& content)
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t dataPages = (content.size() + page - 1) / page;
    mappingSize_ = (dataPages + 1) * page;
    void* m = mmap(nullptr, mappingSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        throw std::runtime_error("mmap failed");
    mapping_ = static_cast<unsigned char*>(m);
    unsigned char* guard = mapping_ + dataPages * page;
    if (mprotect(guard, page, PROT_NONE) != 0)
        throw std::runtime_error("mprotect failed");
    data_ = guard - content.size();
    size_ = static_cast<std::uint32_t>(content.size());
    std::copy(content.begin(), content.end(), data_);
}

GuardedBytes::~GuardedBytes()
{
    munmap(mapping_, mappingSize_);
}

// Linux reports ru_maxrss in KiB. It is a high-water mark for the whole process, so it does not
// fall when memory is released.
long peakResidentKiB()
{
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        throw std::runtime_error("getrusage failed");
    return usage.ru_maxrss;
}

// RTLD_NOW makes an unresolved function fail here rather than at its first call. Failure does not
// throw: handle_ stays null and error_ holds the reason.
LoadedLibrary::LoadedLibrary(const std::string& file)
    : handle_(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL))
{
    if (handle_ == nullptr)
        error_ = dlerror();
}

LoadedLibrary::~LoadedLibrary()
{
    if (handle_ != nullptr)
        dlclose(handle_);
}

// Needs a library that did load, since glibc takes a null handle as a search of the program's
// global symbols.
void* LoadedLibrary::symbol(const std::string& name)
{
    void* address = dlsym(handle_, name.c_str());
    if (address == nullptr)
        error_ = dlerror();
    return address;
}

std::string nullDevice()
{
    return "/dev/null";
}

// A negative in or out starts the child with that descriptor closed; err must be valid. The caller
// keeps ownership of all three. If the start fails, the failure is recorded.
pid_t spawnProgram(const std::vector<std::string>& args, int in, int out, int err,
                   const std::vector<std::string>& extraEnvironment, bool pipeSignalIgnored)
{
    std::vector<std::string> words(args);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    // The extra variables come first because getenv returns the first match, so they override
    // inherited ones of the same name.
    std::vector<std::string> environment(extraEnvironment);
    for (char** e = environ; *e != nullptr; ++e)
        environment.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    else
        posix_spawn_file_actions_addclose(&actions, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    else
        posix_spawn_file_actions_addclose(&actions, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    void (*previous)(int) = nullptr;
    if (pipeSignalIgnored) {
        // A child inherits an ignored signal.
        previous = std::signal(SIGPIPE, SIG_IGN);
    } else {
        // Resets SIGPIPE in the child even if this process ignores it, so that writing to a closed
        // pipe ends the child.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    }
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    if (pipeSignalIgnored)
        std::signal(SIGPIPE, previous);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno.
    if (spawned != 0)
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
    return pid;
}

// An exit status of 3 is returned as 3; death by signal 13 gives 141, as a shell reports it.
int waitForProgram(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int openOrFail(const std::string& path, int flags)
{
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0)
        ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
    return fd;
}

int runProgram(const std::vector<std::string>& argv, const ProgramStreams& streams,
               const std::vector<std::string>& environment, std::uint64_t fileSizeLimit,
               bool pipeSignalIgnored, std::uint64_t addressSpaceLimit, long long* stdinOffset)
{
    int in = -1;
    int terminalSide = -1;
    if (streams.stdinTerminal) {
        // The child gets the terminal's slave side. The master side stays open until the child has
        // ended, as closing it would hang up the terminal.
        if (openpty(&terminalSide, &in, nullptr, nullptr, nullptr) != 0)
            ADD_FAILURE() << "openpty failed";
    } else if (!streams.stdinClosed) {
        in = openOrFail(streams.stdinPath, O_RDONLY);
    }
    int out = -1;
    int closedPipe[2] = {-1, -1};
    switch (streams.stdoutKind) {
    case ProgramStreams::Out::closedPipe:
        if (pipe2(closedPipe, O_CLOEXEC) != 0)
            ADD_FAILURE() << "pipe failed";
        // With the only read end closed before the start, the child's first write already meets a
        // broken pipe.
        close(closedPipe[0]);
        out = closedPipe[1];
        break;
    case ProgramStreams::Out::closed:
        break;
    case ProgramStreams::Out::append:
        out = openOrFail(streams.stdoutPath, O_WRONLY | O_APPEND);
        break;
    case ProgramStreams::Out::file:
        out = openOrFail(streams.stdoutPath, O_WRONLY | O_CREAT | O_TRUNC);
        break;
    }
    const int err = openOrFail(streams.stderrPath, O_WRONLY | O_CREAT | O_TRUNC);

    // The child inherits the file size limit; this process writes nothing
    // meanwhile.  The limit on the address space is set by a shell that
    // then becomes the program: this process, whose own address space may
    // be past the limit, must still map the child's start.
    rlimit unlimited {};
    getrlimit(RLIMIT_FSIZE, &unlimited);
    if (fileSizeLimit != 0) {
        // Only the soft limit is lowered; keeping the hard one lets this process restore its limit
        // after the start.
        const rlimit limited{static_cast<rlim_t>(fileSizeLimit), unlimited.rlim_max};
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    std::vector<std::string> words;
    // The word "sh" becomes $0 and the limit $1, in KiB: 67108864 bytes become 65536. exec keeps
    // the process id, so the status waited for is the program's own.
    if (addressSpaceLimit != 0)
        words = {"/bin/sh", "-c", "ulimit -v \"$1\" && shift && exec \"$@\"", "sh", std::to_string(addressSpaceLimit / 1024)};
    words.insert(words.end(), argv.begin(), argv.end());
    const pid_t pid = spawnProgram(words, in, out, err, environment, pipeSignalIgnored);
    setrlimit(RLIMIT_FSIZE, &unlimited);
    const int status = waitForProgram(pid);
    // The child's standard input shares this descriptor's file offset, so this shows how far it
    // read. It must be taken before the close; a closed input or a terminal gives -1.
    if (stdinOffset != nullptr)
        *stdinOffset = in >= 0 ? lseek(in, 0, SEEK_CUR) : -1;
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    close(err);
    if (terminalSide >= 0)
        close(terminalSide);
    return status;
}

std::string makeTemporaryFolder(const std::string& prefix)
{
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    return pattern;
}

void removeFolder(const std::string& path)
{
    // FTW_DEPTH visits a folder after its contents, so remove finds it empty; FTW_PHYS removes
    // symbolic links themselves without following them.
    nftw(path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

// A folder that cannot be opened gives an empty list, and names come in readdir's order, unsorted.
std::vector<std::string> folderEntries(const std::string& path)
{
    std::vector<std::string> found;
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                found.push_back(name);
        }
        closedir(dir);
    }
    return found;
}

bool hasLinks()
{
    return true;
}

bool makeHardLink(const std::string& existing, const std::string& name)
{
    return link(existing.c_str(), name.c_str()) == 0;
}

bool makeSymbolicLink(const std::string& target, const std::string& name)
{
    return symlink(target.c_str(), name.c_str()) == 0;
}

bool makeFileOfSize(const std::string& path, std::uint64_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // ftruncate sets the length without writing data, so a large size need not take up disk space
    // where sparse files are supported.
    const bool made = fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (fd >= 0)
        close(fd);
    return made;
}

void setMode(const std::string& path, unsigned mode)
{
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool fileExists(const std::string& path)
{
    // stat follows symbolic links, so one whose target is missing counts as not existing.
    struct stat s {};
    return stat(path.c_str(), &s) == 0;
}

unsigned fileMode(const std::string& path)
{
    struct stat s {};
    // Keeps the permission, set-id and sticky bits; 0 also stands for a file that cannot be
    // examined.
    return stat(path.c_str(), &s) == 0 ? (s.st_mode & 07777) : 0;
}

} // namespace qvxtest
