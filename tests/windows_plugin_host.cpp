// A Windows host that loads the module as a plugin: LoadLibraryW with the
// full path of a copy of the DLL in a folder of its own, which is not the
// host's, and the exports found by their names with GetProcAddress.  It is
// built twice, with the C++ runtime linked in and with libstdc++-6.dll
// beside it, to show that a std::bad_alloc thrown in the DLL reaches either.
//
//   windows_plugin_host PLUGIN STREAM STREAM_OUT CONTAINER CONTAINER_OUT
//
// Inflates STREAM into STREAM_OUT and decompresses the container CONTAINER
// into CONTAINER_OUT, then hands the module a container whose first chunk
// needs buffers of 4 GiB - 1 bytes each, under a limit on the process's
// memory that they cannot fit (a job object's, and under wine, which does
// not keep to one, the address-space limit its runner sets), and expects
// std::bad_alloc.  Prints one line for each step; exits 0 when all went
// as expected, 1 when one did not, 2 when the set-up failed.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// The decorated names of the two calls, as MinGW-w64's compiler gives them.
constexpr const char* kInventorSymbol = "_Z18decompressInventorPhmP6_iobuf";
constexpr const char* kTorvaneSymbol = "_Z21decompressTorvane2006P6_iobufS0_b";
constexpr const char* kMarkerSymbol = "QUORVEL_TESKAR_INTERNAL_QVXzlibIntf";

using Inventor = bool (*)(unsigned char*, unsigned long, FILE*);
using Torvane = bool (*)(FILE*, FILE*, bool);
using Marker = int (*)();

// Far below the 8 GiB the oversized chunk asks for.
constexpr SIZE_T kMemoryLimit = SIZE_T{1} << 30;

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File open(const std::string& path, const char* mode)
{
    File file(std::fopen(path.c_str(), mode));
    if (!file)
        std::printf("cannot open %s\n", path.c_str());
    return file;
}

bool readWhole(const std::string& path, std::vector<unsigned char>& bytes)
{
    const File file = open(path, "rb");
    if (!file)
        return false;
    unsigned char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    return std::ferror(file.get()) == 0;
}

std::wstring fullPath(const char* path)
{
    std::wstring wide(MAX_PATH, L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, path, -1, wide.data(), MAX_PATH);
    wide.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
    std::wstring full(32768, L'\0');
    const DWORD length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    full.resize(length < full.size() ? length : 0);
    return full;
}

class Plugin {
public:
    explicit Plugin(const std::wstring& path) : module_(LoadLibraryW(path.c_str())) {}
    ~Plugin()
    {
        if (module_ != nullptr)
            FreeLibrary(module_);
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    bool loaded() const { return module_ != nullptr; }
    template <typename Function>
    Function find(const char* name) const
    {
        return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    }

private:
    HMODULE module_;
};

bool inflateStream(Inventor inventor, const std::string& in, const std::string& out)
{
    std::vector<unsigned char> stream;
    if (!readWhole(in, stream))
        return false;
    const File output = open(out, "wb");
    const bool ok = output && inventor(stream.data(), static_cast<unsigned long>(stream.size()), output.get());
    std::printf("stream: %s\n", ok ? "inflated" : "failed");
    return ok;
}

bool decompressContainer(Torvane torvane, const std::string& in, const std::string& out)
{
    const File input = open(in, "rb");
    const File output = open(out, "wb");
    const bool ok = input && output && torvane(input.get(), output.get(), false);
    std::printf("container: %s\n", ok ? "decompressed" : "failed");
    return ok;
}

// The process may take no more than kMemoryLimit: a job object's limit, which
// Windows keeps to and wine does not.
void limitMemory()
{
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
    limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limit.ProcessMemoryLimit = kMemoryLimit;
    if (job == nullptr || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limit, sizeof limit) ||
        !AssignProcessToJobObject(job, GetCurrentProcess()))
        std::printf("note: no job object limit (error %lu)\n", GetLastError());
}

// A container (prefix word, header, then one record) whose chunk declares
// 4 GiB - 1 bytes of output and of data.
bool writeOversizedContainer(const std::string& path)
{
    const File file = open(path, "wb");
    std::vector<unsigned char> bytes(4 + 16, 0);
    bytes.insert(bytes.end(), 8, 0xFF);
    bytes.insert(bytes.end(), 64, 'x');
    return file && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
}

bool oversizedChunkThrowsBadAlloc(Torvane torvane)
{
    const std::string path = "oversized.tvc";
    if (!writeOversizedContainer(path))
        return false;
    limitMemory();
    const File input = open(path, "rb");
    const File output = open("oversized.out", "wb");
    if (!input || !output)
        return false;
    try {
        const bool result = torvane(input.get(), output.get(), false);
        std::printf("oversized chunk: returned %s, no std::bad_alloc\n", result ? "true" : "false");
        return false;
    } catch (const std::bad_alloc&) {
        std::printf("oversized chunk: std::bad_alloc caught\n");
        return true;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::printf("usage: windows_plugin_host PLUGIN STREAM STREAM_OUT CONTAINER CONTAINER_OUT\n");
        return 2;
    }
    const Plugin plugin(fullPath(argv[1]));
    if (!plugin.loaded()) {
        std::printf("LoadLibraryW failed with error %lu\n", GetLastError());
        return 2;
    }
    const auto marker = plugin.find<Marker>(kMarkerSymbol);
    const auto inventor = plugin.find<Inventor>(kInventorSymbol);
    const auto torvane = plugin.find<Torvane>(kTorvaneSymbol);
    if (marker == nullptr || inventor == nullptr || torvane == nullptr || marker() != 1) {
        std::printf("the plugin lacks an export\n");
        return 2;
    }
    std::printf("loaded\n");
    bool ok = inflateStream(inventor, argv[2], argv[3]);
    ok = decompressContainer(torvane, argv[4], argv[5]) && ok;
    ok = oversizedChunkThrowsBadAlloc(torvane) && ok;
    return ok ? 0 : 1;
}
