// What qvxinflate learns about each file it decompresses, and the table
// that -l prints from it.
#ifndef QVXINFLATE_LISTING_H
#define QVXINFLATE_LISTING_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>


namespace qvxinflate {

struct ChunkRow {
    enum class State { ok, skipped, failed };
    std::uint64_t index = 0;  // 1 for the container's first chunk record
    std::uint64_t start = 0;  // the record's first byte, from the container's start
    std::uint64_t end = 0;    // one past its last byte that the input held
    std::uint64_t decompressed = 0;
    State state = State::ok;
    bool cut = false;         // the input ended within the record
};

// One file as -l reports it.
struct FileReport {
    std::string name;                // as messages show it
    std::uint64_t compressed = 0;    // bytes read from the input
    std::uint64_t decompressed = 0;  // bytes the module wrote
    bool ok = false;
    std::vector<ChunkRow> chunks;    // torvane
    // inventor: the bytes after the stream's end, once it decompressed.
    std::optional<std::uint64_t> bytesAfterStream;
};

// Prints the tables of -l on out: one block per file, and a grand total
// after several.  robot selects the tab-separated form for scripts.
class ListPrinter {
public:
    enum class Kind { stream, container };
    ListPrinter(Kind kind, bool robot, std::FILE* out);

    void file(const FileReport& report);
    // A file that could not be listed (it could not be opened, say), which
    // the grand total counts as failed.
    void fileNotListed();
    // The grand total, printed only when more than one file was given.
    void finish();

private:
    void streamFile(const FileReport& report);
    void containerFile(const FileReport& report);

    Kind kind_;
    bool robot_;
    std::FILE* out_;
    std::uint64_t files_ = 0;   // every file, listed or not, for the grand total
    std::uint64_t listed_ = 0;  // files with a table: the header and blank lines follow these
    std::uint64_t failed_ = 0;
    std::uint64_t compressed_ = 0;
    std::uint64_t decompressed_ = 0;
};

} // namespace qvxinflate

#endif
