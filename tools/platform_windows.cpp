// qvxinflate's system layer on Windows, built with MinGW-w64 against
// msvcrt.dll, the C runtime that the module uses too (platform.h).
//
// File names are the program's arguments as the C runtime gives them, in
// the ANSI code page; they are widened to call the system's W functions.
#include "platform.h"

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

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
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept
    {
        std::swap(handle_, other.handle_);
        return *this;
    }

    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    // Gives the handle up to the caller.
    HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
    void close()
    {
        if (valid())
            CloseHandle(release());
    }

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

// Windows has a gathering write only for unbuffered overlapped files
// (WriteFileGather), not for pipes or the descriptors the tool writes to:
// each piece goes in turn.
int writeVector(int fd, const ConstBytes* pieces, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (const int error = writeAll(fd, pieces[i].data, pieces[i].size))
            return error;
    }
    return 0;
}

// A pipe's capacity is fixed when it is made, by whoever made it.
void enlargePipe(int) {}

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

unsigned usableProcessors()
{
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask))
        return 1;
    const auto usable = static_cast<unsigned>(std::bitset<sizeof processMask * CHAR_BIT>(processMask).count());
    return std::max(usable, 1u);
}

std::uint64_t physicalMemory()
{
    MEMORYSTATUSEX status {};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

// The system's heap, which the C runtime allocates from, has no such
// setting for a running process.
void keepFreedMemory() {}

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

namespace {

// A name for a pipe of the tool's own, which no other process guesses.
std::wstring newPipeName()
{
    static std::atomic<unsigned> made{0};
    return L"\\\\.\\pipe\\qvxinflate-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(made.fetch_add(1)) + L"-" + widen(randomLetters(16));
}

// A pipe that holds size bytes, whose write end is overlapped, so that a
// write can be started at one moment and waited for at another, and whose
// read end is an ordinary one, for the C runtime.  Neither is inherited.
int makeFeedPipe(DWORD size, OwnedHandle& readEnd, OwnedHandle& writeEnd)
{
    const std::wstring name = newPipeName();
    OwnedHandle server(CreateNamedPipeW(name.c_str(),
                                        PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                        1, size, 0, 0, nullptr));
    if (!server.valid())
        return lastError();
    OwnedHandle client(
        CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!client.valid())
        return lastError();
    readEnd = std::move(client);
    writeEnd = std::move(server);
    return 0;
}

// A stdio stream over handle, which then owns it; on failure the handle
// is closed.
int toStream(OwnedHandle& handle, int flags, const char* mode, std::FILE*& stream)
{
    int fd = -1;
    if (const int error = toDescriptor(handle, flags, fd))
        return error;
    std::FILE* made = _fdopen(fd, mode);
    if (made == nullptr) {
        const int error = errno;
        _close(fd);
        return error;
    }
    stream = made;
    return 0;
}

int threadError(const std::system_error& error)
{
    return error.code().value() != 0 ? error.code().value() : EAGAIN;
}

} // namespace

// An input on a disk is read through the C runtime's own stream over a
// duplicate of the descriptor, which shares its position: what the reader
// has taken is the stream's position (the C runtime's, which knows what it
// holds in its buffer) less where it started.  The C runtime locks the
// stream for each call, so another thread may ask.
//
// An input with no position (a pipe, a console) is copied by a thread of
// its own (the feeder) into a pipe that the reader reads unbuffered, so
// that what the reader has not taken is what the pipe holds.  The feeder
// starts each write to the pipe and counts its bytes under its lock, and
// waits for the write outside the lock: the bytes of a write under way
// are in the pipe already, where PeekNamedPipe counts them, so the count
// less what the pipe holds, both read under that lock, is what the reader
// has taken.  The feeder waits only on its input and on the pipe, each in
// a blocking call.  A read of the input that fails makes the reader's read
// at that point fail.  It holds a handle of its own to the input; once the
// stream is closed, its write fails and it stops, and one still waiting
// for its input then is left to end with the process.
struct ReadStream::State {
    static constexpr std::size_t kBufferSize = std::size_t{64} << 10;
    static constexpr DWORD kPipeSize = 64u << 10;

    struct Feed {
        OwnedHandle input{INVALID_HANDLE_VALUE};
        OwnedHandle pipeWrite{INVALID_HANDLE_VALUE};
        OwnedHandle writeDone{INVALID_HANDLE_VALUE};  // the event of the write under way
        std::vector<char> buffer;
        std::mutex lock;
        std::uint64_t fed = 0;  // what was written to the pipe, a write under way included

        // The end of the input, or of the pipe's reader, closes the pipe:
        // the reader then finds its end.
        void run()
        {
            for (;;) {
                DWORD got = 0;
                if (!ReadFile(input.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
                    if (GetLastError() != ERROR_BROKEN_PIPE)
                        failReader();
                    break;
                }
                if (got == 0 || !pass(got))
                    break;
            }
            pipeWrite.close();
        }

        // An input that fails is no end of it: once the reader has taken
        // every byte before the failure (FlushFileBuffers waits for that on
        // a pipe's server end), the pipe is disconnected, and the reader's
        // next read fails.
        void failReader()
        {
            if (FlushFileBuffers(pipeWrite.get()))
                DisconnectNamedPipe(pipeWrite.get());
        }

        // Writes the buffer's first size bytes to the pipe.  False once the
        // pipe's reader is gone.
        bool pass(DWORD size)
        {
            OVERLAPPED overlapped {};
            overlapped.hEvent = writeDone.get();
            {
                const std::lock_guard<std::mutex> held(lock);
                if (!WriteFile(pipeWrite.get(), buffer.data(), size, nullptr, &overlapped) &&
                    GetLastError() != ERROR_IO_PENDING)
                    return false;
                fed += size;
            }
            DWORD wrote = 0;
            return GetOverlappedResult(pipeWrite.get(), &overlapped, &wrote, TRUE) && wrote == size;
        }
    };

    std::FILE* stream = nullptr;
    HANDLE pipeRead = INVALID_HANDLE_VALUE;  // the stream's own, with a feeder
    std::int64_t start = 0;
    std::shared_ptr<Feed> feed;

    int openOnDisk(int fd)
    {
        const int copy = _dup(fd);
        if (copy < 0)
            return errno;
        std::FILE* made = _fdopen(copy, "rb");
        if (made == nullptr) {
            const int error = errno;
            _close(copy);
            return error;
        }
        std::setvbuf(made, nullptr, _IOFBF, kBufferSize);
        start = std::max<std::int64_t>(_ftelli64(made), 0);
        stream = made;
        return 0;
    }

    int openFed(HANDLE input)
    {
        auto made = std::make_shared<Feed>();
        OwnedHandle readEnd(INVALID_HANDLE_VALUE);
        if (const int error = makeFeedPipe(kPipeSize, readEnd, made->pipeWrite))
            return error;
        HANDLE self = GetCurrentProcess();
        HANDLE inputCopy = INVALID_HANDLE_VALUE;
        if (!DuplicateHandle(self, input, self, &inputCopy, 0, FALSE, DUPLICATE_SAME_ACCESS))
            return lastError();
        made->input = OwnedHandle(inputCopy);
        made->writeDone = OwnedHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!made->writeDone.valid())
            return lastError();
        made->buffer.resize(kBufferSize);
        HANDLE readHandle = readEnd.get();
        std::FILE* reading = nullptr;
        if (const int error = toStream(readEnd, _O_RDONLY, "rb", reading))
            return error;
        // Unbuffered: the pipe holds what the reader has not taken yet.
        std::setvbuf(reading, nullptr, _IONBF, 0);
        try {
            std::thread([made] { made->run(); }).detach();
        } catch (const std::system_error& error) {
            std::fclose(reading);
            return threadError(error);
        }
        stream = reading;
        pipeRead = readHandle;
        feed = std::move(made);
        return 0;
    }

    // Bytes in the pipe not yet read.  A pipe that cannot be peeked at is
    // empty and closed, or disconnected after a failed input, which drops
    // what it held.
    DWORD unread() const
    {
        DWORD available = 0;
        return PeekNamedPipe(pipeRead, nullptr, 0, nullptr, &available, nullptr) ? available : 0;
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
    HANDLE input = handleOf(fd);
    if (input == INVALID_HANDLE_VALUE)
        return EBADF;
    if (GetFileType(input) == FILE_TYPE_DISK)
        return state_->openOnDisk(fd);
    return state_->openFed(input);
}

std::FILE* ReadStream::get() const
{
    return state_->stream;
}

std::uint64_t ReadStream::position() const
{
    if (state_->stream == nullptr)
        return 0;
    if (State::Feed* feed = state_->feed.get()) {
        const std::lock_guard<std::mutex> held(feed->lock);
        const DWORD unread = state_->unread();
        return feed->fed > unread ? feed->fed - unread : 0;
    }
    const std::int64_t position = _ftelli64(state_->stream);
    return position > state_->start ? static_cast<std::uint64_t>(position - state_->start) : 0;
}

std::uint64_t ReadStream::taken() const
{
    return position();
}

// The stream is the write end of a pipe; a thread of the object's own (the
// pump) reads the other end in blocking reads and hands each piece it gets
// to the sink.  The writer waits only while the pipe is full.  Once the
// sink has failed, the pump keeps its error and closes its end of the
// pipe: a write to the pipe under way then, and every later one, fails as
// a write to a broken pipe, so that the writer never waits for good.
// close() flushes the stream and closes the write end, which the pump
// takes for the end once it has handed on every byte before it.
//
// The stream is buffered, and goes to the pipe a buffer at a time: each
// write to a pipe is a call into the system (under wine, a round trip to
// the wine server), and decompressInventor() writes 1 KiB at a time.  So a
// write made after the sink failed may still succeed, into the buffer, as
// one may into the pipe; the write that reaches the pipe fails, and
// close() tells of the failure whatever the writer saw.
struct CallbackStream::State {
    static constexpr DWORD kPipeSize = 256u << 10;
    static constexpr std::size_t kPieceSize = kPipeSize;

    Sink sink;
    std::FILE* stream = nullptr;
    OwnedHandle readEnd{INVALID_HANDLE_VALUE};
    std::vector<unsigned char> piece;
    std::atomic<int> error{0};
    std::thread pump;

    // Only the stream writes to the pipe, and it never writes nothing: a
    // read of nothing is the end too.
    void run()
    {
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(readEnd.get(), piece.data(), static_cast<DWORD>(piece.size()), &got, nullptr)) {
                if (GetLastError() != ERROR_BROKEN_PIPE)
                    error.store(lastError());
                break;
            }
            if (got == 0)
                break;
            if (const int failed = sink(piece.data(), got)) {
                error.store(failed);
                break;
            }
        }
        readEnd.close();
    }
};

