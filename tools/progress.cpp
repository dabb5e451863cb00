#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "print.h"

namespace qvxinflate {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kQuietStart = std::chrono::seconds(1);
constexpr auto kRedrawInterval = std::chrono::milliseconds(250);

std::string humanBytes(double bytes)
{
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    while (bytes >= 1024.0 && unit + 1 < std::size(kUnits)) {
        bytes /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
    return text;
}

} // namespace

ProgressLine::ProgressLine(const std::atomic<std::uint64_t>& written, PercentRead percentRead, const char* done)
    : written_(written), percentRead_(std::move(percentRead)), done_(done)
{
    thread_.start([this] { run(); }, "qvx-progress");
}

ProgressLine::~ProgressLine()
{
    if (!thread_.running())
        return;
    thread_.stop(mutex_, stopping_, wake_);
    if (drawnWidth_ > 0)
        printFormatted(stderr, "\r%*s\r", static_cast<int>(drawnWidth_), "");
    platform::setProgressWidthOnScreen(0);
}

// The line is only a courtesy: whatever throws on its thread (no memory
// for the line's text, above all) stops the redrawing, and the job goes on
// to end as it would have.  draw() changes nothing before the text is
// made, so the line last drawn is still cleared when the job ends.
void ProgressLine::run() noexcept
{
    try {
        drawUntilStopped();
    } catch (...) {
    }
}

void ProgressLine::drawUntilStopped()
{
    const Clock::time_point start = Clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, kQuietStart, [this] { return stopping_; }))
        return;
    do
        draw(Clock::now() - start);
    while (!wake_.wait_for(lock, kRedrawInterval, [this] { return stopping_; }));
}

void ProgressLine::draw(Clock::duration elapsed)
{
    const auto bytes = static_cast<double>(written_.load(std::memory_order_relaxed));
    const double seconds = std::chrono::duration<double>(elapsed).count();
    std::string line = std::string(kProgramName) + ": " + humanBytes(bytes) + " " + done_ + ", " +
                       humanBytes(bytes / seconds) + "/s";
    if (percentRead_) {
        if (const std::optional<int> percent = percentRead_())
            line += ", " + std::to_string(*percent) + "% read";
    }
    // Never into the last column, where a terminal would wrap the line.
    const std::size_t room = std::max<std::size_t>(platform::terminalWidth(platform::kStandardError), 2) - 1;
    if (line.size() > room)
        line.resize(room);
    // Pad over what a longer earlier line left on screen, as far as the
    // screen is wide now.
    const std::size_t shown = std::min(drawnWidth_, room);
    const std::size_t width = line.size();
    if (width < shown)
        line.append(shown - width, ' ');
    // Widened before the line is drawn, so that a signal's handler never
    // blanks out less than the screen shows.
    drawnWidth_ = std::max(shown, width);
    platform::setProgressWidthOnScreen(drawnWidth_);
    printFormatted(stderr, "\r%s", line.c_str());
}

} // namespace qvxinflate
