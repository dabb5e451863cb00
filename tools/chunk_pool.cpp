#include "chunk_pool.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "QVXzlibIntf.h"
#include "container_format.h"
#include "platform/platform.h"

namespace qvxinflate {

struct ChunkPool::Slot {
    enum class Status { pending, running, done };
    enum class Outcome { written, empty, skipped, failed, noMemory, streamsFailed };

    Record record;
    ByteBuffer stream;
    ByteBuffer output;
    std::uint64_t cost = 0;
    Status status = Status::pending;
    Outcome outcome = Outcome::empty;
    int error = 0;
    bool retried = false;
    // A mark of the reader's, after every chunk: how the run ends.
    bool isEnding = false;
    Ending ending;
};

struct ChunkPool::Worker {
    platform::ChunkStreams streams;
    BackgroundThread thread;
};

ChunkPool::ChunkPool(const Settings& settings, Writer& writer, ResultHandler onResult)
    : settings_(settings), writer_(writer), onResult_(std::move(onResult)), inlineWorker_(std::make_unique<Worker>())
{
    // What the workers' threads add to, reserved here: the settling of
    // chunks allocates nothing, since a worker that ran out of memory there
    // could not report it.
    pending_.reserve(mostHeld());
    toWrite_.reserve(mostHeld());
    writing_.reserve(mostHeld());
    spareStreams_.reserve(mostHeld());
    spareOutputs_.reserve(mostHeld());
    if (settings_.workers < 2)
        return;
    for (unsigned i = 0; i < settings_.workers; ++i) {
        auto worker = std::make_unique<Worker>();
        // No more threads: those there are do the work.
        if (!worker->thread.start([this, w = worker.get()] { workerLoop(*w); }))
            break;
        workers_.push_back(std::move(worker));
    }
}

ChunkPool::~ChunkPool()
{
    for (const auto& worker : workers_)
        worker->thread.stop(mutex_, stopping_, workReady_);
    // The writer may still hold buffers that come back here.
    writer_.drain();
}

bool ChunkPool::admit(const Record& record)
{
    const std::uint64_t cost = memoryHeld(record);
    const std::uint64_t mostChunks = chunksAdmitted(workers_.size());
    std::unique_lock<std::mutex> lock(mutex_);
    roomMade_.wait(lock, [&] {
        return ended_ || writer_.error() != 0 || heldChunks_ == 0 ||
               (heldChunks_ < mostChunks && heldBytes_ + cost <= settings_.memoryBudget);
    });
    if (ended_ || writer_.error() != 0)
        return false;
    ++heldChunks_;
    heldBytes_ += cost;
    return true;
}

void ChunkPool::withdraw(const Record& record)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    release(memoryHeld(record));
    roomMade_.notify_all();
}

ByteBuffer ChunkPool::takeBuffer()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return takeSpare(spareStreams_);
}

void ChunkPool::submit(const Record& record, ByteBuffer stream)
{
    std::unique_lock<std::mutex> lock(mutex_);
    slots_.emplace_back();
    Slot& slot = slots_.back();
    slot.record = record;
    slot.stream = std::move(stream);
    slot.cost = memoryHeld(record);
    slot.output = takeSpare(spareOutputs_);
    if (ended_) {
        slot.status = Slot::Status::done;
        settleInOrder(lock, nullptr);
        return;
    }
    if (workers_.empty()) {
        slot.status = Slot::Status::running;
        ++running_;
        lock.unlock();
        execute(slot, *inlineWorker_);
        lock.lock();
        --running_;
        slot.status = Slot::Status::done;
        settleInOrder(lock, inlineWorker_.get());
        return;
    }
    pending_.push_back(&slot);
    lock.unlock();
    workReady_.notify_one();
}

void ChunkPool::endWith(Ending ending)
{
    std::unique_lock<std::mutex> lock(mutex_);
    slots_.emplace_back();
    Slot& slot = slots_.back();
    slot.isEnding = true;
    slot.ending = std::move(ending);
    slot.status = Slot::Status::done;
    settleInOrder(lock, nullptr);
}

Ending ChunkPool::finish()
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Every chunk held is released once settled and, with output, once
        // that is written.
        roomMade_.wait(lock, [this] { return slots_.empty() && heldChunks_ == 0; });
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

void ChunkPool::workerLoop(Worker& worker)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        workReady_.wait(lock, [this] { return stopping_ || (!pausedForRetry_ && !pending_.empty()); });
        if (stopping_)
            return;
        Slot& slot = *pending_.front();
        pending_.erase(pending_.begin());
        slot.status = Slot::Status::running;
        ++running_;
        lock.unlock();
        execute(slot, worker);
        lock.lock();
        --running_;
        slot.status = Slot::Status::done;
        settleInOrder(lock, &worker);
    }
}

