// What qvxinflate needs from the system, in the two forms it is built in:
// POSIX (platform/posix/: Linux with glibc) and Windows (platform/windows/:
// MinGW-w64 with msvcrt).  CMake compiles the folder of one of them, and
// platform/common.cpp, the parts that both share, for either; everything
// else in tools/ is written once against this header.  It is a leaf: it
// knows nothing of the tool above it.
//
// Files are C runtime descriptors (int) on both: on Windows each is made
// from a HANDLE with _open_osfhandle and read and written in binary mode.
//
// Names and text are UTF-8 on both: on POSIX a name is the bytes the system
// takes, on Windows it is converted to and from the UTF-16 of the system's
// W functions, and a name that does not convert fails with EILSEQ.
//
// Errors are ints: an errno value, or on Windows a system error code that
// has no errno of its own, negated.  Functions that can fail return 0 or
// such an error and change nothing the caller owns on failure, unless they
// say otherwise.  errorText() gives the reason's words for messages.
//
// Unless a function says otherwise, it may be called from any thread.
#ifndef QVXINFLATE_PLATFORM_H
#define QVXINFLATE_PLATFORM_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "byte_buffer.h"

namespace qvxinflate {

namespace platform {

// Whether this is the Windows build, for what differs in words only (the
// help names what the platform has).
#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

#ifdef _WIN32
// The signal that a closed pipe would end the run with; Windows has none,
// and a closed pipe is a failed write there.
constexpr int kClosedPipeSignal = 13;
#else
constexpr int kClosedPipeSignal = SIGPIPE;
#endif

// The module's file, as messages name it.
#ifdef _WIN32
constexpr const char* kModuleFile = "QVXzlibIntfa.dll";
#else
constexpr const char* kModuleFile = "libQVXzlibIntfa.so";
#endif

constexpr int kStandardInput = 0;
constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;

// The reason error names: strerror's words for an errno value, the
// system's own message for a Windows error code.
std::string errorText(int error);

// Sets the process up before anything else runs: standard descriptors
// that were left closed are held by descriptors that fail every use
// (POSIX), standard input and output are switched to binary mode
// (Windows); a closed pipe shows as a failed write (EPIPE) and a file past
// the size limit (ulimit -f) as a failed write (EFBIG), and whether the
// tool was started with SIGPIPE ignored is noted; the termination handlers
// are installed (see TerminationSignalsHeld).  Call once, first thing in
// main().
void setUpProcess();

// What the program's entry point receives its arguments in: main's bytes
// on POSIX; on Windows wmain's UTF-16 (the program is linked with
// -municode), since the ANSI code page's argv loses what that code page
// cannot hold.
#ifdef _WIN32
using ArgumentChar = wchar_t;
#else
using ArgumentChar = char;
#endif

// The program's arguments, argv[0] first, as UTF-8.  Returns 0, or EILSEQ
// when an argument is not valid UTF-16 (a lone surrogate), unconvertible
// its index.
int programArguments(int argc, ArgumentChar** argv, std::vector<std::string>& arguments,
                     std::size_t& unconvertible);

// Writes text, UTF-8, for the user to read on stream, standard output or
// standard error: on POSIX, and on Windows when the stream is not a
// console (a pipe, a file), its bytes through stdio, so that the stream's
// buffering and error indicator apply as to any other write; on a Windows
// console, after what stdio holds for it, as UTF-16 through WriteConsoleW,
// each \n as \r\n on standard error as its text mode writes it elsewhere.
// Bytes that are not UTF-8 show there as U+FFFD.  Each call is one write
// where the system allows, so that lines from two threads do not mix.  It
// does not throw: where memory for the conversion runs out, the bytes go
// as they are.
void writeText(std::FILE* stream, const char* text, std::size_t size);

// True when fd is a terminal: a tty, or on Windows a console (not NUL,
// which the C runtime's _isatty counts as one).
bool isTerminal(int fd);

// The width in columns of the terminal on fd, or 80 when it is not known.
std::size_t terminalWidth(int fd);

// What stat tells of a file, as far as the tool needs it.
struct FileStatus {
    enum class Kind { regular, directory, other };
    Kind kind = Kind::other;
    // A regular file's size in bytes, or a block device's; else 0.
    std::uint64_t size = 0;
    // Together they name the file: st_dev and st_ino, or on Windows the
    // volume's serial number and the file's index.
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    // Whether device and index are known: always on POSIX; on Windows for
    // files on a disk, not for pipes and devices.
    bool identified = false;
    // POSIX only, 0 on Windows: the permission bits, the owner and group.
    std::uint32_t mode = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;

