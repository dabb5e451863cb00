#include "background_thread.h"

#include <utility>

#include "platform/platform.h"

namespace qvxinflate {

BackgroundThread::~BackgroundThread()
{
    join();
}

bool BackgroundThread::start(std::function<void()> body, const char* name)
{
    return thread_.start(std::move(body), name) == 0;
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
    thread_.join();
}

} // namespace qvxinflate
