// The memory it takes to tell of an allocation that failed.  When malloc
// has no room for an exception, libstdc++ throws it into a pool of its own,
// which it allocates before main() runs; where even that failed (an address
// space limited to little more than the libraries take), there is no pool,
// and the throw of the first allocation that fails ends the process in
// std::terminate ("terminate called without an active exception") before
// anything is reported.  The tool holds a reserve of its own from the
// start instead, which the new handler gives back as an allocation fails,
// just before std::bad_alloc is thrown: the exception, and the message the
// run ends with, find room in it.
#ifndef QVXINFLATE_MEMORY_RESERVE_H
#define QVXINFLATE_MEMORY_RESERVE_H

namespace qvxinflate {

// Takes the reserve and installs the new handler that gives it back.  False
// when the reserve cannot be had: the process has run out of memory
// already, and cannot be sure of reporting it later, so the run ends at
// once.  Call first thing in main(), before anything that may throw.
bool holdMemoryReserve() noexcept;

} // namespace qvxinflate

#endif
