// -M, --memlimit: a bound on the buffers the module allocates for a chunk.
//
// The module allocates each chunk's buffers with new[] at the sizes the
// record states, so qvxinflate, as the module's host, replaces the global
// operator new[] and counts what it hands out.  The limit bounds the total
// held at once, as xz's and zstd's limits bound their total memory: a
// container's compressed and decompressed buffers of one chunk together.
// The tool's own buffers are not allocated with new[] and do not count.
#ifndef QVXINFLATE_MEMORY_LIMIT_H
#define QVXINFLATE_MEMORY_LIMIT_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

namespace qvxinflate {

// An allocation with new[] that would take the total past the limit; size
// is the total it would have made.
class MemoryLimitExceeded : public std::bad_alloc {
public:
    MemoryLimitExceeded(std::uint64_t size, std::uint64_t limit);
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// An allocation with new[] that the system refused; size is what was asked.
class AllocationFailed : public std::bad_alloc {
public:
    explicit AllocationFailed(std::size_t size) : size_(size) {}
    std::size_t size() const { return size_; }
    const char* what() const noexcept override { return "out of memory"; }

private:
    std::size_t size_;
};

// Sets the limit in bytes; 0, the default, means none.
void setChunkMemoryLimit(std::uint64_t bytes);

} // namespace qvxinflate

#endif
