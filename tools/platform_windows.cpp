// qvxinflate's system layer on Windows, built with MinGW-w64 against
// msvcrt.dll, the C runtime that the module uses too (platform.h).
//
// File names are the program's arguments as the C runtime gives them, in
// the ANSI code page; they are widened to call the system's W functions.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "failure.h"
#include "writer.h"

namespace qvxinflate {

namespace platform {

namespace {

// The exit status of a console program ended by Ctrl-C, as the system's
// own handler ends it.
constexpr UINT kInterruptedStatus = 0xC000013A;

// The system's errors that the C runtime has an errno for, as its own
// functions map them; any other is kept as the negated code.
int fromSystemError(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
        return EPIPE;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    default:
        return -static_cast<int>(code);
    }
}

int lastError()
{
    return fromSystemError(GetLastError());
}

std::wstring widen(const std::string& text)
{
    if (text.empty())
        return {};
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string narrow(const std::wstring& text)
{
    if (text.empty())
        return {};
    const int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string result(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), result.data(), n, nullptr, nullptr);
    return result;
}

HANDLE handleOf(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// A HANDLE owned, and closed on destruction.
class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    ~OwnedHandle()
    {
        if (valid())
            CloseHandle(handle_);
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    OwnedHandle& operator=(OwnedHandle&& other) noexcept
    {
        std::swap(handle_, other.handle_);
        return *this;
    }

    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    // Gives the handle up to the caller.
    HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

private:
    HANDLE handle_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens path with access, following links; a folder opens too.
HANDLE openHandle(const std::string& path, DWORD access, DWORD share, DWORD disposition)
{
    return CreateFileW(widen(path).c_str(), access, share, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// A descriptor of the C runtime's for handle, which it then owns; on
// failure the handle is closed.
int toDescriptor(OwnedHandle& handle, int flags, int& fd)
{
    const int made = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), flags | _O_BINARY);
    if (made < 0)
        return errno;
    handle.release();
    fd = made;
    return 0;
}

// A disk file's kind, size and identity.  The identity comes from
// FileIdInfo wherever that answers, so that two handles of one file always
// compare alike: wine refuses GetFileInformationByHandle for a standard
// handle that a POSIX shell redirected from a file, but answers the
// information classes.
int statusOfDiskFile(HANDLE handle, FileStatus& status)
{
    FILE_STANDARD_INFO standard {};
    BY_HANDLE_FILE_INFORMATION info {};
    const bool haveInfo = GetFileInformationByHandle(handle, &info) != 0;
    if (GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
        status.kind = standard.Directory ? FileStatus::Kind::directory : FileStatus::Kind::regular;
        status.size = standard.Directory ? 0 : static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    } else if (haveInfo) {
        const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        status.kind = folder ? FileStatus::Kind::directory : FileStatus::Kind::regular;
        status.size = folder ? 0 : (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    } else {
        return lastError();
    }
    FILE_ID_INFO id {};
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        std::memcpy(&low, id.FileId.Identifier, sizeof low);
        std::memcpy(&high, id.FileId.Identifier + sizeof low, sizeof high);
        status.device = id.VolumeSerialNumber;
        status.index = low ^ high;
        status.identified = true;
    } else if (haveInfo) {
        status.device = info.dwVolumeSerialNumber;
        status.index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
        status.identified = true;
    }
    return 0;
}

int statusOfHandle(HANDLE handle, FileStatus& status)
{
    status = FileStatus();
    const DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR)
        return lastError();
    if (type != FILE_TYPE_DISK)
        return 0;  // a pipe, a console, NUL: neither size nor identity
    return statusOfDiskFile(handle, status);
}

// The termination handler's state.  The handler runs on a thread of the
// system's, and takes handlerLock first, which TerminationSignalsHeld holds.
std::recursive_mutex handlerLock;
std::atomic<const char*> fileToRemove{nullptr};
std::atomic<std::size_t> progressWidth{0};
std::atomic<bool> heldForGood{false};

void clearProgressLineFromHandler()
{
    std::size_t width = progressWidth.load();
    if (width == 0)
        return;
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    std::string line = "\r" + std::string(width, ' ') + "\r";
    DWORD done = 0;
    WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &done, nullptr);
}

BOOL WINAPI onConsoleEvent(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    const std::lock_guard<std::recursive_mutex> lock(handlerLock);
    if (heldForGood.load())
        return TRUE;  // the output is in place: the run finishes
    if (const char* path = fileToRemove.exchange(nullptr))
        DeleteFileW(widen(path).c_str());
    clearProgressLineFromHandler();
    // Not ExitProcess: the other threads may hold the C runtime's locks,
    // which its clean-up would wait for.
    TerminateProcess(GetCurrentProcess(), kInterruptedStatus);
    return TRUE;
}

} // namespace

std::string errorText(int error)
{
    if (error >= 0)
        return std::strerror(error);
    char* text = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(-error), 0, reinterpret_cast<char*>(&text), 0,
                                   nullptr);
    std::string message = n > 0 ? std::string(text, n) : "system error " + std::to_string(-error);
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.' ||
                                message.back() == ' '))
        message.pop_back();
    return message;
}

