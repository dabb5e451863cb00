// Threads on stacks of their own, with pthreads (platform.h).
#include "platform/platform.h"

#include <cerrno>
#include <new>
#include <utility>

#include <pthread.h>
#include <sys/mman.h>

namespace qvxinflate::platform {

namespace {

// Enough for the module's calls (zlib's inflate, stdio) and the tool's own
// frames, sanitizers' included; below it, a guard that ends the process on
// an overflow rather than let it write past.
constexpr std::size_t kStackSize = std::size_t{1} << 20;
constexpr std::size_t kGuardSize = std::size_t{64} << 10;

} // namespace

struct Thread::State {
    std::function<void()> body;
    const char* name = nullptr;
    void* mapping = nullptr;
    pthread_t thread{};
    bool joinable = false;

    // Named by the thread itself, before anything else runs on it, so that
    // whatever looks at its name sees it from the first.
    static void* run(void* self)
    {
        State& s = *static_cast<State*>(self);
        if (s.name != nullptr)
            pthread_setname_np(pthread_self(), s.name);
        s.body();
        return nullptr;
    }
};

Thread::Thread() : state_(std::make_unique<State>()) {}

Thread::~Thread()
{
    join();
}

int Thread::start(std::function<void()> body, const char* name)
{
    State& s = *state_;
    s.body = std::move(body);
    s.name = name;
    void* mapping = mmap(nullptr, kGuardSize + kStackSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED)
        return errno;
    int error = mprotect(mapping, kGuardSize, PROT_NONE) == 0 ? 0 : errno;
    pthread_attr_t attributes;
    if (error == 0)
        error = pthread_attr_init(&attributes);
    if (error == 0) {
        error = pthread_attr_setstack(&attributes, static_cast<char*>(mapping) + kGuardSize, kStackSize);
        if (error == 0) {
            const TerminationSignalsHeld held;
            error = pthread_create(&s.thread, &attributes, &State::run, &s);
        }
        pthread_attr_destroy(&attributes);
    }
    if (error != 0) {
        munmap(mapping, kGuardSize + kStackSize);
        return error;
    }
    s.mapping = mapping;
    s.joinable = true;
    return 0;
}

bool Thread::joinable() const
{
    return state_->joinable;
}

void Thread::join()
{
    State& s = *state_;
    if (!s.joinable)
        return;
    pthread_join(s.thread, nullptr);
    s.joinable = false;
    munmap(std::exchange(s.mapping, nullptr), kGuardSize + kStackSize);
}

std::uint64_t addressSpacePerThread()
{
    return kStackSize + kGuardSize;
}

} // namespace qvxinflate::platform
