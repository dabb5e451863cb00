#include "torvane/chunk_pool.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "torvane/buffer_cache.h"
#include "container_format.h"
#include "platform/platform.h"

namespace qvxinflate {

namespace {

using qvx::container::kHeaderSize;
using qvx::container::kRecordHeadSize;

// A batch is handed over once it holds about this much of the container, or
// states about this much output, or this many records: each batch is a
// worker's call and a hand-off to the settler and the writer, so that tiny
// records cost no more than large ones, and still enough batches to share
// among the workers.
constexpr std::size_t kBatchInput = std::size_t{1} << 20;
constexpr std::uint64_t kBatchStatedOutput = std::uint64_t{1} << 20;
constexpr std::size_t kBatchRecords = 4096;

// What the buffers kept for reuse may take beyond the budget: a few
// chunks' worth of the smaller ones, and within the 32 MiB that the tool's
// own memory is allowed beside the budget.
constexpr std::uint64_t kCacheBeyondBudget = std::uint64_t{16} << 20;

// Batches held at once for each worker: one running and one queued for it
// or done and waiting for an earlier one to settle; the window has one
// more, the batch the reader fills.
constexpr std::size_t kBatchesPerWorker = 2;

} // namespace

struct ChunkPool::Held {
    enum class Status { waiting, running, done };

    Batch batch;
    std::uint64_t cost = 0;            // what its records count against the budget
    std::uint64_t statedOutput = 0;    // the sum of their U
    std::size_t from = 0;              // the first record not yet settled
    Status status = Status::waiting;
    // A mark of the reader's, after every chunk: how the run ends.
    bool isEnding = false;
    Ending ending;

    // Where its bytes end, past its last record's.
    std::size_t end() const
    {
        if (batch.records.empty())
            return kHeaderSize;
        const Record& last = batch.records.back();
        return batch.offsetOf(batch.records.size() - 1) + static_cast<std::size_t>(last.end - last.start);
    }
};

struct ChunkPool::Worker {
    platform::ChunkStreams streams;
    BackgroundThread thread;
};

ChunkPool::ChunkPool(const Settings& settings, Writer& writer, ResultHandler onResult)
    : settings_(settings), writer_(writer), onResult_(std::move(onResult)),
      ownStreams_(std::make_unique<platform::ChunkStreams>())
{
    updateCacheLimit();
    if (!settler_.start([this] { settlerLoop(); }))
        return;  // no thread at all: the reader's thread does everything
    std::unique_lock<std::mutex> lock(mutex_);
    startWorkers(lock);
}

// With fewer than two, the settler runs the batches.  Under the lock, which
// the settler reads workers_ under.
void ChunkPool::startWorkers(std::unique_lock<std::mutex>&)
{
    if (settings_.workers < 2 || workersGone_ || !settler_.running())
        return;
    workers_.reserve(settings_.workers);
    for (unsigned i = 0; i < settings_.workers; ++i) {
        auto worker = std::make_unique<Worker>();
        if (!worker->thread.start([this, w = worker.get()] { workerLoop(*w); }))
            break;  // no more threads: those there are do the work
        workers_.push_back(std::move(worker));
    }
}

ChunkPool::~ChunkPool()
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        stopWorkers(lock, true);
    }
    settleReady_.notify_all();
    settler_.join();
    // The writer may still hold buffers that come back here.
    writer_.drain();
}

// What one batch may hold: its records' bytes within the stream's first
// reservation, so that only a record alone in its batch ever grows it.
bool ChunkPool::fitsOpenBatch(const Record& record) const
{
    const Held& open = *open_;
    // In 64 bits: a hostile C near 4 GiB would wrap a 32-bit size_t.
    const std::uint64_t input = std::uint64_t{open.end()} - kHeaderSize + kRecordHeadSize + record.c;
    return open.batch.records.size() < kBatchRecords && open.statedOutput + record.u <= kBatchStatedOutput &&
           input <= kBatchInput;
}

