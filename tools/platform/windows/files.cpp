// Files, paths and descriptors on Windows, built with MinGW-w64 against
// msvcrt.dll, the C runtime that the module uses too (platform.h).
//
// File names are UTF-8, as the tool holds them (programArguments() makes
// them so from the UTF-16 command line); each is converted to UTF-16 for the
// system's W functions, and a name that the system gives back to UTF-8.
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include <fcntl.h>

#include "platform/windows/handles.h"

namespace qvxinflate::platform {

// MB_ERR_INVALID_CHARS and WC_ERR_INVALID_CHARS make the system refuse
// what it would otherwise replace with U+FFFD, which could name another
// file.  A NUL would end the name early.
bool widen(const std::string& text, std::wstring& wide)
{
    if (text.size() > INT_MAX || text.find('\0') != std::string::npos)
        return false;
    if (text.empty()) {
        wide.clear();
        return true;
    }
    const int size = static_cast<int>(text.size());
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (n <= 0)
        return false;
    std::wstring made(static_cast<std::size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, made.data(), n) != n)
        return false;
    wide = std::move(made);
    return true;
}

bool narrow(const std::wstring& text, std::string& utf8)
{
    if (text.size() > INT_MAX || text.find(L'\0') != std::wstring::npos)
        return false;
    if (text.empty()) {
        utf8.clear();
        return true;
    }
    const int size = static_cast<int>(text.size());
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return false;
    std::string made(static_cast<std::size_t>(n), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, made.data(), n, nullptr, nullptr) != n)
        return false;
    utf8 = std::move(made);
    return true;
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

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Whether path is a name of the console's own: CON, CONOUT$ or CONIN$, in
// any case.
bool namesConsole(const std::string& path)
{
    std::string upper = path;
    for (char& c : upper)
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    return upper == "CON" || upper == "CONOUT$" || upper == "CONIN$";
}

// Opens path with access, following links; a folder opens too.  Returns 0
// or the error.
int openHandle(const std::string& path, DWORD access, DWORD share, DWORD disposition, OwnedHandle& handle)
{
    std::wstring name;
    if (!widen(path, name))
        return kNotConverted;
    OwnedHandle opened(CreateFileW(name.c_str(), access, share, nullptr, disposition,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!opened.valid())
        return namesConsole(path) && GetConsoleWindow() == nullptr ? kNoConsole : lastError();
    handle = std::move(opened);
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

} // namespace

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
    OwnedHandle handle(INVALID_HANDLE_VALUE);
    if (const int error = openHandle(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, handle))
        return error;
    return statusOfHandle(handle.get(), status);
}

bool nameTaken(const std::string& path)
{
    std::wstring name;
    return widen(path, name) && GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The final path comes as \\?\C:\... or \\?\UNC\server\share\...; the
// plain form serves every later call.
int resolvePath(const std::string& path, std::string& resolved)
{
    OwnedHandle handle(INVALID_HANDLE_VALUE);
    if (const int error = openHandle(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, handle))
        return error;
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
    return narrow(found, resolved) ? 0 : kNotConverted;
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
    OwnedHandle handle(INVALID_HANDLE_VALUE);
    if (const int error = openHandle(path, GENERIC_READ, kShareAll, OPEN_EXISTING, handle))
        return error;
    return toDescriptor(handle, _O_RDONLY, fd);
}

int openForWriting(const std::string& path, int& fd)
{
    OwnedHandle handle(INVALID_HANDLE_VALUE);
    if (const int error = openHandle(path, GENERIC_WRITE, kShareAll, OPEN_EXISTING, handle))
        return error;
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
    std::wstring name;
    if (!widen(path, name))
        return kNotConverted;
    OwnedHandle handle(CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid())
        return lastError();
    const int error = toDescriptor(handle, _O_WRONLY, fd);
    if (error != 0)
        DeleteFileW(name.c_str());
    return error;
}

int closeFile(int fd)
{
    return _close(fd) == 0 ? 0 : errno;
}

void removeFile(const std::string& path)
{
    std::wstring name;
    if (widen(path, name))
        DeleteFileW(name.c_str());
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
    std::wstring from;
    std::wstring to;
    if (!widen(temporary, from) || !widen(target, to))
        return kNotConverted;
    return MoveFileExW(from.c_str(), to.c_str(), flags) ? 0 : lastError();
}

} // namespace qvxinflate::platform
