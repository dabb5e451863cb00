#include "print.h"

#include <cstdarg>
#include <new>
#include <vector>

#include "platform/platform.h"

namespace qvxinflate {

void print(std::FILE* stream, const std::string& text) noexcept
{
    platform::writeText(stream, text.data(), text.size());
}

// Most text fits the buffer on the stack; longer text is formatted again
// into one of its size, and where there is no memory for that, what the
// stack's buffer holds goes out.
void printFormatted(std::FILE* stream, const char* format, ...) noexcept
{
    char local[1024];
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list again;
    va_copy(again, arguments);
    const int n = std::vsnprintf(local, sizeof local, format, arguments);
    va_end(arguments);
    if (n < 0) {
        va_end(again);
        return;
    }
    const auto size = static_cast<std::size_t>(n);
    if (size < sizeof local) {
        va_end(again);
        platform::writeText(stream, local, size);
        return;
    }
    try {
        std::vector<char> text(size + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        va_end(again);
        platform::writeText(stream, text.data(), size);
    } catch (const std::bad_alloc&) {
        va_end(again);
        platform::writeText(stream, local, sizeof local - 1);
    }
}

void printMessage(const char* text) noexcept
{
    printFormatted(stderr, "%s: %s\n", kProgramName, text);
}

std::string byteCount(std::uint64_t n)
{
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

} // namespace qvxinflate