// Descriptors 0, 1 and 2 that were closed when the tool started stay
// taken by the C runtime, which fails their use with EBADF: nothing to
// hold.  Standard error stays in text mode, as messages to a console are.
void setUpProcess()
{
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool isTerminal(int fd)
{
    DWORD mode = 0;
    return GetConsoleMode(handleOf(fd), &mode) != 0;
}

std::size_t terminalWidth(int fd)
{
    CONSOLE_SCREEN_BUFFER_INFO info {};
    if (GetConsoleScreenBufferInfo(handleOf(fd), &info) && info.srWindow.Right >= info.srWindow.Left)
        return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
    return 80;
}

// A volume serial number of 0 is one not known: wine gives it for a
// standard handle that a POSIX shell redirected from a file.  The file
// index alone then decides, which errs towards refusing an output.
bool sameFile(const FileStatus& a, const FileStatus& b)
{
    const bool sameVolume = a.device == b.device || a.device == 0 || b.device == 0;
    return a.identified && b.identified && sameVolume && a.index == b.index;
}

int statusOf(int fd, FileStatus& status)
{
    HANDLE handle = handleOf(fd);
    if (handle == INVALID_HANDLE_VALUE)
        return EBADF;
    return statusOfHandle(handle, status);
}

int statusOf(const std::string& path, FileStatus& status)
{
    OwnedHandle handle(openHandle(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING));
    if (!handle.valid())
        return lastError();
    return statusOfHandle(handle.get(), status);
}

bool nameTaken(const std::string& path)
{
    return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The final path comes as \\?\C:\... or \\?\UNC\server\share\...; the
// plain form serves every later call.
int resolvePath(const std::string& path, std::string& resolved)
{
    OwnedHandle handle(openHandle(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING));
    if (!handle.valid())
        return lastError();
    std::wstring found(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(handle.get(), found.data(), static_cast<DWORD>(found.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0)
            return lastError();
        if (n < found.size()) {
            found.resize(n);
            break;
        }
        found.resize(n);
    }
    if (found.rfind(L"\\\\?\\UNC\\", 0) == 0)
        found = L"\\\\" + found.substr(8);
    else if (found.rfind(L"\\\\?\\", 0) == 0)
        found = found.substr(4);
    resolved = narrow(found);
    return 0;
}

PathParts splitPath(const std::string& path)
{
    const std::size_t at = path.find_last_of("/\\:");
    if (at == std::string::npos)
        return {".", path};
    // "C:name", "\name" and "C:\name" keep their separator: the folder is a
    // drive's current folder or a root.
    const bool keepsSeparator = path[at] == ':' || at == 0 || (at == 2 && path[1] == ':');
    return {path.substr(0, keepsSeparator ? at + 1 : at), path.substr(at + 1)};
}

std::string joinPath(const std::string& folder, const std::string& name)
{
    const char last = folder.empty() ? '\\' : folder.back();
    return last == '\\' || last == '/' || last == ':' ? folder + name : folder + "\\" + name;
}

int openForReading(const std::string& path, int& fd)
{
    OwnedHandle handle(openHandle(path, GENERIC_READ, kShareAll, OPEN_EXISTING));
    if (!handle.valid())
        return lastError();
    return toDescriptor(handle, _O_RDONLY, fd);
}

int openForWriting(const std::string& path, int& fd)
{
    OwnedHandle handle(openHandle(path, GENERIC_WRITE, kShareAll, OPEN_EXISTING));
    if (!handle.valid())
        return lastError();
    // A folder opens too (openHandle asks for backup semantics), but
    // cannot be written.
    FileStatus status;
    if (statusOfHandle(handle.get(), status) == 0 && status.kind == FileStatus::Kind::directory)
        return EISDIR;
    return toDescriptor(handle, _O_WRONLY, fd);
}

// CREATE_NEW fails on any name taken, a link included.  The new file gets
// its folder's inherited access whatever it replaces.
int createExclusive(const std::string& path, const FileStatus*, const std::string&, int& fd)
{
    OwnedHandle handle(CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                   nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid())
        return lastError();
    const int error = toDescriptor(handle, _O_WRONLY, fd);
    if (error != 0)
        DeleteFileW(widen(path).c_str());
    return error;
}

int closeFile(int fd)
{
    return _close(fd) == 0 ? 0 : errno;
}

void removeFile(const std::string& path)
{
    DeleteFileW(widen(path).c_str());
}

std::ptrdiff_t readSome(int fd, void* data, std::size_t size, int& error)
{
    const int got = _read(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
    if (got < 0)
        error = errno;
    return got;
}

// Through the handle, so that the system's reason is kept (the C runtime
// would make a closed pipe's ERROR_NO_DATA "Invalid argument").
int writeAll(int fd, const void* data, std::size_t size)
{
    HANDLE handle = handleOf(fd);
    if (handle == INVALID_HANDLE_VALUE)
        return EBADF;
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, DWORD{1} << 30));
        DWORD done = 0;
        if (!WriteFile(handle, bytes, chunk, &done, nullptr))
            return lastError();
        if (done == 0)
            return ENOSPC;
        bytes += done;
        size -= done;
    }
    return 0;
}

void setOffset(int fd, std::uint64_t offset)
{
    if (GetFileType(handleOf(fd)) == FILE_TYPE_DISK)
        _lseeki64(fd, static_cast<__int64>(offset), SEEK_SET);
}

// A closed standard descriptor stays closed here, and using it fails.
bool isHeldClosed(int)
{
    return false;
}

std::uint64_t currentOffset(int fd)
{
    if (GetFileType(handleOf(fd)) != FILE_TYPE_DISK)
        return 0;
    const __int64 offset = _lseeki64(fd, 0, SEEK_CUR);
    return offset > 0 ? static_cast<std::uint64_t>(offset) : 0;
}

int syncFile(int fd)
{
    return FlushFileBuffers(handleOf(fd)) ? 0 : lastError();
}

int syncFolder(const std::string&)
{
    return 0;
}

// MoveFileEx without MOVEFILE_REPLACE_EXISTING fails on a name that exists.
int moveIntoPlace(const std::string& temporary, const std::string& target, bool replaceExisting, bool sync)
{
    const DWORD flags = (replaceExisting ? MOVEFILE_REPLACE_EXISTING : 0) | (sync ? MOVEFILE_WRITE_THROUGH : 0);
    return MoveFileExW(widen(temporary).c_str(), widen(target).c_str(), flags) ? 0 : lastError();
}

std::string randomLetters(std::size_t n)
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device noise;
    std::string letters;
    for (std::size_t i = 0; i < n; ++i)
        letters += kLetters[noise() % (sizeof kLetters - 1)];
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
    return false;
}

