#include "writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform.h"

namespace qvxinflate {

namespace {

// Eight buffers of 256 KiB: small enough to stay in the caches between the
// copy in and the write out (four of 1 MiB cost a tenth more CPU time on a
// container written to a file), large enough for few system calls.
constexpr std::size_t kBufferSize = std::size_t{256} << 10;
constexpr std::size_t kBufferCount = 8;

} // namespace

BufferedWriter::BufferedWriter(int fd, std::atomic<std::uint64_t>& written)
    : fd_(fd), written_(written)
{
    // Never more than kBufferCount buffers: no list grows once made.
    buffers_.reserve(kBufferCount);
    empty_.reserve(kBufferCount);
    full_.reserve(kBufferCount);
    try {
        // The thread keeps the termination signals held back, so that they
        // reach the main thread.
        const platform::TerminationSignalsHeld held;
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread (no memory for its stack, or no process slot): the
        // buffers are written on the caller's thread.
    }
}

BufferedWriter::~BufferedWriter()
{
    stop();
}

BufferedWriter::Buffer* BufferedWriter::takeEmptyBuffer()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!empty_.empty()) {
            Buffer* buffer = empty_.back();
            empty_.pop_back();
            return buffer;
        }
        // One buffer is enough without a thread; more only overlap writes.
        const std::size_t wanted = thread_.joinable() ? kBufferCount : 1;
        if (buffers_.size() < wanted) {
            if (void* bytes = std::malloc(kBufferSize)) {
                buffers_.push_back(Buffer{{static_cast<char*>(bytes), &std::free}, 0});
                return &buffers_.back();
            }
            if (buffers_.empty())
                throw std::bad_alloc();
        }
        // With fewer buffers than wanted, the ones there are go round.
        bufferFree_.wait(lock, [this] { return !empty_.empty(); });
    }
}

bool BufferedWriter::append(const char* data, std::size_t size)
{
    while (size > 0) {
        if (const int error = error_.load()) {
            errno = error;
            return false;
        }
        if (current_ == nullptr)
            current_ = takeEmptyBuffer();
        const std::size_t n = std::min(size, kBufferSize - current_->used);
        std::memcpy(current_->bytes.get() + current_->used, data, n);
        current_->used += n;
        data += n;
        size -= n;
        if (current_->used == kBufferSize)
            submit(std::exchange(current_, nullptr));
    }
    return true;
}

void BufferedWriter::submit(Buffer* buffer)
{
    if (!thread_.joinable()) {
        writeOut(*buffer);
        empty_.push_back(buffer);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        full_.push_back(buffer);
    }
    workReady_.notify_one();
}

void BufferedWriter::writeOut(Buffer& buffer)
{
    if (error_.load() == 0) {
        if (const int error = platform::writeAll(fd_, buffer.bytes.get(), buffer.used))
            error_.store(error);
        else
            written_.fetch_add(buffer.used, std::memory_order_relaxed);
    }
    buffer.used = 0;
}

void BufferedWriter::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        workReady_.wait(lock, [this] { return !full_.empty() || stopping_; });
        if (full_.empty())
            return;
        Buffer* buffer = full_.front();
        full_.erase(full_.begin());
        if (dropping_) {
            buffer->used = 0;
        } else {
            lock.unlock();
            writeOut(*buffer);
            lock.lock();
        }
        empty_.push_back(buffer);
        bufferFree_.notify_one();
    }
}

void BufferedWriter::stop()
{
    if (current_ != nullptr && current_->used > 0)
        submit(std::exchange(current_, nullptr));
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    workReady_.notify_one();
    thread_.join();
}

int BufferedWriter::finish()
{
    stop();
    return error_.load();
}

void BufferedWriter::abandon()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropping_ = true;
        for (Buffer* buffer : full_)
            buffer->used = 0;
    }
    if (current_ != nullptr)
        current_->used = 0;
    stop();
}

} // namespace qvxinflate
