// Chunks decompressed on several threads, their outcomes taken in container
// order, as xz's threaded decoder takes its blocks.  The reader adds each
// record it admits to an open batch (chunk_batch.h) and hands the batch over
// once it holds about a megabyte, or before the reader would wait; workers
// only decompress batches; one thread, the settler, takes the finished
// batches in container order, settles every chunk's outcome and hands the
// output to the writer, a batch's at a time.  The outcome of
// every chunk, and how the run ends, are exactly those of one call over the
// whole container, whatever the number of workers: the first chunk that
// fails ends the run, and nothing after it is written.
#ifndef QVXINFLATE_CHUNK_POOL_H
#define QVXINFLATE_CHUNK_POOL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "background_thread.h"
#include "byte_buffer.h"
#include "torvane/chunk_batch.h"
#include "torvane/container_reader.h"
#include "writer.h"

namespace qvxinflate {

// How a container's run ended, in container order.
struct Ending {
    enum class Kind {
        complete,       // the container was read to its end
        chunkFailed,    // a chunk did not decompress (record tells which)
        readFailed,     // reading the input failed (error)
        limitExceeded,  // a record's chunk would take more than -M alone (record)
        noMemory,       // a record's buffers could not be had (record)
        streamsFailed,  // the in-memory streams could not be made (error)
        writeFailed,    // a write to the destination failed (error)
    };
    Ending() = default;
    Ending(Kind endingKind, const Record& endingRecord, int endingError, ByteBuffer failedStream = ByteBuffer(),
           std::size_t failedAt = 0)
        : kind(endingKind), record(endingRecord), error(endingError), stream(std::move(failedStream)),
          recordAt(failedAt)
    {
    }

    Kind kind = Kind::complete;
    Record record;
    int error = 0;
    // chunkFailed: the stream that the module's call read the record from,
    // its bytes from recordAt on, so that the tool can look at the chunk
    // again.
    ByteBuffer stream;
    std::size_t recordAt = 0;
};

class ChunkPool : private BufferOwner {
public:
    struct Settings {
        // Threads that call the module; with 1, the settler calls it, a
        // batch at a time.
        unsigned workers = 1;
        // The bytes of the chunks held at once, from the moment they are
        // admitted until their output is written, each counted at
        // memoryHeld(); one chunk is always allowed.
        std::uint64_t memoryBudget = 0;
        // Whether a limit on the address space is in force, where the
        // workers' stacks take room that a chunk may need: a chunk past
        // the budget then runs with the workers stopped.
        bool addressSpaceLimited = false;
    };
    // Called in container order, on one thread at a time, for each chunk
    // whose outcome is known; must not call the pool.
    using ResultHandler = std::function<void(const ChunkResult&)>;

    // writer must outlive the pool.  Starts the settler and the workers: as
    // many as can be started; without workers, the settler calls the
    // module, and without a settler, the reader's thread does everything.
    ChunkPool(const Settings& settings, Writer& writer, ResultHandler onResult);
    // Stops the threads; chunks not yet done are dropped.
    ~ChunkPool();
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    // The most memory a chunk takes while it is held: the tool's copy of
    // its record and of its output, beside the module's two buffers.
    static std::uint64_t memoryHeld(const Record& record) { return 2 * record.cost(); }

    // The reader's side, called on one thread.
    //
    // Waits until record's chunk may be held, handing over the records
    // added so far first.  False once the run has ended early: a chunk
    // failed or a write did.
    bool admit(const Record& record);
    // Gives back the admission of a record that is not added.
    void withdraw(const Record& record);
    // Where the admitted record's bytes go, with room for its size fields
    // and all of its data, which the reader appends.  Throws
    // std::bad_alloc.
    ByteBuffer& stream(const Record& record);
    // After stream() threw for the attempt-th time (from 0), one step, so
    // that the record's bytes may have all the memory there is: the first
    // waits until no chunk is held but the one admitted last and gives back
    // the buffers kept for reuse; the second stops the workers.  False when
    // there is no step left.
    bool makeRoom(unsigned attempt);
    // Adds the admitted record, whose bytes were appended to stream().
    void add(const Record& record);
    // Hands over the records added so far.
    void flush();
    // Ends the run after every chunk added, as ending says, unless one of
    // them ends it first.
    void endWith(Ending ending);
    // Waits until every chunk is done and its output written, and returns
    // how the run ended.
    Ending finish();

private:
    struct Held;
    struct Worker;

