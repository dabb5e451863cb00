// What the module does during a call, as its host can see it from outside:
// each block it allocates with new[] and each write it makes to the output
// stream.  A container's chunk shows as two allocations (its compressed
// size C, then its stated size U) and then, unless it was skipped or
// failed, one write of its decompressed bytes.  The list mode builds its
// table from these events, with no second reading of the container.
#ifndef QVXINFLATE_MODULE_EVENTS_H
#define QVXINFLATE_MODULE_EVENTS_H

#include <cstddef>

namespace qvxinflate {

class ModuleEvents {
public:
    virtual ~ModuleEvents() = default;
    // A block of size bytes was allocated with new[].  May throw
    // std::bad_alloc, which the module's caller then receives.
    virtual void allocated(std::size_t size) = 0;
    // size bytes were written to the output stream.
    virtual void wrote(std::size_t size) noexcept = 0;
};

// The listener for the module's events, or null for none.  Set it only on
// the thread that calls the module, while no call runs; the listener must
// outlive the calls it hears.
void listenToModule(ModuleEvents* events);
ModuleEvents* moduleListener();

} // namespace qvxinflate

#endif
