#include "input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <limits>
#include <new>
#include <utility>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "failure.h"
#include "quote.h"

namespace qvxinflate {

namespace {

// Reads from a pipe go straight into anonymous pages that grow by remapping,
// so that nothing is copied or zero-filled ahead, and the pages in use are
// the bytes read.
constexpr std::size_t kFirstPipeCapacity = std::size_t{1} << 20;
constexpr std::size_t kPipeReadStep = std::size_t{1} << 20;
// Stream buffer for the container: the size fields are small reads, so a
// larger buffer saves system calls on containers of small chunks.
constexpr std::size_t kStreamBufferSize = std::size_t{64} << 10;

// "4 GiB - 1" for a limit one byte short of whole GiB, else its bytes.
std::string limitText(std::uint64_t limit)
{
    constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
    if ((limit + 1) % kGiB == 0)
        return std::to_string((limit + 1) / kGiB) + " GiB - 1";
    return std::to_string(limit);
}

[[noreturn]] void failTooLarge(const std::string& name, std::uint64_t size, std::uint64_t limit)
{
    throw Failure(kExitTrouble, name + ": " + std::to_string(size) +
                                    " bytes is too large for one in-memory stream (at most " + limitText(limit) +
                                    " bytes)");
}

[[noreturn]] void failTooLargeUnknown(const std::string& name, std::uint64_t limit)
{
    throw Failure(kExitTrouble,
                  name + ": too large for one in-memory stream (more than " + limitText(limit) + " bytes)");
}

std::size_t pageSize()
{
    static const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t roundUpToPages(std::size_t n)
{
    return (n + pageSize() - 1) / pageSize() * pageSize();
}

// The one file mapping that the SIGBUS handler may repair.
std::atomic<std::uintptr_t> guardedBegin{0};
std::atomic<std::uintptr_t> guardedEnd{0};
std::atomic<std::size_t> guardedPageSize{0};
std::atomic<bool> mappingLost{false};
struct sigaction previousBusAction {};

extern "C" void onBusError(int sig, siginfo_t* info, void*)
{
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const std::uintptr_t begin = guardedBegin.load();
    const std::uintptr_t end = guardedEnd.load();
    if (address >= begin && address < end) {
        const std::uintptr_t page = address & ~(guardedPageSize.load() - 1);
        void* replaced = mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (replaced != MAP_FAILED) {
            mappingLost.store(true);
            return;  // the faulting read now finds zeros
        }
    }
    // Not ours, or not repairable: the fault ends the process, as it would
    // have without this handler.
    std::signal(sig, SIG_DFL);
}

void guardMapping(void* pages, std::size_t pagesSize)
{
    guardedPageSize.store(pageSize());
    guardedBegin.store(reinterpret_cast<std::uintptr_t>(pages));
    guardedEnd.store(reinterpret_cast<std::uintptr_t>(pages) + pagesSize);
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previousBusAction);
}

void unguardMapping()
{
    sigaction(SIGBUS, &previousBusAction, nullptr);
    guardedBegin.store(0);
    guardedEnd.store(0);
}

} // namespace

InputBytes::InputBytes(void* mapping, std::size_t size)
    : pages_(mapping), pagesSize_(roundUpToPages(size)), size_(size), fileMapping_(true)
{
    guardMapping(pages_, pagesSize_);
}

InputBytes InputBytes::anonymous(std::size_t size)
{
    void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        throw std::bad_alloc();
    InputBytes bytes;
    bytes.pages_ = pages;
    bytes.pagesSize_ = size;
    bytes.size_ = size;
    return bytes;
}

void InputBytes::grow()
{
    if (size_ > std::numeric_limits<std::size_t>::max() / 2)
        throw std::bad_alloc();
    void* grown = mremap(pages_, pagesSize_, size_ * 2, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED)
        throw std::bad_alloc();
    pages_ = grown;
    pagesSize_ = size_ = size_ * 2;
}

InputBytes::~InputBytes()
{
    release();
}

void InputBytes::release()
{
    if (pages_ == nullptr)
        return;
    if (fileMapping_)
        unguardMapping();
    munmap(pages_, pagesSize_);
    pages_ = nullptr;
}

InputBytes::InputBytes(InputBytes&& other) noexcept
    : pages_(std::exchange(other.pages_, nullptr)),
      pagesSize_(std::exchange(other.pagesSize_, 0)),
      size_(std::exchange(other.size_, 0)),
      fileMapping_(std::exchange(other.fileMapping_, false))
{
}

InputBytes& InputBytes::operator=(InputBytes&& other) noexcept
{
    if (this != &other) {
        release();
        pages_ = std::exchange(other.pages_, nullptr);
        pagesSize_ = std::exchange(other.pagesSize_, 0);
        size_ = std::exchange(other.size_, 0);
        fileMapping_ = std::exchange(other.fileMapping_, false);
    }
    return *this;
}

const std::atomic<bool>& InputBytes::lost()
{
    return mappingLost;
}

Input::Input(const std::string& path)
{
    if (path == "-") {
        name_ = "stdin";
        fd_ = STDIN_FILENO;
    } else {
        name_ = shownName(path);
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            failWithError(name_ + ": cannot open", errno);
        ownsFd_ = true;
    }
    // A standard descriptor that was closed is held by an O_PATH one.
    const int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0 && (flags & O_PATH) != 0)
        failWithError(name_ + ": cannot read", EBADF);
    if (fstat(fd_, &status_) != 0)
        failWithError(name_ + ": cannot read", errno);
    if (S_ISDIR(status_.st_mode))
        throw Failure(kExitTrouble, name_ + ": is a directory");
    const off_t offset = lseek(fd_, 0, SEEK_CUR);
    startOffset_ = offset > 0 ? static_cast<std::uint64_t>(offset) : 0;
}

