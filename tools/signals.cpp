#include "signals.h"

#include <atomic>
#include <csignal>
#include <cstdlib>

#include <pthread.h>
#include <unistd.h>

namespace qvxinflate {

namespace {

// The signals whose default action ends the process and that can reach it
// from outside: a user's or a script's (interrupt, terminate, hang-up, quit,
// alarm, the user signals), the system's (the CPU time limit, profiling
// timers, I/O possible, power failure).  SIGPIPE is left out: the tool
// ignores it and sees a closed pipe as a failed write.
constexpr int kTerminationSignals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2,
                                       SIGXCPU, SIGPROF, SIGVTALRM, SIGPOLL, SIGPWR};

std::atomic<const char*> fileToRemove{nullptr};
bool pipeSignalIgnoredAtStart = false;
std::atomic<std::size_t> progressWidth{0};
static_assert(std::atomic<const char*>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);

sigset_t terminationSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kTerminationSignals)
        sigaddset(&set, sig);
    return set;
}

// "\r", blanks over the line, "\r", written with write() alone.
void clearProgressLineFromHandler()
{
    std::size_t width = progressWidth.load();
    if (width == 0)
        return;
    static const char kBlanks[] = "                                                                ";
    [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, "\r", 1);
    while (width > 0) {
        const std::size_t n = width < sizeof kBlanks - 1 ? width : sizeof kBlanks - 1;
        ignored = write(STDERR_FILENO, kBlanks, n);
        width -= n;
    }
    ignored = write(STDERR_FILENO, "\r", 1);
}

extern "C" void onTerminationSignal(int sig)
{
    if (const char* path = fileToRemove.exchange(nullptr))
        unlink(path);
    clearProgressLineFromHandler();
    endBySignal(sig);
}

} // namespace

void installTerminationHandlers()
{
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    action.sa_mask = terminationSet();
    for (const int sig : kTerminationSignals) {
        struct sigaction previous {};
        if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &action, nullptr);
    }
}

void ignoreClosedPipeSignal()
{
    pipeSignalIgnoredAtStart = std::signal(SIGPIPE, SIG_IGN) == SIG_IGN;
}

bool closedPipeEndsBySignal()
{
    return !pipeSignalIgnoredAtStart;
}

void setFileToRemoveOnSignal(const char* path)
{
    fileToRemove.store(path);
}

void setProgressWidthOnScreen(std::size_t width)
{
    progressWidth.store(width);
}

void endBySignal(int sig)
{
    std::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    // Reached only if the default action does not end the process.
    _exit(128 + sig);
}

TerminationSignalsHeld::TerminationSignalsHeld()
{
    const sigset_t set = terminationSet();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

TerminationSignalsHeld::~TerminationSignalsHeld()
{
    if (!keptForGood_)
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void TerminationSignalsHeld::keepForGood()
{
    keptForGood_ = true;
}

} // namespace qvxinflate
