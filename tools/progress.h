// The progress line qvxinflate shows on a terminal, as zstd does: after about
// a second, one line on standard error redrawn in place a few times a second,
// and cleared when the job ends.  The line is cut to one column less than
// the terminal is wide, so that it never wraps.  When its thread cannot be
// started, the job runs without it; when the thread runs out of memory, the
// line stops where it is.
#ifndef QVXINFLATE_PROGRESS_H
#define QVXINFLATE_PROGRESS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "background_thread.h"

namespace qvxinflate {

class ProgressLine {
public:
    // The share of the input read so far, in percent, when it is known.
    using PercentRead = std::function<std::optional<int>()>;

    // Starts the thread that draws the line from the written counter and,
    // if given, percentRead; both must outlive this object.  done says what
    // became of the bytes counted ("written"), and lives as long.  No
    // thread, no line.
    ProgressLine(const std::atomic<std::uint64_t>& written, PercentRead percentRead, const char* done);
    // Stops the thread and clears the line, if one was drawn.
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

private:
    void run() noexcept;
    void drawUntilStopped();
    void draw(std::chrono::steady_clock::duration elapsed);

    const std::atomic<std::uint64_t>& written_;
    PercentRead percentRead_;
    const char* done_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::size_t drawnWidth_ = 0;
    BackgroundThread thread_;
};

} // namespace qvxinflate

#endif
