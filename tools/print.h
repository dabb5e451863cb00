// Text for the user: every message, warning, listing row, progress line,
// the help and the version goes out through these, onto standard output or
// standard error, and on to platform::writeText(), so that a name shows as
// the user wrote it on every platform: UTF-8 bytes to a pipe or a file, and
// on a Windows console the characters themselves.  None of them throws, so
// that a message can still be printed when memory has run out.
#ifndef QVXINFLATE_PRINT_H
#define QVXINFLATE_PRINT_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace qvxinflate {

// The program's name, which every message, the help and the progress line
// start with.
constexpr const char* kProgramName = "qvxinflate";

// MinGW-w64's printf, which the C++ library selects, takes the GNU forms
// (%llu, %zu); its compiler checks "printf" as msvcrt's.
#ifdef __MINGW_PRINTF_FORMAT
#define QVXINFLATE_PRINTF(formatAt, firstAt) __attribute__((format(__MINGW_PRINTF_FORMAT, formatAt, firstAt)))
#else
#define QVXINFLATE_PRINTF(formatAt, firstAt) __attribute__((format(printf, formatAt, firstAt)))
#endif

// Writes text, as it is, to stream (stdout or stderr).
void print(std::FILE* stream, const std::string& text) noexcept;

// Writes the text that format and what follows give, as printf does, to
// stream, in one piece.
void printFormatted(std::FILE* stream, const char* format, ...) noexcept QVXINFLATE_PRINTF(2, 3);

// kProgramName, ": ", text and a line end on standard error.
void printMessage(const char* text) noexcept;

// "N byte" or "N bytes", as messages and tables count bytes.
std::string byteCount(std::uint64_t n);

} // namespace qvxinflate

#endif
