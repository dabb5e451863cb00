#include "torvane/chunk_pool.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <utility>

#include "container_format.h"
#include "platform/platform.h"
#include "torvane/buffer_cache.h"
#include "torvane/direct_call.h"

namespace qvxinflate {

const char* runEndKindName(RunEnd::Kind kind)
{
    switch (kind) {
    case RunEnd::Kind::complete:
        return "complete";
    case RunEnd::Kind::chunkFailed:
        return "chunkFailed";
    case RunEnd::Kind::readFailed:
        return "readFailed";
    case RunEnd::Kind::limitExceeded:
        return "limitExceeded";
    case RunEnd::Kind::noMemory:
        return "noMemory";
    case RunEnd::Kind::streamsFailed:
        return "streamsFailed";
    case RunEnd::Kind::writeFailed:
        return "writeFailed";
    case RunEnd::Kind::threw:
        return "threw";
    }
    return "an ending of no known kind";
}

namespace {

using qvx::container::kHeaderSize;
using qvx::container::kRecordHeadSize;

// A batch is handed over once it holds about this much of the container, or
// states about this much output, or this many records: each batch is a
// worker's call and a hand-off to the settler and the writer, so that tiny
// records cost no more than large ones, and still enough batches to share
// among the workers.
constexpr std::uint64_t kBatchInput = std::uint64_t{1} << 20;
constexpr std::uint64_t kBatchStatedOutput = std::uint64_t{1} << 20;
constexpr std::size_t kBatchRecords = 4096;

// A batch past the budget may take records after its first within this
// much more, so that records each past a tight budget do not each run
// alone.
constexpr std::uint64_t kAloneSlack = std::uint64_t{128} << 10;

// The record table of a batch takes an entry, and room for its outcome, for
// every kStreamPerRecordEntry bytes of stream beyond its first record's.
constexpr std::uint64_t kStreamPerRecordEntry = 256;
constexpr std::uint64_t kRecordEntry = sizeof(Record) + sizeof(Batch::Outcome);

// Batches handed over at once for each worker: one running and one queued
// for it or done and waiting for an earlier one to settle; one more is
// the settler's.
constexpr std::size_t kBatchesPerWorker = 2;

// The stream that a batch opened by record needs for it alone: the header,
// the record and the next record's size fields, which the reader reads with
// its data.
std::uint64_t loneStream(const Record& record)
{
    return kHeaderSize + kRecordHeadSize + std::uint64_t{record.c} + kRecordHeadSize;
}

// What record adds to a batch beside its bytes in the stream: the room for
// its output, and what the module's two buffers for it take beyond those of
// the largest chunk already there, one call running at a time.
std::uint64_t costOfRecord(const Record& record, std::uint64_t largestCall)
{
    return record.u + (record.cost() > largestCall ? record.cost() - largestCall : 0);
}

// What a batch opened by record reserves when it holds only record.
std::uint64_t loneCost(const Record& record)
{
    return loneStream(record) + kRecordEntry + costOfRecord(record, 0);
}

// Gives back every buffer kept and the heap's free memory, before a chunk
// whose buffers are large enough to be mapped on their own runs alone;
// smaller ones come from the heap, which has them already.
void returnMemoryFor(const Record& record)
{
    if (record.cost() < kLargeBuffer)
        return;
    dropBufferCache();
    platform::returnFreeMemory();
}

// runRecords() on a thread of the pool, which nothing may leave: an
// exception is the batch's stop, at its first record not yet settled, whose
// buffers are what a std::bad_alloc wanted.
void runRecordsCaught(Batch& batch, platform::ChunkStreams& streams, std::size_t to, std::size_t outputRoom)
{
    try {
        runRecords(batch, streams, batch.from, to, outputRoom);
    } catch (const std::bad_alloc&) {
        batch.stop = Batch::Stop::noMemory;
        batch.wanted = batch.records[std::min(batch.from + batch.outcomes.size(), batch.records.size() - 1)].cost();
    } catch (...) {
        batch.stop = Batch::Stop::threw;
        batch.exception = std::current_exception();
    }
}

} // namespace

struct ChunkPool::Worker {
    platform::ChunkStreams streams;
    BackgroundThread thread;
    bool retiring = false;  // mutex_; the pool asked it to end
};

ChunkPool::ChunkPool(const Settings& settings, Writer& writer, ResultHandler onResult)
    : settings_(settings), writer_(writer), onResult_(std::move(onResult)),
      ownStreams_(std::make_unique<platform::ChunkStreams>())
{
    updateCacheLimit();
    if (settings_.workers == 0 || !settler_.start([this] { settlerLoop(); }, "qvx-settler"))
        return;  // the reader's thread does everything
    std::unique_lock<std::mutex> lock(mutex_);
    ++threadsStarted_;
    startWorkerIfNeeded(lock);
    if (!workers_.empty()) {
        threaded_ = true;
        return;
    }
    // A settler without a worker would wait for batches that none runs.
    mode_ = Mode::stopping;
    lock.unlock();
    doneReady_.notify_all();
    settler_.join();
    lock.lock();
    mode_ = Mode::running;
}

ChunkPool::~ChunkPool()
{
    std::vector<std::unique_ptr<Worker>> workers;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        mode_ = Mode::stopping;
        workers = std::move(workers_);
        workers_.clear();
    }
    workReady_.notify_all();
    doneReady_.notify_all();
    roomMade_.notify_all();
    for (const auto& worker : workers)
        worker->thread.join();
    settler_.join();
    // The writer may still hold buffers that come back here.
    writer_.drain();
}

