// Streams over descriptors, functions and memory on glibc: fopencookie
// (platform.h).  fopencookie fails only where there is no memory for the
// stream, which an allocator other than glibc's (one preloaded) may not
// tell errno of: a stream not made is ENOMEM.
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvxinflate::platform {

// A buffered stream whose reads count the bytes taken from the
// descriptor, and whose seek tells stdio that count, so that ftell gives
// the reader's exact position, on a pipe too.
struct ReadStream::State {

    int fd = -1;
    bool neverWaits = false;  // a regular file or a block device
    std::FILE* stream = nullptr;
    std::vector<char> buffer = std::vector<char>(kBufferSize);
    std::atomic<std::uint64_t> taken{0};

    static ssize_t read(void* cookie, char* data, std::size_t size)
    {
        auto* self = static_cast<State*>(cookie);
        ssize_t got;
        do
            got = ::read(self->fd, data, size);
        while (got < 0 && errno == EINTR);
        if (got > 0)
            self->taken.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
        return got;
    }

    // The stream only reports where it stands (ftell); stdio subtracts
    // what its buffer still holds.  Nothing seeks it.
    static int seek(void* cookie, off64_t* offset, int whence)
    {
        if (*offset != 0 || whence != SEEK_CUR) {
            errno = ESPIPE;
            return -1;
        }
        *offset = static_cast<off64_t>(static_cast<State*>(cookie)->taken.load(std::memory_order_relaxed));
        return 0;
    }
};

ReadStream::ReadStream() : state_(std::make_unique<State>()) {}

ReadStream::~ReadStream()
{
    if (state_->stream != nullptr)
        std::fclose(state_->stream);
}

int ReadStream::open(int fd)
{
    state_->fd = fd;
    struct stat status {};
    state_->neverWaits = fstat(fd, &status) == 0 && (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode));
    state_->stream =
        fopencookie(state_.get(), "rb", cookie_io_functions_t{&State::read, nullptr, &State::seek, nullptr});
    if (state_->stream == nullptr)
        return ENOMEM;
    std::setvbuf(state_->stream, state_->buffer.data(), _IOFBF, state_->buffer.size());
    // One thread reads it: stdio need not lock it for each call.
    __fsetlocking(state_->stream, FSETLOCKING_BYCALLER);
    return 0;
}

std::FILE* ReadStream::get() const
{
    return state_->stream;
}

std::uint64_t ReadStream::position() const
{
    const long at = std::ftell(state_->stream);
    return at > 0 ? static_cast<std::uint64_t>(at) : 0;
}

std::uint64_t ReadStream::taken() const
{
    return state_->taken.load(std::memory_order_relaxed);
}

bool ReadStream::mayWait() const
{
    return !state_->neverWaits;
}

// glibc's getc_unlocked() reads its get area the same way.
std::size_t bufferedBytes(std::FILE* stream, const unsigned char*& next)
{
    next = reinterpret_cast<const unsigned char*>(stream->_IO_read_ptr);
    return stream->_IO_read_ptr < stream->_IO_read_end ? static_cast<std::size_t>(stream->_IO_read_end - stream->_IO_read_ptr) : 0;
}

void skipBuffered(std::FILE* stream, std::size_t n)
{
    stream->_IO_read_ptr += n;
}

namespace {

// A failed write returns 0 with errno set, never -1: stdio would subtract a
// negative count from what it still has to write, and go on past the
// caller's bytes.  Fewer bytes than asked set the stream's error indicator.
ssize_t refuseWrite(int error)
{
    errno = error;
    return 0;
}

} // namespace

// Unbuffered: each write reaches the sink as it was made.
struct CallbackStream::State {
    Sink sink;
    std::FILE* stream = nullptr;
    int error = 0;

    static ssize_t write(void* cookie, const char* data, std::size_t size)
    {
        auto* self = static_cast<State*>(cookie);
        if (self->error == 0)
            self->error = self->sink(reinterpret_cast<const unsigned char*>(data), size);
        if (self->error != 0)
            return refuseWrite(self->error);
        return static_cast<ssize_t>(size);
    }
};

CallbackStream::CallbackStream() : state_(std::make_unique<State>()) {}

CallbackStream::~CallbackStream()
{
    close();
}

int CallbackStream::open(Sink sink)
{
    state_->sink = std::move(sink);
    state_->stream =
        fopencookie(state_.get(), "wb", cookie_io_functions_t{nullptr, &State::write, nullptr, nullptr});
    if (state_->stream == nullptr)
        return ENOMEM;
    std::setvbuf(state_->stream, nullptr, _IONBF, 0);
    // The module's thread alone writes it: stdio need not lock it.
    __fsetlocking(state_->stream, FSETLOCKING_BYCALLER);
    return 0;
}

std::FILE* CallbackStream::get() const
{
    return state_->stream;
}

int CallbackStream::close()
{
    if (state_->stream != nullptr)
        std::fclose(std::exchange(state_->stream, nullptr));
    return state_->error;
}

// Buffered as stdio buffers it: the source is asked for a buffer's worth at
// a time, or for as much as a large read wants at once.
struct SourceStream::State {
    Source source;
    std::FILE* stream = nullptr;

    static ssize_t read(void* cookie, char* into, std::size_t size)
    {
        auto* self = static_cast<State*>(cookie);
        return static_cast<ssize_t>(self->source(reinterpret_cast<unsigned char*>(into), size));
    }
};

SourceStream::SourceStream() : state_(std::make_unique<State>()) {}

SourceStream::~SourceStream()
{
    close();
}

