// Streams over descriptors, functions and memory on Windows: the C
// runtime's own, over files and pipes (platform.h).
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>

#include "platform/windows/handles.h"

namespace qvxinflate::platform {

namespace {

// n random letters and digits, ASCII, for the system's W functions.
std::wstring randomWideLetters(std::size_t n)
{
    const std::string letters = randomLetters(n);
    return std::wstring(letters.begin(), letters.end());
}

// A name for a pipe of the tool's own, which no other process guesses.
std::wstring newPipeName()
{
    static std::atomic<unsigned> made{0};
    return L"\\\\.\\pipe\\qvxinflate-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(made.fetch_add(1)) + L"-" + randomWideLetters(16);
}

// A pipe that holds size bytes, whose write end is overlapped, so that a
// write can be started at one moment and waited for at another, and whose
// read end is an ordinary one, for the C runtime.  Neither is inherited.
int makeFeedPipe(DWORD size, OwnedHandle& readEnd, OwnedHandle& writeEnd)
{
    const std::wstring name = newPipeName();
    OwnedHandle server(CreateNamedPipeW(name.c_str(),
                                        PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                        1, size, 0, 0, nullptr));
    if (!server.valid())
        return lastError();
    OwnedHandle client(
        CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!client.valid())
        return lastError();
    readEnd = std::move(client);
    writeEnd = std::move(server);
    return 0;
}

// A stdio stream over handle, which then owns it; on failure the handle
// is closed.
int toStream(OwnedHandle& handle, int flags, const char* mode, std::FILE*& stream)
{
    int fd = -1;
    if (const int error = toDescriptor(handle, flags, fd))
        return error;
    std::FILE* made = _fdopen(fd, mode);
    if (made == nullptr) {
        const int error = errno;
        _close(fd);
        return error;
    }
    stream = made;
    return 0;
}

// An anonymous pipe that holds size bytes, neither end inherited.
int makePipe(DWORD size, OwnedHandle& readEnd, OwnedHandle& writeEnd)
{
    HANDLE readHandle = INVALID_HANDLE_VALUE;
    HANDLE writeHandle = INVALID_HANDLE_VALUE;
    if (!CreatePipe(&readHandle, &writeHandle, nullptr, size))
        return lastError();
    readEnd = OwnedHandle(readHandle);
    writeEnd = OwnedHandle(writeHandle);
    return 0;
}

int threadError(const std::system_error& error)
{
    return error.code().value() != 0 ? error.code().value() : EAGAIN;
}

} // namespace

// An input on a disk is read through the C runtime's own stream over a
// duplicate of the descriptor, which shares its position: what the reader
// has taken is the stream's position (the C runtime's, which knows what it
// holds in its buffer) less where it started.  The C runtime locks the
// stream for each call, so another thread may ask.
//
// An input with no position (a pipe, a console) is copied by a thread of
// its own (the feeder) into a pipe that the reader reads unbuffered, so
// that what the reader has not taken is what the pipe holds.  The feeder
// starts each write to the pipe and counts its bytes under its lock, and
// waits for the write outside the lock: the bytes of a write under way
// are in the pipe already, where PeekNamedPipe counts them, so the count
// less what the pipe holds, both read under that lock, is what the reader
// has taken.  The feeder waits only on its input and on the pipe, each in
// a blocking call.  A read of the input that fails makes the reader's read
// at that point fail.  It holds a handle of its own to the input; once the
// stream is closed, its write fails and it stops, and one still waiting
// for its input then is left to end with the process.
struct ReadStream::State {
    static constexpr DWORD kPipeSize = 64u << 10;

    struct Feed {
        OwnedHandle input{INVALID_HANDLE_VALUE};
        OwnedHandle pipeWrite{INVALID_HANDLE_VALUE};
        OwnedHandle writeDone{INVALID_HANDLE_VALUE};  // the event of the write under way
        std::vector<char> buffer;
        std::mutex lock;
        std::uint64_t fed = 0;  // what was written to the pipe, a write under way included

