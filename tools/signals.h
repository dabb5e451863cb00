// How qvxinflate ends on a signal that would end it (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGALRM, SIGUSR1 and the like), and on a closed pipe: it removes its own temporary output file, clears the
// progress line, and then ends by the signal's default action, so that the
// shell shows 128+N.
//
// The handler does only what is safe in a signal handler (unlink, write,
// raise), so it works on whichever thread the signal lands, whatever the
// others are blocked in, and needs no thread of its own.
#ifndef QVXINFLATE_SIGNALS_H
#define QVXINFLATE_SIGNALS_H

#include <cstddef>

#include <signal.h>

namespace qvxinflate {

// Installs the handler for the termination signals, leaving alone any of
// them that the tool was started with ignored.
void installTerminationHandlers();

// The file that the handler removes, or null for none.  The string must
// stay unchanged while it is registered.  Change it only while the signals
// are held back (TerminationSignalsHeld), so that no signal finds a file
// created but not yet registered, or renamed but still registered.
void setFileToRemoveOnSignal(const char* path);

// The width of the progress line on screen, which the handler blanks out;
// 0 when none is shown.
void setProgressWidthOnScreen(std::size_t width);

// Ignores SIGPIPE, so that a closed pipe shows as a write failing with
// EPIPE, and notes whether the tool was started with it ignored.
void ignoreClosedPipeSignal();

// Whether a closed pipe should end the run as SIGPIPE would (quietly, 141):
// yes, unless whoever started the tool had SIGPIPE ignored, who then gets
// the failed write reported, as cat and gzip do.
bool closedPipeEndsBySignal();

// Ends the process by sig's default action, as if it had arrived now.
[[noreturn]] void endBySignal(int sig);

// Holds back the termination signals on this thread for its lifetime;
// one that arrives meanwhile is handled when it ends.  A thread started
// meanwhile keeps them held back for good, so that only the main thread
// handles them, and holding them back there holds them back for the
// process.
class TerminationSignalsHeld {
public:
    TerminationSignalsHeld();
    ~TerminationSignalsHeld();
    TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
    TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;

    // Keeps them held back after this object is gone, for the rest of the
    // run: once the output is in place, a signal would only make a finished
    // run look failed.
    void keepForGood();

private:
    sigset_t previous_;
    bool keptForGood_ = false;
};

} // namespace qvxinflate

#endif
