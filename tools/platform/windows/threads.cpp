// Threads with the C++ library's std::thread (platform.h): Windows gives a
// thread's stack back when it ends.
#include "platform/platform.h"

#include <cerrno>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace qvxinflate::platform {

struct Thread::State {
    std::thread thread;
};

Thread::Thread() : state_(std::make_unique<State>()) {}

Thread::~Thread()
{
    join();
}

int Thread::start(std::function<void()> body, const char*)
{
    try {
        const TerminationSignalsHeld held;
        state_->thread = std::thread(std::move(body));
    } catch (const std::system_error& error) {
        return error.code().value() != 0 ? error.code().value() : EAGAIN;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

bool Thread::joinable() const
{
    return state_->thread.joinable();
}

void Thread::join()
{
    if (state_->thread.joinable())
        state_->thread.join();
}

// A thread's stack, as MinGW-w64's threads reserve it.
std::uint64_t addressSpacePerThread()
{
    return std::uint64_t{1} << 20;
}

} // namespace qvxinflate::platform
