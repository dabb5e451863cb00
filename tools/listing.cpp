#include "listing.h"

#include <cinttypes>
#include <utility>

#include <zlib.h>

#include "platform.h"

namespace qvxinflate {

namespace {

// A record's two size fields, read before its buffers are allocated.
constexpr std::uint64_t kSizeFieldsSize = 8;

// Compressed size over decompressed size, as xz shows it; "---" (or "-"
// for scripts) when nothing was decompressed.
std::string ratio(std::uint64_t compressed, std::uint64_t decompressed, bool robot)
{
    if (decompressed == 0)
        return robot ? "-" : "---";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(compressed) / static_cast<double>(decompressed));
    return text;
}

const char* stateWord(ChunkRow::State state)
{
    switch (state) {
    case ChunkRow::State::ok: return "ok";
    case ChunkRow::State::skipped: return "skipped";
    case ChunkRow::State::failed: return "failed";
    }
    return "";
}

std::string verdict(bool ok, std::uint64_t decompressed)
{
    return ok ? "ok" : "failed after " + std::to_string(decompressed) + " bytes";
}

// Whether bytes start a zlib stream that asks for a preset dictionary, as
// zlib itself tells.
bool needsDictionary(const std::vector<unsigned char>& bytes)
{
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return false;
    std::vector<unsigned char> start(bytes);
    unsigned char out[1];
    stream.next_in = start.data();
    stream.avail_in = static_cast<uInt>(start.size());
    stream.next_out = out;
    stream.avail_out = sizeof out;
    const int result = inflate(&stream, Z_NO_FLUSH);
    inflateEnd(&stream);
    return result == Z_NEED_DICT;
}

} // namespace

ChunkRecorder::ChunkRecorder(Input& input, std::uint64_t firstRecord, RowHandler onRow)
    : input_(input), base_(input.position()), recordsEnd_(firstRecord), onRow_(std::move(onRow))
{
}

// A chunk's compressed buffer comes first, just after its size fields were
// read; its stated-size buffer follows.  A chunk that begins while the one
// before it has written nothing shows that the one before was skipped.
void ChunkRecorder::allocated(std::size_t size)
{
    if (awaitingStatedSize_) {
        awaitingStatedSize_ = false;
        return;
    }
    handOver();
    const std::uint64_t dataStart = input_.position();
    input_.peekFrom(dataStart);
    ChunkRow row;
    row.index = ++chunks_;
    row.start = dataStart - base_ - kSizeFieldsSize;
    row.end = dataStart - base_ + size;
    open_ = row;
    written_ = false;
    awaitingStatedSize_ = true;
}

void ChunkRecorder::wrote(std::size_t size) noexcept
{
    if (!open_)
        return;
    open_->decompressed += size;
    written_ = true;
}

void ChunkRecorder::handOver()
{
    if (!open_)
        return;
    ChunkRow row = *std::exchange(open_, std::nullopt);
    recordsEnd_ = row.end;
    if (!written_ && needsDictionary(input_.peeked()))
        row.state = ChunkRow::State::skipped;
    onRow_(row);
}

void ChunkRecorder::finish(bool succeeded)
{
    const std::uint64_t end = input_.position() - base_;
    if (!succeeded && open_ && !written_) {
        // The chunk failed; one cut short ends where the input did.
        open_->end = std::min(open_->end, end);
        open_->state = ChunkRow::State::failed;
        written_ = true;
    }
    handOver();
    if (succeeded || end <= recordsEnd_)
        return;
    // A failure after the last chunk heard, with no buffers allocated: a
    // record cut short within its size fields.
    ChunkRow row;
    row.index = ++chunks_;
    row.start = recordsEnd_;
    row.end = end;
    row.state = ChunkRow::State::failed;
    onRow_(row);
}

ListPrinter::ListPrinter(Kind kind, bool robot, std::FILE* out) : kind_(kind), robot_(robot), out_(out)
{
}

void ListPrinter::file(const FileReport& report)
{
    if (kind_ == Kind::stream)
        streamFile(report);
    else
        containerFile(report);
    ++files_;
    failed_ += report.ok ? 0 : 1;
    compressed_ += report.compressed;
    decompressed_ += report.decompressed;
}

void ListPrinter::fileNotListed()
{
    ++files_;
    ++failed_;
}

void ListPrinter::streamFile(const FileReport& report)
{
    const std::string shownRatio = ratio(report.compressed, report.decompressed, robot_);
    if (robot_) {
        std::fprintf(out_, "file\t%" PRIu64 "\t%" PRIu64 "\t%s\t%s\t%s\n", report.compressed, report.decompressed,
                     shownRatio.c_str(), report.ok ? "ok" : "failed", report.name.c_str());
        return;
    }
    if (files_ == 0)
        std::fprintf(out_, "%14s %14s %6s  %s\n", "compressed", "decompressed", "ratio", "file");
    std::fprintf(out_, "%14" PRIu64 " %14" PRIu64 " %6s  %s: %s\n", report.compressed, report.decompressed,
                 shownRatio.c_str(), report.name.c_str(), verdict(report.ok, report.decompressed).c_str());
}

void ListPrinter::containerFile(const FileReport& report)
{
    if (robot_) {
        for (const ChunkRow& row : report.chunks)
            std::fprintf(out_, "chunk\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%s\n", row.index,
                         row.start, row.end, row.decompressed, stateWord(row.state));
        streamFile(report);
        return;
    }
    if (files_ > 0)
        std::fputc('\n', out_);
    std::fprintf(out_, "%s:\n", report.name.c_str());
    // Where the module's chunks cannot be heard, only the total row follows.
    std::fprintf(out_, "  %7s %14s %14s %14s\n", platform::kModuleEventsHeard ? "chunk" : "", "start", "end",
                 "decompressed");
    for (const ChunkRow& row : report.chunks) {
        std::fprintf(out_, "  %7" PRIu64 " %14" PRIu64 " %14" PRIu64 " %14" PRIu64, row.index, row.start, row.end,
                     row.decompressed);
        switch (row.state) {
        case ChunkRow::State::ok: std::fputc('\n', out_); break;
        case ChunkRow::State::skipped: std::fputs("  skipped: needs a preset dictionary\n", out_); break;
        case ChunkRow::State::failed: std::fputs("  failed\n", out_); break;
        }
    }
    std::fprintf(out_, "  %7s %14d %14" PRIu64 " %14" PRIu64 "  %s\n", "total", 0, report.compressed,
                 report.decompressed, verdict(report.ok, report.decompressed).c_str());
}

void ListPrinter::finish()
{
    if (files_ < 2)
        return;
    const std::string shownRatio = ratio(compressed_, decompressed_, robot_);
    const std::string outcome = failed_ == 0 ? "ok" : std::to_string(failed_) + " failed";
    if (robot_) {
        std::fprintf(out_, "totals\t%" PRIu64 "\t%" PRIu64 "\t%s\t%s\t%" PRIu64 "\n", compressed_, decompressed_,
                     shownRatio.c_str(), failed_ == 0 ? "ok" : "failed", files_);
    } else if (kind_ == Kind::stream) {
        std::fprintf(out_, "%14" PRIu64 " %14" PRIu64 " %6s  %" PRIu64 " files: %s\n", compressed_, decompressed_,
                     shownRatio.c_str(), files_, outcome.c_str());
    } else {
        std::fprintf(out_, "\n%" PRIu64 " files: %" PRIu64 " bytes read, %" PRIu64 " decompressed, ratio %s: %s\n",
                     files_, compressed_, decompressed_, shownRatio.c_str(), outcome.c_str());
    }
}

} // namespace qvxinflate
