#pragma once
// Waiting on the interface thread with its events handled. Tests using it link common.

#include "common/functions.h"

#include <QElapsedTimer>

namespace testsupport {

// Pumps events until the condition holds or ms pass; the condition's last value.
template <class F>
bool pumpUntil(F &&condition, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!condition() && t.elapsed() < ms)
        common::Delay(20);
    return condition();
}

} // namespace testsupport
