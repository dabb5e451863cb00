// Chunks decompressed on several threads, their outcomes taken in container
// order, as xz's threaded decoder takes its blocks.  The reader adds each
// record it admits to an open batch (chunk_batch.h) and hands the batch over
// once it is full, or before the reader would wait.  Workers, started when a
// batch waits and none is idle, only decompress batches; one thread, the
// settler, takes the finished batches in container order, settles every
// chunk's outcome and hands the output to the writer, a batch's at a time.
//
// Every byte a batch reserves is counted against the memory budget when it
// is reserved: its stream, its record table, the room for its output and
// the module's two buffers for its largest chunk.  A chunk that cannot have
// what it needs beside the others runs alone: once every batch before it is
// written, with the cache of buffers emptied and the workers but one ended,
// on the settler's thread, so that what memory it finds does not depend on
// the number of workers.  That is how a batch past the budget runs, and how
// a chunk that failed for want of memory runs again.
//
// The outcome of every chunk, and how the run ends, are exactly those of one
// call over the whole container, whatever the number of workers: the first
// chunk that fails ends the run, and nothing after it is written.
#ifndef QVXINFLATE_CHUNK_POOL_H
#define QVXINFLATE_CHUNK_POOL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "background_thread.h"
#include "byte_buffer.h"
#include "torvane/chunk_batch.h"
#include "torvane/chunk_diagnosis.h"
#include "torvane/container_reader.h"
#include "writer.h"

namespace qvxinflate {

// How a container's run ended, in container order.
struct RunEnd {
    enum class Kind {
        complete,       // the container was read to its end
        chunkFailed,    // a chunk did not decompress (record and fault tell which and why)
        readFailed,     // reading the input failed (error)
        limitExceeded,  // a record's chunk would take more than -M alone (record)
        noMemory,       // memory for a chunk could not be had (record, wanted), or for zlib's state (record)
        streamsFailed,  // the in-memory streams could not be made (error)
        writeFailed,    // a write to the destination failed (error)
        threw,          // a thread of the pool caught an exception (what)
    };

    Kind kind = Kind::complete;
    Record record;
    int error = 0;
    ChunkFault fault = ChunkFault::noFaultFound;
    std::uint64_t wanted = 0;  // noMemory: the bytes of the buffer that could not be had; 0 for zlib's state
    std::string what;
};

// The kind's name as the enumerator spells it, for a test's or a fuzz
// target's report of how a run ended.
const char* runEndKindName(RunEnd::Kind kind);

class ChunkPool : private BufferOwner {
public:
    static constexpr std::uint64_t kCallOverheadResident = std::uint64_t{192} << 10;
    static constexpr std::uint64_t kCallOverheadAddressSpace = std::uint64_t{64} << 10;

    struct Settings {
        // The most threads that call the module.  0: none, and no settler:
        // the reader's thread runs and settles each batch as it hands it
        // over (as when no thread can be started).
        unsigned workers = 1;
        // The bytes that the batches may reserve at once, from the moment a
        // record is admitted until its output is written.  A batch alone
        // past it is allowed when nothing else is held.
        std::uint64_t memoryBudget = 0;
        // What each worker counts against the budget while it runs, beside
        // the batches' buffers: in resident memory, zlib's state and window
        // (about 40 KiB), the worker's streams, the stack pages it touches
        // and what its heap keeps, about 200 KiB in all once it has run; in
        // address space, where the stacks are counted apart, zlib's and the
        // streams'.
        std::uint64_t callOverhead = kCallOverheadResident;
    };
    // Called in container order, on one thread at a time and with no lock
    // of the pool's held, for each chunk whose outcome is known; must not
    // call the pool, nor throw.
    using ResultHandler = std::function<void(const ChunkResult&)>;

    // writer must outlive the pool.  Starts the settler and one worker;
    // without both, the reader's thread does everything.
    ChunkPool(const Settings& settings, Writer& writer, ResultHandler onResult);
    // Stops the threads; chunks not yet done are dropped.
    ~ChunkPool();
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    // What -M counts a chunk at, and refuses it for: the module's two
    // buffers and the tool's copies of its record and output.
    static std::uint64_t memoryHeld(const Record& record) { return 2 * record.cost(); }

    // The threads started so far, the settler included; for tests.
    unsigned threadsStarted() const;

    // The reader's side, called on one thread.
    //
    // Waits until record may be held, handing over the records added so
    // far first, and makes sure the open batch has room for its bytes.
    // False once the run has ended: a chunk failed, a write did, or memory
    // for the record could not be had.
    bool admit(const Record& record);
    // Whether the admitted record is to be read by the module straight
    // from the input: then decompressDirect() follows, in place of
    // stream() and add().
    bool readsDirect() const { return direct_; }
    // Decompresses record with one call of the module that reads its data
    // from reader as it needs it and writes its output as it comes, with
    // every batch before it written and the workers but one ended.  False
    // when that ends the run.
    bool decompressDirect(ContainerReader& reader, Record& record);
    // Where the admitted record's bytes go, with room for its size fields,
    // all of its data and the next record's size fields.
    ByteBuffer& stream();
    // Adds the admitted record, whose bytes were appended to stream().
    void add(const Record& record);
    // Gives back the admission of a record that is not added.
    void withdraw();
    // Hands over the records added so far.
    void flush();
    // Ends the run after every chunk added, as end says, unless one of them
    // ends it first.
    void endWith(RunEnd end);
    // Waits until every chunk is done and its output written, and returns
    // how the run ended.
    RunEnd finish();

private:
    struct Worker;
    // What the pool is doing, under mutex_.
    enum class Mode {
        running,   // batches run as workers take them
        alone,     // a chunk runs alone: no worker takes a batch
        ended,     // the run has ended: nothing more runs, and what is held is dropped
        stopping,  // the pool is going: every thread ends
    };

