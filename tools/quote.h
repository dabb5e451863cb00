// File names as messages and tables show them.  A name is shown as it is
// unless it holds control characters, which could break a line or send a
// terminal escape; such a name is quoted as ls and GNU mv quote it, in the
// shell's own syntax, so that it can be pasted back: 'a'$'\n''b'.
#ifndef QVXINFLATE_QUOTE_H
#define QVXINFLATE_QUOTE_H

#include <string>

namespace qvxinflate {

// name itself, or its quoted form when it holds a byte below 0x20 or 0x7f.
std::string shownName(const std::string& name);

} // namespace qvxinflate

#endif
