// How qvxinflate gives up: a Failure carries the exit status and the message
// that main() prints, so that every way out unwinds through the destructors
// that close files and remove an unfinished output.
#ifndef QVXINFLATE_FAILURE_H
#define QVXINFLATE_FAILURE_H

#include <cstring>
#include <stdexcept>
#include <string>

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

// Throws a Failure with status kExitTrouble: "<what>: <strerror(error)>".
[[noreturn]] inline void failWithError(const std::string& what, int error)
{
    throw Failure(kExitTrouble, what + ": " + std::strerror(error));
}

} // namespace qvxinflate

#endif
