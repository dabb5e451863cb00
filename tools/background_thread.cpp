#include "background_thread.h"

#include <system_error>
#include <utility>

#include "platform/platform.h"

namespace qvxinflate {

BackgroundThread::~BackgroundThread()
{
    join();
}

bool BackgroundThread::start(std::function<void()> body)
{
    try {
        const platform::TerminationSignalsHeld held;
        thread_ = std::thread(std::move(body));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void BackgroundThread::stop(std::mutex& lock, bool& stopping, std::condition_variable& wake)
{
    if (!thread_.joinable())
        return;
    {
        const std::lock_guard<std::mutex> held(lock);
        stopping = true;
    }
    wake.notify_all();
    thread_.join();
}

void BackgroundThread::join()
{
    if (thread_.joinable())
        thread_.join();
}

} // namespace qvxinflate
