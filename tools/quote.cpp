#include "quote.h"

#include <cstdio>

namespace qvxinflate {

namespace {

// The length of the UTF-8 sequence that starts at name[i], or 0 when none
// does or it encodes a control character.
std::size_t safeSequenceLength(const std::string& name, std::size_t i)
{
    const auto byte = [&name](std::size_t k) { return static_cast<unsigned char>(name[k]); };
    const unsigned char lead = byte(i);
    if (lead >= 0x20 && lead < 0x7f)
        return 1;
    std::size_t length = 0;
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead >= 0xe0 && lead <= 0xef)
        length = 3;
    else if (lead >= 0xf0 && lead <= 0xf4)
        length = 4;
    if (length == 0 || i + length > name.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80)
            return 0;
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    const unsigned second = byte(i + 1);
    if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second >= 0xa0) || (lead == 0xf0 && second < 0x90) ||
        (lead == 0xf4 && second >= 0x90))
        return 0;
    // U+0080 to U+009F: the C1 controls.
    if (lead == 0xc2 && second < 0xa0)
        return 0;
    return length;
}

// One unsafe byte in $'...' syntax.
std::string escaped(unsigned char c)
{
    switch (c) {
    case '\n': return "\\n";
    case '\t': return "\\t";
    case '\r': return "\\r";
    case '\033': return "\\E";
    default: break;
    }
    char text[8];
    std::snprintf(text, sizeof text, "\\%03o", static_cast<unsigned>(c));
    return text;
}

bool needsQuoting(const std::string& name)
{
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t length = safeSequenceLength(name, i);
        if (length == 0)
            return true;
        i += length;
    }
    return false;
}

} // namespace

std::string shownName(const std::string& name)
{
    if (!needsQuoting(name))
        return name;
    // Runs of safe characters in '...', with ' itself as '\''; runs of
    // unsafe bytes in $'...'.
    std::string quoted;
    std::size_t i = 0;
    while (i < name.size()) {
        if (safeSequenceLength(name, i) == 0) {
            quoted += "$'";
            for (; i < name.size() && safeSequenceLength(name, i) == 0; ++i)
                quoted += escaped(static_cast<unsigned char>(name[i]));
            quoted += '\'';
            continue;
        }
        quoted += '\'';
        for (std::size_t length; i < name.size() && (length = safeSequenceLength(name, i)) != 0; i += length) {
            if (name[i] == '\'')
                quoted += "'\\''";
            else
                quoted.append(name, i, length);
        }
        quoted += '\'';
    }
    return quoted;
}

std::string inQuotes(const std::string& name)
{
    return needsQuoting(name) ? shownName(name) : "'" + name + "'";
}

} // namespace qvxinflate
