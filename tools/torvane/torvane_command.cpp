// torvane: a Torvane 2006 chunked container.  The tool reads the container
// itself and hands its records, in batches, to a pool of threads that call
// decompressTorvane2006 on in-memory streams (chunk_pool.h), so that chunks
// decompress on several threads and every record's place and fate is known
// for -l, -M and the warnings.  What it writes and reports is what one call
// over the whole container would give.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>

#include "bounds.h"
#include "torvane/chunk_diagnosis.h"
#include "torvane/chunk_pool.h"
#include "command.h"
#include "container_format.h"
#include "torvane/container_reader.h"
#include "failure.h"
#include "platform/platform.h"
#include "print.h"

namespace qvxinflate {

namespace {

// What the warnings and -l need of a container's chunks.
struct ChunkLog {
    bool keepRows = false;
    std::vector<ChunkRow> rows;
    std::uint64_t decompressed = 0;
    std::uint64_t skipped = 0;
    std::optional<Record> firstSkipped;
    std::optional<Record> completeButCut;  // the last record: cut, but its stream complete
    bool outOfMemory = false;              // a row could not be kept

    // Called on the pool's threads, where nothing may throw: a row that
    // cannot be kept is told by outOfMemory.
    void add(const ChunkResult& result) noexcept
    {
        decompressed += result.decompressed;
        if (keepRows && !outOfMemory) {
            ChunkRow row;
            row.index = result.record.index;
            row.start = result.record.start;
            row.end = result.record.end;
            row.decompressed = result.decompressed;
            row.cut = result.record.cut();
            row.state = result.state == ChunkResult::State::ok        ? ChunkRow::State::ok
                        : result.state == ChunkResult::State::skipped ? ChunkRow::State::skipped
                                                                      : ChunkRow::State::failed;
            try {
                rows.push_back(row);
            } catch (const std::bad_alloc&) {
                outOfMemory = true;
            }
        }
        if (result.state == ChunkResult::State::skipped && skipped++ == 0)
            firstSkipped = result.record;
        if (result.state == ChunkResult::State::ok && result.record.sized() && result.record.cut())
            completeButCut = result.record;
    }
};

// How messages name a record: "chunk K, the record at byte P".
std::string recordText(const Record& record)
{
    return "chunk " + std::to_string(record.index) + ", the record at byte " + std::to_string(record.start);
}

// Whether the input holds another byte after its reader's position; the
// byte stays unread.
bool moreInputFollows(std::FILE* input)
{
    const int next = std::fgetc(input);
    if (next == EOF)
        return false;
    std::ungetc(next, input);
    return true;
}

class TorvaneCommand : public Command {
public:
    explicit TorvaneCommand(const Options& options) : options_(options) {}

    ListPrinter::Kind listKind() const override { return ListPrinter::Kind::container; }

    FileReport decompress(Input& input, Output& output, bool readOnLater) override
    {
        std::FILE* stream = input.stream();
        const std::uint64_t base = input.position();
        ContainerReader reader(stream, options_.noPrefix);
        ChunkLog log;
        log.keepRows = options_.list;
        std::optional<std::uint64_t> zeroRecordAt;
        RunEnd ending;
        {
            std::optional<ProgressLine> progress;
            startProgress(progress, options_, output, [&input] { return input.percentRead(); });
            ChunkPool pool(poolSettings(), output.writer(), [&log](const ChunkResult& result) { log.add(result); });
            ending = readIntoPool(reader, pool, options_.memoryLimit, zeroRecordAt,
                                  [&input, base](std::uint64_t at, std::size_t n) { return input.readyFor(base + at, n); });
        }
        if (const int error = output.writer().drain())
            output.failWrite(error);
        failOnTrouble(input, output, ending);
        if (log.outOfMemory)
            throw Failure(kExitTrouble, input.name() + ": out of memory for the listing's rows");

        FileReport report;
        report.name = input.name();
        report.ok = ending.kind == RunEnd::Kind::complete;
        // What one call over the whole container would have read: up to the
        // end of the chunk that failed.
        report.compressed = report.ok ? reader.position() : ending.record.end;
        report.decompressed = log.decompressed;
        report.chunks = std::move(log.rows);
        if (!report.ok) {
            input.leaveAt(base + report.compressed);
            // The pool looked at the chunk once, after the module failed it.
            throw BadData(input.name() + ": " + recordText(ending.record) + ", " +
                              faultText(ending.fault, ending.record),
                          std::move(report));
        }
        warnAboutContainer(input, base, reader.position(), zeroRecordAt, log, readOnLater);
        return report;
    }

private:
    // The workers and the memory the batches may reserve: -M's limit, or
    // by default a share of physical memory.  Under a limit on the address
    // space (ulimit -v), what is left of it once the tool is loaded is
    // shared: the stacks of the workers and the settler take at most half,
    // and without room for two of them there are none; the batches take by
    // default at most half of the rest, the other half being for what the
    // allocator and zlib take beside them.
    ChunkPool::Settings poolSettings() const
    {
        ChunkPool::Settings settings;
        settings.workers = options_.threads != 0 ? options_.threads : platform::usableProcessors();
        const std::uint64_t addressSpace = platform::addressSpaceLimit();
        std::uint64_t addressSpaceForBatches = std::numeric_limits<std::uint64_t>::max();
        if (addressSpace != 0) {
            const std::uint64_t inUse = platform::addressSpaceInUse();
            const std::uint64_t left = addressSpace > inUse ? addressSpace - inUse : 0;
            const std::uint64_t perThread = platform::addressSpacePerThread();
            // With room for fewer than the settler and a worker, the reader's
            // thread does everything.
            const std::uint64_t threads = left / 2 / perThread;
            settings.workers = threads < 2 ? 0 : static_cast<unsigned>(std::min<std::uint64_t>(threads - 1, settings.workers));
            const std::uint64_t stacks = settings.workers == 0 ? 0 : (std::uint64_t{settings.workers} + 1) * perThread;
            addressSpaceForBatches = left > stacks ? (left - stacks) / 2 : 0;
        }
        if (options_.memoryLimit != 0) {
            settings.memoryBudget = options_.memoryLimit;
        } else {
            const std::uint64_t memory = platform::physicalMemory();
            settings.memoryBudget = memory != 0 ? memory / kDefaultChunkMemoryShare : std::numeric_limits<std::uint64_t>::max();
            if (sizeof(void*) == 4)
                settings.memoryBudget = std::min(settings.memoryBudget, kMost32BitChunkMemoryMiB << 20);
            if (addressSpace != 0) {
                settings.memoryBudget = std::min(settings.memoryBudget, addressSpaceForBatches);
                settings.callOverhead = ChunkPool::kCallOverheadAddressSpace;
            }
        }
        return settings;
    }

