// One call of the module over a record that it reads straight from the
// input, its output written as it comes: the tool holds neither the
// record's data nor its output, for a chunk too large to hold twice.  The
// data is looked at as it passes, for the verdict on a chunk that fails.
#ifndef QVXINFLATE_DIRECT_CALL_H
#define QVXINFLATE_DIRECT_CALL_H

#include <cstddef>
#include <cstdint>

#include "container_format.h"
#include "torvane/chunk_diagnosis.h"
#include "torvane/container_reader.h"
#include "writer.h"

namespace qvxinflate {

class DirectCall {
public:
    // For record, whose size fields reader read last; reader and writer
    // must outlive the call, and nothing else may use them meanwhile.
    DirectCall(ContainerReader& reader, Record& record, Writer& writer);
    DirectCall(const DirectCall&) = delete;
    DirectCall& operator=(const DirectCall&) = delete;

    // The module's call, over a header, record's size fields and its data
    // as reader gives them.  True when it returned true and its output was
    // all written; else streamsError is nonzero when the streams could not
    // be made, reader.error() when reading failed, writeError() when a
    // write did.  record's dataBytes and end follow what was read.  Throws
    // std::bad_alloc as the module does.  Call once.
    bool run(int& streamsError);

    // The bytes of output written.
    std::uint64_t written() const { return written_; }
    // The error of the write that failed, or 0.
    int writeError() const { return writeError_; }
    // Why the chunk failed, from the data that passed.
    ChunkFault fault() { return diagnoser_.fault(record_); }
    // Whether the chunk asks for a preset dictionary, as the module skips.
    bool asksForDictionary() const;

private:
    std::size_t give(unsigned char* into, std::size_t n);
    int take(const unsigned char* data, std::size_t n);

    ContainerReader& reader_;
    Record& record_;
    Writer& writer_;
    ChunkDiagnoser diagnoser_;
    unsigned char lead_[qvx::container::kHeaderSize + qvx::container::kRecordHeadSize] = {};
    std::size_t leadSize_ = 0;
    std::size_t leadGiven_ = 0;
    unsigned char firstData_[qvx::container::kDictionaryRequestSize] = {};
    std::size_t firstDataBytes_ = 0;
    std::uint64_t written_ = 0;
    int writeError_ = 0;
};

} // namespace qvxinflate

#endif
