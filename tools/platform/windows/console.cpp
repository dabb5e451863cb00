// The console on Windows: the process's set-up, the terminal, and the
// console's control events, which stand for the termination signals
// (platform.h).
#include "platform/platform.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fcntl.h>

#include "platform/internal.h"
#include "platform/windows/handles.h"

namespace qvxinflate::platform {

namespace {

// The exit status of a console program ended by Ctrl-C, as the system's
// own handler ends it.
constexpr UINT kInterruptedStatus = 0xC000013A;

// The termination handler's state.  The handler runs on a thread of the
// system's, and takes handlerLock first, which TerminationSignalsHeld holds.
std::recursive_mutex handlerLock;
std::atomic<bool> heldForGood{false};

void writeToStandardError(const char* text, std::size_t size)
{
    DWORD done = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(size), &done, nullptr);
}

BOOL WINAPI onConsoleEvent(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    const std::lock_guard<std::recursive_mutex> lock(handlerLock);
    if (heldForGood.load())
        return TRUE;  // the output is in place: the run finishes
    if (const char* path = takeFileToRemoveOnSignal())
        DeleteFileW(widen(path).c_str());
    clearProgressLine(writeToStandardError);
    // Not ExitProcess: the other threads may hold the C runtime's locks,
    // which its clean-up would wait for.
    TerminateProcess(GetCurrentProcess(), kInterruptedStatus);
    return TRUE;
}

} // namespace

// Descriptors 0, 1 and 2 that were closed when the tool started stay
// taken by the C runtime, which fails their use with EBADF: nothing to
// hold.  Standard error stays in text mode, as messages to a console are.
void setUpProcess()
{
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool isTerminal(int fd)
{
    DWORD mode = 0;
    return GetConsoleMode(handleOf(fd), &mode) != 0;
}

std::size_t terminalWidth(int fd)
{
    CONSOLE_SCREEN_BUFFER_INFO info {};
    if (GetConsoleScreenBufferInfo(handleOf(fd), &info) && info.srWindow.Right >= info.srWindow.Left)
        return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
    return 80;
}

bool closedPipeEndsBySignal()
{
    return false;
}

void endBySignal(int sig)
{
    std::_Exit(128 + sig);
}

TerminationSignalsHeld::TerminationSignalsHeld()
{
    handlerLock.lock();
}

TerminationSignalsHeld::~TerminationSignalsHeld()
{
    if (keptForGood_)
        heldForGood.store(true);
    handlerLock.unlock();
}

} // namespace qvxinflate::platform