int SourceStream::open(Source source)
{
    state_->source = std::move(source);
    state_->stream = fopencookie(state_.get(), "rb", cookie_io_functions_t{&State::read, nullptr, nullptr, nullptr});
    if (state_->stream == nullptr)
        return errno;
    // The module's thread alone reads it: stdio need not lock it.
    __fsetlocking(state_->stream, FSETLOCKING_BYCALLER);
    return 0;
}

std::FILE* SourceStream::get() const
{
    return state_->stream;
}

void SourceStream::close()
{
    if (state_->stream != nullptr)
        std::fclose(std::exchange(state_->stream, nullptr));
}

// The input's buffer is the caller's bytes themselves: stdio fills a buffer
// of the stream's whole size in one read, which finds the bytes in place,
// and the module's reads copy them out once.  It is made anew for each call,
// since stdio takes a buffer only before a stream's first read.  The output
// is unbuffered, so that the module's one write per chunk goes straight
// into gathered, and each write is marked with where the input's reader
// stood, which ftell tells through the input's seek function.
struct ChunkStreams::State {
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
    std::size_t read = 0;
    ByteBuffer* gathered = nullptr;
    std::vector<WriteMark> marks;
    int error = 0;
    std::FILE* input = nullptr;
    std::FILE* output = nullptr;

    static ssize_t readBytes(void* cookie, char* data, std::size_t size)
    {
        auto* self = static_cast<State*>(cookie);
        const std::size_t n = std::min(size, self->size - self->read);
        const unsigned char* from = self->bytes + self->read;
        if (reinterpret_cast<const unsigned char*>(data) != from)
            std::memcpy(data, from, n);
        self->read += n;
        return static_cast<ssize_t>(n);
    }

    // The input is only asked where it stands (ftell); stdio takes off what
    // its buffer holds.  Nothing seeks it.
    static int tellBytes(void* cookie, off64_t* offset, int whence)
    {
        if (*offset != 0 || whence != SEEK_CUR) {
            errno = ESPIPE;
            return -1;
        }
        *offset = static_cast<off64_t>(static_cast<State*>(cookie)->read);
        return 0;
    }

    // No exception may cross stdio's frames: no memory to gather into is a
    // failed write, told by collect().  A write is taken whole or not at
    // all: its mark is made first, and taken back if its bytes find no room,
    // so that a refused write leaves no bytes behind to be written again.
    static ssize_t writeBytes(void* cookie, const char* data, std::size_t size)
    {
        auto* self = static_cast<State*>(cookie);
        if (self->error != 0)
            return refuseWrite(self->error);
        const long at = std::ftell(self->input);
        const std::size_t marked = self->marks.size();
        try {
            self->marks.push_back(WriteMark{static_cast<std::uint64_t>(std::max(at, 0L)), 0});
            self->gathered->append(data, size);
        } catch (const std::bad_alloc&) {
            self->marks.resize(marked);
            self->error = ENOMEM;
            return refuseWrite(self->error);
        }
        self->marks.back().outputEnd = self->gathered->size();
        return static_cast<ssize_t>(size);
    }

    void close()
    {
        if (input != nullptr)
            std::fclose(std::exchange(input, nullptr));
        if (output != nullptr)
            std::fclose(std::exchange(output, nullptr));
    }
};

ChunkStreams::ChunkStreams() : state_(std::make_unique<State>()) {}

ChunkStreams::~ChunkStreams()
{
    state_->close();
}

// The output is made at the first call and kept; the input, anew for each.
// Nothing sets the input's offset, so that ftell always asks tellBytes.
int ChunkStreams::prepare(unsigned char* bytes, std::size_t size, ByteBuffer& gathered)
{
    State& s = *state_;
    // What the last call left is gone first, so that a failure here leaves
    // no marks of that call and nothing read.
    s.marks.clear();
    s.read = 0;
    if (s.input != nullptr)
        std::fclose(std::exchange(s.input, nullptr));
    s.input = fopencookie(&s, "rb", cookie_io_functions_t{&State::readBytes, nullptr, &State::tellBytes, nullptr});
    if (s.input == nullptr)
        return ENOMEM;
    if (size > 0)
        std::setvbuf(s.input, reinterpret_cast<char*>(bytes), _IOFBF, size);
    // One call at a time uses them: stdio need not lock them for each of
    // the module's reads and writes.
    __fsetlocking(s.input, FSETLOCKING_BYCALLER);
    if (s.output == nullptr) {
        s.output = fopencookie(&s, "wb", cookie_io_functions_t{nullptr, &State::writeBytes, nullptr, nullptr});
        if (s.output == nullptr)
            return ENOMEM;
        std::setvbuf(s.output, nullptr, _IONBF, 0);
        __fsetlocking(s.output, FSETLOCKING_BYCALLER);
    }
    s.bytes = bytes;
    s.size = size;
    std::clearerr(s.output);
    s.gathered = &gathered;
    s.error = 0;
    return 0;
}

std::FILE* ChunkStreams::input() const
{
    return state_->input;
}

std::FILE* ChunkStreams::output() const
{
    return state_->output;
}

int ChunkStreams::collect()
{
    return state_->error;
}

// Nothing was read where no input could be made.
std::uint64_t ChunkStreams::inputRead() const
{
    if (state_->input == nullptr)
        return 0;
    const long at = std::ftell(state_->input);
    return at > 0 ? static_cast<std::uint64_t>(at) : 0;
}

const std::vector<WriteMark>& ChunkStreams::marks() const
{
    return state_->marks;
}

} // namespace qvxinflate::platform
