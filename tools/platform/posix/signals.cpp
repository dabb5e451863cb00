// Process set-up and termination signals on POSIX systems (platform.h).
#include "platform/platform.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "platform/internal.h"

namespace qvxinflate::platform {

namespace {

// The signals whose default action ends the process and that can reach it
// from outside: a user's or a script's (interrupt, terminate, hang-up, quit,
// alarm, the user signals), the system's (the CPU time limit, profiling
// timers, I/O possible, power failure).  SIGPIPE is left out: the tool
// ignores it and sees a closed pipe as a failed write.
constexpr int kTerminationSignals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2,
                                       SIGXCPU, SIGPROF, SIGVTALRM, SIGPOLL, SIGPWR};

bool pipeSignalIgnoredAtStart = false;

// The holds of TerminationSignalsHeld on this thread, and the mask from
// before the first.
thread_local int holdDepth = 0;
thread_local bool heldForGood = false;
thread_local sigset_t maskBeforeHold;

sigset_t terminationSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kTerminationSignals)
        sigaddset(&set, sig);
    return set;
}

// Written with write() alone.
void writeToStandardError(const char* text, std::size_t size)
{
    [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, text, size);
}

extern "C" void onTerminationSignal(int sig)
{
    if (const char* path = takeFileToRemoveOnSignal())
        unlink(path);
    clearProgressLine(writeToStandardError);
    endBySignal(sig);
}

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

// Descriptors 0, 1 and 2 that whoever started the tool left closed would
// be taken by the first files the tool opens, and output meant for the
// standard streams would land in them.  Each is held instead by a
// descriptor that can neither be read nor written (an O_PATH one of "/"), so
// that using it fails with EBADF, as using the closed descriptor would have,
// and its names (/dev/stdout) open a folder, which fails too.
void holdClosedStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int held = open("/", O_PATH);
        if (held != fd && held >= 0)
            close(held);
    }
}

} // namespace

void setUpProcess()
{
    holdClosedStandardDescriptors();
    // A closed pipe then shows as a failed write with EPIPE, and the run
    // ends by SIGPIPE after cleaning up; a file past the size limit
    // (ulimit -f) shows as a failed write with EFBIG, reported as any other.
    pipeSignalIgnoredAtStart = std::signal(SIGPIPE, SIG_IGN) == SIG_IGN;
    std::signal(SIGXFSZ, SIG_IGN);
    installTerminationHandlers();
}

bool closedPipeEndsBySignal()
{
    return !pipeSignalIgnoredAtStart;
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
    if (holdDepth++ > 0)
        return;
    const sigset_t set = terminationSet();
    pthread_sigmask(SIG_BLOCK, &set, &maskBeforeHold);
}

TerminationSignalsHeld::~TerminationSignalsHeld()
{
    heldForGood = heldForGood || keptForGood_;
    if (--holdDepth == 0 && !heldForGood)
        pthread_sigmask(SIG_SETMASK, &maskBeforeHold, nullptr);
}

} // namespace qvxinflate::platform
