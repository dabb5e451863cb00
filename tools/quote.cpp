#include "quote.h"

#include <algorithm>
#include <cstdio>

namespace qvxinflate {

namespace {

bool isControl(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// One control character in $'...' syntax.
std::string escaped(char c)
{
    switch (c) {
    case '\n': return "\\n";
    case '\t': return "\\t";
    case '\r': return "\\r";
    case '\033': return "\\E";
    default: break;
    }
    char text[8];
    std::snprintf(text, sizeof text, "\\%03o", static_cast<unsigned>(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

std::string shownName(const std::string& name)
{
    if (std::none_of(name.begin(), name.end(), isControl))
        return name;
    // Runs of plain characters in '...', with ' itself as \'; runs of
    // control characters in $'...'.
    std::string quoted;
    std::size_t i = 0;
    while (i < name.size()) {
        if (isControl(name[i])) {
            quoted += "$'";
            for (; i < name.size() && isControl(name[i]); ++i)
                quoted += escaped(name[i]);
            quoted += '\'';
        } else {
            quoted += '\'';
            for (; i < name.size() && !isControl(name[i]); ++i)
                quoted += name[i] == '\'' ? std::string("'\\''") : std::string(1, name[i]);
            quoted += '\'';
        }
    }
    return quoted;
}

} // namespace qvxinflate
