// Chunks decompressed on several threads, their outcomes taken in container
// order.  The reader hands over each record with the in-memory stream of a
// call over it alone; workers call the module on those streams; finished
// chunks go to the writer in container order.  The outcome of every chunk,
// and how the run ends, are exactly those of one call over the whole
// container, whatever the number of workers: the first chunk that fails
// ends the run, and nothing after it is written.
#ifndef QVXINFLATE_CHUNK_POOL_H
#define QVXINFLATE_CHUNK_POOL_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "background_thread.h"
#include "byte_buffer.h"
#include "container_reader.h"
#include "writer.h"

namespace qvxinflate {

// What became of one chunk record.
struct ChunkResult {
    enum class State { ok, skipped, failed };
    Record record;
    std::uint64_t decompressed = 0;
    State state = State::ok;
};

// How a container's run ended, in container order.
struct Ending {
    enum class Kind {
        complete,       // the container was read to its end
        chunkFailed,    // a chunk did not decompress (record tells which)
        readFailed,     // reading the input failed (error)
        limitExceeded,  // a record's buffers would pass -M (record)
        noMemory,       // a record's buffers could not be had (record)
        streamsFailed,  // the in-memory streams could not be made (error)
        writeFailed,    // a write to the destination failed (error)
    };
    Ending() = default;
    Ending(Kind endingKind, const Record& endingRecord, int endingError, ByteBuffer failedStream = ByteBuffer())
        : kind(endingKind), record(endingRecord), error(endingError), stream(std::move(failedStream)) {}

    Kind kind = Kind::complete;
    Record record;
    int error = 0;
    // chunkFailed: the record's stream, as the module's call over it read
    // it, so that the tool can look at the chunk again.
    ByteBuffer stream;
};

class ChunkPool : private BufferOwner {
public:
    struct Settings {
        // Threads that call the module; 1 calls it on the thread that
        // submits, one chunk at a time.
        unsigned workers = 1;
        // The bytes of the chunks held at once, from the moment they are
        // admitted until their output is written, each counted at
        // memoryHeld(); one chunk is always allowed.
        std::uint64_t memoryBudget = 0;
    };
    // Called in container order, with the pool's lock held, for each chunk
    // whose outcome is known; must not call the pool.
    using ResultHandler = std::function<void(const ChunkResult&)>;

    // writer must outlive the pool.  Starts the workers; as many as can be
    // started, and with none, the module is called on the submitting
    // thread.
    ChunkPool(const Settings& settings, Writer& writer, ResultHandler onResult);
    // Stops the workers; chunks not yet done are dropped.
    ~ChunkPool();
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    // The most memory a chunk takes while it is held: the tool's copy of
    // its record and of its output, beside the module's two buffers.
    static std::uint64_t memoryHeld(const Record& record) { return 2 * record.cost(); }

    // Waits until record's chunk may be held.  False once the run has
    // ended early: a chunk failed or a write did.
    bool admit(const Record& record);
    // Gives back the admission of a record that is not submitted.
    void withdraw(const Record& record);
    // A buffer for a record's stream, from those given back.
    ByteBuffer takeBuffer();
    // Hands over an admitted record and its stream.
    void submit(const Record& record, ByteBuffer stream);
    // Ends the run after every chunk submitted, as ending says, unless one
    // of them ends it first.
    void endWith(Ending ending);
    // Waits until every chunk is done and its output written, and returns
    // how the run ended.
    Ending finish();

private:
    struct Slot;
    struct Worker;

    void takeBack(ByteBuffer&& buffer, std::uint64_t token) override;
    void workerLoop(Worker& worker);
    void execute(Slot& slot, Worker& worker);
    void settleInOrder(std::unique_lock<std::mutex>& lock, Worker* worker);
    bool settleReady(std::unique_lock<std::mutex>& lock, Worker* worker);
    bool needsRetryAlone(const Slot& head) const;
    static std::size_t chunksAdmitted(std::size_t workers);
    std::size_t mostHeld() const;
    void settleChunk(Slot& head);
    void flushWrites(std::unique_lock<std::mutex>& lock);
    bool retryAlone(std::unique_lock<std::mutex>& lock, Slot& head, Worker& worker);
    void stopEarly(Ending ending);
    void release(std::uint64_t cost);
    static ByteBuffer takeSpare(std::vector<ByteBuffer>& spare);
    void keepBuffer(ByteBuffer&& buffer, std::vector<ByteBuffer>& spare);

    const Settings settings_;
    Writer& writer_;
    ResultHandler onResult_;

    std::mutex mutex_;
    std::condition_variable workReady_;   // a slot to run, or stopping
    std::condition_variable roomMade_;    // held less, a chunk done, or the run ended
    std::deque<Slot> slots_;              // in container order, from the first not yet settled
    std::vector<Slot*> pending_;          // slots to run, in order
    std::vector<ByteBuffer> spareStreams_;
    std::vector<ByteBuffer> spareOutputs_;
    struct ToWrite {
        ByteBuffer output;
        std::uint64_t cost;
    };
    std::vector<ToWrite> toWrite_;        // settled, for the writer
    std::vector<ToWrite> writing_;        // being handed to the writer
    std::mutex submitting_;               // keeps toWrite_'s order on the way to the writer
    std::uint64_t heldChunks_ = 0;
    std::uint64_t heldBytes_ = 0;
    unsigned running_ = 0;
    bool pausedForRetry_ = false;
    bool stopping_ = false;
    bool ended_ = false;
    Ending ending_;
    std::unique_ptr<Worker> inlineWorker_;
    std::vector<std::unique_ptr<Worker>> workers_;
};

// Reads every record of reader and hands it to pool, until the container
// ends, the pool stops or reading fails, and returns how the run ended
// (pool.finish()).  A record whose buffers would take more than
// memoryLimit bytes (0: no limit) ends the run as limitExceeded, and one
// whose stream cannot be held in memory as noMemory.  zeroRecordAt is set
// to the start of a record with U or C of 0 that ended the container.
Ending readIntoPool(ContainerReader& reader, ChunkPool& pool, std::uint64_t memoryLimit,
                    std::optional<std::uint64_t>& zeroRecordAt);

} // namespace qvxinflate

#endif