// Room for a chunk of cost: always when nothing is held; else within the
// budget, and for a chunk that opens a batch, within the batches allowed.
bool ChunkPool::roomFor(std::uint64_t cost) const
{
    const std::uint64_t held = heldBytes_ + admitted_;
    if (held == 0)
        return true;
    const bool opensBatch = !open_ || open_->batch.records.empty();
    return held + cost <= settings_.memoryBudget && (!opensBatch || heldBatches_ < batchesAllowed());
}

bool ChunkPool::admit(const Record& record)
{
    const std::uint64_t cost = memoryHeld(record);
    if (open_ && !open_->batch.records.empty()) {
        // A chunk that joins the open batch opens none, and needs only room
        // in the budget, where what the others hold only falls meanwhile:
        // most chunks of a run are admitted without the lock.
        if (fitsOpenBatch(record)) {
            if (!ended_ && writer_.error() == 0 &&
                heldBytes_.load(std::memory_order_relaxed) + admitted_ + cost <= settings_.memoryBudget) {
                admitted_ += cost;
                lastAdmitted_ = cost;
                return true;
            }
        } else {
            flush();
        }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    const auto admitted = [&] { return ended_ || writer_.error() != 0 || roomFor(cost); };
    if (!admitted() && open_ && !open_->batch.records.empty()) {
        // Only handing the open batch over lets its chunks free what they
        // hold.
        lock.unlock();
        flush();
        lock.lock();
    }
    waitUntil(lock, roomMade_, admitted);
    if (ended_ || writer_.error() != 0)
        return false;
    // A chunk past the budget is held alone.  Under a limit on the address
    // space it runs as with -T 1 too: the workers' stacks would take room
    // that it may need.
    if (settings_.addressSpaceLimited) {
        if (cost > settings_.memoryBudget)
            stopWorkers(lock, false);
        else if (workers_.empty())
            startWorkers(lock);
    }
    admitted_ += cost;
    lastAdmitted_ = cost;
    return true;
}

void ChunkPool::withdraw(const Record& record)
{
    if (open_)
        open_->batch.stream.resize(open_->end());
    admitted_ -= memoryHeld(record);
}

// A batch's stream is made with room for every record that joins it, and a
// record too large to join opens a batch of its own with room for all its
// bytes: the stream never grows, nor is copied.
ByteBuffer& ChunkPool::stream(const Record& record)
{
    if (!open_) {
        // Beside the records, the next record's size fields, which the
        // reader may read with the last's data.
        const std::uint64_t room =
            kHeaderSize + std::max<std::uint64_t>(kBatchInput, kRecordHeadSize + record.c) + kRecordHeadSize;
        if (room > std::numeric_limits<std::size_t>::max())
            throw std::bad_alloc();
        // The stream first: when it cannot be had, nothing else was taken
        // that would only go back to the cache of buffers.
        auto made = std::make_unique<Held>();
        ByteBuffer& stream = made->batch.stream;
        stream.reserve(static_cast<std::size_t>(room));
        made->batch.records.reserve(kBatchRecords);
        std::memset(stream.data(), 0, kHeaderSize);
        stream.resize(kHeaderSize);
        open_ = std::move(made);
    }
    return open_->batch.stream;
}

bool ChunkPool::makeRoom(unsigned attempt)
{
    std::unique_lock<std::mutex> lock(mutex_);
    switch (attempt) {
    case 0:
        waitUntil(lock, roomMade_, [this] { return ended_ || heldBytes_ + admitted_ == lastAdmitted_; });
        dropBufferCache();
        return true;
    case 1:
        if (workers_.empty() || ended_)
            return false;
        stopWorkers(lock, true);
        platform::returnFreeMemory();
        return true;
    default:
        return false;
    }
}

void ChunkPool::add(const Record& record)
{
    Held& open = *open_;
    open.batch.records.push_back(record);
    open.cost += memoryHeld(record);
    open.statedOutput += record.u;
}

void ChunkPool::flush()
{
    if (!open_ || open_->batch.records.empty())
        return;
    const std::uint64_t cost = open_->cost;
    std::unique_lock<std::mutex> lock(mutex_);
    held_.push_back(std::move(open_));
    ++heldBatches_;
    heldBytes_ += cost;
    admitted_ -= cost;
    updateCacheLimit();
    if (ended_)
        held_.back()->status = Held::Status::done;
    wake(lock);
}

void ChunkPool::endWith(Ending ending)
{
    flush();
    auto mark = std::make_unique<Held>();
    mark->isEnding = true;
    mark->ending = std::move(ending);
    mark->status = Held::Status::done;
    std::unique_lock<std::mutex> lock(mutex_);
    held_.push_back(std::move(mark));
    wake(lock);
}

Ending ChunkPool::finish()
{
    flush();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Every chunk held is released once settled and, with output, once
        // that is written.
        waitUntil(lock, roomMade_, [this] { return held_.empty() && heldBytes_ == 0; });
    }
    const int writeError = writer_.drain();
    const std::lock_guard<std::mutex> lock(mutex_);
    // A write that failed, even one found only once the last chunk was
    // handed over, ends the run before anything else did: only chunks
    // settled before the run ended are written.
    if (writeError != 0 && ending_.kind != Ending::Kind::writeFailed)
        ending_ = Ending{Ending::Kind::writeFailed, Record{}, writeError};
    return std::move(ending_);
}