unsigned ChunkPool::threadsStarted() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return threadsStarted_;
}

// The reader's side.

// Whether record's bytes, output and table entry fit the open batch as it
// was reserved, so that it never grows.
bool ChunkPool::joinsOpenBatch(const Record& record) const
{
    if (!open_ || open_->records.empty())
        return false;
    const Batch& open = *open_;
    // In 64 bits: a hostile C near 4 GiB would wrap a 32-bit size_t.
    const std::uint64_t bytes = std::uint64_t{open.end()} + kRecordHeadSize + record.c + kRecordHeadSize;
    return bytes <= open.stream.capacity() && open.records.size() < open.records.capacity() &&
           open.statedOutput + record.u <= kBatchStatedOutput;
}

std::uint64_t ChunkPool::costOfJoining(const Record& record) const
{
    return costOfRecord(record, open_->largestCall);
}

bool ChunkPool::admit(const Record& record)
{
    if (joinsOpenBatch(record)) {
        // What the batches handed over hold only falls meanwhile: most
        // records are admitted without the lock.
        const std::uint64_t more = costOfJoining(record);
        const std::uint64_t held =
            held_.load(std::memory_order_relaxed) + (open_->alone ? 0 : workersReserve_.load(std::memory_order_relaxed));
        const std::uint64_t ceiling = open_->alone ? open_->aloneCeiling : settings_.memoryBudget;
        if (held + open_->cost + more <= ceiling && !ended()) {
            pendingCost_ = more;
            return true;
        }
    }
    flush();
    return openBatch(record);
}

bool ChunkPool::ended() const
{
    return ended_.load(std::memory_order_relaxed) || writer_.error() != 0;
}

// Room for a batch that reserves cost: always when nothing is held, and
// else within the budget and the batches allowed; a batch past the budget
// only when nothing is held.
bool ChunkPool::roomFor(std::uint64_t cost) const
{
    const std::uint64_t held = held_.load();
    if (held == 0)
        return true;
    return held + workersReserve_.load() + cost <= settings_.memoryBudget && heldBatches_ < batchesAllowed();
}