// One call of the module over the record's stream alone.  The call's
// result, what it wrote and the record tell what became of the chunk.
void ChunkPool::execute(Slot& slot, Worker& worker)
{
    platform::ChunkStreams& streams = worker.streams;
    const auto streamsFailed = [&slot](int error) {
        slot.outcome = error == ENOMEM ? Slot::Outcome::noMemory : Slot::Outcome::streamsFailed;
        slot.error = error;
    };
    if (const int error = streams.prepare(slot.stream.data(), slot.stream.size(), slot.output)) {
        streamsFailed(error);
        return;
    }
    bool decompressed = false;
    try {
        decompressed = decompressTorvane2006(streams.input(), streams.output(), true);
    } catch (const std::bad_alloc&) {
        streams.collect();
        slot.outcome = Slot::Outcome::noMemory;
        return;
    }
    if (const int error = streams.collect()) {
        streamsFailed(error);
        return;
    }
    const unsigned char* data = slot.stream.data() + qvx::container::kHeaderSize + slot.record.sizeBytes;
    if (!decompressed)
        slot.outcome = Slot::Outcome::failed;
    else if (slot.output.size() > 0)
        slot.outcome = Slot::Outcome::written;
    else if (qvx::container::requestsPresetDictionary(data, static_cast<std::size_t>(slot.record.dataBytes)))
        slot.outcome = Slot::Outcome::skipped;
    else
        slot.outcome = Slot::Outcome::empty;
}

// Takes the finished chunks at the head of the container, in order: their
// results are reported, their output is queued for the writer, and the
// first that ends the run drops everything after it.  A chunk whose
// buffers could not be had while other chunks were held is first run
// again alone, so that whether it fails never depends on the workers.
void ChunkPool::settleInOrder(std::unique_lock<std::mutex>& lock, Worker* worker)
{
    // A write that fails while the settled output is handed over ends the
    // run, which settles the chunks it drops: round again until nothing is
    // left to hand over.
    for (;;) {
        const bool paused = !settleReady(lock, worker);
        roomMade_.notify_all();
        if (toWrite_.empty() || paused)
            return;
        flushWrites(lock);
    }
}

// Settles the chunks at the head that are done.  False when a retry waits
// for other calls to end.
bool ChunkPool::settleReady(std::unique_lock<std::mutex>& lock, Worker* worker)
{
    while (!slots_.empty() && slots_.front().status == Slot::Status::done) {
        Slot& head = slots_.front();
        if (head.isEnding) {
            stopEarly(std::move(head.ending));
        } else if (ended_) {
            release(head.cost);
        } else if (needsRetryAlone(head)) {
            if (!retryAlone(lock, head, worker != nullptr ? *worker : *inlineWorker_))
                return false;
            continue;
        } else {
            settleChunk(head);
        }
        keepBuffer(std::move(head.stream), spareStreams_);
        keepBuffer(std::move(head.output), spareOutputs_);
        slots_.pop_front();
    }
    return true;
}

// Hands the writer what was settled, in the order it was settled: the
// writer may give a buffer back at once, which takes the pool's lock.
void ChunkPool::flushWrites(std::unique_lock<std::mutex>& lock)
{
    if (toWrite_.empty())
        return;
    lock.unlock();
    bool failed = false;
    {
        const std::lock_guard<std::mutex> inOrder(submitting_);
        {
            const std::lock_guard<std::mutex> taking(mutex_);
            writing_.swap(toWrite_);
        }
        for (ToWrite& next : writing_)
            failed = !writer_.submit(std::move(next.output), *this, next.cost) || failed;
        writing_.clear();
    }
    lock.lock();
    if (failed)
        stopEarly(Ending{Ending::Kind::writeFailed, Record{}, writer_.error()});
}

// A chunk whose buffers could not be had, or that failed (zlib reports no
// memory for its state as the module's false), while other chunks were
// held is run again alone before its outcome counts.  A chunk that truly
// fails pays one more call, once per run.
bool ChunkPool::needsRetryAlone(const Slot& head) const
{
    if (head.retried)
        return false;
    return head.outcome == Slot::Outcome::noMemory ||
           (head.outcome == Slot::Outcome::failed && !workers_.empty());
}

void ChunkPool::settleChunk(Slot& head)
{
    ChunkResult result;
    result.record = head.record;
    result.decompressed = head.output.size();
    switch (head.outcome) {
    case Slot::Outcome::written:
        onResult_(result);
        // The chunk stays held until its output is written.
        toWrite_.push_back(ToWrite{std::move(head.output), head.cost});
        return;
    case Slot::Outcome::empty:
        onResult_(result);
        break;
    case Slot::Outcome::skipped:
        result.state = ChunkResult::State::skipped;
        onResult_(result);
        break;
    case Slot::Outcome::failed:
        result.state = ChunkResult::State::failed;
        onResult_(result);
        stopEarly(Ending{Ending::Kind::chunkFailed, head.record, 0, std::move(head.stream)});
        break;
    case Slot::Outcome::noMemory:
        stopEarly(Ending{Ending::Kind::noMemory, head.record, 0});
        break;
    case Slot::Outcome::streamsFailed:
        stopEarly(Ending{Ending::Kind::streamsFailed, head.record, head.error});
        break;
    }
    release(head.cost);
}

