// Fixtures and observers shared by the tests: zlib streams made at test time,
// an output stream that records each write, and input streams over bytes.
#ifndef QVXZLIBINTF_TESTS_SUPPORT_H
#define QVXZLIBINTF_TESTS_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>  // ssize_t, mode_t

#include <gtest/gtest.h>

namespace qvxtest {

using Bytes = std::vector<unsigned char>;

// n bytes of text-like data, compressible but not trivially; the same for the
// same seed.
Bytes textPayload(std::size_t n, unsigned seed = 1);

// n bytes that deflate cannot shrink.
Bytes randomPayload(std::size_t n, unsigned seed = 1);

// A zlib stream of payload, made with deflate; with a dictionary, the stream
// asks for it in its header.
Bytes zlibCompress(const Bytes& payload, int level = 6,
                   const Bytes* dictionary = nullptr);

// The payload decompressed in one piece, for checking results.
Bytes zlibUncompress(const Bytes& stream, std::size_t maxSize);

// A two-byte zlib header: CMF as given, and FLG holding the given flag bits
// (0x20 asks for a preset dictionary) with its check bits made right.
Bytes zlibHeader(unsigned cmf, unsigned flags);

Bytes concat(std::initializer_list<Bytes> parts);

// Appends a container record: U, C, then the chunk's bytes.
void appendRecord(Bytes& container, std::uint32_t u, std::uint32_t c,
                  const Bytes& chunk = {});

// The 16-byte header, preceded by the 4-byte prefix word when withPrefix.
Bytes containerLead(bool withPrefix);

// A length as a record's U or C field holds it.
std::uint32_t size32(const Bytes& bytes);

// The kinds of record that generated containers are made of: a good one,
// or one twisted as its comment says.  Those from sizesCut on end the
// input, so they come last.
enum class RecordKind {
    good,           // U and C exact
    dictionary,     // a stream whose header asks for a preset dictionary
    corrupt,        // the Adler-32 trailer wrong
    badHeader,      // the header's dictionary bit flipped, its check bits now wrong
    uShort,         // U one byte short of the payload
    uLarge,         // U 3 MiB more than the payload
    padded,         // C counts 13 more bytes after the end of the stream
    cShort,         // C ends 4 bytes before the stream does
    empty,          // the stream of an empty payload, U non-zero
    zeroU,          // U of 0; C and the stream follow, and more records after
    zeroC,          // C of 0; the stream follows anyway, and more records after
    sizesCut,       // only the first `cut` bytes of the size fields
    sizesCutZeroU,  // the same, U being 0
    dataCut,        // C exact, only the first half of the stream present
    cPastStream,    // C 50 more than the stream, the input ending after the stream
    cPastEnd,       // C 4 MiB past the end of the input, the stream whole
    cFarPastEnd,    // C of 0xFFFFFFF0, the stream whole: a 4 GiB buffer
};

struct RecordPlan {
    RecordKind kind;
    std::uint32_t size = 2000;  // of the payload; U for an empty stream
    unsigned seed = 1;
    int level = 6;
    bool random = false;  // an incompressible payload rather than text
    unsigned cut = 5;     // sizesCut, sizesCutZeroU: the size bytes present
};

struct PlannedRecord {
    Bytes payload;  // what the stream holds; empty for an empty stream
    Bytes bytes;    // the record as its kind makes it: size fields, then data
};

PlannedRecord makeRecord(const RecordPlan& plan);

// A container for checking that the size fields are read as little-endian
// whatever the host's byte order.  Each U and C holds four different bytes,
// so a reader that takes them in another order, or drops one, gets another
// number: a C misread moves the next record, and a U misread below the
// chunk's size leaves it too little room.  C counts zero padding after each
// stream, up to 16 MiB in the third record, whose C has a non-zero top byte;
// U is the chunk's exact size in the first record and larger in the others,
// the second one's so that its bytes reversed, or its top byte dropped, are
// too small.  Made once per test program.
struct ByteOrderChunk {
    std::uint32_t u;
    std::uint32_t c;
    Bytes payload;
    std::uint64_t start;  // the record's first byte in the container
    std::uint64_t end;    // one past its last
};

struct ByteOrderContainer {
    Bytes bytes;  // with the prefix word
    std::vector<ByteOrderChunk> chunks;
    Bytes output;  // the payloads, one after another
};

const ByteOrderContainer& byteOrderContainer();

// The streams and memory the tests observe the module through.  They are
// built on each platform's own facilities (tests/platform_*.cpp): where one
// is missing, the class says so, and the tests that need it skip.

// An unbuffered output stream that records the bytes that reach it and, where
// the C library has custom streams (glibc's fopencookie), the size of each
// write.  With failAfterWrites set, every write after that many fails, as a
// full disk or a closed pipe does; elsewhere only a failure at the first
// write (0) can be had.
class RecordingOutput {
public:
    explicit RecordingOutput(std::optional<std::size_t> failAfterWrites = {});
    ~RecordingOutput();
    RecordingOutput(const RecordingOutput&) = delete;
    RecordingOutput& operator=(const RecordingOutput&) = delete;