Input::~Input()
{
    // A file shared with the processes after this one (standard input
    // redirected from a file) is left where its reader stopped, as stdio
    // leaves it, not where reading ahead stopped.
    if (S_ISREG(status_.st_mode) && (stream_ != nullptr || readWhole_)) {
        const std::uint64_t stop = readWhole_ ? *size() : position();
        [[maybe_unused]] const off_t ignored = lseek(fd_, static_cast<off_t>(startOffset_ + stop), SEEK_SET);
    }
    if (stream_ != nullptr)
        std::fclose(stream_);
    if (ownsFd_)
        close(fd_);
}

InputBytes Input::loadWhole(std::uint64_t limit)
{
    // Standard input named again: what the first took is gone.
    if (readWhole_)
        return InputBytes();
    InputBytes bytes = loadRemaining(limit);
    readWhole_ = true;
    return bytes;
}

InputBytes Input::loadRemaining(std::uint64_t limit)
{
    const std::uint64_t knownSize = sizeFromStatus();
    // A regular file of size 0 may still have content (as /proc files do).
    if (knownSize == 0)
        return readAll(limit);
    const std::uint64_t remaining = knownSize > startOffset_ ? knownSize - startOffset_ : 0;
    if (remaining > limit)
        failTooLarge(name_, remaining, limit);
    if (!S_ISREG(status_.st_mode) || startOffset_ != 0 || remaining == 0)
        return readAll(limit);

    // Files that cannot be mapped (sysfs, some FUSE and network file
    // systems) are read instead.
    const auto size = static_cast<std::size_t>(remaining);
    void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (mapping == MAP_FAILED && errno == ENOMEM)
        throw std::bad_alloc();
    if (mapping == MAP_FAILED)
        return readAll(limit);
    madvise(mapping, size, MADV_SEQUENTIAL);
    return InputBytes(mapping, size);
}

std::uint64_t Input::sizeFromStatus() const
{
    if (S_ISREG(status_.st_mode))
        return static_cast<std::uint64_t>(status_.st_size);
    std::uint64_t size = 0;
    if (S_ISBLK(status_.st_mode) && ioctl(fd_, BLKGETSIZE64, &size) == 0)
        return size;
    return 0;
}

