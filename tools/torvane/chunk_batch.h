// A run of consecutive chunk records that one worker decompresses, and what
// became of each.  The records' bytes lie back to back after a 16-byte
// header, as in the container, so that one call of decompressTorvane2006
// takes them all: where the platform's streams mark which write came while
// which record was read (platform::kChunkStreamsMarkWrites), the module is
// called once for the batch, else once for each record.  Either way each
// record's outcome is that of a call over it alone.
#ifndef QVXINFLATE_CHUNK_BATCH_H
#define QVXINFLATE_CHUNK_BATCH_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "torvane/buffer_cache.h"
#include "byte_buffer.h"
#include "torvane/container_reader.h"
#include "platform/platform.h"

namespace qvxinflate {

// What became of one chunk record that did not stop its batch.
struct ChunkResult {
    enum class State { ok, skipped, failed };
    Record record;
    std::uint64_t decompressed = 0;
    State state = State::ok;
};

struct Batch {
    // Why a run stopped before its last record.
    enum class Stop {
        none,
        failed,         // the module said false
        noMemory,       // its buffers, or the output's, could not be had
        streamsFailed,  // the in-memory streams could not be made (error)
        threw,          // an exception other than std::bad_alloc (exception)
    };

    // What became of one record of a run.
    struct Outcome {
        std::uint64_t decompressed = 0;
        ChunkResult::State state = ChunkResult::State::ok;
    };

    // Where it stands in the pool: read by the reader, waiting for a
    // worker, being run, or done and waiting to be settled.
    enum class State { open, waiting, running, done };

    // Filled by the reader, in container order.
    std::vector<Record, CachedAllocator<Record>> records;
    ByteBuffer stream;  // kHeaderSize bytes of any value, then each record's bytes as they arrived

    // What the last run gave: the outcomes of the records it decompressed,
    // from its first on, their output back to back, and why it stopped at
    // the record after them, if it did.
    std::vector<Outcome, CachedAllocator<Outcome>> outcomes;
    ByteBuffer output;
    Stop stop = Stop::none;
    int error = 0;
    std::uint64_t wanted = 0;  // noMemory: the bytes that could not be had
    std::exception_ptr exception;

    // The pool's account of it, changed under the pool's lock once the
    // batch is handed over.
    State state = State::open;
    std::uint64_t cost = 0;          // every byte it reserves, counted against the budget
    std::uint64_t statedOutput = 0;  // the sum of its records' U
    std::uint64_t largestCall = 0;   // the most C + U that the module takes for one of them
    std::uint64_t unallocated = 0;   // of its cost, what it has not allocated now (ChunkPool::setState)
    std::size_t from = 0;            // its first record not yet settled
    bool alone = false;              // past the budget: run once every batch before it is written
    std::uint64_t aloneCeiling = 0;  // alone: the most it may reserve with the records that join it
    bool ranAlone = false;           // its record aloneAt was the first of a run alone
    std::size_t aloneAt = 0;

    // Where record i's bytes begin in stream.
    std::size_t offsetOf(std::size_t i) const;
    // Where its bytes end, past its last record's.
    std::size_t end() const;
};

// Decompresses records [from, to) of batch with the module, into batch's
// outcomes and output, stopping at the first that fails.  outputRoom bytes
// of output are made room for first, and more as the writes need it.
void runRecords(Batch& batch, platform::ChunkStreams& streams, std::size_t from, std::size_t to,
                std::size_t outputRoom);

} // namespace qvxinflate

#endif
