// The case tables of the two decompression calls, written once: the
// GoogleTest suites run them (inventor_test.cpp, torvane_test.cpp,
// module_test.cpp), and write_conformance_cases.cpp writes them out as files
// for the Windows hosts on each C runtime, which run them with streams of
// their runtime (tests/windows_hosts/).
#ifndef QVXZLIBINTF_TESTS_CONFORMANCE_CASES_H
#define QVXZLIBINTF_TESTS_CONFORMANCE_CASES_H

#include "support.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace qvxtest {

// decompressInventor() over a whole stream: its result, the bytes written,
// and the size of each write (checked when not empty, or when noWrites).
struct InventorCase {
    std::string name;
    std::function<Bytes()> stream;
    bool result;
    std::function<Bytes()> output;
    std::vector<std::size_t> writes;
    bool noWrites = false;
    friend void PrintTo(const InventorCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<InventorCase> inventorCases();

// decompressInventor() with no input: false, nothing written.  The data, when
// not null, is a valid stream.
struct NoInputCase {
    const char* name;
    bool nullData;
    std::uint32_t length;
    friend void PrintTo(const NoInputCase& c, std::ostream* os) { *os << c.name; }
};

extern const std::vector<NoInputCase> kNoInputCases;
Bytes noInputStream();

// Every prefix of a valid stream, one in `stride`, fails, never reads past
// its length, and writes exactly what its bytes decompress to.
struct PrefixCase {
    const char* name;
    std::size_t payloadSize;
    int level;
    std::size_t stride; // 1 tries every prefix
    friend void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.name; }
};

extern const std::vector<PrefixCase> kPrefixCases;
Bytes prefixCasePayload(const PrefixCase& c);
Bytes prefixOf(const Bytes& b, std::size_t n);
// What inflate makes of the first n bytes of a stream, decoded in one go: the
// bytes a cut-short stream must have written.
Bytes decodablePrefix(const Bytes& stream, std::size_t n, std::size_t maxOut);

// A payload of n bytes of text and its zlib stream.
struct Chunk {
    Bytes payload;
    Bytes stream;
};

Chunk chunkOf(std::size_t n, unsigned seed);

// decompressTorvane2006() over a container: its result, the bytes written,
// the size of each write and where the input is left.
struct ContainerCase {
    std::string name;
    Bytes input;
    bool prefixAbsent;
    bool result;
    Bytes output;
    std::vector<std::size_t> writes;
    long position; // where the input is left; -1 for its end
    // The call allocates gigabytes, which the environment may refuse (a
    // 32-bit process, ulimit -v): the case then skips.
    bool allocatesGigabytes = false;
    // The input's error indicator is set before the call.
    bool inputErrorSet = false;
    friend void PrintTo(const ContainerCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<ContainerCase> containerCases();

// The container of byteOrderContainer(), read with its prefix word or
// without it.
struct ByteOrderCase {
    const char* name;
    bool prefixAbsent;
    friend void PrintTo(const ByteOrderCase& c, std::ostream* os) { *os << c.name; }
};

extern const std::vector<ByteOrderCase> kByteOrderCases;
Bytes byteOrderInput(const ByteOrderCase& c);

// A failed write fails the call, whether the stream reports a short count or
// only sets its error indicator, and so does a stream whose error indicator
// is set before the call.
enum class Sink {
    FailsAtWrite2,   // the second write fails (needs custom streams)
    UnbufferedFull,  // every write fails, the stream unbuffered
    BufferedFull,    // every write fails, the stream buffered
    FailsAtWrite1,   // the first write fails, and nothing reaches the output
    ErrorAlreadySet, // the stream's error indicator is set before the call
};

struct OutputFailureCase {
    const char* name;
    Sink sink;
    bool container;
    friend void PrintTo(const OutputFailureCase& c, std::ostream* os) { *os << c.name; }
};

extern const std::vector<OutputFailureCase> kOutputFailureCases;
// The input of every output-failure case: a stream of 10000 bytes, and a
// container (without prefix word) of two chunks of 10000 bytes each.
Bytes outputFailurePayload();
Bytes outputFailureStream();
Bytes outputFailureContainer();

} // namespace qvxtest

#endif