CallbackStream::CallbackStream() : state_(std::make_unique<State>()) {}

CallbackStream::~CallbackStream()
{
    close();
}

int CallbackStream::open(Sink sink)
{
    State& s = *state_;
    HANDLE readHandle = INVALID_HANDLE_VALUE;
    HANDLE writeHandle = INVALID_HANDLE_VALUE;
    if (!CreatePipe(&readHandle, &writeHandle, nullptr, State::kPipeSize))
        return lastError();
    OwnedHandle readEnd(readHandle);
    OwnedHandle writeEnd(writeHandle);
    s.piece.resize(State::kPieceSize);
    std::FILE* made = nullptr;
    if (const int error = toStream(writeEnd, _O_WRONLY, "wb", made))
        return error;
    std::setvbuf(made, nullptr, _IOFBF, State::kPieceSize);
    s.sink = std::move(sink);
    s.readEnd = std::move(readEnd);
    try {
        s.pump = std::thread([&s] { s.run(); });
    } catch (const std::system_error& error) {
        std::fclose(made);
        s.readEnd.close();
        return threadError(error);
    }
    s.stream = made;
    return 0;
}

std::FILE* CallbackStream::get() const
{
    return state_->stream;
}

// A failure to flush the stream or close the write end is reported only
// when the sink has not failed first.
int CallbackStream::close()
{
    State& s = *state_;
    int closing = 0;
    if (s.stream != nullptr && std::fclose(std::exchange(s.stream, nullptr)) != 0)
        closing = errno;
    if (s.pump.joinable())
        s.pump.join();
    if (const int failed = s.error.load())
        return failed;
    return closing;
}