// A batch to run, or one to settle: a worker or the settler takes it.
// Without a settler thread, the reader's thread does the work now.
void ChunkPool::wake(std::unique_lock<std::mutex>& lock)
{
    if (!settler_.running()) {
        while (step(lock)) {
        }
        return;
    }
    workReady_.notify_one();
    settleReady_.notify_one();
}

// Waits on ready until done(); without a settler thread, does the work
// that it waits for instead.
template <typename Done>
void ChunkPool::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& ready, Done done)
{
    if (settler_.running()) {
        ready.wait(lock, done);
        return;
    }
    while (!done() && step(lock)) {
    }
}

ChunkPool::Held* ChunkPool::firstWaiting()
{
    for (const auto& held : held_) {
        if (held->status == Held::Status::waiting)
            return held.get();
    }
    return nullptr;
}

void ChunkPool::workerLoop(Worker& worker)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        workReady_.wait(lock, [this] { return stopping_ || workersStopping_ || (!paused_ && firstWaiting() != nullptr); });
        if (stopping_ || workersStopping_)
            return;
        run(lock, *firstWaiting(), worker.streams);
    }
}

void ChunkPool::run(std::unique_lock<std::mutex>& lock, Held& held, platform::ChunkStreams& streams)
{
    held.status = Held::Status::running;
    ++running_;
    lock.unlock();
    // Room for the output that the records state, when it is a batch's
    // worth; a larger record's output is one write, which takes its room.
    const std::size_t room = held.statedOutput <= kBatchStatedOutput ? static_cast<std::size_t>(held.statedOutput) : 0;
    runRecords(held.batch, streams, held.from, held.batch.records.size(), room);
    lock.lock();
    --running_;
    held.status = Held::Status::done;
    settleReady_.notify_one();
}

// The settler's one step: the head batch settled, if it is done, or else,
// without workers, the first batch waiting run.  False when there is
// nothing to do.
bool ChunkPool::step(std::unique_lock<std::mutex>& lock)
{
    if (!held_.empty() && held_.front()->status == Held::Status::done) {
        settleHead(lock);
        roomMade_.notify_all();
        return true;
    }
    if (workers_.empty() && !paused_) {
        if (Held* waiting = firstWaiting()) {
            run(lock, *waiting, *ownStreams_);
            return true;
        }
    }
    return false;
}

void ChunkPool::settlerLoop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (!step(lock))
            settleReady_.wait(lock);
    }
}

// Takes the finished batch at the head of the container: its results are
// reported, its output is handed to the writer, and the first chunk that
// ends the run drops everything after it.  A chunk that fails is first run
// again alone, so that whether it fails never depends on the workers.
void ChunkPool::settleHead(std::unique_lock<std::mutex>& lock)
{
    Held& head = *held_.front();
    if (head.isEnding) {
        stopEarly(std::move(head.ending));
        held_.pop_front();
        return;
    }
    if (ended_) {
        release(head.cost, true);
        held_.pop_front();
        return;
    }
    // Nothing else touches a batch that is done but its settler.
    lock.unlock();
    settleResults(head);
    lock.lock();
    if (head.batch.stop != Batch::Stop::none) {
        retryAlone(lock, head);
        if (head.status != Held::Status::done)
            return;  // the rest of it runs again
    }
    if (ended_ || head.batch.output.size() == 0) {
        release(head.cost, true);
        held_.pop_front();
        return;
    }
    ByteBuffer output = std::move(head.batch.output);
    const std::uint64_t cost = head.cost;
    held_.pop_front();
    submitOutput(lock, std::move(output), cost);
}

