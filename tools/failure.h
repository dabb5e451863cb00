// How qvxinflate gives up: a Failure carries the exit status and the message
// that main() prints, so that every way out unwinds through the destructors
// that close files and remove an unfinished output.  EndedBySignal unwinds
// the same way and then ends the process by a signal, without a message.
#ifndef QVXINFLATE_FAILURE_H
#define QVXINFLATE_FAILURE_H

#include <cerrno>
#include <stdexcept>
#include <string>

#include "platform/platform.h"

namespace qvxinflate {

constexpr int kExitSuccess = 0;
constexpr int kExitBadData = 1;  // the data does not decompress
constexpr int kExitTrouble = 2;  // usage, I/O, memory

class Failure : public std::runtime_error {
public:
    Failure(int status, const std::string& message)
        : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// A run that ends as a signal would end it: a closed pipe ends as SIGPIPE.
class EndedBySignal : public std::exception {
public:
    explicit EndedBySignal(int signal) : signal_(signal) {}
    int signal() const { return signal_; }
    const char* what() const noexcept override { return "ended by a signal"; }

private:
    int signal_;
};

// Throws a Failure with status kExitTrouble: "<what>: <reason>", error
// being an error as platform.h has them.
[[noreturn]] inline void failWithError(const std::string& what, int error)
{
    throw Failure(kExitTrouble, what + ": " + platform::errorText(error));
}

// "<name>: cannot open: <reason>".
[[noreturn]] inline void failToOpen(const std::string& name, int error)
{
    failWithError(name + ": cannot open", error);
}

// Ends the run for a write to name that failed with error (0 when its
// reason is not known): quietly, as SIGPIPE would, when a pipe's reader has
// gone, as cat does; otherwise with "<name>: write failed: <reason>".
[[noreturn]] inline void failToWrite(const std::string& name, int error)
{
    if (error == EPIPE && platform::closedPipeEndsBySignal())
        throw EndedBySignal(platform::kClosedPipeSignal);
    const std::string what = name + ": write failed";
    if (error == 0)
        throw Failure(kExitTrouble, what);
    failWithError(what, error);
}

} // namespace qvxinflate

#endif