    bool regular() const { return kind == Kind::regular; }
};

// Whether a and b are known to be the same file.
bool sameFile(const FileStatus& a, const FileStatus& b);

// Fills status for an open descriptor.  Returns 0 or the error.
int statusOf(int fd, FileStatus& status);
// Fills status for the file that path names, through symbolic links.
// Returns 0 or the error (ENOENT when nothing is there).
int statusOf(const std::string& path, FileStatus& status);
// Whether path names anything at all, a symbolic link to nothing included.
bool nameTaken(const std::string& path);
// The path of the file that path finally names, through every symbolic
// link.  Returns 0 or the error.
int resolvePath(const std::string& path, std::string& resolved);

// The folder part of path ("." when it has none) and the last part.
struct PathParts {
    std::string folder;
    std::string base;
};
PathParts splitPath(const std::string& path);
// name in folder (folder as splitPath gives it).
std::string joinPath(const std::string& folder, const std::string& name);

// Opens path for reading; a folder opens too, so that statusOf can tell
// it is one.  On success fd is the caller's to close with closeFile.
// Returns 0 or the error.
int openForReading(const std::string& path, int& fd);
// Opens an existing file (a device, a FIFO) for writing in place.
int openForWriting(const std::string& path, int& fd);
// Creates a new file at path, failing with EEXIST when the name is taken,
// never following a link there.  It gets the access a new file gets, or
// with replaced (the status of the file at replacedPath that it is to
// replace), where that file is the tool's user's own, that file's access
// (POSIX: its permission bits, access ACL and, where allowed, group; on
// Windows a new file always gets its folder's).  fd is the caller's.
int createExclusive(const std::string& path, const FileStatus* replaced, const std::string& replacedPath, int& fd);
// Closes fd.  Returns 0 or the error (an interrupted close counts as
// done).
int closeFile(int fd);
// Removes the file at path; a failure is not reported.
void removeFile(const std::string& path);

// Reads at most size bytes.  Returns the bytes read, 0 at the end, or -1
// with the reason in error.  Retries on EINTR.
std::ptrdiff_t readSome(int fd, void* data, std::size_t size, int& error);
// A run of bytes for writeVector().
struct ConstBytes {
    const void* data;
    std::size_t size;
};
// Writes all of pieces[0, count), in order, with as few system calls as
// the system allows (writev).  Returns 0 or the error.  Retries on EINTR.
int writeVector(int fd, const ConstBytes* pieces, std::size_t count);
// When fd is a pipe, raises its capacity as far as the system lets an
// unprivileged process (F_SETPIPE_SZ up to /proc/sys/fs/pipe-max-size), so
// that a writer with much to write makes fewer, larger writes.  A refusal
// changes nothing and is not reported.
void enlargePipe(int fd);
// The descriptor's offset, or 0 where it has none (a pipe).
std::uint64_t currentOffset(int fd);
// Moves a file's offset to offset; does nothing where it has none.
void setOffset(int fd, std::uint64_t offset);
// Whether fd is a standard descriptor that was left closed and is held by
// setUpProcess()'s stand-in, which fails every use.
bool isHeldClosed(int fd);

// Writes a regular file's data out to the disk (fsync, FlushFileBuffers).
int syncFile(int fd);
// Writes a folder's entries out (fsync of the folder); does nothing on
// Windows, where moveIntoPlace writes the rename through itself.
int syncFolder(const std::string& folder);

// Moves a closed file from temporary to target.  Without replaceExisting,
// a file that exists at target by then is kept and the result is EEXIST.
// With sync, Windows writes the rename through to the disk before this
// returns; POSIX needs syncFolder() after it.  Returns 0 or the error.
int moveIntoPlace(const std::string& temporary, const std::string& target, bool replaceExisting, bool sync);

// The processors this process may run on (its affinity mask), at least 1.
unsigned usableProcessors();
// The machine's physical memory in bytes, or 0 when it is not known.
std::uint64_t physicalMemory();
// The process's limit on its address space in bytes (ulimit -v), or 0 for
// none.
std::uint64_t addressSpaceLimit();
// The address space the process has mapped now, as that limit counts it, or
// 0 when it is not known.
std::uint64_t addressSpaceInUse();
// The address space a Thread takes beside the memory it uses, with the
// allocator tuned for one heap (tuneAllocator): its stack.
std::uint64_t addressSpacePerThread();
// Tunes the allocator for the tool's buffers.  Allocations of largeFrom
// bytes or more are mapped on their own and given back to the system when
// freed (buffer_cache.h keeps those it means to reuse).  With oneHeap,
// every thread allocates from one heap, rather than each from one of its
// own that reserves address space beside what it holds (glibc reserves 64
// MiB for each), and the heap gives back what is freed at its top: under a
// limit on the address space, the threads then take no more of it than
// their stacks and what they hold.  Without it, memory freed at the top of
// a heap is kept, since small buffers are allocated and freed for every
// chunk.  Does nothing where the allocator has no such settings.  Call
// before threads are started.
void tuneAllocator(std::size_t largeFrom, bool oneHeap);
// Gives the system back what the allocator keeps of memory freed, as far as
// it can.
void returnFreeMemory();

// n letters and digits, as random as the system gives.
std::string randomLetters(std::size_t n);

// How the tool ends on a signal that would end it (POSIX: SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGALRM, SIGUSR1 and the like; Windows: Ctrl-C,
// Ctrl-Break, the console being closed): it removes its own temporary
// output file, clears the progress line, and then ends as the signal
// would have ended it (128+N to a POSIX shell; STATUS_CONTROL_C_EXIT on
// Windows).  A signal that the tool was started with ignored stays
// ignored.
//
// On POSIX the handler does only what is safe in a signal handler
// (unlink, write, raise), so it works on whichever thread the signal
// lands; on Windows it runs on a thread of the system's.

// The file that the handler removes, or null for none.  The string must
// stay unchanged while it is registered.  Change it only while the signals
// are held back (TerminationSignalsHeld), so that no signal finds a file
// created but not yet registered, or renamed but still registered.
void setFileToRemoveOnSignal(const char* path);

// The width of the progress line on screen, which the handler blanks out;
// 0 when none is shown.
void setProgressWidthOnScreen(std::size_t width);

// Whether a closed pipe should end the run as SIGPIPE would (quietly, 141):
// yes on POSIX, unless whoever started the tool had SIGPIPE ignored, who
// then gets the failed write reported, as cat and gzip do; never on
// Windows.
bool closedPipeEndsBySignal();

// Ends the process by sig's default action, as if it had arrived now.
[[noreturn]] void endBySignal(int sig);

// Holds back the termination signals for its lifetime; one that arrives
// meanwhile is handled when it ends.  Holds nest on one thread.  On POSIX
// it holds them back on the calling thread, and a thread started meanwhile
// keeps them held back for good, so that only the main thread handles
// them; on Windows it holds back the handler for the whole process.
class TerminationSignalsHeld {
public:
    TerminationSignalsHeld();
    ~TerminationSignalsHeld();
    TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
    TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;