// Opens a batch for record, whose reservations are counted at once: room
// for it alone, and, as the budget allows, for up to a batch's worth of
// records after it.  A record past the budget whose buffers are large, or
// whose batch cannot be had, is read by the module straight from the input
// instead (decompressDirect()), once every batch before it is written.
bool ChunkPool::openBatch(const Record& record)
{
    const std::uint64_t lone = loneCost(record);
    std::unique_lock<std::mutex> lock(mutex_);
    roomMade_.wait(lock, [&] { return ended() || roomFor(lone); });
    if (ended())
        return false;
    const std::uint64_t held = held_.load() + workersReserve_.load();
    const bool alone = lone + workersReserve_.load() > settings_.memoryBudget;
    if (alone && record.cost() >= kLargeBuffer) {
        direct_ = true;
        return true;
    }
    const std::uint64_t spare = alone ? kAloneSlack : settings_.memoryBudget - held - lone;
    lock.unlock();
    if (reserveOpenBatch(record, spare)) {
        open_->alone = alone;
        open_->aloneCeiling = lone + kAloneSlack;
        pendingCost_ = costOfRecord(record, 0);
        return true;
    }
    lock.lock();
    roomMade_.wait(lock, [&] { return ended() || held_.load() == 0; });
    if (ended())
        return false;
    direct_ = true;
    return true;
}

