// write_conformance_cases FOLDER
//
// Writes the case tables of conformance_cases.h into FOLDER, as files, for
// the Windows hosts on each C runtime (tests/windows_hosts/), which run
// them through the module with streams of their own runtime.  FOLDER/cases.txt
// has one line per case, of blank-separated words: its kind, its name, then
// what the kind needs.  The case's files are FOLDER/KIND-NAME.in (the input)
// and FOLDER/KIND-NAME.out (what the call must write).
//
//   inventor NAME RESULT                   the whole input, as one stream
//   inventor-no-input NAME NULL LENGTH     no data (NULL 1), or the input's
//                                          bytes with LENGTH 0
//   inventor-prefixes NAME STRIDE          every STRIDE-th prefix of the input
//                                          from 1 byte on; KIND-NAME.lengths
//                                          holds, for each, how many bytes of
//                                          .out it writes; each call fails
//   torvane NAME PREFIX_ABSENT RESULT POSITION FLAG
//                                          POSITION: where the input is left;
//                                          FLAG: -, gigabytes (an allocation
//                                          that the process may refuse) or
//                                          input-error (the input's error
//                                          indicator set before the call)
//   output-failure NAME CALL SINK          CALL inventor or torvane (without
//                                          prefix); SINK: how the output fails
//                                          (unbuffered-full, buffered-full,
//                                          fails-at-write-1, error-already-set)
//   oversized NAME                         a container whose last chunk's
//                                          buffers cannot be had within a
//                                          limited address space; .out holds
//                                          the chunks before it
//
// Exits 0 when all was written, 1 when a file could not be.
#include "conformance_cases.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

using namespace qvxtest;

namespace {

class CaseWriter {
public:
    explicit CaseWriter(std::filesystem::path folder) : folder_(std::move(folder))
    {
        std::filesystem::create_directories(folder_);
    }

    // Writes the case's files and its line.
    void add(const std::string& kind, const std::string& name, const std::string& words, const Bytes& input,
             const Bytes& output)
    {
        write(kind + "-" + name + ".in", input);
        write(kind + "-" + name + ".out", output);
        lines_ << kind << ' ' << name << (words.empty() ? "" : " ") << words << '\n';
    }

    void write(const std::string& file, const Bytes& bytes)
    {
        std::ofstream out(folder_ / file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out)
            throw std::runtime_error("cannot write " + (folder_ / file).string());
    }

    void finish()
    {
        const std::string text = lines_.str();
        write("cases.txt", Bytes(text.begin(), text.end()));
    }

private:
    std::filesystem::path folder_;
    std::ostringstream lines_;
};

const char* sinkWord(Sink sink)
{
    switch (sink) {
    case Sink::UnbufferedFull:
        return "unbuffered-full";
    case Sink::BufferedFull:
        return "buffered-full";
    case Sink::FailsAtWrite1:
        return "fails-at-write-1";
    case Sink::ErrorAlreadySet:
        return "error-already-set";
    case Sink::FailsAtWrite2:
        break;
    }
    return nullptr;
}

void writeInventorCases(CaseWriter& writer)
{
    for (const InventorCase& c : inventorCases())
        writer.add("inventor", c.name, c.result ? "1" : "0", c.stream(), c.output());
    for (const NoInputCase& c : kNoInputCases) {
        writer.add("inventor-no-input", c.name, std::to_string(c.nullData ? 1 : 0) + " " + std::to_string(c.length),
                   noInputStream(), {});
    }
    for (const PrefixCase& c : kPrefixCases) {
        const Bytes payload = prefixCasePayload(c);
        const Bytes stream = zlibCompress(payload, c.level);
        std::string lengths;
        for (std::size_t n = 1; n < stream.size(); n += c.stride)
            lengths += std::to_string(decodablePrefix(stream, n, payload.size()).size()) + "\n";
        writer.write(std::string("inventor-prefixes-") + c.name + ".lengths", Bytes(lengths.begin(), lengths.end()));
        writer.add("inventor-prefixes", c.name, std::to_string(c.stride), stream, payload);
    }
}

void writeContainerCase(CaseWriter& writer, const std::string& name, const Bytes& input, bool prefixAbsent,
                        bool result, const Bytes& output, long position, const char* flag)
{
    const long left = position < 0 ? static_cast<long>(input.size()) : position;
    std::ostringstream words;
    words << (prefixAbsent ? 1 : 0) << ' ' << (result ? 1 : 0) << ' ' << left << ' ' << flag;
    writer.add("torvane", name, words.str(), input, output);
}

void writeContainerCases(CaseWriter& writer)
{
    for (const ContainerCase& c : containerCases()) {
        const char* flag = c.allocatesGigabytes ? "gigabytes" : c.inputErrorSet ? "input-error" : "-";
        writeContainerCase(writer, c.name, c.input, c.prefixAbsent, c.result, c.output, c.position, flag);
    }
    for (const ByteOrderCase& c : kByteOrderCases) {
        writeContainerCase(writer, std::string("ByteOrder") + c.name, byteOrderInput(c), c.prefixAbsent, true,
                           byteOrderContainer().output, -1, "-");
    }
}

// Only the sinks that a plain stdio stream can make: not a stream that fails
// at its second write.
void writeOutputFailureCases(CaseWriter& writer)
{
    const Bytes stream = outputFailureStream();
    const Bytes container = outputFailureContainer();
    for (const OutputFailureCase& c : kOutputFailureCases) {
        const char* sink = sinkWord(c.sink);
        if (sink == nullptr)
            continue;
        writer.add("output-failure", c.name, std::string(c.container ? "torvane " : "inventor ") + sink,
                   c.container ? container : stream, {});
    }
}

// A good chunk, then one whose compressed data (and output), or only whose
// output, claims 4 GiB - 1 bytes.
void writeOversizedCases(CaseWriter& writer)
{
    const Chunk good = chunkOf(2500, 1);
    const Chunk small = chunkOf(100, 2);
    Bytes oversizedData = containerLead(true);
    appendRecord(oversizedData, size32(good.payload), size32(good.stream), good.stream);
    appendRecord(oversizedData, 0xFFFFFFFFu, 0xFFFFFFFFu, Bytes(64, 'x'));
    writer.add("oversized", "DataAndOutputOf4GiB", "", oversizedData, good.payload);
    Bytes oversizedOutput = containerLead(true);
    appendRecord(oversizedOutput, size32(good.payload), size32(good.stream), good.stream);
    appendRecord(oversizedOutput, 0xFFFFFFFFu, size32(small.stream), small.stream);
    writer.add("oversized", "OutputOf4GiB", "", oversizedOutput, good.payload);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_conformance_cases FOLDER\n");
        return 2;
    }
    try {
        CaseWriter writer(argv[1]);
        writeInventorCases(writer);
        writeContainerCases(writer);
        writeOutputFailureCases(writer);
        writeOversizedCases(writer);
        writer.finish();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "write_conformance_cases: %s\n", e.what());
        return 1;
    }
    return 0;
}