    // Keeps them held back after this object is gone, for the rest of the
    // run: once the output is in place, a signal would only make a finished
    // run look failed.
    void keepForGood();

private:
    bool keptForGood_ = false;
};

// A thread of the tool's own.  It starts with the termination signals held
// back (TerminationSignalsHeld), for good, so that they reach the main
// thread.  On POSIX its stack is this object's, mapped when it starts and
// unmapped once it is joined, where glibc keeps stacks of its own making for
// later threads, in the address space that a limit counts.
class Thread {
public:
    Thread();
    // Joins the thread, if it runs.
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Runs body on a new thread; body must not throw.  Call once.  Returns
    // 0, or the error when no thread can be started (no memory for its
    // stack, no process slot), and the caller then does without.  name, a
    // string that outlives the thread, of at most 15 bytes, is what the
    // system shows of it (POSIX: its comm, as ps -L and gdb show it, set
    // before body runs); without one it keeps the process's.  Windows names
    // no thread.
    int start(std::function<void()> body, const char* name = nullptr);
    // Whether start() succeeded and join() has not been called since.
    bool joinable() const;
    // Waits for the thread to end.
    void join();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A stdio stream that reads a descriptor from where it stands and tells
// where its reader stands, pipes included: glibc's fopencookie on POSIX,
// the C runtime's own stream on Windows, fed through a pipe of its own
// when the input is not a file.  position() and taken() may be called from
// any thread while the stream is read.
class ReadStream {
public:
    // The buffer it reads the descriptor into.
    static constexpr std::size_t kBufferSize = std::size_t{64} << 10;

