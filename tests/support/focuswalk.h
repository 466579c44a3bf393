#pragma once
// Keys as the desktop sends them: to QApplication::focusWidget() of the shown, active window.
// Tests using it link Qt Widgets and Qt Test.

#include "support/pump.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QTest>
#include <QWidget>

#include <functional>

namespace testsupport {

// Shows the window and waits until it is the active one.
inline bool showActive(QWidget *window)
{
    window->show();
    if (QGuiApplication::platformName() != QLatin1String("offscreen"))
        window->raise();
    window->activateWindow();
    const auto active = [&] { return QApplication::activeWindow() == window && window->isVisible(); };
    // Offscreen no window manager hands the activation to a dialog over an active window: the
    // test does, as one would.
    if (QGuiApplication::platformName() == QLatin1String("offscreen") && !pumpUntil(active, 500))
        QApplication::setActiveWindow(window);
    return pumpUntil(active, 5000);
}

// The controls of the window that take the focus, in the order Tab reaches them.
inline QList<QWidget *> focusChain(QWidget *window)
{
    QList<QWidget *> chain;
    QWidget *w = window->nextInFocusChain();
    while (w && w != window) {
        // A part that hands its focus on (a spin box's text box) is not a control of its own.
        if (!w->focusProxy() && w->isVisibleTo(window) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)
            && w->window() == window && !chain.contains(w))
            chain << w;
        w = w->nextInFocusChain();
    }
    return chain;
}

// Puts the focus on each control of the shown window in turn and presses key on the focused
// widget; check, given the control, tells whether the key did its work. Returns the names of the
// controls where it did not (or where the focus did not go).
inline QStringList pressOnEveryControl(QWidget *window, Qt::Key key, const std::function<bool(QWidget *)> &check)
{
    QStringList failed;
    for (QWidget *w : focusChain(window)) {
        w->setFocus(Qt::TabFocusReason);
        QWidget *expected = w;
        while (expected->focusProxy())
            expected = expected->focusProxy();
        pumpUntil([&] { return QApplication::focusWidget() == expected; }, 1000);
        QWidget *focused = QApplication::focusWidget();
        const QString name = w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                                        : w->objectName();
        if (focused != expected) {
            failed << name + QStringLiteral(" (no focus)");
            continue;
        }
        QTest::keyClick(focused, key);
        if (!check(w))
            failed << name;
    }
    return failed;
}

inline QStringList pressOnEveryControl(QWidget *window, Qt::Key key, const std::function<bool()> &check)
{
    return pressOnEveryControl(window, key, std::function<bool(QWidget *)>([&check](QWidget *) { return check(); }));
}

} // namespace testsupport