// Reserves the open batch's stream and record table: room for record, and,
// when records after it may join it, for them in up to half of spare,
// their table entries in a quarter of that at most.  False when they cannot
// be had.
bool ChunkPool::reserveOpenBatch(const Record& record, std::uint64_t spare)
{
    const bool othersMayJoin = record.u < kBatchStatedOutput && loneStream(record) < kBatchInput;
    const std::uint64_t extra = othersMayJoin ? std::min(kBatchInput, spare / 2) : 0;
    const std::uint64_t streamRoom = loneStream(record) + extra;
    const auto entries = static_cast<std::size_t>(std::min<std::uint64_t>(kBatchRecords, 1 + extra / kStreamPerRecordEntry));
    open_.reset();
    if (streamRoom > std::numeric_limits<std::size_t>::max())
        return false;
    try {
        auto batch = std::make_unique<Batch>();
        // The stream first: when it cannot be had, nothing else was taken
        // that would only go back to the cache of buffers.
        batch->stream.reserve(static_cast<std::size_t>(streamRoom));
        batch->records.reserve(entries);
        batch->outcomes.reserve(entries);
        std::memset(batch->stream.data(), 0, kHeaderSize);
        batch->stream.resize(kHeaderSize);
        batch->cost = batch->stream.capacity() + entries * kRecordEntry;
        open_ = std::move(batch);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool ChunkPool::decompressDirect(ContainerReader& reader, Record& record)
{
    direct_ = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        enterAlone(lock);
    }
    writer_.drain();
    returnMemoryFor(record);
    DirectCall call(reader, record, writer_);
    int streamsError = 0;
    bool decompressed = false;
    bool outOfMemory = false;
    try {
        decompressed = call.run(streamsError);
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        leaveAlone(lock);
    }
    if (call.writeError() != 0)
        return false;  // the writer's error ends the run
    RunEnd end;
    end.record = record;
    if (outOfMemory) {
        end.kind = RunEnd::Kind::noMemory;
        end.wanted = record.cost();
    } else if (reader.error() != 0) {
        end.kind = RunEnd::Kind::readFailed;
        end.error = reader.error();
    } else if (streamsError != 0) {
        end.kind = RunEnd::Kind::streamsFailed;
        end.error = streamsError;
    } else if (decompressed) {
        ChunkResult result;
        result.record = record;
        result.decompressed = call.written();
        result.state = call.written() == 0 && call.asksForDictionary() ? ChunkResult::State::skipped
                                                                         : ChunkResult::State::ok;
        onResult_(result);
        return true;
    } else if (const ChunkFault fault = call.fault(); fault == ChunkFault::noFaultFound || fault == ChunkFault::noMemory) {
        end.kind = RunEnd::Kind::noMemory;  // it ran alone: zlib had no memory for its state
    } else {
        ChunkResult failed;
        failed.record = record;
        failed.state = ChunkResult::State::failed;
        onResult_(failed);
        end.kind = RunEnd::Kind::chunkFailed;
        end.fault = fault;
    }
    endWith(std::move(end));
    return false;
}

ByteBuffer& ChunkPool::stream()
{
    return open_->stream;
}

void ChunkPool::add(const Record& record)
{
    Batch& open = *open_;
    open.records.push_back(record);  // within the capacity reserved
    open.cost += std::exchange(pendingCost_, 0);
    open.statedOutput += record.u;
    open.largestCall = std::max(open.largestCall, record.cost());
}

void ChunkPool::withdraw()
{
    pendingCost_ = 0;
    if (open_)
        open_->stream.resize(open_->end());
}

void ChunkPool::flush()
{
    if (!open_ || open_->records.empty())
        return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (mode_ == Mode::ended) {
        open_.reset();  // nothing more runs
        return;
    }
    setState(*open_, Batch::State::waiting);
    held_ += open_->cost;
    ++heldBatches_;
    queue_.push_back(std::move(open_));
    updateCacheLimit();
    checkInvariants();
    if (!threaded_) {
        runHere(lock);
        return;
    }
    startWorkerIfNeeded(lock);
    workReady_.notify_one();
    doneReady_.notify_all();  // an alone batch waits for the settler alone
}

void ChunkPool::endWith(RunEnd end)
{
    flush();
    readerEnd_ = std::move(end);
}

RunEnd ChunkPool::finish()
{
    flush();
    std::unique_lock<std::mutex> lock(mutex_);
    // Every batch is released once settled and, with output, once that is
    // written.
    roomMade_.wait(lock, [this] { return queue_.empty() && held_.load() == 0; });
    lock.unlock();
    const int writeError = writer_.drain();
    lock.lock();
    if (mode_ != Mode::ended && readerEnd_) {
        end_ = std::move(*readerEnd_);
        mode_ = Mode::ended;
    }
    // A write that failed, even one found only once the last chunk was
    // handed over, ends the run before anything else did: only chunks
    // settled before the run ended are written.
    if (writeError != 0 && end_.kind != RunEnd::Kind::writeFailed) {
        end_ = RunEnd{};
        end_.kind = RunEnd::Kind::writeFailed;
        end_.error = writeError;
    }
    return std::move(end_);
}

// Without threads: every batch handed over is run and settled here, in
// order, before the reader reads on.
void ChunkPool::runHere(std::unique_lock<std::mutex>& lock)
{
    while (!queue_.empty()) {
        Batch& front = *queue_.front();
        if (front.state == Batch::State::waiting && !front.alone && mode_ == Mode::running)
            run(lock, front, *ownStreams_);
        settleFront(lock);
    }
}

// The workers.

// Starts workers while batches wait and none is idle, up to the workers
// allowed and while the budget has room for what each takes of its own
// (Settings::callOverhead), which is counted from then on; a worker that
// cannot be started leaves the work to those there are.
void ChunkPool::startWorkerIfNeeded(std::unique_lock<std::mutex>&)
{
    if (mode_ != Mode::running || noMoreWorkers_)
        return;
    std::size_t waiting = 0;
    for (const auto& batch : queue_)
        waiting += batch->state == Batch::State::waiting && !batch->alone ? 1 : 0;
    // The first is started with the pool, so that a batch always finds one.
    const std::size_t wanted = std::max<std::size_t>(waiting, workers_.empty() ? 1 : 0);
    const auto roomForOneMore = [this] {
        return workers_.empty() ||
               held_.load() + workersReserve_.load() + settings_.callOverhead <= settings_.memoryBudget;
    };
    while (idle_ < wanted && workers_.size() < settings_.workers && roomForOneMore()) {
        try {
            auto worker = std::make_unique<Worker>();
            workers_.reserve(workers_.size() + 1);
            if (!worker->thread.start([this, w = worker.get()] { workerLoop(*w); }, "qvx-worker")) {
                noMoreWorkers_ = true;
                return;
            }
            // Idle from the start: a worker started for a batch is not
            // started again for it.
            ++idle_;
            ++threadsStarted_;
            workersReserve_ += settings_.callOverhead;
            workers_.push_back(std::move(worker));
        } catch (const std::bad_alloc&) {
            noMoreWorkers_ = true;
            return;
        }
    }
}

void ChunkPool::workerLoop(Worker& worker)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        workReady_.wait(lock, [&] {
            return mode_ == Mode::stopping || worker.retiring || (mode_ == Mode::running && firstWaiting() != nullptr);
        });
        --idle_;
        if (mode_ == Mode::stopping || worker.retiring)
            return;
        run(lock, *firstWaiting(), worker.streams);
        ++idle_;
    }
}

