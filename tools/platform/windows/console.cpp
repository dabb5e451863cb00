// The console on Windows: the process's set-up and its arguments, text
// for the user, the terminal, and the console's control events, which stand
// for the termination signals (platform.h).
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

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
    std::wstring name;
    if (const char* path = takeFileToRemoveOnSignal(); path != nullptr && widen(path, name))
        DeleteFileW(name.c_str());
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

int programArguments(int argc, wchar_t** argv, std::vector<std::string>& arguments, std::size_t& unconvertible)
{
    try {
        std::vector<std::string> made(static_cast<std::size_t>(argc));
        for (std::size_t i = 0; i < made.size(); ++i) {
            if (!narrow(argv[i], made[i])) {
                unconvertible = i;
                return kNotConverted;
            }
        }
        arguments = std::move(made);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

namespace {

// The UTF-16 units of one WriteConsoleW call: older consoles refuse a call
// of much more than 64 KiB.
constexpr std::size_t kConsolePiece = 8192;

// text as a console shows it: UTF-16, with each \n as \r\n on standard
// error.  What is not UTF-8 becomes U+FFFD.  Throws std::bad_alloc.
std::wstring consoleText(const char* text, std::size_t size, bool lineEndsInReturn)
{
    std::string lines;
    if (lineEndsInReturn) {
        lines.reserve(size + 16);
        for (std::size_t i = 0; i < size; ++i) {
            if (text[i] == '\n')
                lines += '\r';
            lines += text[i];
        }
        text = lines.data();
        size = lines.size();
    }
    const int length = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, length, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(std::max(n, 0)), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text, length, wide.data(), n);
    return wide;
}

} // namespace

// stdio's write of UTF-8 bytes to a console shows them in the console's
// code page, which is not UTF-8: names in other scripts would come out
// garbled.  A console that refuses the first write gets the bytes instead.
void writeText(std::FILE* stream, const char* text, std::size_t size)
{
    const int fd = _fileno(stream);
    HANDLE console = handleOf(fd);
    DWORD mode = 0;
    std::wstring wide;
    try {
        if (size > 0 && GetConsoleMode(console, &mode))
            wide = consoleText(text, size, fd == kStandardError);
    } catch (const std::bad_alloc&) {
        wide.clear();
    }
    if (wide.empty()) {
        std::fwrite(text, 1, size, stream);
        return;
    }
    std::fflush(stream);
    for (std::size_t at = 0; at < wide.size();) {
        std::size_t n = std::min(wide.size() - at, kConsolePiece);
        if (at + n < wide.size() && IS_HIGH_SURROGATE(wide[at + n - 1]))
            --n;  // a pair goes in one piece
        DWORD done = 0;
        if (!WriteConsoleW(console, wide.data() + at, static_cast<DWORD>(n), &done, nullptr) || done == 0) {
            if (at == 0)
                std::fwrite(text, 1, size, stream);
            return;
        }
        at += done;
    }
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
