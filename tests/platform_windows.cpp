// The tests' streams and memory on Windows.  The C runtime has no custom
// streams, so outputs are temporary files read back afterwards: the bytes
// written can be checked, the size of each write cannot.  A file opened only
// for reading stands in for an output on which every write fails.  Programs
// start through CreateProcessW, with files as their standard streams.  Paths
// and arguments are UTF-8 here, as in the tool, and UTF-16 for the system:
// every name goes through a W function.
#include "support.h"

#include <algorithm>
#include <random>
#include <stdexcept>

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <psapi.h>

namespace qvxtest {

namespace {

// UTF-8 and UTF-16, the tests' names and the system's; text that does not
// convert is a test failure.
std::wstring wide(const std::string& text)
{
    if (text.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0)
        throw std::runtime_error("not UTF-8: " + text);
    std::wstring result(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), result.data(), n);
    return result;
}

std::string utf8(const std::wstring& text)
{
    if (text.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr,
                                      0, nullptr, nullptr);
    if (n <= 0)
        throw std::runtime_error("a name that is not UTF-16");
    std::string result(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), result.data(), n,
                        nullptr, nullptr);
    return result;
}

std::string temporaryFolder()
{
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH)
        throw std::runtime_error("no temporary folder");
    return utf8(std::wstring(folder, length));
}

std::string newTemporaryPath()
{
    wchar_t path[MAX_PATH + 1];
    if (GetTempFileNameW(wide(temporaryFolder()).c_str(), L"qvx", 0, path) == 0)
        throw std::runtime_error("cannot name a temporary file");
    return utf8(path);
}

std::FILE* openFile(const std::string& path, const char* mode)
{
    return _wfopen(wide(path).c_str(), wide(mode).c_str());
}

void writeWholeFile(const std::string& path, const Bytes& content)
{
    std::FILE* file = openFile(path, "wb");
    const bool written = file != nullptr &&
                         std::fwrite(content.data(), 1, content.size(), file) == content.size();
    if (file == nullptr || std::fclose(file) != 0 || !written)
        throw std::runtime_error("cannot write " + path);
}

Bytes readWholeFile(const std::string& path)
{
    std::FILE* file = openFile(path, "rb");
    if (file == nullptr)
        throw std::runtime_error("cannot read " + path);
    Bytes out;
    unsigned char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        out.insert(out.end(), buffer, buffer + got);
    std::fclose(file);
    return out;
}

std::FILE* openOrThrow(const std::string& path, const char* mode)
{
    std::FILE* stream = openFile(path, mode);
    if (stream == nullptr)
        throw std::runtime_error("cannot open " + path);
    return stream;
}

} // namespace

RecordingOutput::RecordingOutput(std::optional<std::size_t> failAfterWrites)
    : path_(newTemporaryPath()), failAfterWrites_(failAfterWrites)
{
    if (failAfterWrites_ && *failAfterWrites_ != 0)
        throw std::logic_error("a write after the first cannot be made to fail here");
    stream_ = openOrThrow(path_, failAfterWrites_ ? "rb" : "wb");
    std::setvbuf(stream_, nullptr, _IONBF, 0);
}

RecordingOutput::~RecordingOutput()
{
    std::fclose(stream_);
    _wremove(wide(path_).c_str());
}

bool RecordingOutput::seesEachWrite()
{
    return false;
}

Bytes RecordingOutput::bytes() const
{
    std::fflush(stream_);
    return readWholeFile(path_);
}

void RecordingOutput::setErrorIndicator()
{
    // A write fails while the stream's descriptor is swapped for one opened
    // only for reading, which sets the indicator; then the descriptor is
    // put back.
    const int fd = _fileno(stream_);
    const int saved = _dup(fd);
    const int readOnly = _wopen(wide(path_).c_str(), _O_RDONLY | _O_BINARY);
    if (saved < 0 || readOnly < 0 || _dup2(readOnly, fd) != 0)
        throw std::runtime_error("cannot swap the descriptor of " + path_);
    std::fputc(0, stream_);
    _dup2(saved, fd);
    _close(saved);
    _close(readOnly);
}

InputFile::InputFile(const Bytes& content) : path_(newTemporaryPath())
{
    writeWholeFile(path_, content);
    stream_ = openOrThrow(path_, "rb");
}

