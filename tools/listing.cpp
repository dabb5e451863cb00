/*
 * Prints each file's report as it arrives and adds its sizes and outcome to running counters, from
 * which the grand total is made at the end. The kind and the robot flag choose the layout. In the
 * script form a container's chunk lines are closed by the same summary line that a stream gets, so
 * one routine serves both. Files must all be passed in before the total is asked for.
 */
#include "listing.h"

#include <cinttypes>
#include <string>
#include <utility>

#include "print.h"

namespace qvxinflate {

namespace {

// Above this, a ratio no longer fits its column, and says nothing more than
// that the data grew: "---", as xz shows it.
constexpr double kLargestShownRatio = 9.999;

// Compressed size over decompressed size, as xz shows it; "---" (or "-"
// for scripts) when nothing was decompressed.  For scripts the ratio is
// never cut.
std::string ratio(std::uint64_t compressed, std::uint64_t decompressed, bool robot)
{
    // Also keeps the division below from dividing by zero.
    if (decompressed == 0)
        return robot ? "-" : "---";
    // 300 bytes from 1000 give "0.300"; 5000 from 100 give 50, shown as "---" in the table and
    // "50.000" to scripts.
    const double value = static_cast<double>(compressed) / static_cast<double>(decompressed);
    if (!robot && value > kLargestShownRatio)
        return "---";
    // The largest 64-bit size over 1 takes 20 digits, a point and 3 decimals, 24 characters, so 32
    // hold any ratio.
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// These words are a field of the script output, so changing one changes what scripts have to
// match.
const char* stateWord(ChunkRow::State state)
{
    switch (state) {
    case ChunkRow::State::ok: return "ok";
    case ChunkRow::State::skipped: return "skipped";
    case ChunkRow::State::failed: return "failed";
    }
    return "";
}

// What follows a chunk's numbers in the table: nothing for a whole chunk
// that decompressed.
std::string rowNote(const ChunkRow& row)
{
    switch (row.state) {
    case ChunkRow::State::ok: return row.cut ? "  cut short" : "";
    case ChunkRow::State::skipped: return row.cut ? "  skipped: needs a preset dictionary; cut short"
                                                  : "  skipped: needs a preset dictionary";
    case ChunkRow::State::failed: return row.cut ? "  failed: cut short" : "  failed";
    }
    return "";
}

std::string verdict(const FileReport& report)
{
    if (!report.ok)
        return "failed after " + std::to_string(report.decompressed) + " bytes";
    // An unset count, as a container's report has, reads as 0 and gives a plain "ok".
    if (report.bytesAfterStream.value_or(0) == 0)
        return "ok";
    return "ok; " + byteCount(*report.bytesAfterStream) + " after the stream ignored";
}

} // namespace

ListPrinter::ListPrinter(Kind kind, bool robot, std::FILE* out) : kind_(kind), robot_(robot), out_(out)
{
}

// The table is printed before the counters move, because both layouts read listed_ to learn
// whether this is the first one. A failed file's bytes enter the sums too.
void ListPrinter::file(const FileReport& report)
{
    if (kind_ == Kind::stream)
        streamFile(report);
    else
        containerFile(report);
    ++files_;
    ++listed_;
    failed_ += report.ok ? 0 : 1;
    compressed_ += report.compressed;
    decompressed_ += report.decompressed;
}

// listed_ stays as it is: when the first file cannot be opened, the second still gets the header
// line.
void ListPrinter::fileNotListed()
{
    ++files_;
    ++failed_;
}

void ListPrinter::streamFile(const FileReport& report)
{
    const std::string shownRatio = ratio(report.compressed, report.decompressed, robot_);
    if (robot_) {
        // A stream's line ends in the bytes after it, "-" for one that
        // failed; a container's has no such field.
        const std::string after = kind_ != Kind::stream       ? ""
                                  : report.bytesAfterStream ? "\t" + std::to_string(*report.bytesAfterStream)
                                                            : "\t-";
        printFormatted(out_, "file\t%" PRIu64 "\t%" PRIu64 "\t%s\t%s\t%s%s\n", report.compressed,
                       report.decompressed, shownRatio.c_str(), report.ok ? "ok" : "failed", report.name.c_str(),
                       after.c_str());
        return;
    }
    if (listed_ == 0)
        printFormatted(out_, "%14s %14s %6s  %s\n", "compressed", "decompressed", "ratio", "file");
    printFormatted(out_, "%14" PRIu64 " %14" PRIu64 " %6s  %s: %s\n", report.compressed, report.decompressed,
                 shownRatio.c_str(), report.name.c_str(), verdict(report).c_str());
}

void ListPrinter::containerFile(const FileReport& report)
{
    if (robot_) {
        // The chunk lines carry no file name; a script learns it from the "file" line that follows
        // them. A cut record has a seventh field, "cut", and other records end after the sixth.
        for (const ChunkRow& row : report.chunks)
            printFormatted(out_, "chunk\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%s%s\n", row.index,
                         row.start, row.end, row.decompressed, stateWord(row.state), row.cut ? "\tcut" : "");
        streamFile(report);
        return;
    }
    if (listed_ > 0)
        print(out_, "\n");
    printFormatted(out_, "%s:\n", report.name.c_str());
    printFormatted(out_, "  %7s %14s %14s %14s\n", "chunk", "start", "end", "decompressed");
    for (const ChunkRow& row : report.chunks)
        printFormatted(out_, "  %7" PRIu64 " %14" PRIu64 " %14" PRIu64 " %14" PRIu64 "%s\n", row.index, row.start,
                     row.end, row.decompressed, rowNote(row).c_str());
    // The total row spans the whole input, from 0 to the bytes read, under the same columns as the
    // chunks.
    printFormatted(out_, "  %7s %14d %14" PRIu64 " %14" PRIu64 "  %s\n", "total", 0, report.compressed,
                 report.decompressed, verdict(report).c_str());
}

void ListPrinter::finish()
{
    // Counts unlisted files as well, so one table and one file that failed to open still get a
    // total.
    if (files_ < 2)
        return;
    // The ratio of the sums, not the mean of the ratios: 100 from 1000 and 100 from 100 give 200 /
    // 1100, "0.182", where the mean would be 0.550.
    const std::string shownRatio = ratio(compressed_, decompressed_, robot_);
    const std::string outcome = failed_ == 0 ? "ok" : std::to_string(failed_) + " failed";
    if (robot_) {
        // Scripts get only "failed" here, without the number of failed files that the tables show.
        printFormatted(out_, "totals\t%" PRIu64 "\t%" PRIu64 "\t%s\t%s\t%" PRIu64 "\n", compressed_, decompressed_,
                     shownRatio.c_str(), failed_ == 0 ? "ok" : "failed", files_);
    } else if (kind_ == Kind::stream) {
        printFormatted(out_, "%14" PRIu64 " %14" PRIu64 " %6s  %" PRIu64 " files: %s\n", compressed_, decompressed_,
                     shownRatio.c_str(), files_, outcome.c_str());
    } else {
        printFormatted(out_, "\n%" PRIu64 " files: %" PRIu64 " bytes read, %" PRIu64 " decompressed, ratio %s: %s\n",
                     files_, compressed_, decompressed_, shownRatio.c_str(), outcome.c_str());
    }
}

} // namespace qvxinflate