void endBySignal(int sig)
{
    std::_Exit(128 + sig);
}

TerminationSignalsHeld::TerminationSignalsHeld()
{
    handlerLock.lock();
}

TerminationSignalsHeld::~TerminationSignalsHeld()
{
    if (keptForGood_)
        heldForGood.store(true);
    handlerLock.unlock();
}

void TerminationSignalsHeld::keepForGood()
{
    keptForGood_ = true;
}

// An input on a disk is read through the C runtime's own stream over a
// duplicate of the descriptor, which shares its position: what the reader
// has taken is the stream's position (the C runtime's, which knows what it
// holds in its buffer) less where it started.  The C runtime locks the
// stream for each call, so another thread may ask.
//
// An input with no position (a pipe, a console) is copied by a thread of
// its own (the feeder) into a pipe that the reader reads unbuffered.  The
// feeder writes only what the pipe has room for, so that its writes never
// wait, and counts what it wrote; what the reader has taken is that count
// less what is still in the pipe, both read under the feeder's lock.  The
// feeder holds handles of its own to the input and the pipe; once the
// stream is closed it stops, and one still waiting for its input then is
// left to end with the process.
struct ReadStream::State {
    static constexpr std::size_t kBufferSize = std::size_t{64} << 10;
    static constexpr DWORD kPipeSize = 64u << 10;

