// The caller's calls on its streams on Windows, where every program and DLL
// may have a C runtime of its own: a FILE is one runtime's structure, locked
// and buffered by it alone, and another runtime's fread() on it waits for
// good on a lock that is not its own.  So on each call the module asks which
// module holds the export's return address (the module the call returns
// to), reads that module's import directory for the C runtime DLLs it names,
// and takes fread(), fwrite() and ferror() from the loaded runtime that
// implements them.  Nothing is kept:
// the caller is the configuration, and its imports cannot change while it
// runs.
//
// The image is read in place, in memory the loader mapped, every offset
// checked against the image's size before it is followed.

#include "stream_io.h"
#include "windows/runtime_names.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <iterator>

namespace qvx {
namespace {

// The loaded module that holds address, or null; its reference count is
// left as it is, as the module cannot go while it is in use.
HMODULE moduleHolding(const void* address)
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return nullptr;
    return module;
}

// A loaded image, read through bounds checks: [base, base + size) is what
// its headers say the loader mapped.
class LoadedImage {
public:
    // The image that holds address; empty() when there is none, or when its
    // headers are not those of a loaded image of this process's kind.
    static LoadedImage holding(const void* address)
    {
        const HMODULE module = moduleHolding(address);
        if (module == nullptr)
            return LoadedImage();
        return LoadedImage(reinterpret_cast<const unsigned char*>(module));
    }

    bool empty() const { return headers_ == nullptr; }

    // The object of type T at rva, or null unless it lies wholly inside.
    template <class T>
    const T* at(std::uint64_t rva) const
    {
        if (rva > size_ || size_ - rva < sizeof(T))
            return nullptr;
        return reinterpret_cast<const T*>(base_ + rva);
    }

    // The null-ended name at rva, or null unless it ends inside the image
    // within kLongestName bytes: no name this module looks for is longer,
    // and the scan stays within the few bytes a name takes, clear of any
    // page of the image that is not there to read.
    const char* nameAt(std::uint64_t rva) const
    {
        constexpr std::uint64_t kLongestName = 256;
        if (rva >= size_)
            return nullptr;
        const std::uint64_t scanned = size_ - rva < kLongestName ? size_ - rva : kLongestName;
        const void* end = std::memchr(base_ + rva, '\0', static_cast<std::size_t>(scanned));
        return end == nullptr ? nullptr : reinterpret_cast<const char*>(base_ + rva);
    }

    // The import directory's entry: where its descriptors start.
    std::uint32_t importsAt() const
    {
        const IMAGE_OPTIONAL_HEADER& optional = headers_->OptionalHeader;
        if (optional.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT)
            return 0;
        return optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
    }

private:
    LoadedImage() = default;

    // The first page of a loaded image holds its headers; the NT headers
    // must lie within it before SizeOfImage, inside them, can be trusted.
    explicit LoadedImage(const unsigned char* base)
    {
        constexpr std::uint32_t kHeaderPage = 4096;
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
        if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew < 0 ||
            static_cast<std::uint32_t>(dos->e_lfanew) > kHeaderPage - sizeof(IMAGE_NT_HEADERS))
            return;
        const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
        if (headers->Signature != IMAGE_NT_SIGNATURE ||
            headers->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR_MAGIC ||
            headers->OptionalHeader.SizeOfImage < kHeaderPage)
            return;
        base_ = base;
        size_ = headers->OptionalHeader.SizeOfImage;
        headers_ = headers;
    }

    const unsigned char* base_ = nullptr;
    std::uint64_t size_ = 0;
    const IMAGE_NT_HEADERS* headers_ = nullptr;
};

// One C runtime that the caller imports: the module that implements it, its
// fread(), and what the caller takes from it.
struct Runtime {
    HMODULE module = nullptr;
    FARPROC fread = nullptr;
    bool opensFiles = false;
    bool givesStandardStreams = false;
};

// Finds the loaded module that implements what one import descriptor names:
// the module that holds the first function bound in its address table that
// exports fread, found with it.  Through it an API set leads to the loaded
// ucrtbase.dll, a renamed or side-by-side copy of a runtime is told apart
// from another, and a function forwarded to another DLL is passed over.
bool findImplementation(const LoadedImage& image, const IMAGE_IMPORT_DESCRIPTOR& dll, Runtime& runtime)
{
    for (std::uint64_t rva = dll.FirstThunk;; rva += sizeof(IMAGE_THUNK_DATA)) {
        const auto* bound = image.at<IMAGE_THUNK_DATA>(rva);
        if (bound == nullptr || bound->u1.Function == 0)
            return false;
        const HMODULE module =
            moduleHolding(reinterpret_cast<const void*>(static_cast<ULONG_PTR>(bound->u1.Function)));
        if (module == nullptr)
            continue;
        if (const FARPROC fread = GetProcAddress(module, "fread")) {
            runtime.module = module;
            runtime.fread = fread;
            return true;
        }
    }
}