// The first batch that a worker may take: waiting, and not one that runs
// alone.
Batch* ChunkPool::firstWaiting() const
{
    for (const auto& batch : queue_) {
        if (batch->state == Batch::State::waiting && !batch->alone)
            return batch.get();
    }
    return nullptr;
}

// Runs batch from its first record not yet settled, without the lock.
void ChunkPool::run(std::unique_lock<std::mutex>& lock, Batch& batch, platform::ChunkStreams& streams)
{
    setState(batch, Batch::State::running);
    ++running_;
    lock.unlock();
    // Room for the output that the records state, when it is a batch's
    // worth; a larger record's output is one write, which takes its room.
    const std::size_t room = batch.statedOutput <= kBatchStatedOutput ? static_cast<std::size_t>(batch.statedOutput) : 0;
    runRecordsCaught(batch, streams, batch.records.size(), room);
    lock.lock();
    --running_;
    setState(batch, Batch::State::done);
    doneReady_.notify_all();
}

// The settler.

void ChunkPool::settlerLoop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        doneReady_.wait(lock, [this] {
            if (mode_ == Mode::stopping)
                return true;
            if (queue_.empty())
                return false;
            const Batch& front = *queue_.front();
            return front.state == Batch::State::done || (front.state == Batch::State::waiting && front.alone);
        });
        if (mode_ == Mode::stopping)
            return;
        try {
            settleFront(lock);
        } catch (...) {
            // Settling allocates little; whatever failed ends the run.
            if (!lock.owns_lock())
                lock.lock();
            endOnException(std::current_exception());
            if (mode_ == Mode::alone)
                leaveAlone(lock);
        }
    }
}

// Takes the batch at the front of the container: a batch past the budget
// is run alone, a done one has its results reported and its output handed
// to the writer, and the first chunk that ends the run drops everything
// after it.
void ChunkPool::settleFront(std::unique_lock<std::mutex>& lock)
{
    Batch& front = *queue_.front();
    if (mode_ == Mode::ended) {
        dropFront(lock);
        return;
    }
    if (front.state == Batch::State::waiting) {
        // Every batch before it is written: nothing else was held when it
        // was admitted.
        runAlone(lock, front, front.records.size());
        return;
    }
    settle(lock, front);
}

// A chunk that stopped its batch and may have run out of memory runs again
// alone, unless it ran alone already: it then ran out of memory, for its
// buffers, or for zlib's state where zlib finds its data sound or has no
// memory to look.
void ChunkPool::settle(std::unique_lock<std::mutex>& lock, Batch& batch)
{
    lock.unlock();
    reportResults(batch);
    ChunkFault fault = ChunkFault::noFaultFound;
    const bool memoryMayHaveFailed = batch.stop != Batch::Stop::none && mayHaveRunOutOfMemory(batch, fault);
    const bool ranAlone = batch.ranAlone && batch.from == batch.aloneAt;
    if (memoryMayHaveFailed && ranAlone && batch.stop == Batch::Stop::failed) {
        batch.stop = Batch::Stop::noMemory;
        batch.wanted = 0;
    }
    lock.lock();
    if (batch.stop == Batch::Stop::none && batch.from < batch.records.size()) {
        // Its first records ran alone; the rest run as any batch does.
        submitOutput(lock, std::move(batch.output), 0);
        setState(batch, Batch::State::waiting);
        startWorkerIfNeeded(lock);
        workReady_.notify_one();
        return;
    }
    if (batch.stop == Batch::Stop::none) {
        handOnOutput(lock);
        return;
    }
    // What the batch settled before the chunk that stopped it is written
    // first.
    submitOutput(lock, std::move(batch.output), 0);
    if (memoryMayHaveFailed && !ranAlone) {
        runAlone(lock, batch, batch.from + 1);
        return;
    }
    endOnStop(lock, batch, fault);
}

