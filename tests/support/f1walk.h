#pragma once
// F1 on every control of a shown window, as the desktop delivers it (support/focuswalk.h): each
// press must open the window's help topic, once.

#include "platform/help/help.h"
#include "support/focuswalk.h"

#include <utility>

namespace testsupport {

// The controls where F1 did not open topic; empty when every one did. Replaces the help
// recorder while it runs.
inline QStringList pressF1OnEveryControl(QWidget &window, const QString &topic)
{
    QStringList shown;
    help::setRecorder([&shown](const QString &, const QString &opened) { shown << opened; });
    QStringList faults;
    if (!showActive(&window))
        faults << QStringLiteral("the window did not become active");
    else if (focusChain(&window).isEmpty()) {
        // A window without controls that take the focus (a progress window) has it itself.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, Qt::Key_F1);
        if (std::exchange(shown, {}) != QStringList {topic})
            faults << QStringLiteral("the window itself");
    } else
        faults = pressOnEveryControl(&window, Qt::Key_F1, [&] { return std::exchange(shown, {}) == QStringList {topic}; });
    help::setRecorder({});
    return faults;
}

} // namespace testsupport
