#pragma once
// Keys as the desktop sends them: to QApplication::focusWidget() of the shown, active window.
// Tests using it link Qt Widgets and Qt Test.

#include "support/pump.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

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

// Answers the modal dialogs that a blocking call opens, one key each in turn: once a dialog is
// shown and active, presses its key on its focused control, as the operator would; Qt::Key_Close
// closes it as its title bar's close box does. A dialog that does not get the activation, or
// stays open after its key, is hidden after ms so that the test goes on. Returns the count of
// keys pressed so far, -1 once a dialog had to be hidden.
inline std::shared_ptr<int> pressInDialogs(QList<Qt::Key> keys, int ms = 10000)
{
    auto pressed = std::make_shared<int>(0);
    auto *timer = new QTimer;
    timer->setInterval(20);
    QElapsedTimer clock;
    clock.start();
    QPointer<QWidget> answered;
    QObject::connect(timer, &QTimer::timeout, [timer, clock, keys, answered, ms, pressed]() mutable {
        const bool closed = !answered || !answered->isVisible();
        if (keys.isEmpty() && closed) {
            timer->stop();
            timer->deleteLater();
            return;
        }
        QWidget *modal = QApplication::activeModalWidget();
        QWidget *focused = QApplication::focusWidget();
        const bool ready = !keys.isEmpty() && closed && modal && modal->isVisible()
                        && QApplication::activeWindow() == modal && focused && focused->window() == modal;
        if (ready) {
            answered = modal;
            clock.start();
            ++*pressed;
            if (const Qt::Key key = keys.takeFirst(); key == Qt::Key_Close)
                modal->close();
            else
                QTest::keyClick(focused, key);
        } else if (clock.elapsed() > ms) {
            if (QWidget *open = !closed ? answered.data() : modal)
                open->hide();
            *pressed = -1;
            keys.clear();
            clock.start();
        }
    });
    timer->start();
    return pressed;
}

} // namespace testsupport
