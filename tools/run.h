// The run over every input of the command line, into one output.
#ifndef QVXINFLATE_RUN_H
#define QVXINFLATE_RUN_H

#include "options.h"

namespace qvxinflate {

// Decompresses every input in turn and returns the exit status.  Throws
// Failure or EndedBySignal for a run that ends early.
int run(const Options& options);

} // namespace qvxinflate

#endif
