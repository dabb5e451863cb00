// Pages of memory on Windows: views of file mappings, reserved and
// committed pages, and an exception handler for a mapped file whose pages
// cannot be read in (platform.h).
#include "platform/platform.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/internal.h"
#include "platform/windows/handles.h"

namespace qvxinflate::platform {

namespace {

// Room reserved for anonymous bytes in a 64-bit process: past the largest
// in-memory stream, so that they grow in place.  A 32-bit process has no
// such room to spare: it reserves only what it uses, and its bytes move to
// larger pages as they grow.
constexpr bool kReservesRoomToGrow = sizeof(std::size_t) >= sizeof(std::uint64_t);
constexpr std::uint64_t kAnonymousReserve = std::uint64_t{8} << 30;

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
    const GuardedRange range = guardedRange();
    if (address < range.begin || address >= range.end || range.lost)
        return EXCEPTION_CONTINUE_SEARCH;
    auto* view = reinterpret_cast<void*>(range.begin);
    if (!UnmapViewOfFile(view))
        return EXCEPTION_CONTINUE_SEARCH;
    if (VirtualAlloc(view, range.end - range.begin, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY) != view)
        return EXCEPTION_CONTINUE_SEARCH;
    markGuardedMappingLost(range.begin);
    return EXCEPTION_CONTINUE_EXECUTION;
}

} // namespace

void installLostPageHandler()
{
    pageErrorHandler = AddVectoredExceptionHandler(1, onPageError);
}

void removeLostPageHandler()
{
    RemoveVectoredExceptionHandler(pageErrorHandler);
    pageErrorHandler = nullptr;
}

// The view keeps the mapping object alive.  Only a view without room is
// out of memory; any other failure is a file that cannot be mapped, which
// mmap tells as ENODEV.
int mapFileReadOnly(int fd, std::size_t size, Pages& pages)
{
    const OwnedHandle mapping(CreateFileMappingW(handleOf(fd), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping.valid())
        return ENODEV;
    void* view = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, size);
    if (view == nullptr)
        return GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? ENOMEM : ENODEV;
    pages = Pages{view, size};
    return 0;
}

// A view whose pages were lost is the zero pages put in its place.
void unmapFile(const Pages& pages)
{
    if (!UnmapViewOfFile(pages.begin))
        VirtualFree(pages.begin, 0, MEM_RELEASE);
}

void* mapBuffer(std::size_t size)
{
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmapBuffer(void* buffer, std::size_t)
{
    VirtualFree(buffer, 0, MEM_RELEASE);
}

int reserveAnonymous(std::size_t size, Pages& pages)
{
    const std::size_t room = kReservesRoomToGrow ? static_cast<std::size_t>(kAnonymousReserve) : size;
    if (size > room)
        return ENOMEM;
    void* reserved = VirtualAlloc(nullptr, room, MEM_RESERVE, PAGE_NOACCESS);
    if (reserved == nullptr)
        return lastError();
    if (VirtualAlloc(reserved, size, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
        const int error = lastError();
        VirtualFree(reserved, 0, MEM_RELEASE);
        return error;
    }
    pages = Pages{reserved, room};
    return 0;
}

// The pages grow in place within the room reserved; past it, in a 32-bit
// process, the bytes used move to new pages.
int growAnonymous(Pages& pages, std::size_t used, std::size_t size)
{
    if (size <= pages.size) {
        if (VirtualAlloc(static_cast<unsigned char*>(pages.begin) + used, size - used, MEM_COMMIT,
                         PAGE_READWRITE) == nullptr)
            return lastError();
        return 0;
    }
    if (kReservesRoomToGrow)
        return ENOMEM;
    Pages moved;
    if (const int error = reserveAnonymous(size, moved))
        return error;
    std::memcpy(moved.begin, pages.begin, used);
    releaseAnonymous(pages);
    pages = moved;
    return 0;
}

void releaseAnonymous(const Pages& pages)
{
    VirtualFree(pages.begin, 0, MEM_RELEASE);
}

} // namespace qvxinflate::platform