    // Throws std::bad_alloc when there is no memory for its buffer.
    ReadStream();
    // Closes the stream, not the descriptor.
    ~ReadStream();
    ReadStream(const ReadStream&) = delete;
    ReadStream& operator=(const ReadStream&) = delete;

    // Makes the stream read fd, which stays the caller's and must outlive
    // this object.  Call once.  Returns 0 or the error.
    int open(int fd);
    // Owned by this object; null until open() succeeded.
    std::FILE* get() const;
    // Where the stream's reader stands: the bytes it has taken.
    std::uint64_t position() const;
    // The bytes taken from the descriptor so far, which the stream's reader
    // can have without waiting: at most a buffer ahead of position() (on
    // Windows, with the pipe that feeds the stream).  Cheaper, for a
    // progress line and for telling whether a read may wait.
    std::uint64_t taken() const;
    // Whether reading more than was taken may wait for the descriptor: a
    // pipe or a terminal, not a regular file or a block device.
    bool mayWait() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The bytes that stream holds read ahead, as the C library's own getc()
// takes them: where the next of them is, and how many there are (0 where
// it holds none).  A reader that makes many small reads may copy n of them
// itself and skip them with skipBuffered(), in place of a read call.  Not
// while another thread uses the stream.
std::size_t bufferedBytes(std::FILE* stream, const unsigned char*& next);
void skipBuffered(std::FILE* stream, std::size_t n);

// A stdio stream whose writes are handed to a function, for a module call
// whose output the caller takes as it comes.  On POSIX the stream is
// fopencookie's, unbuffered, and the sink gets each write as the module
// made it; on Windows the stream is the write end of a pipe, and a thread
// of the object's own hands the sink what it reads from the other end, in
// pieces of its own sizes.
class CallbackStream {
public:
    // Takes the bytes of one write; returns 0 or the error that fails it.
    // Called on one thread at a time.
    using Sink = std::function<int(const unsigned char* data, std::size_t size)>;

    CallbackStream();
    // Closes the stream, if still open.
    ~CallbackStream();
    CallbackStream(const CallbackStream&) = delete;
    CallbackStream& operator=(const CallbackStream&) = delete;

    // Opens the stream onto sink.  Call once.  Returns 0 or the error.
    int open(Sink sink);
    // Owned by this object; null until open() succeeded or after close().
    std::FILE* get() const;
    // Closes the stream once every byte written to it has reached the sink.
    // Returns 0, or the first error the sink returned.
    int close();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A stdio stream whose reads take their bytes from a function, for a module
// call that reads what the caller hands it as it comes.  On POSIX the
// stream is fopencookie's, and the source is asked on the thread that
// reads; on Windows the stream is the read end of a pipe, and a thread of
// the object's own writes into the other end what it asks of the source.
class SourceStream {
public:
    // Puts up to size bytes at into and returns how many; 0 for the end.
    // Called on one thread at a time.
    using Source = std::function<std::size_t(unsigned char* into, std::size_t size)>;

    SourceStream();
    // Closes the stream, if still open.
    ~SourceStream();
    SourceStream(const SourceStream&) = delete;
    SourceStream& operator=(const SourceStream&) = delete;

