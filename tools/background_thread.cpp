#include "background_thread.h"

#include <system_error>
#include <utility>

#include "platform/platform.h"

namespace qvxinflate {

BackgroundThread::~BackgroundThread()
{
    if (thread_.joinable())
        thread_.join();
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

} // namespace qvxinflate