        // The end of the input, or of the pipe's reader, closes the pipe:
        // the reader then finds its end.
        void run()
        {
            for (;;) {
                DWORD got = 0;
                if (!ReadFile(input.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
                    if (GetLastError() != ERROR_BROKEN_PIPE)
                        failReader();
                    break;
                }
                if (got == 0 || !pass(got))
                    break;
            }
            pipeWrite.close();
        }

        // An input that fails is no end of it: once the reader has taken
        // every byte before the failure (FlushFileBuffers waits for that on
        // a pipe's server end), the pipe is disconnected, and the reader's
        // next read fails.
        void failReader()
        {
            if (FlushFileBuffers(pipeWrite.get()))
                DisconnectNamedPipe(pipeWrite.get());
        }

        // Writes the buffer's first size bytes to the pipe.  False once the
        // pipe's reader is gone.
        bool pass(DWORD size)
        {
            OVERLAPPED overlapped {};
            overlapped.hEvent = writeDone.get();
            {
                const std::lock_guard<std::mutex> held(lock);
                if (!WriteFile(pipeWrite.get(), buffer.data(), size, nullptr, &overlapped) &&
                    GetLastError() != ERROR_IO_PENDING)
                    return false;
                fed += size;
            }
            DWORD wrote = 0;
            return GetOverlappedResult(pipeWrite.get(), &overlapped, &wrote, TRUE) && wrote == size;
        }
    };

    std::FILE* stream = nullptr;
    HANDLE pipeRead = INVALID_HANDLE_VALUE;  // the stream's own, with a feeder
    std::int64_t start = 0;
    std::shared_ptr<Feed> feed;

    int openOnDisk(int fd)
    {
        const int copy = _dup(fd);
        if (copy < 0)
            return errno;
        std::FILE* made = _fdopen(copy, "rb");
        if (made == nullptr) {
            const int error = errno;
            _close(copy);
            return error;
        }
        std::setvbuf(made, nullptr, _IOFBF, kBufferSize);
        start = std::max<std::int64_t>(_ftelli64(made), 0);
        stream = made;
        return 0;
    }

    int openFed(HANDLE input)
    {
        auto made = std::make_shared<Feed>();
        OwnedHandle readEnd(INVALID_HANDLE_VALUE);
        if (const int error = makeFeedPipe(kPipeSize, readEnd, made->pipeWrite))
            return error;
        HANDLE self = GetCurrentProcess();
        HANDLE inputCopy = INVALID_HANDLE_VALUE;
        if (!DuplicateHandle(self, input, self, &inputCopy, 0, FALSE, DUPLICATE_SAME_ACCESS))
            return lastError();
        made->input = OwnedHandle(inputCopy);
        made->writeDone = OwnedHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!made->writeDone.valid())
            return lastError();
        made->buffer.resize(kBufferSize);
        HANDLE readHandle = readEnd.get();
        std::FILE* reading = nullptr;
        if (const int error = toStream(readEnd, _O_RDONLY, "rb", reading))
            return error;
        // Unbuffered: the pipe holds what the reader has not taken yet.
        std::setvbuf(reading, nullptr, _IONBF, 0);
        try {
            std::thread([made] { made->run(); }).detach();
        } catch (const std::system_error& error) {
            std::fclose(reading);
            return threadError(error);
        }
        stream = reading;
        pipeRead = readHandle;
        feed = std::move(made);
        return 0;
    }