    struct Feed {
        OwnedHandle input{INVALID_HANDLE_VALUE};
        OwnedHandle pipePeek{INVALID_HANDLE_VALUE};  // the read end, for PeekNamedPipe
        HANDLE pipeWrite = INVALID_HANDLE_VALUE;
        std::atomic<bool> closed{false};
        std::mutex lock;
        std::uint64_t fed = 0;

        ~Feed()
        {
            if (pipeWrite != INVALID_HANDLE_VALUE)
                CloseHandle(pipeWrite);
        }

        // Bytes in the pipe not yet read, or the pipe's size when it
        // cannot tell.
        DWORD unread() const
        {
            DWORD available = 0;
            if (PeekNamedPipe(pipePeek.get(), nullptr, 0, nullptr, &available, nullptr))
                return available;
            return GetLastError() == ERROR_BROKEN_PIPE ? 0 : kPipeSize;  // empty, and fed to its end
        }

        void run()
        {
            std::vector<char> buffer(kBufferSize);
            DWORD got = 0;
            while (!closed.load() &&
                   ReadFile(input.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got > 0) {
                for (DWORD done = 0; done < got;) {
                    if (closed.load())
                        return;
                    std::unique_lock<std::mutex> held(lock);
                    const DWORD room = kPipeSize - std::min(unread(), kPipeSize);
                    if (room == 0) {
                        held.unlock();
                        Sleep(1);
                        continue;
                    }
                    DWORD wrote = 0;
                    if (!WriteFile(pipeWrite, buffer.data() + done, std::min(room, got - done), &wrote, nullptr))
                        return;
                    done += wrote;
                    fed += wrote;
                }
            }
            CloseHandle(std::exchange(pipeWrite, INVALID_HANDLE_VALUE));
        }
    };

