// qvxinflate: decompresses a zlib stream or a Torvane 2006 chunked container
// through the QVXzlibIntf module (libQVXzlibIntfa.so, QVXzlibIntfa.dll), as
// a host of the module does.
//
// Exit status: 0 on success, 1 when the data does not decompress, 2 for
// usage and I/O problems (see --help).
#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>

#include "failure.h"
#include "options.h"
#include "platform/platform.h"
#include "run.h"

namespace {

using namespace qvxinflate;

// The help or the version, written out: a reader that has gone ends the run
// as SIGPIPE would, any other failure is a Failure.
void finishTextOutput()
{
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0)
        return;
    if (errno == EPIPE && platform::closedPipeEndsBySignal())
        throw EndedBySignal(platform::kClosedPipeSignal);
    failWithError("stdout: write failed", errno);
}

} // namespace

int main(int argc, char** argv)
{
    platform::setUpProcess();
    platform::keepFreedMemory();
    try {
        Options options;
        if (parseOptions(argc, argv, options) == Parsed::exitEarly) {
            finishTextOutput();
            return kExitSuccess;
        }
        const int status = run(options);
        if (options.list)
            finishTextOutput();
        return status;
    } catch (const EndedBySignal& ended) {
        platform::endBySignal(ended.signal());
    } catch (const Failure& failure) {
        std::fprintf(stderr, "%s: %s\n", kProgramName, failure.what());
        return failure.status();
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: out of memory\n", kProgramName);
        return kExitTrouble;
    } catch (const std::length_error& error) {
        // A size beyond what this machine's address space can hold.
        std::fprintf(stderr, "%s: out of memory (%s)\n", kProgramName, error.what());
        return kExitTrouble;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: unexpected error: %s\n", kProgramName, error.what());
        return kExitTrouble;
    } catch (...) {
        std::fprintf(stderr, "%s: unexpected error\n", kProgramName);
        return kExitTrouble;
    }
}