    // Bytes in the pipe not yet read.  A pipe that cannot be peeked at is
    // empty and closed, or disconnected after a failed input, which drops
    // what it held.
    DWORD unread() const
    {
        DWORD available = 0;
        return PeekNamedPipe(pipeRead, nullptr, 0, nullptr, &available, nullptr) ? available : 0;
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
    HANDLE input = handleOf(fd);
    if (input == INVALID_HANDLE_VALUE)
        return EBADF;
    if (GetFileType(input) == FILE_TYPE_DISK)
        return state_->openOnDisk(fd);
    return state_->openFed(input);
}

std::FILE* ReadStream::get() const
{
    return state_->stream;
}

std::uint64_t ReadStream::position() const
{
    if (state_->stream == nullptr)
        return 0;
    if (State::Feed* feed = state_->feed.get()) {
        const std::lock_guard<std::mutex> held(feed->lock);
        const DWORD unread = state_->unread();
        return feed->fed > unread ? feed->fed - unread : 0;
    }
    const std::int64_t position = _ftelli64(state_->stream);
    return position > state_->start ? static_cast<std::uint64_t>(position - state_->start) : 0;
}

// msvcrt's getc() reads its buffer the same way.
std::size_t bufferedBytes(std::FILE* stream, const unsigned char*& next)
{
    next = reinterpret_cast<const unsigned char*>(stream->_ptr);
    return stream->_cnt > 0 ? static_cast<std::size_t>(stream->_cnt) : 0;
}

void skipBuffered(std::FILE* stream, std::size_t n)
{
    stream->_ptr += n;
    stream->_cnt -= static_cast<int>(n);
}

// A pipe's bytes fed to the stream's own pipe are there to be read without
// waiting for the input.
std::uint64_t ReadStream::taken() const
{
    if (State::Feed* feed = state_->feed.get()) {
        const std::lock_guard<std::mutex> held(feed->lock);
        return feed->fed;
    }
    return position();
}

bool ReadStream::mayWait() const
{
    return state_->feed != nullptr;
}

// The stream is the write end of a pipe; a thread of the object's own (the
// pump) reads the other end in blocking reads and hands each piece it gets
// to the sink.  The writer waits only while the pipe is full.  Once the
// sink has failed, the pump keeps its error and closes its end of the
// pipe: a write to the pipe under way then, and every later one, fails as
// a write to a broken pipe, so that the writer never waits for good.
// close() flushes the stream and closes the write end, which the pump
// takes for the end once it has handed on every byte before it.
//
// The stream is buffered, and goes to the pipe a buffer at a time: each
// write to a pipe is a call into the system (under wine, a round trip to
// the wine server), and decompressInventor() writes 1 KiB at a time.  So a
// write made after the sink failed may still succeed, into the buffer, as
// one may into the pipe; the write that reaches the pipe fails, and
// close() tells of the failure whatever the writer saw.
struct CallbackStream::State {
    static constexpr DWORD kPipeSize = 256u << 10;
    static constexpr std::size_t kPieceSize = kPipeSize;

    Sink sink;
    std::FILE* stream = nullptr;
    OwnedHandle readEnd{INVALID_HANDLE_VALUE};
    std::vector<unsigned char> piece;
    std::atomic<int> error{0};
    std::thread pump;

    // Only the stream writes to the pipe, and it never writes nothing: a
    // read of nothing is the end too.
    void run()
    {
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(readEnd.get(), piece.data(), static_cast<DWORD>(piece.size()), &got, nullptr)) {
                if (GetLastError() != ERROR_BROKEN_PIPE)
                    error.store(lastError());
                break;
            }
            if (got == 0)
                break;
            if (const int failed = sink(piece.data(), got)) {
                error.store(failed);
                break;
            }
        }
        readEnd.close();
    }
};

CallbackStream::CallbackStream() : state_(std::make_unique<State>()) {}

CallbackStream::~CallbackStream()
{
    close();
}

int CallbackStream::open(Sink sink)
{
    State& s = *state_;
    OwnedHandle readEnd{INVALID_HANDLE_VALUE};
    OwnedHandle writeEnd{INVALID_HANDLE_VALUE};
    if (const int error = makePipe(State::kPipeSize, readEnd, writeEnd))
        return error;
    s.piece.resize(State::kPieceSize);
    std::FILE* made = nullptr;
    if (const int error = toStream(writeEnd, _O_WRONLY, "wb", made))
        return error;
    std::setvbuf(made, nullptr, _IOFBF, State::kPieceSize);
    s.sink = std::move(sink);
    s.readEnd = std::move(readEnd);
    try {
        s.pump = std::thread([&s] { s.run(); });
    } catch (const std::system_error& error) {
        std::fclose(made);
        s.readEnd.close();
        return threadError(error);
    }
    s.stream = made;
    return 0;
}

std::FILE* CallbackStream::get() const
{
    return state_->stream;
}