    // Whether writeSizes() sees each write, and a write after the first can
    // be made to fail.
    static bool seesEachWrite();

    std::FILE* stream() const { return stream_; }
    Bytes bytes() const;
    // Empty where each write cannot be seen.
    const std::vector<std::size_t>& writeSizes() const { return sizes_; }

    // Sets the stream's error indicator, as a failed operation does.
    void setErrorIndicator();

private:
    static ssize_t write(void* cookie, const char* data, std::size_t size);

    std::FILE* stream_ = nullptr;
    std::string path_;  // where the bytes go, where they go to a file
    Bytes bytes_;
    std::vector<std::size_t> sizes_;
    std::optional<std::size_t> failAfterWrites_;
};

// A temporary file holding the given bytes, opened for reading at offset 0
// and removed when closed.
class InputFile {
public:
    explicit InputFile(const Bytes& content);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    std::FILE* stream() const { return stream_; }
    long position() const { return std::ftell(stream_); }

    // Sets the stream's error indicator, as a failed operation does; the
    // position does not move.
    void setErrorIndicator();

private:
    std::FILE* stream_;
    std::string path_;
};

// An output stream on which every write fails, as on a full disk: /dev/full,
// or where there is none, a file opened only for reading.  Buffered unless
// unbuffered is set.
std::FILE* openFullOutput(bool unbuffered);

// An input stream that delivers `good` bytes and then fails with EIO.  Needs
// custom streams (fopencookie); available() tells.
class FailingInput {
public:
    FailingInput(const Bytes& content, std::size_t good);
    ~FailingInput();
    FailingInput(const FailingInput&) = delete;
    FailingInput& operator=(const FailingInput&) = delete;

    static bool available();
    std::FILE* stream() const { return stream_; }

private:
    static ssize_t read(void* cookie, char* data, std::size_t size);

