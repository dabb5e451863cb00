#include "writer.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <utility>

#include "adler32.h"
#include "platform/platform.h"

namespace qvxinflate {

namespace {

// The most buffers, and bytes, one vector write takes.  Bytes of a write
// stay held until it returns, and the chunks they belong to with them, so
// a write long enough to stall the workers is split; one buffer always
// goes.
constexpr std::size_t kMostPerBatch = 64;
constexpr std::size_t kMostBytesPerBatch = std::size_t{2} << 20;

} // namespace

Writer::Writer(int fd, std::atomic<std::uint64_t>& written) : fd_(fd), written_(written)
{
    // Writing allocates nothing: a batch holds at most kMostPerBatch
    // buffers, and the caller's thread writes one at a time.
    pieces_.reserve(kMostPerBatch);
    batch_.reserve(kMostPerBatch);
    inline_.reserve(1);
    // Without a thread, the buffers are written on the caller's thread.
    thread_.start([this] { run(); }, "qvx-writer");
}

// Without a thread nothing is ever queued; with one, stop() lets it give
// every buffer back.
Writer::~Writer()
{
    dropping_.store(true);
    stop();
}

bool Writer::submit(ByteBuffer buffer, BufferOwner& owner, std::uint64_t token)
{
    Queued queued{std::move(buffer), &owner, token};
    if (!thread_.running()) {
        inline_.push_back(std::move(queued));
        writeOut(inline_);
        return error_.load() == 0;
    }
    try {
        const std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(queued));
    } catch (const std::bad_alloc&) {
        // No room in the queue: the output cannot be written, which fails
        // it, and the buffer goes back unwritten.
        fail(ENOMEM, std::current_exception());
        giveBack(queued);
        return false;
    }
    workReady_.notify_one();
    return error_.load() == 0;
}

void Writer::rethrowFailure() const
{
    if (error_.load() != 0 && exception_)
        std::rethrow_exception(exception_);
}

// The first failure stands; a later one changes nothing.
void Writer::fail(int error, std::exception_ptr exception) noexcept
{
    if (failed_.exchange(true))
        return;
    exception_ = std::move(exception);
    error_.store(error);
}

// Called in a handler: the exception it handles fails the output.  Telling
// std::bad_alloc apart rethrows the exception object itself, which takes
// no memory.
void Writer::failByCaughtException() noexcept
{
    int error = EIO;
    try {
        throw;
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
    } catch (...) {
    }
    fail(error, std::current_exception());
}

// Writes the batch in one go, unless the output failed before or the queue
// is being dropped, and gives every buffer back.
void Writer::writeOut(std::vector<Queued>& batch)
{
    if (error_.load() == 0 && !dropping_) {
        pieces_.clear();
        std::uint64_t total = 0;
        for (const Queued& queued : batch) {
            pieces_.push_back(platform::ConstBytes{queued.buffer.data(), queued.buffer.size()});
            total += queued.buffer.size();
        }
        if (fd_ < 0)
            written_.fetch_add(total, std::memory_order_relaxed);
        else if (const int error = platform::writeVector(fd_, pieces_.data(), pieces_.size()))
            fail(error);
        else
            written_.fetch_add(total, std::memory_order_relaxed);
    }
    for (Queued& queued : batch)
        giveBack(queued);
    batch.clear();
}

// An owner that throws loses nothing else: every other buffer still goes
// back to its own.
void Writer::giveBack(Queued& queued) noexcept
{
    try {
        queued.owner->takeBack(std::move(queued.buffer), queued.token);
    } catch (...) {
        failByCaughtException();
    }
}

// What an owner throws is caught as its buffer goes back (giveBack()), and
// writing throws nothing; what is left to reach here is the lock's own
// std::system_error, after which no thread could use the writer: the
// output fails all the same, and the process goes on to report it.
void Writer::run() noexcept
{
    try {
        serve();
    } catch (...) {
        failByCaughtException();
    }
}

