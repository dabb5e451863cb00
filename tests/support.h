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

#include <sys/types.h>  // ssize_t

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

#endif