// The front batch, settled, is dropped, and its output goes to the writer.
// It then holds only its output: what else it reserved is given back
// before its buffers are freed, so that the cache of buffers may keep them.
void ChunkPool::handOnOutput(std::unique_lock<std::mutex>& lock)
{
    Batch& batch = *queue_.front();
    if (batch.output.size() == 0) {
        dropFront(lock);
        return;
    }
    ByteBuffer output = std::move(batch.output);
    const std::uint64_t kept = std::min<std::uint64_t>(batch.cost, std::max<std::size_t>(output.capacity(), 1));
    setState(batch, Batch::State::open);
    giveBack(batch.cost - kept);
    queue_.pop_front();
    submitOutput(lock, std::move(output), kept);
}

// Without the lock: nothing else touches a batch that is done but its
// settler.
void ChunkPool::reportResults(Batch& batch)
{
    for (std::size_t i = 0; i < batch.outcomes.size(); ++i) {
        ChunkResult result;
        result.record = batch.records[batch.from + i];
        result.decompressed = batch.outcomes[i].decompressed;
        result.state = batch.outcomes[i].state;
        onResult_(result);
    }
    batch.from += batch.outcomes.size();
    batch.outcomes.clear();
}

// Whether the chunk that stopped batch may succeed alone: it ran out of
// memory, or the module failed it and zlib, looking at it once, finds the
// data sound or has no memory to look.  Else fault is why it failed.
bool ChunkPool::mayHaveRunOutOfMemory(const Batch& batch, ChunkFault& fault) const
{
    switch (batch.stop) {
    case Batch::Stop::noMemory:
        return true;
    case Batch::Stop::failed: {
        const Record& record = batch.records[batch.from];
        fault = diagnoseChunk(record, batch.stream.data() + batch.offsetOf(batch.from) + record.sizeBytes);
        return fault == ChunkFault::noFaultFound || fault == ChunkFault::noMemory;
    }
    case Batch::Stop::none:
    case Batch::Stop::streamsFailed:
    case Batch::Stop::threw:
        return false;
    }
    return false;
}

// Runs batch's records from its first not yet settled to before `to`
// alone: once no other batch runs, no later batch's output is held,
// everything before it is written and, for large buffers, the cache of
// buffers is empty, with the workers but one ended.  Then it is done, and
// settled as any batch is.
void ChunkPool::runAlone(std::unique_lock<std::mutex>& lock, Batch& batch, std::size_t to)
{
    enterAlone(lock);
    for (const auto& later : queue_) {
        if (later.get() == &batch || later->state != Batch::State::done)
            continue;
        later->output.release();
        later->outcomes.clear();
        setState(*later, Batch::State::waiting);
    }
    drainWriter(lock);
    returnMemoryFor(batch.records[batch.from]);

    setState(batch, Batch::State::running);
    batch.ranAlone = true;
    batch.aloneAt = batch.from;
    lock.unlock();
    runRecordsCaught(batch, *ownStreams_, to, 0);
    lock.lock();
    setState(batch, Batch::State::done);
    batch.alone = false;
    leaveAlone(lock);
}

// No worker takes a batch from now on; once none runs, every worker but the
// first ends, so that a chunk run alone finds the memory it would with one
// worker.
void ChunkPool::enterAlone(std::unique_lock<std::mutex>& lock)
{
    mode_ = Mode::alone;
    workReady_.notify_all();
    doneReady_.wait(lock, [this] { return running_ == 0 || mode_ == Mode::stopping; });
    if (workers_.size() < 2)
        return;
    std::vector<std::unique_ptr<Worker>> retired(std::make_move_iterator(workers_.begin() + 1),
                                                 std::make_move_iterator(workers_.end()));
    workers_.resize(1);
    workersReserve_ -= retired.size() * settings_.callOverhead;
    for (const auto& worker : retired)
        worker->retiring = true;
    workReady_.notify_all();
    lock.unlock();
    for (const auto& worker : retired)
        worker->thread.join();
    lock.lock();
    assert(running_ == 0);
}

void ChunkPool::leaveAlone(std::unique_lock<std::mutex>& lock)
{
    if (mode_ == Mode::alone)
        mode_ = Mode::running;
    startWorkerIfNeeded(lock);
    workReady_.notify_all();
    roomMade_.notify_all();
}

