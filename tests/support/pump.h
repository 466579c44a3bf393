#pragma once
// Waiting on the interface thread with its events handled, on the real clock (a test may have
// set the programs' clock to a moment that does not move).

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace testsupport {

// The limit of a wait for an event (a program started or ended, a file written, a poll done): far
// above what the slowest build, ThreadSanitizer's, takes on a loaded machine. A wait ends as soon
// as its event comes, so only a failure waits this long.
constexpr int eventLimitMs = 120000;

// How much later than its time a timed wait of the programs may end before a test calls it a
// fault: a loaded machine running the sanitizer's build delays a thread by seconds, never by this.
constexpr int lateLimitMs = 5000;

// A wait that must end early (its event came, or it was stopped) is given this long a time and must
// end within half of it: one that ran out would take it all.
constexpr int earlyWaitMs = 30000;

// Pumps events until the condition holds or ms pass; the condition's last value.
template <class F>
bool pumpUntil(F &&condition, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!condition() && t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::msleep(2);
    }
    return condition();
}

} // namespace testsupport