// Runs head's call again once no other call runs and no later chunk's
// output is held.  False when other calls still run: the last of them to
// end comes back here.
bool ChunkPool::retryAlone(std::unique_lock<std::mutex>& lock, Slot& head, Worker& worker)
{
    pausedForRetry_ = true;
    if (running_ > 0)
        return false;
    // Later chunks already done give their output up and run again after,
    // in order, before those still pending.
    for (auto slot = slots_.rbegin(); &*slot != &head; ++slot) {
        if (slot->isEnding || slot->status != Slot::Status::done)
            continue;
        slot->output.release();
        slot->status = Slot::Status::pending;
        pending_.insert(pending_.begin(), &*slot);
    }
    spareStreams_.clear();
    spareOutputs_.clear();
    head.output.release();
    head.retried = true;
    // Running from here on, so that no other thread settles or retries it
    // while the lock is let go.
    head.status = Slot::Status::running;
    ++running_;
    // What was settled before head is written out and given back first.
    flushWrites(lock);
    if (!ended_) {
        lock.unlock();
        writer_.drain();
        execute(head, worker);
        lock.lock();
    }
    --running_;
    head.status = Slot::Status::done;
    pausedForRetry_ = false;
    workReady_.notify_all();
    return true;
}

void ChunkPool::stopEarly(Ending ending)
{
    if (ended_)
        return;
    ended_ = true;
    ending_ = std::move(ending);
    // What has not started never will.
    for (Slot* slot : pending_)
        slot->status = Slot::Status::done;
    pending_.clear();
}

void ChunkPool::release(std::uint64_t cost)
{
    --heldChunks_;
    heldBytes_ -= cost;
}

ByteBuffer ChunkPool::takeSpare(std::vector<ByteBuffer>& spare)
{
    if (spare.empty())
        return ByteBuffer();
    ByteBuffer buffer = std::move(spare.back());
    spare.pop_back();
    return buffer;
}

// Records' streams and chunks' outputs are kept apart, so that a buffer
// grown to one kind's size is reused for the same kind.
void ChunkPool::keepBuffer(ByteBuffer&& buffer, std::vector<ByteBuffer>& spare)
{
    if (buffer.capacity() == 0 || spare.size() >= mostHeld())
        return;
    buffer.clear();
    spare.push_back(std::move(buffer));
}

// Two chunks a worker: one running, one read and waiting for it.
std::size_t ChunkPool::chunksAdmitted(std::size_t workers)
{
    return 2 * std::max<std::size_t>(workers, 1);
}

// More chunks than admit() lets in with every worker started, and so a
// bound for the lists of chunks and for the spare buffers.
std::size_t ChunkPool::mostHeld() const
{
    return chunksAdmitted(settings_.workers) + 1;
}

// Notified under the lock: once nothing is held, finish() may return and
// the pool end.
void ChunkPool::takeBack(ByteBuffer&& buffer, std::uint64_t cost)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    release(cost);
    keepBuffer(std::move(buffer), spareOutputs_);
    roomMade_.notify_all();
}

// Ends: every record is either the last or consumes its 8 size bytes and C
// more, so the input runs out at the latest.
Ending readIntoPool(ContainerReader& reader, ChunkPool& pool, std::uint64_t memoryLimit,
                    std::optional<std::uint64_t>& zeroRecordAt)
{
    if (!reader.readLead())
        return reader.error() != 0 ? Ending{Ending::Kind::readFailed, Record{}, reader.error()} : Ending{};
    for (;;) {
        Record record;
        const ContainerReader::Next next = reader.readSizes(record);
        if (next == ContainerReader::Next::zeroRecord)
            zeroRecordAt = record.start;
        if (next == ContainerReader::Next::readFailed)
            pool.endWith(Ending{Ending::Kind::readFailed, record, reader.error()});
        if (next != ContainerReader::Next::record)
            break;
        if (memoryLimit != 0 && record.cost() > memoryLimit) {
            pool.endWith(Ending{Ending::Kind::limitExceeded, record, 0});
            break;
        }
        if (!pool.admit(record))
            break;
        ByteBuffer recordStream = pool.takeBuffer();
        bool read = false;
        try {
            read = reader.readData(record, recordStream);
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
        pool.submit(record, std::move(recordStream));
    }
    return pool.finish();
}

} // namespace qvxinflate
