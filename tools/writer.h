// Writes overlapped with decompression: what the module writes is copied
// into a few large buffers, and a writer thread hands each full buffer to
// the destination, so that the module waits only when every buffer is full.
// When no thread can be started, the buffers are written on the caller's
// thread instead.
#ifndef QVXINFLATE_WRITER_H
#define QVXINFLATE_WRITER_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qvxinflate {

class BufferedWriter {
public:
    // Writes to fd, which stays the caller's, and adds each byte that
    // reaches it to written.
    BufferedWriter(int fd, std::atomic<std::uint64_t>& written);
    // Writes what is still buffered, unless abandon() was called, and
    // stops the thread.
    ~BufferedWriter();
    BufferedWriter(const BufferedWriter&) = delete;
    BufferedWriter& operator=(const BufferedWriter&) = delete;

    // Copies data into the buffers.  False, with errno set to the reason
    // (an error as platform.h has them), once a write to the destination
    // has failed.
    bool append(const char* data, std::size_t size);

    // Writes everything buffered, waits for it and stops the thread.
    // Returns 0, or the error (platform.h) of the first write that failed.
    int finish();

    // Drops what is buffered and not yet written, and stops the thread.
    void abandon();

    // The error (platform.h) of the first write that failed, or 0.
    int error() const { return error_.load(); }

private:
    struct Buffer {
        std::unique_ptr<char[], void (*)(void*)> bytes;
        std::size_t used = 0;
    };

    Buffer* takeEmptyBuffer();
    void submit(Buffer* buffer);
    void writeOut(Buffer& buffer);
    void run();
    void stop();

    int fd_;
    std::atomic<std::uint64_t>& written_;
    std::atomic<int> error_{0};
    std::vector<Buffer> buffers_;     // reserved up front: pointers stay valid
    Buffer* current_ = nullptr;       // being filled by append()
    std::mutex mutex_;
    std::condition_variable workReady_;
    std::condition_variable bufferFree_;
    std::vector<Buffer*> full_;       // waiting for the thread, in order
    std::vector<Buffer*> empty_;
    bool stopping_ = false;
    bool dropping_ = false;
    std::thread thread_;
};

} // namespace qvxinflate

#endif
