#pragma once
// Waiting on the interface thread with its events handled, on the real clock (a test may have
// set the programs' clock to a moment that does not move).

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace testsupport {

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