// Ends the run at the chunk that stopped batch, which is dropped.
void ChunkPool::endOnStop(std::unique_lock<std::mutex>& lock, Batch& batch, ChunkFault fault)
{
    const Record& record = batch.records[batch.from];
    RunEnd end;
    end.record = record;
    switch (batch.stop) {
    case Batch::Stop::failed: {
        ChunkResult failed;
        failed.record = record;
        failed.state = ChunkResult::State::failed;
        lock.unlock();
        onResult_(failed);
        lock.lock();
        end.kind = RunEnd::Kind::chunkFailed;
        end.fault = fault;
        break;
    }
    case Batch::Stop::noMemory:
        end.kind = RunEnd::Kind::noMemory;
        end.wanted = batch.wanted;
        break;
    case Batch::Stop::streamsFailed:
        end.kind = RunEnd::Kind::streamsFailed;
        end.error = batch.error;
        break;
    case Batch::Stop::threw:
        endOnException(batch.exception);
        dropFront(lock);
        return;
    case Batch::Stop::none:
        assert(false);
        break;
    }
    endRun(std::move(end));
    dropFront(lock);
}

// Under the lock: an exception caught on a thread of the pool ends the run,
// as out of memory where it is that.
void ChunkPool::endOnException(const std::exception_ptr& exception)
{
    RunEnd end;
    end.kind = RunEnd::Kind::threw;
    try {
        std::rethrow_exception(exception);
    } catch (const std::bad_alloc&) {
        end.kind = RunEnd::Kind::noMemory;
    } catch (const std::exception& caught) {
        end.what = caught.what();
    } catch (...) {
        end.what = "an unknown exception";
    }
    endRun(std::move(end));
}

// Hands output to the writer, which gives it back to takeBack() with cost
// once written; the writer may do that at once, which takes the lock.
void ChunkPool::submitOutput(std::unique_lock<std::mutex>& lock, ByteBuffer output, std::uint64_t cost)
{
    if (output.size() == 0) {
        if (cost != 0)
            release(cost);
        return;
    }
    lock.unlock();
    const bool queued = writer_.submit(std::move(output), *this, cost);
    lock.lock();
    if (!queued) {
        RunEnd end;
        end.kind = RunEnd::Kind::writeFailed;
        end.error = writer_.error();
        endRun(std::move(end));
    }
}

void ChunkPool::drainWriter(std::unique_lock<std::mutex>& lock)
{
    lock.unlock();
    writer_.drain();
    lock.lock();
}

void ChunkPool::dropFront(std::unique_lock<std::mutex>&)
{
    setState(*queue_.front(), Batch::State::open);
    release(queue_.front()->cost);
    queue_.pop_front();
}

// Under the lock.  The first end is the run's; what has not started never
// will.
void ChunkPool::endRun(RunEnd end)
{
    if (mode_ == Mode::ended || mode_ == Mode::stopping)
        return;
    mode_ = Mode::ended;
    ended_.store(true);
    end_ = std::move(end);
    for (const auto& batch : queue_) {
        if (batch->state == Batch::State::waiting)
            setState(*batch, Batch::State::done);
    }
    doneReady_.notify_all();
    roomMade_.notify_all();
}

// Under the lock: batch moves to state, and what it counts and has not
// allocated follows: all of its output and the module's buffers while it
// waits, the module's once it has run, nothing while it runs or once it is
// settled (open again, as it leaves the queue).
void ChunkPool::setState(Batch& batch, Batch::State state)
{
    batch.state = state;
    unallocated_ -= batch.unallocated;
    switch (state) {
    case Batch::State::waiting:
        batch.unallocated = batch.largestCall + batch.statedOutput;
        break;
    case Batch::State::done:
        batch.unallocated = batch.largestCall;
        break;
    case Batch::State::open:
    case Batch::State::running:
        batch.unallocated = 0;
        break;
    }
    unallocated_ += batch.unallocated;
    updateCacheLimit();
}

// Under the lock: the last reservations of a batch, once it is settled and
// its output written.
void ChunkPool::release(std::uint64_t cost)
{
    assert(heldBatches_ > 0);
    --heldBatches_;
    giveBack(cost);
}