    void takeBack(ByteBuffer&& buffer, std::uint64_t cost) override;

    bool ended() const;
    bool joinsOpenBatch(const Record& record) const;
    std::uint64_t costOfJoining(const Record& record) const;
    bool openBatch(const Record& record);
    bool roomFor(std::uint64_t cost) const;
    bool reserveOpenBatch(const Record& record, std::uint64_t spare);
    void runHere(std::unique_lock<std::mutex>& lock);

    void startWorkerIfNeeded(std::unique_lock<std::mutex>& lock);
    void workerLoop(Worker& worker);
    Batch* firstWaiting() const;
    void run(std::unique_lock<std::mutex>& lock, Batch& batch, platform::ChunkStreams& streams);

    void settlerLoop();
    void settleFront(std::unique_lock<std::mutex>& lock);
    void settle(std::unique_lock<std::mutex>& lock, Batch& batch);
    void reportResults(Batch& batch);
    bool mayHaveRunOutOfMemory(const Batch& batch, ChunkFault& fault) const;
    void runAlone(std::unique_lock<std::mutex>& lock, Batch& batch, std::size_t to);
    void enterAlone(std::unique_lock<std::mutex>& lock);
    void leaveAlone(std::unique_lock<std::mutex>& lock);
    void endOnStop(std::unique_lock<std::mutex>& lock, Batch& batch, ChunkFault fault);
    void endOnException(const std::exception_ptr& exception);
    void submitOutput(std::unique_lock<std::mutex>& lock, ByteBuffer output, std::uint64_t cost);
    void drainWriter(std::unique_lock<std::mutex>& lock);
    void dropFront(std::unique_lock<std::mutex>& lock);
    void handOnOutput(std::unique_lock<std::mutex>& lock);

    void endRun(RunEnd end);
    void release(std::uint64_t cost);
    void giveBack(std::uint64_t bytes);
    void setState(Batch& batch, Batch::State state);
    void updateCacheLimit();
    std::size_t batchesAllowed() const;
    void checkInvariants() const;

    const Settings settings_;
    Writer& writer_;
    const ResultHandler onResult_;

    mutable std::mutex mutex_;
    std::condition_variable workReady_;  // for the workers: a batch waits, or the mode changed
    std::condition_variable doneReady_;  // for the settler: the front batch is done, or no batch runs
    std::condition_variable roomMade_;   // for the reader: less is held, or the run ended

    Mode mode_ = Mode::running;                  // mutex_
    std::deque<std::unique_ptr<Batch>> queue_;   // mutex_; handed over, from the first not yet settled
    // What the batches handed over reserve, until settled and written:
    // changed under mutex_, and read without it by the reader, against
    // which it only falls.
    std::atomic<std::uint64_t> held_{0};
    std::size_t heldBatches_ = 0;                // mutex_; the batches held_ counts
    std::uint64_t unallocated_ = 0;              // mutex_; what the batches held count and have not allocated (Batch::unallocated)
    // What the workers running take of their own (Settings::callOverhead
    // each): changed under mutex_, read without it by the reader.
    std::atomic<std::uint64_t> workersReserve_{0};
    unsigned running_ = 0;                       // mutex_; batches being run
    unsigned idle_ = 0;                          // mutex_; workers waiting for a batch
    std::vector<std::unique_ptr<Worker>> workers_;  // mutex_
    bool noMoreWorkers_ = false;                 // mutex_; one could not be started
    unsigned threadsStarted_ = 0;                // mutex_
    RunEnd end_;                                 // mutex_; set once the run ends
    std::atomic<bool> ended_{false};             // set under mutex_ with mode_ ended, read without it

    // The reader's own.
    std::unique_ptr<Batch> open_;       // the batch it adds to
    std::uint64_t pendingCost_ = 0;     // what the record admitted last adds to open_ once added
    bool direct_ = false;               // the record admitted last is read by the module from the input
    std::optional<RunEnd> readerEnd_;   // how the reader ended the run, after every chunk added
    // The settler's, or without threads the reader's: the streams for a
    // chunk run alone, or for every batch.
    std::unique_ptr<platform::ChunkStreams> ownStreams_;
    BackgroundThread settler_;
    bool threaded_ = false;  // set before any thread runs
};

// Reads every record of reader and hands it to pool, until the container
// ends, the pool stops or reading fails, and returns how the run ended
// (pool.finish()).  A record whose chunk would take more than memoryLimit
// bytes held (memoryHeld(); 0: no limit) ends the run as limitExceeded.
// zeroRecordAt is set to the start of a record with U or C of 0 that ended
// the container.  inputReady(at, n), when given, tells whether n bytes can
// be read at the reader's position at without waiting; the records added are
// handed over before a read that may wait, so that a slow input holds
// nothing up.
RunEnd readIntoPool(ContainerReader& reader, ChunkPool& pool, std::uint64_t memoryLimit,
                    std::optional<std::uint64_t>& zeroRecordAt,
                    const std::function<bool(std::uint64_t at, std::size_t n)>& inputReady = {});

} // namespace qvxinflate

#endif
