// What qvxinflate learns about each file it decompresses, and the table
// that -l prints from it.
//
// A container's chunks are seen from outside the module: ChunkRecorder
// hears each chunk's buffers being allocated and its output being written
// (module_events.h), and reads the input's position at those moments, so
// the container is never read a second time.
#ifndef QVXINFLATE_LISTING_H
#define QVXINFLATE_LISTING_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "input.h"
#include "module_events.h"

namespace qvxinflate {

struct ChunkRow {
    enum class State { ok, skipped, failed };
    std::uint64_t index = 0;  // 1 for the container's first chunk record
    std::uint64_t start = 0;  // the record's first byte, from the container's start
    std::uint64_t end = 0;    // one past its last byte
    std::uint64_t decompressed = 0;
    State state = State::ok;
};

// Hears one container call on input.  Each chunk's row is handed to onRow
// once it is known how the chunk ended: when the next chunk begins, or at
// finish().  A chunk that wrote nothing was skipped when its data starts
// as a stream that needs a preset dictionary, and decompressed to nothing
// otherwise.  A call that fails within a record's size fields gets a failed
// row for that record.  Positions are counted from where input stands now;
// the first record starts at firstRecord, after the prefix and header.
class ChunkRecorder : public ModuleEvents {
public:
    using RowHandler = std::function<void(const ChunkRow&)>;
    ChunkRecorder(Input& input, std::uint64_t firstRecord, RowHandler onRow);

    void allocated(std::size_t size) override;
    void wrote(std::size_t size) noexcept override;

    // After the call: the chunk still open was skipped when the call
    // succeeded, and failed when it did not.
    void finish(bool succeeded);

private:
    void handOver();

    Input& input_;
    std::uint64_t base_;
    std::uint64_t recordsEnd_;  // where the records heard so far end
    RowHandler onRow_;
    std::optional<ChunkRow> open_;   // the chunk whose outcome is not known yet
    bool written_ = false;           // open_'s output was written
    bool awaitingStatedSize_ = false;  // the next allocation is open_'s U buffer
    std::uint64_t chunks_ = 0;
};

// One file as -l reports it.
struct FileReport {
    std::string name;                // as messages show it
    std::uint64_t compressed = 0;    // bytes read from the input
    std::uint64_t decompressed = 0;  // bytes the module wrote
    bool ok = false;
    std::vector<ChunkRow> chunks;    // torvane, where chunks can be heard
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
    // The grand total, printed only when more than one file was listed.
    void finish();

private:
    void streamFile(const FileReport& report);
    void containerFile(const FileReport& report);

    Kind kind_;
    bool robot_;
    std::FILE* out_;
    std::uint64_t files_ = 0;
    std::uint64_t failed_ = 0;
    std::uint64_t compressed_ = 0;
    std::uint64_t decompressed_ = 0;
};

} // namespace qvxinflate

#endif
