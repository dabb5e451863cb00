// What the platform's files share below platform.h: the state that the
// termination and page-fault handlers of both systems read, the parts
// written once over it (common.cpp), and the primitives of each system's
// own that those parts are written on.
#ifndef QVXINFLATE_PLATFORM_INTERNAL_H
#define QVXINFLATE_PLATFORM_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace qvxinflate::platform {

// Fills bytes[0, n) with bytes as random as the system gives.
void fillRandomBytes(unsigned char* bytes, std::size_t n);

// The file that setFileToRemoveOnSignal() registered, or null, which the
// call unregisters: the handler removes it once.  Safe in a signal handler.
const char* takeFileToRemoveOnSignal();

// Writes the text that blanks out the progress line on screen ("\r",
// blanks over it, "\r") through write, a piece at a time and without
// allocating, so that a signal handler may call it.  Writes nothing when no
// line is shown.
using ScreenWrite = void (*)(const char* text, std::size_t size);
void clearProgressLine(ScreenWrite write);

// The mapping that guardMapping() guards, as its handler sees it: its
// bytes [begin, end) (both 0 when none is), and whether its pages were
// lost and replaced already.
struct GuardedRange {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    bool lost = false;
};
GuardedRange guardedRange();
// Notes that the guarded mapping that begins at begin lost pages, which the
// handler replaced.  Safe in a signal handler.
void markGuardedMappingLost(std::uintptr_t begin);

// The system's handler for a page of the guarded mapping that cannot be
// read in: installed by guardMapping(), after the range is set, and removed
// by unguardMapping(), before it is cleared.
void installLostPageHandler();
void removeLostPageHandler();

} // namespace qvxinflate::platform

#endif