// Reads until the end of input, and never more than limit + 1 bytes, so
// that an input too large is refused the moment it is known to be.
InputBytes Input::readAll(std::uint64_t limit)
{
    InputBytes bytes = InputBytes::anonymous(kFirstPipeCapacity);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size())
            bytes.grow();
        const std::uint64_t room =
            std::min<std::uint64_t>({bytes.size() - filled, kPipeReadStep, limit + 1 - filled});
        const ssize_t got = read(fd_, bytes.data() + filled, static_cast<std::size_t>(room));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            failWithError(name_ + ": read failed", errno);
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
        if (filled > limit)
            failTooLargeUnknown(name_, limit);
    }
    bytes.shrinkTo(filled);
    return bytes;
}

std::FILE* Input::stream()
{
    if (stream_ != nullptr)
        return stream_;
    streamBuffer_.resize(kStreamBufferSize);
    std::FILE* stream = fopencookie(
        this, "rb", cookie_io_functions_t{&Input::cookieRead, nullptr, &Input::cookieSeek, nullptr});
    if (stream == nullptr)
        failWithError(name_ + ": cannot read", errno);
    std::setvbuf(stream, streamBuffer_.data(), _IOFBF, streamBuffer_.size());
    stream_ = stream;
    return stream_;
}

ssize_t Input::cookieRead(void* cookie, char* data, std::size_t size)
{
    auto* self = static_cast<Input*>(cookie);
    ssize_t got;
    do
        got = read(self->fd_, data, size);
    while (got < 0 && errno == EINTR);
    if (got > 0) {
        self->lastRead_ = data;
        self->lastReadStart_ = self->taken_.load(std::memory_order_relaxed);
        self->taken_.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
        self->keepPeekedBytes();
    }
    return got;
}

void Input::peekFrom(std::uint64_t from)
{
    peekStart_ = from;
    peeked_.clear();
    peeked_.reserve(kPeekSize);  // no allocation while stdio reads
    keepPeekedBytes();
}

// Copies what the last read holds of the bytes being peeked at.  stdio
// reads into its buffer and leaves those bytes in place until its reader
// has taken them, and peekFrom() is given a position the reader has not
// passed, so the bytes wanted from an earlier read are still there.
void Input::keepPeekedBytes()
{
    const std::uint64_t lastReadEnd = taken_.load(std::memory_order_relaxed);
    while (peeked_.size() < kPeekSize) {
        const std::uint64_t at = peekStart_ + peeked_.size();
        if (at < lastReadStart_ || at >= lastReadEnd)
            return;
        peeked_.push_back(static_cast<unsigned char>(lastRead_[at - lastReadStart_]));
    }
}

// The stream only reports where it stands (ftell), from the bytes it took;
// stdio subtracts what its buffer still holds.  Nothing seeks it.
int Input::cookieSeek(void* cookie, off64_t* offset, int whence)
{
    if (*offset != 0 || whence != SEEK_CUR) {
        errno = ESPIPE;
        return -1;
    }
    *offset = static_cast<off64_t>(static_cast<Input*>(cookie)->taken_.load(std::memory_order_relaxed));
    return 0;
}

std::uint64_t Input::position()
{
    const off64_t at = ftello64(stream());
    return at > 0 ? static_cast<std::uint64_t>(at) : 0;
}

std::optional<std::uint64_t> Input::size() const
{
    const auto fileSize = static_cast<std::uint64_t>(status_.st_size);
    if (!S_ISREG(status_.st_mode))
        return std::nullopt;
    return fileSize > startOffset_ ? fileSize - startOffset_ : 0;
}

std::optional<int> Input::percentRead() const
{
    const std::optional<std::uint64_t> total = size();
    if (!total || *total == 0)
        return std::nullopt;
    const std::uint64_t taken = taken_.load(std::memory_order_relaxed);
    return static_cast<int>(std::min(taken, *total) * 100 / *total);
}

} // namespace qvxinflate