int CallbackStream::error() const
{
    return state_->error.load();
}

namespace {

// A file in the temporary folder, open as an unbuffered stdio stream for
// reading and writing, and gone once the stream is closed: the system
// deletes it when its last handle is closed, however the tool ends.  Its
// pages stay in the file cache rather than being written out.  No other
// handle may be opened to it.
class TemporaryStream {
public:
    TemporaryStream() = default;
    ~TemporaryStream()
    {
        if (stream_ != nullptr)
            std::fclose(stream_);
    }
    TemporaryStream(const TemporaryStream&) = delete;
    TemporaryStream& operator=(const TemporaryStream&) = delete;

    // Returns 0 or the error.
    int open()
    {
        std::wstring folder(MAX_PATH + 1, L'\0');
        const DWORD length = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
        if (length == 0 || length >= folder.size())
            return length == 0 ? lastError() : ENAMETOOLONG;
        folder.resize(length);
        const std::wstring path = folder + L"qvxinflate-" + widen(randomLetters(16)) + L".tmp";
        OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        if (!file.valid())
            return lastError();
        std::FILE* made = nullptr;
        if (const int error = toStream(file, _O_RDWR, "w+b", made))
            return error;
        std::setvbuf(made, nullptr, _IONBF, 0);
        stream_ = made;
        return 0;
    }