// A failure to flush the stream or close the write end is reported only
// when the sink has not failed first.
int CallbackStream::close()
{
    State& s = *state_;
    int closing = 0;
    if (s.stream != nullptr && std::fclose(std::exchange(s.stream, nullptr)) != 0)
        closing = errno;
    if (s.pump.joinable())
        s.pump.join();
    if (const int failed = s.error.load())
        return failed;
    return closing;
}

// The stream is the read end of a pipe; a thread of the object's own (the
// pump) asks the source for pieces and writes each into the other end, in
// blocking writes, and closes it at the source's end.  The reader waits
// only while the pipe is empty.  close() closes the read end, which fails
// a write of the pump's under way as a write to a broken pipe, so that the
// pump never waits for good.
struct SourceStream::State {
    static constexpr DWORD kPipeSize = 256u << 10;

    Source source;
    std::FILE* stream = nullptr;
    OwnedHandle writeEnd{INVALID_HANDLE_VALUE};
    std::vector<unsigned char> piece;
    std::thread pump;

    void run()
    {
        for (;;) {
            const std::size_t got = source(piece.data(), piece.size());
            if (got == 0)
                break;
            DWORD written = 0;
            if (!WriteFile(writeEnd.get(), piece.data(), static_cast<DWORD>(got), &written, nullptr))
                break;
        }
        writeEnd.close();
    }
};

SourceStream::SourceStream() : state_(std::make_unique<State>()) {}

SourceStream::~SourceStream()
{
    close();
}

int SourceStream::open(Source source)
{
    State& s = *state_;
    OwnedHandle readEnd{INVALID_HANDLE_VALUE};
    OwnedHandle writeEnd{INVALID_HANDLE_VALUE};
    if (const int error = makePipe(State::kPipeSize, readEnd, writeEnd))
        return error;
    s.piece.resize(State::kPipeSize);
    std::FILE* made = nullptr;
    if (const int error = toStream(readEnd, _O_RDONLY, "rb", made))
        return error;
    s.source = std::move(source);
    s.writeEnd = std::move(writeEnd);
    try {
        s.pump = std::thread([&s] { s.run(); });
    } catch (const std::system_error& error) {
        std::fclose(made);
        s.writeEnd.close();
        return threadError(error);
    }
    s.stream = made;
    return 0;
}

std::FILE* SourceStream::get() const
{
    return state_->stream;
}

void SourceStream::close()
{
    State& s = *state_;
    if (s.stream != nullptr)
        std::fclose(std::exchange(s.stream, nullptr));
    if (s.pump.joinable())
        s.pump.join();
}

namespace {

// A file in the temporary folder, open as an unbuffered stdio stream for
// reading and writing, and gone once the stream is closed: the system
// deletes it when its last handle is closed, however the tool ends.  Its
// pages stay in the file cache rather than being written out.  No other
// handle may be opened to it.
class TemporaryStream {
public:
    TemporaryStream() = default;
    ~TemporaryStream()
    {
        if (stream_ != nullptr)
            std::fclose(stream_);
    }
    TemporaryStream(const TemporaryStream&) = delete;
    TemporaryStream& operator=(const TemporaryStream&) = delete;

    // Returns 0 or the error.
    int open()
    {
        std::wstring folder(MAX_PATH + 1, L'\0');
        const DWORD length = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
        if (length == 0 || length >= folder.size())
            return length == 0 ? lastError() : ENAMETOOLONG;
        folder.resize(length);
        const std::wstring path = folder + L"qvxinflate-" + randomWideLetters(16) + L".tmp";
        OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        if (!file.valid())
            return lastError();
        std::FILE* made = nullptr;
        if (const int error = toStream(file, _O_RDWR, "w+b", made))
            return error;
        std::setvbuf(made, nullptr, _IONBF, 0);
        stream_ = made;
        return 0;
    }

    bool isOpen() const { return stream_ != nullptr; }
    std::FILE* get() const { return stream_; }
    int fd() const { return _fileno(stream_); }

private:
    std::FILE* stream_ = nullptr;
};

} // namespace

