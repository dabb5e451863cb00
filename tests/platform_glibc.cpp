// The tests' streams and memory on glibc systems: custom streams from
// fopencookie, guard pages from mmap, libraries from dlopen.
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace qvxtest {

namespace {

// A new file in the temporary folder holding content, opened with mode and
// already unlinked: it goes when the stream is closed.
std::FILE* openAnonymousFile(const Bytes& content, const char* mode)
{
    const char* folder = std::getenv("TMPDIR");
    std::string pattern = std::string(folder != nullptr ? folder : "/tmp") + "/qvx-test-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0)
        throw std::runtime_error("mkstemp failed: " + std::string(std::strerror(errno)));
    const bool written = content.empty() ||
                         write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    std::FILE* stream = written ? std::fopen(pattern.c_str(), mode) : nullptr;
    unlink(pattern.c_str());
    if (stream == nullptr)
        throw std::runtime_error("cannot make the temporary file " + pattern);
    return stream;
}

} // namespace

RecordingOutput::RecordingOutput(std::optional<std::size_t> failAfterWrites)
    : failAfterWrites_(failAfterWrites)
{
    cookie_io_functions_t functions{};
    functions.write = &RecordingOutput::write;
    stream_ = fopencookie(this, "w", functions);
    if (stream_ == nullptr)
        throw std::runtime_error("fopencookie failed");
    std::setvbuf(stream_, nullptr, _IONBF, 0);
}

RecordingOutput::~RecordingOutput()
{
    std::fclose(stream_);
}

bool RecordingOutput::seesEachWrite()
{
    return true;
}

Bytes RecordingOutput::bytes() const
{
    return bytes_;
}

void RecordingOutput::setErrorIndicator()
{
    // The stream has no read function: reading fails and sets the indicator.
    std::fgetc(stream_);
}

ssize_t RecordingOutput::write(void* cookie, const char* data, std::size_t size)
{
    auto* self = static_cast<RecordingOutput*>(cookie);
    if (self->failAfterWrites_ && self->sizes_.size() >= *self->failAfterWrites_) {
        errno = ENOSPC;
        return -1;
    }
    self->sizes_.push_back(size);
    self->bytes_.insert(self->bytes_.end(), data, data + size);
    return static_cast<ssize_t>(size);
}

InputFile::InputFile(const Bytes& content) : stream_(openAnonymousFile(content, "rb")) {}

InputFile::~InputFile()
{
    std::fclose(stream_);
}

void InputFile::setErrorIndicator()
{
    // A write to a stream opened for reading fails and sets the indicator.
    std::fputc(0, stream_);
}

std::FILE* openFullOutput(bool unbuffered)
{
    std::FILE* stream = std::fopen("/dev/full", "wb");
    if (stream == nullptr)
        throw std::runtime_error("cannot open /dev/full");
    if (unbuffered)
        std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

FailingInput::FailingInput(const Bytes& content, std::size_t good)
    : content_(content), good_(good)
{
    cookie_io_functions_t functions{};
    functions.read = &FailingInput::read;
    stream_ = fopencookie(this, "r", functions);
    if (stream_ == nullptr)
        throw std::runtime_error("fopencookie failed");
}

FailingInput::~FailingInput()
{
    std::fclose(stream_);
}

bool FailingInput::available()
{
    return true;
}

ssize_t FailingInput::read(void* cookie, char* data, std::size_t size)
{
    auto* self = static_cast<FailingInput*>(cookie);
    if (self->offset_ >= self->good_) {
        errno = EIO;
        return -1;
    }
    const std::size_t n = std::min(size, self->good_ - self->offset_);
    std::memcpy(data, self->content_.data() + self->offset_, n);
    self->offset_ += n;
    return static_cast<ssize_t>(n);
}

GuardedBytes::GuardedBytes(const Bytes& content)
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t dataPages = (content.size() + page - 1) / page;
    mappingSize_ = (dataPages + 1) * page;
    void* m = mmap(nullptr, mappingSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        throw std::runtime_error("mmap failed");
    mapping_ = static_cast<unsigned char*>(m);
    unsigned char* guard = mapping_ + dataPages * page;
    if (mprotect(guard, page, PROT_NONE) != 0)
        throw std::runtime_error("mprotect failed");
    data_ = guard - content.size();
    size_ = static_cast<std::uint32_t>(content.size());
    std::copy(content.begin(), content.end(), data_);
}

GuardedBytes::~GuardedBytes()
{
    munmap(mapping_, mappingSize_);
}

long peakResidentKiB()
{
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        throw std::runtime_error("getrusage failed");
    return usage.ru_maxrss;
}

LoadedLibrary::LoadedLibrary(const std::string& file)
    : handle_(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL))
{
    if (handle_ == nullptr)
        error_ = dlerror();
}

LoadedLibrary::~LoadedLibrary()
{
    if (handle_ != nullptr)
        dlclose(handle_);
}

void* LoadedLibrary::symbol(const std::string& name)
{
    void* address = dlsym(handle_, name.c_str());
    if (address == nullptr)
        error_ = dlerror();
    return address;
}

} // namespace qvxtest
