// File names as messages and tables show them.  A name is shown as it is
// unless it holds control characters (C0, DEL, or C1 as UTF-8 or as raw
// bytes) or bytes that are not UTF-8, which could break a line or send a
// terminal escape; such a name is quoted as ls and GNU mv quote it, in the
// shell's own syntax, so that it can be pasted back: 'a'$'\n''b'.
#ifndef QVXINFLATE_QUOTE_H
#define QVXINFLATE_QUOTE_H

#include <string>

namespace qvxinflate {

// name itself, or its quoted form when it holds such bytes.
std::string shownName(const std::string& name);

// name in single quotes, for a message that quotes what the user typed:
// 'name', or the quoted form alone when shownName() quotes it.
std::string inQuotes(const std::string& name);

} // namespace qvxinflate

#endif