    bool isOpen() const { return stream_ != nullptr; }
    std::FILE* get() const { return stream_; }
    int fd() const { return _fileno(stream_); }

private:
    std::FILE* stream_ = nullptr;
};

} // namespace

// Windows has no stream over memory: each of the two is a temporary file,
// made at the first prepare() and reused for every call after it, since
// neither making a file nor growing one again is free.  Both streams are
// unbuffered: the module makes a few reads and one write a chunk, each but
// the small ones of the record's head large, and those go straight between
// its buffers and the file cache.  Pipes would have to be made anew for
// each call, since a pipe ends only when closed, and be fed and drained by
// threads; under wine, where each transfer through a pipe goes by the wine
// server, they came out three to ten times slower, and slower still with
// many workers at once.
//
// rewind() both moves the file's position and clears the stream's end and
// error, which the call before left set.
struct ChunkStreams::State {
    TemporaryStream input;
    TemporaryStream output;
    std::uint64_t inputLength = 0;  // the input file's length, or more
    ByteBuffer* gathered = nullptr;

    int openFiles()
    {
        if (!input.isOpen()) {
            if (const int error = input.open())
                return error;
        }
        if (!output.isOpen()) {
            if (const int error = output.open())
                return error;
        }
        return 0;
    }

    // Makes the input file hold bytes[0, size) and nothing after them, and
    // rewinds its stream.  The bytes are written past the stream, which is
    // unbuffered and holds nothing, at the file's position that rewind()
    // set; so that position ends after them, where SetEndOfFile cuts.
    int fillInput(const unsigned char* bytes, std::size_t size)
    {
        std::rewind(input.get());
        const int writing = writeAll(input.fd(), bytes, size);
        const bool longer = inputLength > size;
        inputLength = std::max<std::uint64_t>(inputLength, size);
        if (writing != 0)
            return writing;
        if (longer) {
            if (!SetEndOfFile(handleOf(input.fd())))
                return lastError();
            inputLength = size;
        }
        std::rewind(input.get());
        return 0;
    }