    std::FILE* stream_ = nullptr;
    Bytes content_;
    std::size_t good_;
    std::size_t offset_ = 0;
};

// A copy of some bytes placed right before an inaccessible page (PROT_NONE,
// or PAGE_NOACCESS on Windows), so that reading one byte past them faults.
class GuardedBytes {
public:
    explicit GuardedBytes(const Bytes& content);
    ~GuardedBytes();
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    unsigned char* data() const { return data_; }
    std::uint32_t size() const { return size_; }

private:
    unsigned char* mapping_;
    std::size_t mappingSize_;
    unsigned char* data_;
    std::uint32_t size_;
};

// The most memory the process has held resident so far, in KiB.
long peakResidentKiB();

// A shared library loaded at run time by its file name (dlopen, or
// LoadLibrary on Windows); unloaded on destruction.
class LoadedLibrary {
public:
    explicit LoadedLibrary(const std::string& file);
    ~LoadedLibrary();
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    // The system's reason when loading or finding a symbol failed.
    const std::string& error() const { return error_; }
    // The address of an exported symbol, or null.
    void* symbol(const std::string& name);

private:
    void* handle_ = nullptr;
    std::string error_;
};

// Programs and files for the tool's tests, on each platform's own
// facilities.  Paths and a program's arguments are UTF-8, as the tool
// holds them: on Windows they are converted to UTF-16 for the system's W
// functions, so that names in any script reach the tool as a user's do.  Where a facility is missing (Windows has no pseudo-terminals,
// ulimit, signals or POSIX permission bits), the tests that need it skip.

// Whether the tests run on Windows, where the tool has no POSIX features.
#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// The null device's name: /dev/null, or NUL.
std::string nullDevice();

// Where a program's standard streams go for runProgram().
struct ProgramStreams {
    enum class Out { file, append, closed, closedPipe };
    std::string stdinPath;        // unless stdinTerminal or stdinClosed
    bool stdinTerminal = false;   // a pseudo-terminal (POSIX only)
    bool stdinClosed = false;     // POSIX only
    Out stdoutKind = Out::file;   // closed and closedPipe: POSIX only
    std::string stdoutPath;       // for file (truncated) and append
    std::string stderrPath;
};

// Runs argv (argv[0] the program's path) to its end and returns its exit
// status, 128+N for a POSIX signal N.  environment holds NAME=VALUE words
// added to this process's environment.  fileSizeLimit and
// addressSpaceLimit (RLIMIT_FSIZE and RLIMIT_AS in bytes, 0 for none) and
// pipeSignalIgnored (the program starts with SIGPIPE ignored) are POSIX
// only.  stdinOffset, when given, receives where the program left the
// offset of a standard input read from a file.  A program that cannot be
// started is a test failure.
int runProgram(const std::vector<std::string>& argv, const ProgramStreams& streams,
               const std::vector<std::string>& environment, std::uint64_t fileSizeLimit,
               bool pipeSignalIgnored, std::uint64_t addressSpaceLimit = 0, long long* stdinOffset = nullptr);

#ifdef _WIN32
// runProgram() with the arguments after the program's path given as
// UTF-16, which can hold what no UTF-8 does: a lone surrogate.
int runProgramUtf16(const std::string& program, const std::vector<std::wstring>& arguments,
                    const ProgramStreams& streams, long long* stdinOffset = nullptr);
#endif

#ifndef _WIN32
// Starts argv with the given descriptors as its standard streams (in or
// out -1: closed) and returns its pid; SIGPIPE starts at its default action
// whatever this process does with it, or ignored with pipeSignalIgnored.
pid_t spawnProgram(const std::vector<std::string>& argv, int in, int out, int err,
                   const std::vector<std::string>& environment, bool pipeSignalIgnored);
// Waits for pid to end: its exit status, or 128+N for a signal N.
int waitForProgram(pid_t pid);
// Opens path with flags, close-on-exec, and a new file with mode 0600.
// Returns the descriptor, or -1 after a test failure that names path.
int openOrFail(const std::string& path, int flags);
#endif

// A new, empty folder for a test program's files, named from prefix.
std::string makeTemporaryFolder(const std::string& prefix);
// Removes path and everything in it, never following a link.
void removeFolder(const std::string& path);
// The names in a folder, without "." and "..".
std::vector<std::string> folderEntries(const std::string& path);
// Whether the platform has symbolic and hard links for the tests (POSIX).
bool hasLinks();
// Makes name a hard link to existing, or a symbolic link holding target.
// False where that fails.
bool makeHardLink(const std::string& existing, const std::string& name);
bool makeSymbolicLink(const std::string& target, const std::string& name);
// A file of size bytes of zeros, sparse where the file system can.
bool makeFileOfSize(const std::string& path, std::uint64_t size);
// Sets a file's permission bits (POSIX; nothing on Windows).
void setMode(const std::string& path, unsigned mode);
// Whether path names a file, and its permission bits (0 on Windows).
bool fileExists(const std::string& path);
unsigned fileMode(const std::string& path);

// A file's bytes, read whole in binary mode; empty when it cannot be read.
std::string readText(const std::string& path);
Bytes readBytes(const std::string& path);
// Replaces a file's content with bytes; a failure is a fatal test failure.
void writeFile(const std::string& path, const Bytes& bytes);

// Names each case of a parameterised test after its `name` field.
struct CaseName {
    template <class Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const
    {
        return std::string(info.param.name);
    }
};

// Where the bytes differ, for failure messages: "sizes 10 vs 12, first
// difference at 4" or "equal".
std::string describeDifference(const Bytes& got, const Bytes& want);

std::string describeSizes(const std::vector<std::size_t>& sizes);

} // namespace qvxtest

#ifdef _WIN32
// What the tool's case table names on every platform, though only POSIX
// has it: the rows that need them skip on Windows.
using rlim_t = std::uint64_t;
constexpr int SIGPIPE = 13;
#endif

#endif