    // Opens the stream onto source.  Call once.  Returns 0 or the error.
    int open(Source source);
    // Owned by this object; null until open() succeeded or after close().
    std::FILE* get() const;
    // Closes the stream; the source is not asked again.
    void close();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Where the input of a module call over bytes in memory stood when the call
// wrote to its output, and where that write ended in what was gathered.
struct WriteMark {
    std::uint64_t inputRead;
    std::size_t outputEnd;
};

// Whether ChunkStreams marks each write: on POSIX, whose streams are the
// tool's own; not on Windows, where the C runtime writes their files
// itself.
#ifdef _WIN32
constexpr bool kChunkStreamsMarkWrites = false;
#else
constexpr bool kChunkStreamsMarkWrites = true;
#endif

// The two streams of one module call over bytes in memory: input() reads a
// copy of what prepare() was given, from its start, and output() appends
// what is written to it to a buffer.  POSIX makes them with fopencookie;
// Windows, which has no stream over memory, with two temporary files that
// stay in the file cache.  Made once and reused for call after call; one
// call at a time on each object.
class ChunkStreams {
public:
    ChunkStreams();
    ~ChunkStreams();
    ChunkStreams(const ChunkStreams&) = delete;
    ChunkStreams& operator=(const ChunkStreams&) = delete;

    // Readies input() to read exactly bytes[0, size) and output() to append
    // to gathered; bytes and gathered must outlive the call that follows,
    // and bytes must not change until it is over: input() may read them in
    // place, as its buffer.  Returns 0 or the error.
    int prepare(unsigned char* bytes, std::size_t size, ByteBuffer& gathered);
    std::FILE* input() const;
    std::FILE* output() const;
    // After the call: gathered holds every byte written to output() after
    // what it held before.  Returns 0, or the error that kept a write from
    // being gathered (ENOMEM when gathered could not grow).
    int collect();
    // After the call: how far input() was read.
    std::uint64_t inputRead() const;
    // With kChunkStreamsMarkWrites, after the call: a mark for each write
    // to output(), in order; else none.
    const std::vector<WriteMark>& marks() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Pages of the address space that the system handed out: where they begin
// and how many bytes they span (mapped, or on Windows reserved).  They are
// the caller's to give back with the function that matches the one that
// made them.
struct Pages {
    void* begin = nullptr;
    std::size_t size = 0;
};

// Maps the first size bytes of the regular file open on fd, read-only, to
// be read from start to end.  Returns 0, ENOMEM when there is no address
// space for it, or another error when the file cannot be mapped (sysfs,
// some FUSE and network file systems; it is then to be read instead).
int mapFileReadOnly(int fd, std::size_t size, Pages& pages);
// Unmaps what mapFileReadOnly() mapped, or the zero pages that the guard
// put in its place.
void unmapFile(const Pages& pages);

// size bytes of fresh pages, readable and writable, for a buffer of its
// own, which no other allocation shares, so that it goes back to the
// system whole; null when there is no memory for them.  Give them back
// with unmapBuffer(), with the same size.
void* mapBuffer(std::size_t size);
void unmapBuffer(void* buffer, std::size_t size);

// Fresh anonymous pages, readable and writable, whose first size bytes can
// be used; no page is taken until written.  On 64-bit Windows the room
// reserved is past the largest in-memory stream, so that they grow in place.
// Returns 0 or the error.
int reserveAnonymous(std::size_t size, Pages& pages);
// Makes the first size bytes of anonymous pages usable, keeping the first
// used bytes; pages may move (mremap; on 32-bit Windows, a copy).  Returns
// 0 or the error (ENOMEM past the room reserved); on failure pages are as
// they were.
int growAnonymous(Pages& pages, std::size_t used, std::size_t size);
// Gives anonymous pages back.
void releaseAnonymous(const Pages& pages);

// A mapped file that shrinks under the tool (POSIX), or whose pages cannot
// be read in any more (Windows: a network file gone; a local one cannot
// shrink while mapped), would end the tool with SIGBUS or an in-page error
// at the first page lost.  While a mapping is guarded, a handler puts zero
// pages in place of the pages lost and guardedMappingLost() turns true for
// it; nothing read from it since is to be trusted.  One mapping is guarded
// at a time: guard it once mapped, and unguard it before it is unmapped.
// Call both on the thread that uses the mapping.
void guardMapping(const Pages& pages);
void unguardMapping();
// Whether pages (the mapping guarded last) lost pages.  May be called from
// any thread.
bool guardedMappingLost(const Pages& pages);

} // namespace platform

} // namespace qvxinflate

#endif