    // Throws the Failure for a run that ended on what is not the data's
    // fault.
    void failOnTrouble(const Input& input, const Output& output, const RunEnd& ending) const
    {
        const std::string& name = input.name();
        switch (ending.kind) {
        case RunEnd::Kind::complete:
        case RunEnd::Kind::chunkFailed:
            return;
        case RunEnd::Kind::readFailed:
            failWithError(name + ": read failed", ending.error);
        case RunEnd::Kind::limitExceeded:
            throw Failure(kExitTrouble, name + ": " + recordText(ending.record) + ", needs " +
                                            byteCount(ChunkPool::memoryHeld(ending.record)) +
                                            " of memory, more than the memory limit of " + byteCount(options_.memoryLimit));
        case RunEnd::Kind::noMemory:
            if (ending.wanted == 0)
                throw Failure(kExitTrouble, name + ": " + recordText(ending.record) +
                                                ", did not decompress: out of memory for zlib's state of about 40 KiB");
            throw Failure(kExitTrouble, name + ": out of memory for a chunk buffer of " + byteCount(ending.wanted));
        case RunEnd::Kind::streamsFailed:
            if (ending.error == ENOMEM)
                throw Failure(kExitTrouble, name + ": out of memory for a chunk's in-memory streams");
            failWithError(name + ": cannot make a chunk's in-memory streams", ending.error);
        case RunEnd::Kind::writeFailed:
            output.failWrite(ending.error);
        case RunEnd::Kind::threw:
            throw Failure(kExitTrouble, name + ": " + ending.what);
        }
    }

    // The warnings for a container that decompressed but probably is not
    // what was meant.  The container began at position base of the input
    // and took read bytes.
    void warnAboutContainer(Input& input, std::uint64_t base, std::uint64_t read, std::optional<std::uint64_t> zeroRecordAt,
                            const ChunkLog& log, bool readOnLater) const
    {
        const std::string& name = input.name();
        const std::uint64_t lead = qvx::container::leadSize(options_.noPrefix);
        if (read <= lead) {
            warn(options_, name, "no chunk record: the input holds " + std::to_string(read) +
                                     " bytes, no more than the " + std::to_string(lead) + "-byte prefix and header");
        } else if (zeroRecordAt && !readOnLater && moreInputFollows(input.stream())) {
            const std::optional<std::uint64_t> size = input.size();
            const std::uint64_t left = size && *size > base + read ? *size - base - read : 1;
            const std::string unread = !size    ? std::string("at least 1 byte after it was")
                                       : left == 1 ? std::string("1 byte after it was")
                                                   : std::to_string(left) + " bytes after it were";
            warn(options_, name, "the container ended at a zero-size record at byte " +
                                     std::to_string(*zeroRecordAt) + "; " + unread + " left unread");
        }
        if (log.skipped == 1) {
            warn(options_, name, recordText(*log.firstSkipped) + ", was skipped: it needs a preset dictionary");
        } else if (log.skipped > 1) {
            warn(options_, name, std::to_string(log.skipped) + " chunks were skipped, the first chunk " +
                                     std::to_string(log.firstSkipped->index) + " at byte " +
                                     std::to_string(log.firstSkipped->start) + ": they need a preset dictionary");
        }
        if (const std::optional<Record>& cut = log.completeButCut) {
            warn(options_, name, recordText(*cut) + ", declares " + std::to_string(cut->c) +
                                     " compressed bytes, but the input ends after " +
                                     std::to_string(cut->dataBytes) + " of them; its stream was complete within those");
        }
    }

    const Options& options_;
};

} // namespace

std::unique_ptr<Command> makeTorvaneCommand(const Options& options)
{
    return std::make_unique<TorvaneCommand>(options);
}

} // namespace qvxinflate
