// inventor: one zlib stream, the whole of the input, inflated in memory by
// decompressInventor.
#include <cstdint>
#include <new>

#include "QVXzlibIntf.h"
#include "bounds.h"
#include "command.h"
#include "container_format.h"
#include "failure.h"
#include "platform/platform.h"
#include "print.h"
#include "stream_end.h"
#include "writer.h"

namespace qvxinflate {

namespace {

bool looksLikeGzip(const InputBytes& bytes)
{
    return bytes.size() >= 2 && bytes.data()[0] == 0x1f && bytes.data()[1] == 0x8b;
}

// Why the stream did not decompress, as far as its bytes tell; bytes null
// when they are not to be trusted.
std::string badDataMessage(const Input& input, const InputBytes* bytes)
{
    if (bytes != nullptr && qvx::container::requestsPresetDictionary(bytes->data(), bytes->size()))
        return input.name() + ": the zlib stream needs a preset dictionary";
    std::string message = input.name() + ": not a valid zlib stream, or cut short";
    if (bytes != nullptr && looksLikeGzip(*bytes))
        message += "; looks like gzip data; use gzip -d";
    return message;
}

// The input, whole.  No memory for it is a Failure that names it.
InputBytes loadInput(Input& input)
{
    try {
        return input.loadWhole(kLargestStream);
    } catch (const std::bad_alloc&) {
        const std::optional<std::uint64_t> size = input.size();
        throw Failure(kExitTrouble, input.name() + ": out of memory for " +
                                        (size ? std::to_string(*size) + " bytes of input" : std::string("the input")));
    }
}

class InventorCommand : public Command {
public:
    explicit InventorCommand(const Options& options) : options_(options) {}

    ListPrinter::Kind listKind() const override { return ListPrinter::Kind::stream; }

    FileReport decompress(Input& input, Output& output, bool) override
    {
        const InputBytes bytes = loadInput(input);
        output.writer().drain();
        const std::uint64_t writtenBefore = output.written().load();
        StreamEnd streamEnd(bytes.data(), bytes.size());
        const ModuleCall call = inflate(bytes, output);
        // Once a mapped input has lost pages, nothing more was written from
        // it, whatever the module made of the zeros in their place.
        const bool lost = bytes.pagesLost();
        // A write that failed is the output's failure, even where the
        // stream's buffer let the module's call end as if it had not.
        if (call.writeError != 0 && !lost)
            output.failWrite(call.writeError);
        output.writer().drain();

        FileReport report;
        report.name = input.name();
        report.ok = call.decompressed && !lost;
        report.compressed = bytes.size();
        report.decompressed = output.written().load() - writtenBefore;
        if (!report.ok)
            throw BadData(badDataMessage(input, lost ? nullptr : &bytes), report);
        report.bytesAfterStream = streamEnd.bytesAfter(call.outputChecksum);
        if (!report.bytesAfterStream)
            throw Failure(kExitTrouble, input.name() + ": out of memory for zlib's state, to find where the stream ends");
        if (const std::uint64_t after = *report.bytesAfterStream)
            warn(options_, input.name(),
                 byteCount(after) + " after the end of the zlib stream " + (after == 1 ? "was" : "were") + " ignored");
        return report;
    }

private:
    struct ModuleCall {
        bool decompressed;
        int writeError;               // the error that failed a write, or 0
        std::uint32_t outputChecksum; // the Adler-32 of what the module wrote
    };

    // One call of the module, its writes copied into the writer's buffers.
    ModuleCall inflate(const InputBytes& bytes, Output& output)
    {
        std::optional<ProgressLine> progress;
        startProgress(progress, options_, output, {});
        CopyingBuffers buffers(output.writer());
        platform::CallbackStream stream;
        const int opened = stream.open([&bytes, &buffers](const unsigned char* data, std::size_t size) {
            return bytes.pagesLost() ? EIO : buffers.append(data, size);
        });
        if (opened != 0)
            failToOpen(output.name(), opened);
        ModuleCall call{};
        call.decompressed =
            decompressInventor(bytes.data(), static_cast<QVXzlibIntfLength>(bytes.size()), stream.get());
        call.writeError = stream.close();
        buffers.flush();
        call.outputChecksum = buffers.checksum();
        return call;
    }

    const Options& options_;
};

} // namespace

std::unique_ptr<Command> makeInventorCommand(const Options& options)
{
    return std::make_unique<InventorCommand>(options);
}

} // namespace qvxinflate