    std::FILE* stream = nullptr;
    std::int64_t start = 0;
    std::shared_ptr<Feed> feed;
};

ReadStream::ReadStream(int fd, const std::string& name) : state_(std::make_unique<State>())
{
    HANDLE input = handleOf(fd);
    if (GetFileType(input) == FILE_TYPE_DISK) {
        const int copy = _dup(fd);
        if (copy < 0)
            failWithError(name + ": cannot read", errno);
        state_->stream = _fdopen(copy, "rb");
        if (state_->stream == nullptr) {
            const int error = errno;
            _close(copy);
            failWithError(name + ": cannot read", error);
        }
        std::setvbuf(state_->stream, nullptr, _IOFBF, State::kBufferSize);
        state_->start = std::max<std::int64_t>(_ftelli64(state_->stream), 0);
        return;
    }
    auto feed = std::make_shared<State::Feed>();
    HANDLE pipeRead = INVALID_HANDLE_VALUE;
    if (!CreatePipe(&pipeRead, &feed->pipeWrite, nullptr, State::kPipeSize))
        failWithError(name + ": cannot read", lastError());
    OwnedHandle readEnd(pipeRead);
    HANDLE self = GetCurrentProcess();
    HANDLE inputCopy = INVALID_HANDLE_VALUE;
    HANDLE peekCopy = INVALID_HANDLE_VALUE;
    const bool copied = DuplicateHandle(self, input, self, &inputCopy, 0, FALSE, DUPLICATE_SAME_ACCESS) &&
                        DuplicateHandle(self, pipeRead, self, &peekCopy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    const int copyError = copied ? 0 : lastError();
    feed->input = OwnedHandle(inputCopy);
    feed->pipePeek = OwnedHandle(peekCopy);
    if (!copied)
        failWithError(name + ": cannot read", copyError);
    int readFd = -1;
    if (const int error = toDescriptor(readEnd, _O_RDONLY, readFd))
        failWithError(name + ": cannot read", error);
    state_->stream = _fdopen(readFd, "rb");
    if (state_->stream == nullptr) {
        const int error = errno;
        _close(readFd);
        failWithError(name + ": cannot read", error);
    }
    // Unbuffered: the pipe holds what the reader has not taken yet.
    std::setvbuf(state_->stream, nullptr, _IONBF, 0);
    try {
        std::thread([feed] { feed->run(); }).detach();
    } catch (const std::system_error& error) {
        failWithError(name + ": cannot read", error.code().value());
    }
    state_->feed = std::move(feed);
}

ReadStream::~ReadStream()
{
    if (state_->feed)
        state_->feed->closed.store(true);
    std::fclose(state_->stream);
}

std::FILE* ReadStream::get() const
{
    return state_->stream;
}

std::uint64_t ReadStream::taken() const
{
    return position();
}

// The module's events are not heard here, so nothing asks for a peek.
void ReadStream::peekFrom(std::uint64_t) {}

const std::vector<unsigned char>& ReadStream::peeked() const
{
    static const std::vector<unsigned char> none;
    return none;
}

std::uint64_t ReadStream::position() const
{
    if (State::Feed* feed = state_->feed.get()) {
        const std::lock_guard<std::mutex> held(feed->lock);
        const DWORD unread = feed->unread();
        return feed->fed > unread ? feed->fed - unread : 0;
    }
    const std::int64_t position = _ftelli64(state_->stream);
    return position > state_->start ? static_cast<std::uint64_t>(position - state_->start) : 0;
}

// The module writes to the write end of a pipe through the C runtime's
// stream, unbuffered; a thread of its own (the pump) reads the other end,
// counts, and hands the bytes to a BufferedWriter.  When a write to the
// destination fails, or writes are stopped, the pump closes its end, so
// that the module's later writes fail too; when the stream is closed, the
// pump finds the pipe's end and stops.  No thread waits on the other for
// good: each side's end of the pipe is closed on every way out.
//
// The pump takes only what the pipe holds, under its lock, and looks again
// a millisecond later when it is empty; so settle() can tell, under the
// same lock, that every byte written so far has been counted.
struct ModuleStream::State {
    static constexpr unsigned kPipeSize = 256u << 10;
    static constexpr std::size_t kPumpBufferSize = std::size_t{64} << 10;

    std::atomic<std::uint64_t>& written;
    const std::atomic<bool>& stopWrites;
    std::optional<BufferedWriter> writer;
    std::FILE* stream = nullptr;
    int readEnd = -1;
    std::mutex pumping;  // held while the pump takes bytes and counts them
    std::atomic<int> error{0};
    std::atomic<bool> dropping{false};
    std::thread pump;

    State(std::atomic<std::uint64_t>& counter, const std::atomic<bool>& stop) : written(counter), stopWrites(stop) {}

    ~State()
    {
        closeStream();
        stopPump();
    }

    // Bytes waiting in the pipe; 0 once it is empty and closed, -1 when it
    // cannot tell.
    long unread() const
    {
        DWORD available = 0;
        if (PeekNamedPipe(handleOf(readEnd), nullptr, 0, nullptr, &available, nullptr))
            return static_cast<long>(available);
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }

    // Takes and hands on what the pipe holds.  Returns false when the pump
    // is done: the pipe's end, or a failure.
    bool takeWaiting(std::vector<char>& buffer)
    {
        const std::lock_guard<std::mutex> held(pumping);
        DWORD available = 0;
        if (!PeekNamedPipe(handleOf(readEnd), nullptr, 0, nullptr, &available, nullptr))
            return false;
        if (available == 0)
            return true;
        const int got = _read(readEnd, buffer.data(), static_cast<unsigned>(std::min<std::size_t>(available, buffer.size())));
        if (got <= 0)
            return false;
        if (dropping.load())
            return true;
        if (stopWrites.load(std::memory_order_relaxed)) {
            error.store(EIO);
            return false;
        }
        if (!writer) {
            written.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
            return true;
        }
        try {
            if (writer->append(buffer.data(), static_cast<std::size_t>(got)))
                return true;
            error.store(writer->error());
        } catch (const std::exception&) {
            error.store(ENOMEM);
        }
        return false;
    }

    void run()
    {
        std::vector<char> buffer(kPumpBufferSize);
        while (takeWaiting(buffer)) {
            if (unread() == 0)
                Sleep(1);
        }
        const std::lock_guard<std::mutex> held(pumping);
        _close(std::exchange(readEnd, -1));
    }

    // Waits until the pump has taken and counted every byte in the pipe.
    void settle()
    {
        for (;;) {
            {
                const std::lock_guard<std::mutex> held(pumping);
                if (readEnd < 0 || unread() <= 0)
                    return;
            }
            Sleep(0);
        }
    }

    // Returns 0, or the error of closing the stream (a failed last write).
    int closeStream()
    {
        if (stream == nullptr)
            return 0;
        const int closed = std::fclose(std::exchange(stream, nullptr));
        return closed == 0 ? 0 : errno;
    }

    void stopPump()
    {
        if (pump.joinable())
            pump.join();
        if (readEnd >= 0)
            _close(std::exchange(readEnd, -1));
    }

    int firstError(int closing) const
    {
        if (const int pumped = error.load())
            return pumped;
        if (writer && writer->error() != 0)
            return writer->error();
        return closing;
    }
};

ModuleStream::ModuleStream(int fd, std::atomic<std::uint64_t>& written, const std::atomic<bool>& stopWrites,
                           const std::string& name)
    : state_(std::make_unique<State>(written, stopWrites))
{
    int ends[2];
    if (_pipe(ends, State::kPipeSize, _O_BINARY | _O_NOINHERIT) != 0)
        failWithError(name + ": cannot open", errno);
    state_->readEnd = ends[0];
    state_->stream = _fdopen(ends[1], "wb");
    if (state_->stream == nullptr) {
        const int error = errno;
        _close(ends[1]);
        failWithError(name + ": cannot open", error);
    }
    std::setvbuf(state_->stream, nullptr, _IONBF, 0);
    if (fd >= 0)
        state_->writer.emplace(fd, written);
    try {
        state_->pump = std::thread([state = state_.get()] { state->run(); });
    } catch (const std::system_error& error) {
        // Without the pump, the module's writes would fill the pipe and wait
        // for good.
        failWithError(name + ": cannot open", error.code().value());
    }
}

ModuleStream::~ModuleStream() = default;

std::FILE* ModuleStream::get() const
{
    return state_->stream;
}

bool ModuleStream::failed() const
{
    return state_->stream != nullptr && std::ferror(state_->stream) != 0;
}

int ModuleStream::error() const
{
    return state_->firstError(0);
}

void ModuleStream::settle() const
{
    state_->settle();
}

int ModuleStream::finish()
{
    const int closing = state_->closeStream();
    state_->stopPump();
    int error = state_->firstError(closing);
    if (state_->writer) {
        const int writing = state_->writer->finish();
        state_->writer.reset();
        if (error == 0)
            error = writing;
    }
    return error;
}

void ModuleStream::abandon()
{
    state_->dropping.store(true);
    state_->closeStream();
    state_->stopPump();
    if (state_->writer)
        state_->writer->abandon();
    state_->writer.reset();
}

} // namespace platform

namespace {

// Room reserved for anonymous bytes: past the largest in-memory stream, so
// that they grow in place.
constexpr std::size_t kAnonymousReserve = std::size_t{8} << 30;

// The one file mapping that the in-page error handler may repair.
std::atomic<std::uintptr_t> guardedBegin{0};
std::atomic<std::uintptr_t> guardedEnd{0};
std::atomic<bool> mappingLost{false};
PVOID pageErrorHandler = nullptr;

// A read of a mapped page that the system cannot bring in (the file's
// volume gone) raises EXCEPTION_IN_PAGE_ERROR.  The view is replaced by
// zero pages at the same place, so that the read goes on.
LONG CALLBACK onPageError(EXCEPTION_POINTERS* exception)
{
    const EXCEPTION_RECORD* record = exception->ExceptionRecord;
    if (record->ExceptionCode != EXCEPTION_IN_PAGE_ERROR || record->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    const auto address = static_cast<std::uintptr_t>(record->ExceptionInformation[1]);
    const std::uintptr_t begin = guardedBegin.load();
    const std::uintptr_t end = guardedEnd.load();
    if (address < begin || address >= end || mappingLost.load())
        return EXCEPTION_CONTINUE_SEARCH;
    auto* view = reinterpret_cast<void*>(begin);
    if (!UnmapViewOfFile(view))
        return EXCEPTION_CONTINUE_SEARCH;
    if (VirtualAlloc(view, end - begin, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY) != view)
        return EXCEPTION_CONTINUE_SEARCH;
    mappingLost.store(true);
    return EXCEPTION_CONTINUE_EXECUTION;
}

} // namespace

InputBytes InputBytes::mapFile(int fd, std::size_t size)
{
    HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr)
        return {};
    void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size);
    const DWORD viewError = view == nullptr ? GetLastError() : 0;
    // The view keeps the mapping alive.
    CloseHandle(mapping);
    if (viewError == ERROR_NOT_ENOUGH_MEMORY)
        throw std::bad_alloc();
    if (view == nullptr)
        return {};
    InputBytes bytes;
    bytes.pages_ = view;
    bytes.pagesSize_ = size;
    bytes.size_ = size;
    bytes.fileMapping_ = true;
    guardedBegin.store(reinterpret_cast<std::uintptr_t>(view));
    guardedEnd.store(reinterpret_cast<std::uintptr_t>(view) + size);
    pageErrorHandler = AddVectoredExceptionHandler(1, onPageError);
    return bytes;
}

