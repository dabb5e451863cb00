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
#include <string>
#include <vector>

#include "torvane/buffer_cache.h"
#include "failure.h"
#include "memory_reserve.h"
#include "options.h"
#include "platform/platform.h"
#include "print.h"
#include "run.h"

namespace {

using namespace qvxinflate;

// The help, the version or -l's table, written out.
void finishTextOutput()
{
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0)
        return;
    failToWrite("stdout", errno);
}

// The arguments as UTF-8, with the array of pointers that getopt_long
// reads (argv[argc] null); on Windows made from the UTF-16 command line.
struct Arguments {
    std::vector<std::string> words;
    std::vector<char*> pointers;
};

void readArguments(int argc, platform::ArgumentChar** argv, Arguments& arguments)
{
    std::size_t unconvertible = 0;
    if (const int error = platform::programArguments(argc, argv, arguments.words, unconvertible)) {
        if (error == EILSEQ)
            failWithError("argument " + std::to_string(unconvertible) + " is not valid UTF-16", error);
        if (error == ENOMEM)
            throw Failure(kExitTrouble, "out of memory for the command line");
        failWithError("cannot read the command line", error);
    }
    for (std::string& word : arguments.words)
        arguments.pointers.push_back(word.data());
    arguments.pointers.push_back(nullptr);
}

int runTool(int argc, platform::ArgumentChar** argv)
{
    platform::setUpProcess();
    // Under a limit on the address space, threads take no heap of their own.
    platform::tuneAllocator(kLargeBuffer, platform::addressSpaceLimit() != 0);
    if (!holdMemoryReserve()) {
        printMessage("out of memory at start-up");
        return kExitTrouble;
    }
    try {
        Arguments arguments;
        readArguments(argc, argv, arguments);
        Options options;
        const int count = static_cast<int>(arguments.words.size());
        if (parseOptions(count, arguments.pointers.data(), options) == Parsed::exitEarly) {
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
        printMessage(failure.what());
        return failure.status();
    } catch (const std::bad_alloc&) {
        printMessage("out of memory");
        return kExitTrouble;
    } catch (const std::length_error& error) {
        // A size beyond what this machine's address space can hold.
        printFormatted(stderr, "%s: out of memory (%s)\n", kProgramName, error.what());
        return kExitTrouble;
    } catch (const std::exception& error) {
        printFormatted(stderr, "%s: unexpected error: %s\n", kProgramName, error.what());
        return kExitTrouble;
    } catch (...) {
        printMessage("unexpected error");
        return kExitTrouble;
    }
}

} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv)
#else
int main(int argc, char** argv)
#endif
{
    return runTool(argc, argv);
}