void ChunkPool::settleResults(Held& head)
{
    const Batch& batch = head.batch;
    for (std::size_t i = 0; i < batch.outcomes.size(); ++i) {
        ChunkResult result;
        result.record = batch.records[head.from + i];
        result.decompressed = batch.outcomes[i].decompressed;
        result.state = batch.outcomes[i].state;
        onResult_(result);
    }
    head.from += batch.outcomes.size();
}

// Runs the chunk that stopped head again, once no other call runs and no
// later batch's output is held, and everything before it is written.  With
// workers, a chunk that still fails runs once more after they are stopped,
// as without them: their stacks would take room that -T 1 has.  Then it
// counts as it ends, and the rest of head is run again after it.
void ChunkPool::retryAlone(std::unique_lock<std::mutex>& lock, Held& head)
{
    paused_ = true;
    settleReady_.wait(lock, [this] { return running_ == 0; });
    for (const auto& later : held_) {
        if (later.get() == &head || later->isEnding || later->status != Held::Status::done)
            continue;
        later->batch.output.release();
        later->batch.outcomes.clear();
        later->status = Held::Status::waiting;
    }
    // What head settled before it is written out and given back first.
    submitOutput(lock, std::move(head.batch.output), 0);
    lock.unlock();
    writer_.drain();
    lock.lock();

    Batch& batch = head.batch;
    const std::size_t at = head.from;
    const auto runAlone = [&] {
        dropBufferCache();
        platform::returnFreeMemory();
        lock.unlock();
        runRecords(batch, *ownStreams_, at, at + 1, 0);
        lock.lock();
    };
    runAlone();
    if (batch.stop != Batch::Stop::none && !workers_.empty()) {
        stopWorkers(lock, true);
        runAlone();
    }
    paused_ = false;
    workReady_.notify_all();
    roomMade_.notify_all();

    switch (batch.stop) {
    case Batch::Stop::none:
        lock.unlock();
        settleResults(head);
        lock.lock();
        submitOutput(lock, std::move(batch.output), 0);
        // The rest of the batch runs as any waiting batch does; the workers
        // woken above may have found nothing to take and slept again.
        if (head.from < batch.records.size()) {
            head.status = Held::Status::waiting;
            workReady_.notify_one();
        }
        return;
    case Batch::Stop::failed: {
        ChunkResult failed;
        failed.record = batch.records[at];
        failed.state = ChunkResult::State::failed;
        onResult_(failed);
        stopEarly(Ending{Ending::Kind::chunkFailed, batch.records[at], 0, std::move(batch.stream), batch.offsetOf(at)});
        return;
    }
    case Batch::Stop::noMemory:
        stopEarly(Ending{Ending::Kind::noMemory, batch.records[at], 0});
        return;
    case Batch::Stop::streamsFailed:
        stopEarly(Ending{Ending::Kind::streamsFailed, batch.records[at], batch.error});
        return;
    }
}

// Until they start again, the settler runs the batches, as with -T 1; for
// good, they never do.
void ChunkPool::stopWorkers(std::unique_lock<std::mutex>& lock, bool forGood)
{
    workersGone_ = workersGone_ || forGood;
    std::vector<std::unique_ptr<Worker>> stopped = std::move(workers_);
    workers_.clear();
    if (stopped.empty())
        return;
    workersStopping_ = true;
    workReady_.notify_all();
    lock.unlock();
    for (const auto& worker : stopped)
        worker->thread.join();
    lock.lock();
    workersStopping_ = false;
}

// Hands output to the writer, which gives it back to takeBack() with cost
// once written; the writer may do that at once, which takes the lock.
void ChunkPool::submitOutput(std::unique_lock<std::mutex>& lock, ByteBuffer output, std::uint64_t cost)
{
    if (output.size() == 0) {
        if (cost != 0)
            release(cost, true);
        return;
    }
    lock.unlock();
    const bool queued = writer_.submit(std::move(output), *this, cost);
    lock.lock();
    if (!queued)
        stopEarly(Ending{Ending::Kind::writeFailed, Record{}, writer_.error()});
}