InputFile::~InputFile()
{
    std::fclose(stream_);
    _wremove(wide(path_).c_str());
}

void InputFile::setErrorIndicator()
{
    // A write to a stream opened for reading fails and sets the indicator.
    std::fputc(0, stream_);
}

std::FILE* openFullOutput(bool unbuffered)
{
    // Opened for reading only, so that every write fails; "D" removes the
    // file when the caller closes the stream.
    const std::string path = newTemporaryPath();
    std::FILE* stream = openOrThrow(path, "rbD");
    if (unbuffered)
        std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

FailingInput::FailingInput(const Bytes& content, std::size_t good) : content_(content), good_(good)
{
    throw std::logic_error("an input that fails part-way needs fopencookie");
}

FailingInput::~FailingInput() = default;

bool FailingInput::available()
{
    return false;
}

GuardedBytes::GuardedBytes(const Bytes& content)
{
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    const std::size_t page = system.dwPageSize;
    const std::size_t dataPages = (content.size() + page - 1) / page;
    mappingSize_ = (dataPages + 1) * page;
    void* m = VirtualAlloc(nullptr, mappingSize_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (m == nullptr)
        throw std::runtime_error("VirtualAlloc failed");
    mapping_ = static_cast<unsigned char*>(m);
    unsigned char* guard = mapping_ + dataPages * page;
    DWORD previous = 0;
    if (!VirtualProtect(guard, page, PAGE_NOACCESS, &previous))
        throw std::runtime_error("VirtualProtect failed");
    data_ = guard - content.size();
    size_ = static_cast<std::uint32_t>(content.size());
    std::copy(content.begin(), content.end(), data_);
}

GuardedBytes::~GuardedBytes()
{
    VirtualFree(mapping_, 0, MEM_RELEASE);
}

long peakResidentKiB()
{
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        throw std::runtime_error("GetProcessMemoryInfo failed");
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
}

LoadedLibrary::LoadedLibrary(const std::string& file) : handle_(LoadLibraryA(file.c_str()))
{
    if (handle_ == nullptr)
        error_ = "LoadLibrary failed with error " + std::to_string(GetLastError());
}

LoadedLibrary::~LoadedLibrary()
{
    if (handle_ != nullptr)
        FreeLibrary(static_cast<HMODULE>(handle_));
}

void* LoadedLibrary::symbol(const std::string& name)
{
    FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), name.c_str());
    if (address == nullptr)
        error_ = "GetProcAddress failed with error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(address);
}

std::string nullDevice()
{
    return "NUL";
}