InputBytes InputBytes::anonymous(std::size_t size)
{
    void* pages = VirtualAlloc(nullptr, kAnonymousReserve, MEM_RESERVE, PAGE_NOACCESS);
    if (pages == nullptr || VirtualAlloc(pages, size, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
        if (pages != nullptr)
            VirtualFree(pages, 0, MEM_RELEASE);
        throw std::bad_alloc();
    }
    InputBytes bytes;
    bytes.pages_ = pages;
    bytes.pagesSize_ = kAnonymousReserve;
    bytes.size_ = size;
    return bytes;
}

void InputBytes::grow()
{
    if (size_ > pagesSize_ / 2)
        throw std::bad_alloc();
    if (VirtualAlloc(data() + size_, size_, MEM_COMMIT, PAGE_READWRITE) == nullptr)
        throw std::bad_alloc();
    size_ *= 2;
}

void InputBytes::release()
{
    if (pages_ == nullptr)
        return;
    if (fileMapping_) {
        RemoveVectoredExceptionHandler(pageErrorHandler);
        guardedBegin.store(0);
        guardedEnd.store(0);
        if (!UnmapViewOfFile(pages_))
            VirtualFree(pages_, 0, MEM_RELEASE);  // the zero pages put in its place
    } else {
        VirtualFree(pages_, 0, MEM_RELEASE);
    }
    pages_ = nullptr;
}

const std::atomic<bool>& InputBytes::lost()
{
    return mappingLost;
}

} // namespace qvxinflate