void ChunkPool::stopEarly(Ending ending)
{
    if (ended_)
        return;
    ended_ = true;
    ending_ = std::move(ending);
    // What has not started never will.
    for (const auto& held : held_) {
        if (held->status == Held::Status::waiting)
            held->status = Held::Status::done;
    }
    roomMade_.notify_all();
}

// The cost of chunks no longer held, and with batch, the batch they were
// held in.
void ChunkPool::release(std::uint64_t cost, bool batch)
{
    heldBytes_ -= cost;
    if (batch)
        --heldBatches_;
    updateCacheLimit();
}

// Buffers given back are kept for the next chunks as long as they and the
// chunks held stay within the budget, and a little beside it, so that under
// a tight -M a chunk's buffers need not all be faulted in anew.
void ChunkPool::updateCacheLimit()
{
    const std::uint64_t held = heldBytes_.load();
    setBufferCacheLimit(kCacheBeyondBudget + settings_.memoryBudget - std::min(settings_.memoryBudget, held));
}

std::size_t ChunkPool::batchesAllowed() const
{
    return kBatchesPerWorker * std::max<std::size_t>(workers_.size(), 1) + 1;
}

// Notified under the lock: once nothing is held, finish() may return and
// the pool end.
void ChunkPool::takeBack(ByteBuffer&& buffer, std::uint64_t cost)
{
    buffer.release();
    const std::lock_guard<std::mutex> lock(mutex_);
    if (cost != 0)
        release(cost, true);
    roomMade_.notify_all();
}

namespace {

// The stream that record's bytes go to, made with room asked of the pool
// while it says it made some.  The record opens a batch when it must make
// one, so that nothing else is held in the batch it waits in.
ByteBuffer& streamFor(ChunkPool& pool, const Record& record)
{
    for (unsigned attempt = 0;; ++attempt) {
        try {
            return pool.stream(record);
        } catch (const std::bad_alloc&) {
            if (!pool.makeRoom(attempt))
                throw;
        }
    }
}

} // namespace

// Ends: every record is either the last or consumes its 8 size bytes and C
// more, so the input runs out at the latest.
Ending readIntoPool(ContainerReader& reader, ChunkPool& pool, std::uint64_t memoryLimit,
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
    if (!reader.readLead())
        return reader.error() != 0 ? Ending{Ending::Kind::readFailed, Record{}, reader.error()} : Ending{};
    for (bool sizesRead = false;;) {
        if (!sizesRead)
            readyFor(kRecordHeadSize);
        Record record;
        const ContainerReader::Next next = reader.readSizes(record);
        if (next == ContainerReader::Next::zeroRecord)
            zeroRecordAt = record.start;
        if (next == ContainerReader::Next::readFailed)
            pool.endWith(Ending{Ending::Kind::readFailed, record, reader.error()});
        if (next != ContainerReader::Next::record)
            break;
        if (memoryLimit != 0 && ChunkPool::memoryHeld(record) > memoryLimit) {
            pool.endWith(Ending{Ending::Kind::limitExceeded, record, 0});
            break;
        }
        // The next record's size fields come in the same read, when they
        // are there.  Asked before the record is admitted: a batch handed
        // over for want of input is then one the record cannot join, and it
        // opens the next within the batches allowed.
        sizesRead = readyFor(std::uint64_t{record.c} + kRecordHeadSize);
        if (!pool.admit(record))
            break;
        bool read = false;
        try {
            read = reader.readData(record, streamFor(pool, record), sizesRead);
            if (read)
                pool.add(record);
        } catch (const std::bad_alloc&) {
            pool.withdraw(record);
            pool.endWith(Ending{Ending::Kind::noMemory, record, 0});
            break;
        }
        if (!read) {
            pool.withdraw(record);
            pool.endWith(Ending{Ending::Kind::readFailed, record, reader.error()});
            break;
        }
    }
    return pool.finish();
}

} // namespace qvxinflate