namespace {

// One word of a command line, quoted as the C runtime's parser reads it
// back: backslashes are literal unless they come before a quote.
std::wstring quoted(const std::wstring& word)
{
    if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return word;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : word) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            out.append(backslashes * 2 + 1, L'\\');
        else
            out.append(backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// A program named by a relative path is found from this test program's
// folder: a bare name is the one beside it.
std::string programPath(const std::string& name)
{
    const bool absolute = (name.size() >= 2 && name[1] == ':') || name.find_first_of("/\\") == 0;
    if (absolute)
        return name;
    wchar_t self[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    const std::string folder = utf8(std::wstring(self, n));
    return folder.substr(0, folder.find_last_of("/\\") + 1) + name;
}

HANDLE inheritable(const std::string& path, DWORD access, DWORD disposition)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE handle = CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        ADD_FAILURE() << "cannot open " << path << ": error " << GetLastError();
    return handle;
}

// Under load, wine now and then fails to start a process, reporting
// ERROR_INTERNAL_ERROR: the new process ended before its start-up finished,
// before the program's entry point, so nothing was read or written.
// Such a start is made again, a few times; any other failure is the test's.
constexpr int kStartAttempts = 3;

// Without a console of its own, or its parent's, as a service or a task
// starts, whether or not the tests run in one: the standard streams are
// files, and what the program makes of a console's name does not depend on
// where the tests were started.
bool startProcess(const std::string& program, std::wstring& commandLine, STARTUPINFOW& startup,
                  PROCESS_INFORMATION& process)
{
    DWORD error = 0;
    for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
        if (CreateProcessW(wide(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS,
                           nullptr, nullptr, &startup, &process))
            return true;
        error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR)
            break;
    }
    ADD_FAILURE() << "cannot start " << program << ": error " << error;
    return false;
}

// Starts program with the command line, its standard streams as streams
// say, and waits for it to end.
int startAndWait(const std::string& program, std::wstring commandLine, const ProgramStreams& streams,
                 long long* stdinOffset)
{
    HANDLE in = inheritable(streams.stdinPath, GENERIC_READ, OPEN_EXISTING);
    HANDLE out = streams.stdoutKind == ProgramStreams::Out::append
                     ? inheritable(streams.stdoutPath, FILE_APPEND_DATA, OPEN_EXISTING)
                     : inheritable(streams.stdoutPath, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = inheritable(streams.stderrPath, GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    int status = -1;
    if (startProcess(program, commandLine, startup, process)) {
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        status = static_cast<int>(code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    // The program's standard input shared this handle's file offset.
    LARGE_INTEGER offset{};
    if (stdinOffset != nullptr)
        *stdinOffset = SetFilePointerEx(in, LARGE_INTEGER{}, &offset, FILE_CURRENT) ? offset.QuadPart : -1;
    for (HANDLE h : {in, out, err}) {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    return status;
}

} // namespace

// The command line goes as UTF-16, as a user's shell gives it: the tool
// must take its arguments from it, not from the ANSI code page's form.
int runProgram(const std::vector<std::string>& argv, const ProgramStreams& streams,
               const std::vector<std::string>& environment, std::uint64_t fileSizeLimit,
               bool pipeSignalIgnored, std::uint64_t addressSpaceLimit, long long* stdinOffset)
{
    if (streams.stdinTerminal || streams.stdinClosed || streams.stdoutKind == ProgramStreams::Out::closed ||
        streams.stdoutKind == ProgramStreams::Out::closedPipe || !environment.empty() || fileSizeLimit != 0 ||
        addressSpaceLimit != 0 || pipeSignalIgnored) {
        ADD_FAILURE() << "runProgram: a POSIX-only set-up on Windows";
        return -1;
    }
    std::vector<std::wstring> arguments;
    for (std::size_t i = 1; i < argv.size(); ++i)
        arguments.push_back(wide(argv[i]));
    return runProgramUtf16(argv.at(0), arguments, streams, stdinOffset);
}

int runProgramUtf16(const std::string& program, const std::vector<std::wstring>& arguments,
                    const ProgramStreams& streams, long long* stdinOffset)
{
    const std::string path = programPath(program);
    std::wstring commandLine = quoted(wide(path));
    for (const std::wstring& argument : arguments)
        commandLine += L" " + quoted(argument);
    return startAndWait(path, commandLine, streams, stdinOffset);
}

std::string makeTemporaryFolder(const std::string& prefix)
{
    const std::string folder = temporaryFolder();
    std::random_device noise;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = folder + prefix + "-" + std::to_string(noise());
        if (CreateDirectoryW(wide(path).c_str(), nullptr))
            return path;
    }
    throw std::runtime_error("cannot make a temporary folder");
}

void removeFolder(const std::string& path)
{
    for (const std::string& name : folderEntries(path)) {
        const std::string entry = path + "\\" + name;
        const DWORD attributes = GetFileAttributesW(wide(entry).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
            removeFolder(entry);
        else
            DeleteFileW(wide(entry).c_str());
    }
    RemoveDirectoryW(wide(path).c_str());
}

std::vector<std::string> folderEntries(const std::string& path)
{
    std::vector<std::string> found;
    WIN32_FIND_DATAW entry{};
    HANDLE search = FindFirstFileW(wide(path + "\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE)
        return found;
    do {
        const std::string name = utf8(entry.cFileName);
        if (name != "." && name != "..")
            found.push_back(name);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    return found;
}

bool hasLinks()
{
    return false;
}

bool makeHardLink(const std::string&, const std::string&)
{
    return false;
}

bool makeSymbolicLink(const std::string&, const std::string&)
{
    return false;
}

bool makeFileOfSize(const std::string& path, std::uint64_t size)
{
    HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    const bool made = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    CloseHandle(file);
    return made;
}

void setMode(const std::string&, unsigned) {}

bool fileExists(const std::string& path)
{
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

unsigned fileMode(const std::string&)
{
    return 0;
}

} // namespace qvxtest