void Writer::serve()
{
    std::vector<Queued>& batch = batch_;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        workReady_.wait(lock, [this] { return !queue_.empty() || stopping_; });
        if (queue_.empty())
            return;
        std::size_t bytes = 0;
        while (!queue_.empty() && batch.size() < kMostPerBatch &&
               (batch.empty() || bytes + queue_.front().buffer.size() <= kMostBytesPerBatch)) {
            bytes += queue_.front().buffer.size();
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        busy_ = true;
        lock.unlock();
        writeOut(batch);
        lock.lock();
        busy_ = false;
        drained_.notify_all();
    }
}

int Writer::drain()
{
    if (thread_.running()) {
        std::unique_lock<std::mutex> lock(mutex_);
        drained_.wait(lock, [this] { return queue_.empty() && !busy_; });
    }
    return error_.load();
}

int Writer::writeNow(const unsigned char* data, std::size_t size)
{
    if (const int error = drain())
        return error;
    const platform::ConstBytes piece{data, size};
    if (fd_ >= 0) {
        if (const int error = platform::writeVector(fd_, &piece, 1)) {
            int none = 0;
            error_.compare_exchange_strong(none, error);
            return error_.load();
        }
    }
    written_.fetch_add(size, std::memory_order_relaxed);
    return 0;
}

void Writer::stop()
{
    thread_.stop(mutex_, stopping_, workReady_);
}

int Writer::finish()
{
    drain();
    stop();
    return error_.load();
}

CopyingBuffers::CopyingBuffers(Writer& writer) : writer_(writer) {}

CopyingBuffers::~CopyingBuffers()
{
    std::unique_lock<std::mutex> lock(mutex_);
    bufferBack_.wait(lock, [this] { return out_ == 0; });
}

ByteBuffer CopyingBuffers::takeEmptyBuffer()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (emptyCount_ > 0)
            return std::move(empty_[--emptyCount_]);
        if (made_ < kBufferCount) {
            ByteBuffer buffer;
            try {
                buffer.reserve(kBufferSize);
            } catch (const std::bad_alloc&) {
                // With fewer buffers than wanted, the ones there are go
                // round; with none, the write fails.
                if (made_ == 0)
                    throw;
                bufferBack_.wait(lock, [this] { return emptyCount_ > 0; });
                continue;
            }
            ++made_;
            return buffer;
        }
        bufferBack_.wait(lock, [this] { return emptyCount_ > 0; });
    }
}

int CopyingBuffers::append(const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        if (const int error = writer_.error())
            return error;
        if (current_.capacity() == 0) {
            try {
                current_ = takeEmptyBuffer();
            } catch (const std::bad_alloc&) {
                return ENOMEM;
            }
        }
        const std::size_t n = std::min(size, current_.capacity() - current_.size());
        std::copy(data, data + n, current_.data() + current_.size());
        current_.resize(current_.size() + n);
        data += n;
        size -= n;
        if (current_.size() == current_.capacity())
            flush();
    }
    return 0;
}

void CopyingBuffers::flush()
{
    if (current_.size() == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++out_;
    }
    writer_.submit(std::move(current_), *this, 0);
    current_ = ByteBuffer();
}

std::uint32_t CopyingBuffers::checksum()
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        bufferBack_.wait(lock, [this] { return out_ == 0; });
    }
    const std::lock_guard<std::mutex> lock(checksumLock_);
    return checksum_;
}

// The checksum has a lock of its own, so that the thread that appends never
// waits for it.
void CopyingBuffers::takeBack(ByteBuffer&& buffer, std::uint64_t)
{
    {
        const std::lock_guard<std::mutex> lock(checksumLock_);
        checksum_ = adler32Of(checksum_, buffer.data(), buffer.size());
    }
    buffer.clear();
    // Notified under the lock: once out_ is 0, the waiting destructor may
    // end this object.
    const std::lock_guard<std::mutex> lock(mutex_);
    empty_[emptyCount_++] = std::move(buffer);
    --out_;
    bufferBack_.notify_all();
}

} // namespace qvxinflate