// Under the lock: reservations no longer held.
void ChunkPool::giveBack(std::uint64_t bytes)
{
    assert(bytes <= held_.load());
    held_ -= bytes;
    updateCacheLimit();
    roomMade_.notify_all();
}

// Buffers given back are kept for the next chunks as long as they and what
// is in use stay within the budget, so that a chunk's buffers need not all
// be faulted in anew: what the batches reserve, but for what they have not
// allocated yet or any more.
void ChunkPool::updateCacheLimit()
{
    const std::uint64_t held = held_.load() + workersReserve_.load();
    const std::uint64_t inUse = held - std::min(held, unallocated_);
    setBufferCacheLimit(settings_.memoryBudget - std::min(settings_.memoryBudget, inUse));
}

std::size_t ChunkPool::batchesAllowed() const
{
    return kBatchesPerWorker * std::max(settings_.workers, 1u) + 1;
}

// Under the lock.
void ChunkPool::checkInvariants() const
{
#ifndef NDEBUG
    std::uint64_t queued = 0;
    unsigned running = 0;
    for (const auto& batch : queue_) {
        queued += batch->cost;
        running += batch->state == Batch::State::running ? 1 : 0;
        assert(batch->state != Batch::State::open);
        assert(!batch->alone || queue_.size() == 1);
    }
    assert(queued <= held_.load());
    assert(queue_.size() <= heldBatches_);
    assert(running == running_);
    assert(idle_ <= workers_.size());
    assert(workers_.size() <= settings_.workers);
#endif
}

// The cost is given back before the buffer is freed, so that the cache of
// buffers may keep it.
void ChunkPool::takeBack(ByteBuffer&& buffer, std::uint64_t cost)
{
    if (cost != 0) {
        const std::lock_guard<std::mutex> lock(mutex_);
        release(cost);
    }
    buffer.release();
}

// Ends: every record is either the last or consumes its 8 size bytes and C
// more, so the input runs out at the latest.
RunEnd readIntoPool(ContainerReader& reader, ChunkPool& pool, std::uint64_t memoryLimit,
                    std::optional<std::uint64_t>& zeroRecordAt,
                    const std::function<bool(std::uint64_t at, std::size_t n)>& inputReady)
{
    // Whether n bytes are there to be read now: else the records added are
    // handed over first.
    const auto readyFor = [&](std::uint64_t n) {
        const bool ready = !inputReady || inputReady(reader.position(), static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX)));
        if (!ready)
            pool.flush();
        return ready;
    };
    const auto endWith = [&](RunEnd::Kind kind, const Record& record, int error) {
        RunEnd end;
        end.kind = kind;
        end.record = record;
        end.error = error;
        pool.endWith(std::move(end));
    };
    if (!reader.readLead()) {
        if (reader.error() != 0)
            endWith(RunEnd::Kind::readFailed, Record{}, reader.error());
        return pool.finish();
    }
    for (bool sizesRead = false;;) {
        if (!sizesRead)
            readyFor(kRecordHeadSize);
        Record record;
        const ContainerReader::Next next = reader.readSizes(record);
        if (next == ContainerReader::Next::zeroRecord)
            zeroRecordAt = record.start;
        if (next == ContainerReader::Next::readFailed)
            endWith(RunEnd::Kind::readFailed, record, reader.error());
        if (next != ContainerReader::Next::record)
            break;
        if (memoryLimit != 0 && ChunkPool::memoryHeld(record) > memoryLimit) {
            endWith(RunEnd::Kind::limitExceeded, record, 0);
            break;
        }
        // The next record's size fields come in the same read, when they
        // are there.  Asked before the record is admitted: a batch handed
        // over for want of input is then one the record cannot join.
        sizesRead = readyFor(std::uint64_t{record.c} + kRecordHeadSize);
        if (!pool.admit(record))
            break;
        if (pool.readsDirect()) {
            if (!pool.decompressDirect(reader, record))
                break;
            sizesRead = false;
            continue;
        }
        if (!reader.readData(record, pool.stream(), sizesRead)) {
            pool.withdraw();
            endWith(RunEnd::Kind::readFailed, record, reader.error());
            break;
        }
        pool.add(record);
    }
    return pool.finish();
}

} // namespace qvxinflate