// Notes which of the functions that one descriptor imports by name open
// files or give the standard streams.
void noteImportedFunctions(const LoadedImage& image, const IMAGE_IMPORT_DESCRIPTOR& dll, Runtime& runtime)
{
    if (dll.OriginalFirstThunk == 0)
        return;  // the names are not kept; the address table alone is
    for (std::uint64_t rva = dll.OriginalFirstThunk;; rva += sizeof(IMAGE_THUNK_DATA)) {
        const auto* entry = image.at<IMAGE_THUNK_DATA>(rva);
        if (entry == nullptr || entry->u1.AddressOfData == 0)
            return;
        if (IMAGE_SNAP_BY_ORDINAL(entry->u1.Ordinal))
            continue;
        // The name follows the two bytes of its hint; one too long to be
        // any name looked for is passed over.
        const char* function = image.nameAt(static_cast<std::uint64_t>(entry->u1.AddressOfData) + 2);
        if (function == nullptr)
            continue;
        runtime.opensFiles = runtime.opensFiles || opensFiles(function);
        runtime.givesStandardStreams = runtime.givesStandardStreams || givesStandardStreams(function);
    }
}

// The distinct runtimes a module imports, and its import descriptors that
// name each.  More than fit here cannot be chosen between and count as none.
class ImportedRuntimes {
public:
    explicit ImportedRuntimes(const LoadedImage& image) : image_(image)
    {
        for (std::uint64_t rva = image.importsAt(); rva != 0; rva += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
            // The table ends, as the loader reads it, at the first descriptor
            // without a name or an address table: what follows was never
            // bound.
            const auto* dll = image.at<IMAGE_IMPORT_DESCRIPTOR>(rva);
            if (dll == nullptr || dll->Name == 0 || dll->FirstThunk == 0)
                return;
            const char* name = image.nameAt(dll->Name);
            if (name == nullptr || !isCRuntime(name))
                continue;
            Runtime found;
            if (!findImplementation(image, *dll, found))
                continue;
            if (!add(found, dll)) {
                overflowed_ = true;
                return;
            }
        }
    }

    // The one runtime the module's streams are on: the only one, or the
    // only one it opens files with, or failing that the only one it takes
    // the standard streams from.  Null when there is none, or a tie.  What
    // the module imports from each is read only when there are several.
    const Runtime* streamsRuntime()
    {
        if (overflowed_ || runtimeCount_ == 0)
            return nullptr;
        if (runtimeCount_ == 1)
            return &runtimes_[0];
        for (std::size_t i = 0; i < importCount_; ++i)
            noteImportedFunctions(image_, *imports_[i].dll, runtimes_[imports_[i].runtime]);
        const Runtime* opener = nullptr;
        if (const std::size_t openers = countWith(&Runtime::opensFiles, opener))
            return openers == 1 ? opener : nullptr;
        const Runtime* streams = nullptr;
        return countWith(&Runtime::givesStandardStreams, streams) == 1 ? streams : nullptr;
    }

private:
    // A descriptor of a runtime's.
    struct Import {
        const IMAGE_IMPORT_DESCRIPTOR* dll;
        std::size_t runtime;
    };

    // Records dll as one of found's, found as a runtime if it is new; false
    // once there is no room.
    bool add(const Runtime& found, const IMAGE_IMPORT_DESCRIPTOR* dll)
    {
        std::size_t i = 0;
        while (i < runtimeCount_ && runtimes_[i].module != found.module)
            ++i;
        if (i == runtimeCount_) {
            if (runtimeCount_ == std::size(runtimes_))
                return false;
            runtimes_[runtimeCount_++] = found;
        }
        if (importCount_ == std::size(imports_))
            return false;
        imports_[importCount_++] = {dll, i};
        return true;
    }

    // How many runtimes have `what`; found is the last of them.
    std::size_t countWith(bool Runtime::*what, const Runtime*& found) const
    {
        std::size_t count = 0;
        for (std::size_t i = 0; i < runtimeCount_; ++i) {
            if (runtimes_[i].*what) {
                found = &runtimes_[i];
                ++count;
            }
        }
        return count;
    }

    const LoadedImage& image_;
    Runtime runtimes_[8];
    std::size_t runtimeCount_ = 0;
    Import imports_[16];
    std::size_t importCount_ = 0;
    bool overflowed_ = false;
};

// A function of a runtime as the pointer type it is called through: by way
// of void (*)(), the type that converts to any other function pointer
// without a warning.
template <class Function>
bool asCalled(FARPROC found, Function& function)
{
    function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
    return found != nullptr;
}

} // namespace

std::optional<StreamCalls> callerStreamCalls(const void* returnAddress)
{
    const LoadedImage caller = LoadedImage::holding(returnAddress);
    if (caller.empty())
        return std::nullopt;
    ImportedRuntimes imported(caller);
    const Runtime* runtime = imported.streamsRuntime();
    if (runtime == nullptr)
        return std::nullopt;
    StreamCalls calls{};
    if (!asCalled(runtime->fread, calls.readCall) ||
        !asCalled(GetProcAddress(runtime->module, "fwrite"), calls.writeCall) ||
        !asCalled(GetProcAddress(runtime->module, "ferror"), calls.errorCall))
        return std::nullopt;
    return calls;
}

} // namespace qvx