    void takeBack(ByteBuffer&& buffer, std::uint64_t token) override;
    bool fitsOpenBatch(const Record& record) const;
    bool roomFor(std::uint64_t cost) const;
    void wake(std::unique_lock<std::mutex>& lock);
    template <typename Done>
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& ready, Done done);
    void workerLoop(Worker& worker);
    void run(std::unique_lock<std::mutex>& lock, Held& held, platform::ChunkStreams& streams);
    Held* firstWaiting();
    bool step(std::unique_lock<std::mutex>& lock);
    void settlerLoop();
    void settleHead(std::unique_lock<std::mutex>& lock);
    void settleResults(Held& head);
    void retryAlone(std::unique_lock<std::mutex>& lock, Held& head);
    void startWorkers(std::unique_lock<std::mutex>& lock);
    void stopWorkers(std::unique_lock<std::mutex>& lock, bool forGood);
    void submitOutput(std::unique_lock<std::mutex>& lock, ByteBuffer output, std::uint64_t cost);
    void stopEarly(Ending ending);
    void release(std::uint64_t cost, bool batch);
    void updateCacheLimit();
    std::size_t batchesAllowed() const;

    const Settings settings_;
    Writer& writer_;
    ResultHandler onResult_;

    std::mutex mutex_;
    std::condition_variable workReady_;    // a batch to run, or stopping
    std::condition_variable settleReady_;  // the head batch done, or stopping
    std::condition_variable roomMade_;     // held less, a batch done, a retry over, or the run ended
    std::deque<std::unique_ptr<Held>> held_;  // in container order, from the first not yet settled
    std::unique_ptr<Held> open_;           // the batch the reader adds to
    // What the batches handed over hold, until settled and written: changed
    // under the lock, and read without it by the reader, against which it
    // only falls.
    std::atomic<std::uint64_t> heldBytes_{0};
    std::uint64_t heldBatches_ = 0;
    // The reader's own: what the chunks admitted and not yet handed over
    // hold, and the cost of the one admitted last.
    std::uint64_t admitted_ = 0;
    std::uint64_t lastAdmitted_ = 0;
    unsigned running_ = 0;
    bool paused_ = false;    // for a chunk run alone
    bool workersStopping_ = false;
    bool workersGone_ = false;       // stopped for good
    bool stopping_ = false;
    std::atomic<bool> ended_{false};
    Ending ending_;
    std::unique_ptr<platform::ChunkStreams> ownStreams_;  // the reader's and the settler's
    std::vector<std::unique_ptr<Worker>> workers_;
    BackgroundThread settler_;
};

// Reads every record of reader and hands it to pool, until the container
// ends, the pool stops or reading fails, and returns how the run ended
// (pool.finish()).  A record whose chunk would take more than memoryLimit
// bytes held (memoryHeld(); 0: no limit) ends the run as limitExceeded, and one
// whose bytes cannot be held in memory as noMemory.  zeroRecordAt is set
// to the start of a record with U or C of 0 that ended the container.
// inputReady(at, n), when given, tells whether n bytes can be read at the
// reader's position at without waiting; the records added are handed over
// before a read that may wait, so that a slow input holds nothing up.
Ending readIntoPool(ContainerReader& reader, ChunkPool& pool, std::uint64_t memoryLimit,
                    std::optional<std::uint64_t>& zeroRecordAt,
                    const std::function<bool(std::uint64_t at, std::size_t n)>& inputReady = {});

} // namespace qvxinflate

#endif
