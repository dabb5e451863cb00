#include "torvane/chunk_batch.h"

#include <cerrno>
#include <new>

#include "QVXzlibIntf.h"
#include "container_format.h"

namespace qvxinflate {

namespace {

using qvx::container::kHeaderSize;

// A record that wrote nothing and did not stop the call: skipped when its
// data asks for a dictionary, as the module tells such a chunk, else one
// whose stream holds nothing.
Batch::Outcome withoutOutput(const Batch& batch, std::size_t i)
{
    const Record& record = batch.records[i];
    const unsigned char* data = batch.stream.data() + batch.offsetOf(i) + record.sizeBytes;
    Batch::Outcome outcome;
    if (qvx::container::requestsPresetDictionary(data, static_cast<std::size_t>(record.dataBytes)))
        outcome.state = ChunkResult::State::skipped;
    return outcome;
}

Batch::Outcome withOutput(std::uint64_t bytes)
{
    Batch::Outcome outcome;
    outcome.decompressed = bytes;
    return outcome;
}

// Where record i's bytes end in the batch's stream.
std::size_t endOf(const Batch& batch, std::size_t i)
{
    return batch.offsetOf(i) + static_cast<std::size_t>(batch.records[i].end - batch.records[i].start);
}

// One call of the module over batch's stream from begin to end.  True when
// it took its records to their end; else the batch's stop says why not.
bool callModule(Batch& batch, platform::ChunkStreams& streams, std::size_t begin, std::size_t end)
{
    if (const int error = streams.prepare(batch.stream.data() + begin, end - begin, batch.output)) {
        batch.stop = error == ENOMEM ? Batch::Stop::noMemory : Batch::Stop::streamsFailed;
        batch.error = error;
        return false;
    }
    bool decompressed = false;
    bool threwNoMemory = false;
    try {
        decompressed = decompressTorvane2006(streams.input(), streams.output(), true);
    } catch (const std::bad_alloc&) {
        threwNoMemory = true;
    }
    const int streamsError = streams.collect();
    if (threwNoMemory || streamsError == ENOMEM) {
        // The module asks for C and then U bytes; gathering its output, for
        // no more than U.  Which record it was is known once the marks are
        // read.
        batch.stop = Batch::Stop::noMemory;
    } else if (streamsError != 0) {
        batch.stop = Batch::Stop::streamsFailed;
        batch.error = streamsError;
    } else if (!decompressed) {
        batch.stop = Batch::Stop::failed;
    }
    return batch.stop == Batch::Stop::none;
}

// One call over the records [from, to), the output's marks telling which
// record each write came from: the module writes a chunk's output, once
// and only when there is some, after reading its record to the end.  A
// call that stops early has read into the record it stopped at: its size
// fields at least.
void runAsOneCall(Batch& batch, platform::ChunkStreams& streams, std::size_t from, std::size_t to)
{
    const std::size_t begin = batch.offsetOf(from) - kHeaderSize;
    const std::size_t end = endOf(batch, to - 1);
    bool complete = callModule(batch, streams, begin, end);
    if (complete && streams.inputRead() != end - begin) {
        // A call over records that ends the container before their end
        // read something else than they are.
        batch.stop = Batch::Stop::streamsFailed;
        batch.error = EIO;
        complete = false;
    }
    std::size_t next = from;
    std::size_t outputEnd = 0;
    for (const platform::WriteMark& mark : streams.marks()) {
        for (; endOf(batch, next) - begin < mark.inputRead; ++next)
            batch.outcomes.push_back(withoutOutput(batch, next));
        batch.outcomes.push_back(withOutput(mark.outputEnd - outputEnd));
        outputEnd = mark.outputEnd;
        ++next;
    }
    const std::uint64_t stoppedAt = complete ? end - begin : streams.inputRead();
    for (; next < to && (complete || endOf(batch, next) - begin < stoppedAt); ++next)
        batch.outcomes.push_back(withoutOutput(batch, next));
}

// What a call that ran out of memory at record i could not have: the
// module's two buffers for it.
void noteWanted(Batch& batch, std::size_t i)
{
    if (batch.stop == Batch::Stop::noMemory && batch.wanted == 0)
        batch.wanted = batch.records[std::min(i, batch.records.size() - 1)].cost();
}

// A call for each record, where the streams cannot tell which record a
// write came from.
void runCallByCall(Batch& batch, platform::ChunkStreams& streams, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i) {
        const std::size_t before = batch.output.size();
        if (!callModule(batch, streams, batch.offsetOf(i) - kHeaderSize, endOf(batch, i))) {
            batch.output.resize(before);
            return;
        }
        const std::size_t bytes = batch.output.size() - before;
        batch.outcomes.push_back(bytes > 0 ? withOutput(bytes) : withoutOutput(batch, i));
    }
}

} // namespace

std::size_t Batch::offsetOf(std::size_t i) const
{
    return kHeaderSize + static_cast<std::size_t>(records[i].start - records.front().start);
}

std::size_t Batch::end() const
{
    return records.empty() ? kHeaderSize : endOf(*this, records.size() - 1);
}

void runRecords(Batch& batch, platform::ChunkStreams& streams, std::size_t from, std::size_t to,
                std::size_t outputRoom)
{
    batch.outcomes.clear();
    batch.output.clear();
    batch.stop = Batch::Stop::none;
    batch.error = 0;
    batch.wanted = 0;
    if (from >= to)
        return;
    try {
        batch.wanted = (to - from) * sizeof(Batch::Outcome);
        batch.outcomes.reserve(to - from);
        batch.wanted = outputRoom;
        batch.output.reserve(outputRoom);
        batch.wanted = 0;
    } catch (const std::bad_alloc&) {
        batch.stop = Batch::Stop::noMemory;
        return;
    }
    if (platform::kChunkStreamsMarkWrites)
        runAsOneCall(batch, streams, from, to);
    else
        runCallByCall(batch, streams, from, to);
    noteWanted(batch, from + batch.outcomes.size());
}

} // namespace qvxinflate