// Windows has no stream over memory: each of the two is a temporary file,
// made at the first prepare() and reused for every call after it, since
// neither making a file nor growing one again is free.  Both streams are
// unbuffered: the module makes a few reads and one write a chunk, each but
// the small ones of the record's head large, and those go straight between
// its buffers and the file cache.  Pipes would have to be made anew for
// each call, since a pipe ends only when closed, and be fed and drained by
// threads; under wine, where each transfer through a pipe goes by the wine
// server, they came out three to ten times slower, and slower still with
// many workers at once.
//
// rewind() both moves the file's position and clears the stream's end and
// error, which the call before left set.
struct ChunkStreams::State {
    TemporaryStream input;
    TemporaryStream output;
    std::uint64_t inputLength = 0;  // the input file's length, or more
    ByteBuffer* gathered = nullptr;
    std::vector<WriteMark> noMarks;

    int openFiles()
    {
        if (!input.isOpen()) {
            if (const int error = input.open())
                return error;
        }
        if (!output.isOpen()) {
            if (const int error = output.open())
                return error;
        }
        return 0;
    }

    // Makes the input file hold bytes[0, size) and nothing after them, and
    // rewinds its stream.  The bytes are written past the stream, which is
    // unbuffered and holds nothing, at the file's position that rewind()
    // set; so that position ends after them, where SetEndOfFile cuts.
    int fillInput(const unsigned char* bytes, std::size_t size)
    {
        std::rewind(input.get());
        const int writing = writeAll(input.fd(), bytes, size);
        const bool longer = inputLength > size;
        inputLength = std::max<std::uint64_t>(inputLength, size);
        if (writing != 0)
            return writing;
        if (longer) {
            if (!SetEndOfFile(handleOf(input.fd())))
                return lastError();
            inputLength = size;
        }
        std::rewind(input.get());
        return 0;
    }

    // Appends the first size bytes of the output file to gathered.
    int gather(std::size_t size)
    {
        std::rewind(output.get());
        const std::size_t before = gathered->size();
        if (size > std::numeric_limits<std::size_t>::max() - before)
            return ENOMEM;
        try {
            gathered->reserve(before + size);
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
        std::size_t filled = 0;
        while (filled < size) {
            int error = 0;
            const std::ptrdiff_t got = readSome(output.fd(), gathered->data() + before + filled, size - filled, error);
            if (got < 0)
                return error;
            if (got == 0)
                return EIO;  // the file is shorter than what was written to it
            filled += static_cast<std::size_t>(got);
        }
        gathered->resize(before + size);
        return 0;
    }
};

ChunkStreams::ChunkStreams() : state_(std::make_unique<State>()) {}

ChunkStreams::~ChunkStreams() = default;

int ChunkStreams::prepare(unsigned char* bytes, std::size_t size, ByteBuffer& gathered)
{
    State& s = *state_;
    s.gathered = nullptr;
    if (const int error = s.openFiles())
        return error;
    if (const int error = s.fillInput(bytes, size))
        return error;
    std::rewind(s.output.get());
    s.gathered = &gathered;
    return 0;
}

std::FILE* ChunkStreams::input() const
{
    return state_->input.get();
}

std::FILE* ChunkStreams::output() const
{
    return state_->output.get();
}

// The stream is unbuffered: every byte written to it is in the file, and
// its position is how many.  A write that failed left its reason in errno,
// on this thread, which made the call.
int ChunkStreams::collect()
{
    State& s = *state_;
    const int writeError = errno;
    if (s.gathered == nullptr)
        return 0;
    std::FILE* stream = s.output.get();
    if (std::ferror(stream) != 0)
        return writeError != 0 ? writeError : EIO;
    const std::int64_t written = _ftelli64(stream);
    if (written < 0)
        return errno;
    if (static_cast<std::uint64_t>(written) > std::numeric_limits<std::size_t>::max())
        return ENOMEM;
    const int error = s.gather(static_cast<std::size_t>(written));
    s.gathered = nullptr;
    return error;
}

// Nothing was read where no input could be made.
std::uint64_t ChunkStreams::inputRead() const
{
    if (!state_->input.isOpen())
        return 0;
    const std::int64_t at = _ftelli64(state_->input.get());
    return at > 0 ? static_cast<std::uint64_t>(at) : 0;
}

const std::vector<WriteMark>& ChunkStreams::marks() const
{
    return state_->noMarks;
}

} // namespace qvxinflate::platform
