// Writes overlapped with decompression: buffers of decompressed bytes are
// queued in order, and a writer thread hands every buffer that is ready to
// the destination in one vector write, then gives each back to its owner
// for reuse.  When no thread can be started, the buffers are written on the
// caller's thread instead.  The thread allocates nothing of its own, and an
// exception that reaches it fails the output as a failed write does: the
// caller learns of it from error() and gets it back, to end the run with,
// from rethrowFailure().
#ifndef QVXINFLATE_WRITER_H
#define QVXINFLATE_WRITER_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "adler32.h"
#include "background_thread.h"
#include "byte_buffer.h"
#include "platform/platform.h"

namespace qvxinflate {

// Takes back the buffers it submitted, once their bytes are written or,
// after a failed write, dropped.  Called on the writer's thread (or on the
// thread that submits, when there is no writer thread) with no lock of the
// writer's held; it must not call the Writer, and should neither allocate
// nor throw: an exception from it fails the output (Writer::error()).
class BufferOwner {
public:
    virtual void takeBack(ByteBuffer&& buffer, std::uint64_t token) = 0;

protected:
    ~BufferOwner() = default;
};

class Writer {
public:
    // Writes to fd, which stays the caller's; with fd -1 the bytes go
    // nowhere and are only counted.  Each byte that reaches fd is added to
    // written, which must outlive this object.
    Writer(int fd, std::atomic<std::uint64_t>& written);
    // Drops what is queued and not yet written, and stops the thread.
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Queues buffer to be written after every buffer queued before it; it
    // goes back to owner, with token, once written.  Never blocks on the
    // destination.  Returns false once the output has failed; the buffer
    // then goes back to its owner unwritten.
    bool submit(ByteBuffer buffer, BufferOwner& owner, std::uint64_t token);
    // Waits until every buffer submitted so far is written or dropped.
    // Returns error().
    int drain();
    // drain(), then writes size bytes at data on the caller's thread, with
    // nothing copied, for output too large to hold twice.  Not while
    // another thread submits.  Returns 0, or the error of the first write
    // that failed.
    int writeNow(const unsigned char* data, std::size_t size);
    // drain(), then stops the thread.
    int finish();
    // What failed the output first, or 0: the error (platform.h) of a write
    // that failed, or for an exception that the writer caught (no room in
    // the queue, an owner's takeBack() that threw), ENOMEM for
    // std::bad_alloc and EIO for any other.  Any thread.
    int error() const { return error_.load(); }
    // Throws the exception that failed the output, if one did, as if it
    // had been thrown on the caller's thread; else returns.  Call once
    // error() is not 0.
    void rethrowFailure() const;

private:
    struct Queued {
        ByteBuffer buffer;
        BufferOwner* owner;
        std::uint64_t token;
    };

    void writeOut(std::vector<Queued>& batch);
    void giveBack(Queued& queued) noexcept;
    void run() noexcept;
    void serve();
    void stop();
    void fail(int error, std::exception_ptr exception = nullptr) noexcept;
    void failByCaughtException() noexcept;

    int fd_;
    std::atomic<std::uint64_t>& written_;
    // The first failure: claimed once, its exception (if any) set, and then
    // error_, so that whoever sees error_ sees the exception too.
    std::atomic<bool> failed_{false};
    std::exception_ptr exception_;
    std::atomic<int> error_{0};
    std::mutex mutex_;
    std::condition_variable workReady_;
    std::condition_variable drained_;
    std::deque<Queued> queue_;
    std::vector<platform::ConstBytes> pieces_;  // of the batch being written
    std::vector<Queued> batch_;                 // taken by the thread
    std::vector<Queued> inline_;                // written on the caller's thread
    bool busy_ = false;       // the thread holds a batch
    bool stopping_ = false;
    std::atomic<bool> dropping_{false};
    BackgroundThread thread_;
};

// The module's many small writes of an in-memory stream, copied into a few
// large buffers for a Writer, so that the module waits only when all of
// them are queued.  The bytes' Adler-32 is taken as the writer gives each
// buffer back, off the thread that appends.  Used on one thread.
class CopyingBuffers : private BufferOwner {
public:
    explicit CopyingBuffers(Writer& writer);
    // Waits until the writer has given back every buffer.
    ~CopyingBuffers();
    CopyingBuffers(const CopyingBuffers&) = delete;
    CopyingBuffers& operator=(const CopyingBuffers&) = delete;

    // Copies data into the buffers.  Returns 0, or the error that fails the
    // write: the writer's first failed write, or ENOMEM.
    int append(const unsigned char* data, std::size_t size);
    // Queues the buffer being filled.
    void flush();
    // Waits until the writer has given back every buffer, and returns the
    // Adler-32 of every byte appended.
    std::uint32_t checksum();

private:
    // Eight buffers of 256 KiB for an in-memory stream's writes: small
    // enough to stay in the caches between the copy in and the write out,
    // large enough for few system calls.
    static constexpr std::size_t kBufferSize = std::size_t{256} << 10;
    static constexpr std::size_t kBufferCount = 8;

    void takeBack(ByteBuffer&& buffer, std::uint64_t token) override;
    ByteBuffer takeEmptyBuffer();

    Writer& writer_;
    ByteBuffer current_;
    std::mutex mutex_;
    std::condition_variable bufferBack_;
    // The buffers back from the writer, the first emptyCount_ of them: as
    // many as were made at most, so that giving one back on the writer's
    // thread allocates nothing.
    std::array<ByteBuffer, kBufferCount> empty_;
    std::size_t emptyCount_ = 0;
    std::size_t made_ = 0;
    std::size_t out_ = 0;   // queued with the writer
    std::mutex checksumLock_;
    std::uint32_t checksum_ = kAdler32Start;
};

} // namespace qvxinflate

#endif
