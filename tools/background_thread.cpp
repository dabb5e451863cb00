#include "background_thread.h"

#include <cstdint>
#include <utility>

#include "platform/platform.h"

namespace qvxinflate {

BackgroundThread::~BackgroundThread()
{
    join();
}

namespace {

// Under a limit on the address space (ulimit -v), a thread starts only
// where what is left has room for its stack and as much again, so that a
// tight limit leaves the tool fewer threads rather than too little memory
// to go on without them.
bool roomForAThread()
{
    const std::uint64_t limit = platform::addressSpaceLimit();
    if (limit == 0)
        return true;
    const std::uint64_t inUse = platform::addressSpaceInUse();
    return inUse < limit && limit - inUse >= 2 * platform::addressSpacePerThread();
}

} // namespace

bool BackgroundThread::start(std::function<void()> body, const char* name)
{
    return roomForAThread() && thread_.start(std::move(body), name) == 0;
}

void BackgroundThread::stop(std::mutex& lock, bool& stopping, std::condition_variable& wake)
{
    if (!thread_.joinable())
        return;
    {
        // Held only for the write: a waiter cannot miss the change, and the body can retake the
        // mutex before the join.
        const std::lock_guard<std::mutex> held(lock);
        stopping = true;
    }
    wake.notify_all();
    thread_.join();
}

void BackgroundThread::join()
{
    thread_.join();
}

} // namespace qvxinflate
