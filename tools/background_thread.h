// A thread of the tool's own beside the main thread: the writer's, the
// progress line's, a worker's.  It is started with the termination signals
// held back, and keeps them held back, so that they reach the main thread,
// on a stack that goes back to the system when it is joined
// (platform::Thread); and it is stopped by a flag that its owner's loop
// waits on.
#ifndef QVXINFLATE_BACKGROUND_THREAD_H
#define QVXINFLATE_BACKGROUND_THREAD_H

#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/platform.h"

namespace qvxinflate {

class BackgroundThread {
public:
    BackgroundThread() = default;
    // Joins the thread, which must have been stopped or be ending.
    ~BackgroundThread();
    BackgroundThread(const BackgroundThread&) = delete;
    BackgroundThread& operator=(const BackgroundThread&) = delete;

    // Runs body on a new thread, named name (platform::Thread) when one is
    // given.  body must not throw: whatever it catches, it tells its owner
    // of.  False when none can be started (no memory for its stack, no
    // process slot, or under ulimit -v too little room beside it for as
    // much again); the owner then does without.
    bool start(std::function<void()> body, const char* name = nullptr);
    // Whether a thread was started and not yet stopped.
    bool running() const { return thread_.joinable(); }
    // Sets stopping under lock, wakes every thread that waits on wake, and
    // waits for this one to end.  Does nothing when none runs.
    void stop(std::mutex& lock, bool& stopping, std::condition_variable& wake);
    // Waits for a thread whose body ends of itself.  Does nothing when none
    // runs.
    void join();

private:
    platform::Thread thread_;
};

} // namespace qvxinflate

#endif
