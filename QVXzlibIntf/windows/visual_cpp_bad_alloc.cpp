// A chunk buffer that cannot be allocated leaves the DLL for Visual C++ hosts
// as their own std::bad_alloc: a Visual C++ exception, raised with
// RaiseException as Microsoft's _CxxThrowException raises one, so that the
// host's catch (const std::bad_alloc&) and catch (const std::exception&)
// take it.  The object has the layout of Microsoft's std::bad_alloc, and
// its vtable, run-time type information and throw information, which lists
// the two types it is caught as, are in visual_cpp_bad_alloc_info_x64.S and
// _x86.S.
//
// Nothing of GCC's runs on its way: the exception starts in this function,
// which has no unwind handler, and passes only the export's frame, which has
// none either, so the host's handlers see it exactly as raised.  On x86,
// where the host's runtime finds frames by the chain of exception
// registrations, which GCC's frames are not in, the frames it skips hold
// nothing left to release.

#include "out_of_memory.h"

#include <windows.h>

#include <cstdlib>
#include <iterator>

namespace {

// std::exception, and std::bad_alloc derived from it without members of its
// own, as Microsoft's C++ library lays them out: a vtable pointer, then the
// message and whether the object owns it (and must free it).
struct VisualCppException {
    const void* vtable;
    const char* what;
    bool ownsWhat;
};
static_assert(sizeof(VisualCppException) == 3 * sizeof(void*),
              "the size that visual_cpp_bad_alloc_info_*.S gives the object");

// The exception code of Visual C++'s throw ('msc' | 0xE0000000), and the
// magic number that starts its parameters.
constexpr DWORD kVisualCppExceptionCode = 0xE06D7363;
constexpr ULONG_PTR kVisualCppThrowMagic = 0x19930520;
// x64's throw information holds offsets from the image that holds it,
// whose start is a fourth parameter; x86's holds addresses.
constexpr bool kThrowInfoIsImageRelative = sizeof(void*) == 8;

} // namespace

extern "C" {
// Defined in visual_cpp_bad_alloc_info_*.S.
extern const void* const qvx_bad_alloc_vtable[];
extern const unsigned char qvx_bad_alloc_throw_info[];
// The start of this DLL's image: on x64, throw information holds offsets
// from it.
extern const IMAGE_DOS_HEADER __ImageBase;
}

namespace qvx {

void raiseOutOfMemory()
{
    // On this frame, as Visual C++ places a thrown object on the thrower's:
    // it lives until the host's handler has run.
    VisualCppException badAlloc{qvx_bad_alloc_vtable, "bad allocation", false};
    const ULONG_PTR parameters[] = {
        kVisualCppThrowMagic,
        reinterpret_cast<ULONG_PTR>(&badAlloc),
        reinterpret_cast<ULONG_PTR>(qvx_bad_alloc_throw_info),
        reinterpret_cast<ULONG_PTR>(&__ImageBase),
    };
    const auto count = static_cast<DWORD>(std::size(parameters) - (kThrowInfoIsImageRelative ? 0 : 1));
    RaiseException(kVisualCppExceptionCode, EXCEPTION_NONCONTINUABLE, count, parameters);
    // A noncontinuable exception never comes back here.
    std::abort();
}

} // namespace qvx