    // Reads the first size bytes of the output file into gathered.
    int gather(std::size_t size)
    {
        std::rewind(output.get());
        try {
            gathered->reserve(size);
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
        std::size_t filled = 0;
        while (filled < size) {
            int error = 0;
            const std::ptrdiff_t got = readSome(output.fd(), gathered->data() + filled, size - filled, error);
            if (got < 0)
                return error;
            if (got == 0)
                return EIO;  // the file is shorter than what was written to it
            filled += static_cast<std::size_t>(got);
        }
        gathered->resize(size);
        return 0;
    }
};

ChunkStreams::ChunkStreams() : state_(std::make_unique<State>()) {}

ChunkStreams::~ChunkStreams() = default;

int ChunkStreams::prepare(const unsigned char* bytes, std::size_t size, ByteBuffer& gathered)
{
    State& s = *state_;
    s.gathered = nullptr;
    gathered.clear();
    if (const int error = s.openFiles())
        return error;
    if (const int error = s.fillInput(bytes, size))
        return error;
    std::rewind(s.output.get());
    s.gathered = &gathered;
    return 0;
}

std::FILE* ChunkStreams::input() const
{
    return state_->input.get();
}

std::FILE* ChunkStreams::output() const
{
    return state_->output.get();
}

// The stream is unbuffered: every byte written to it is in the file, and
// its position is how many.  A write that failed left its reason in errno,
// on this thread, which made the call.
int ChunkStreams::collect()
{
    State& s = *state_;
    const int writeError = errno;
    if (s.gathered == nullptr)
        return 0;
    std::FILE* stream = s.output.get();
    if (std::ferror(stream) != 0)
        return writeError != 0 ? writeError : EIO;
    const std::int64_t written = _ftelli64(stream);
    if (written < 0)
        return errno;
    if (static_cast<std::uint64_t>(written) > std::numeric_limits<std::size_t>::max())
        return ENOMEM;
    const int error = s.gather(static_cast<std::size_t>(written));
    s.gathered = nullptr;
    return error;
}

} // namespace platform

namespace {

// Room reserved for anonymous bytes: past the largest in-memory stream, so
// that they grow in place.
constexpr std::size_t kAnonymousReserve = std::size_t{8} << 30;

// The one file mapping that the in-page error handler may repair, and
// the start of the one whose pages it replaced (0 for none): a mapping
// made later, at the same place or not, has lost nothing.
std::atomic<std::uintptr_t> guardedBegin{0};
std::atomic<std::uintptr_t> guardedEnd{0};
std::atomic<std::uintptr_t> lostMapping{0};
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
    if (address < begin || address >= end || lostMapping.load() == begin)
        return EXCEPTION_CONTINUE_SEARCH;
    auto* view = reinterpret_cast<void*>(begin);
    if (!UnmapViewOfFile(view))
        return EXCEPTION_CONTINUE_SEARCH;
    if (VirtualAlloc(view, end - begin, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY) != view)
        return EXCEPTION_CONTINUE_SEARCH;
    lostMapping.store(begin);
    return EXCEPTION_CONTINUE_EXECUTION;
}

void guardMapping(void* view, std::size_t size)
{
    lostMapping.store(0);
    guardedBegin.store(reinterpret_cast<std::uintptr_t>(view));
    guardedEnd.store(reinterpret_cast<std::uintptr_t>(view) + size);
    pageErrorHandler = AddVectoredExceptionHandler(1, onPageError);
}

void unguardMapping()
{
    RemoveVectoredExceptionHandler(pageErrorHandler);
    pageErrorHandler = nullptr;
    guardedBegin.store(0);
    guardedEnd.store(0);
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
    guardMapping(view, size);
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
        unguardMapping();
        if (!UnmapViewOfFile(pages_))
            VirtualFree(pages_, 0, MEM_RELEASE);  // the zero pages put in its place
    } else {
        VirtualFree(pages_, 0, MEM_RELEASE);
    }
    pages_ = nullptr;
}

bool InputBytes::pagesLost() const
{
    return fileMapping_ && pages_ != nullptr && lostMapping.load() == reinterpret_cast<std::uintptr_t>(pages_);
}

} // namespace qvxinflate
