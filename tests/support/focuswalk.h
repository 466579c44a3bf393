#pragma once
// Keys as the desktop sends them: to QApplication::focusWidget() of the shown, active window.
// Tests using it link Qt Widgets and Qt Test.

#include "support/pump.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QElapsedTimer>
#include <QEvent>
#include <QPointer>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <functional>
#include <memory>

namespace testsupport {

// Runs the work queued on the interface thread (posted events, queued calls, and what they post
// in turn) until none is left: a marker posted at the lowest priority comes through only behind
// all of it. One that comes through inside a dialog's own loop, opened by that work, does not
// count: what follows the dialog is still to run. False when the marker never came.
inline bool drainPosted()
{
    static const auto type = QEvent::Type(QEvent::registerEventType());
    struct Marker : QObject {
        int level = -1;   // the event loop level it came through at
        bool event(QEvent *e) override
        {
            if (e->type() != type)
                return QObject::event(e);
            level = QThread::currentThread()->loopLevel();
            return true;
        }
    };
    const int own = QThread::currentThread()->loopLevel();
    for (;;) {
        Marker marker;
        QCoreApplication::postEvent(&marker, new QEvent(type), Qt::LowEventPriority);
        if (!pumpUntil([&] { return marker.level >= 0; }, eventLimitMs))
            return false;
        if (marker.level == own)
            return true;
    }
}

// Waits until the desktop has dealt with every request the program made so far (an activation
// asked for, a window shown) and the program has read its answers: a small window of the program's
// own, shown after them without taking the keyboard, comes up exposed (the X server and the window
// manager go in order). Offscreen there is nothing to wait for (and a window shown there takes
// the activation).
inline bool desktopCaughtUp()
{
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        return true;
    QWidget probe;
    probe.setAttribute(Qt::WA_ShowWithoutActivating);
    probe.resize(8, 8);
    probe.show();
    return pumpUntil([&] { return probe.windowHandle() && probe.windowHandle()->isExposed(); }, eventLimitMs);
}

// Shows the window and waits until it is the active one.
inline bool showActive(QWidget *window)
{
    window->show();
    const bool offscreen = QGuiApplication::platformName() == QLatin1String("offscreen");
    if (!offscreen)
        window->raise();
    window->activateWindow();
    const auto active = [&] { return QApplication::activeWindow() == window && window->isVisible(); };
    // Offscreen no window manager hands the activation to a dialog over an active window: once
    // what the showing queued has run, the test does, as one would.
    if (offscreen && drainPosted() && !active())
        QApplication::setActiveWindow(window);
    return pumpUntil(active, eventLimitMs);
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
        pumpUntil([&] { return QApplication::focusWidget() == expected; }, eventLimitMs);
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

// The controls of the shown, active window that look the same with the keyboard as without it:
// walks them with Tab from the first, as the operator does, and compares each one's picture
// with the picture it had before the walk, when no control had the focus. Empty when every
// control shows that it has the keyboard.
inline QStringList focusNotShown(QWidget *window, const QList<QWidget *> &controls)
{
    QStringList unmarked;
    if (controls.isEmpty())
        return unmarked;
    QWidget *away = window->focusWidget();
    if (away)
        away->clearFocus();
    QList<QImage> before;
    for (QWidget *w : controls)
        before << w->grab().toImage();
    // On the first by the keys themselves: a style may frame the focus only once a key moved it.
    controls.first()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    for (QWidget *w : controls) {
        const QString name = w->objectName();
        if (!pumpUntil([&] { return QApplication::focusWidget() == w; }, eventLimitMs)) {
            unmarked << name + QStringLiteral(" (Tab did not reach it)");
            break;
        }
        if (w->grab().toImage() == before[controls.indexOf(w)])
            unmarked << name;
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    return unmarked;
}

// Answers the modal dialogs that a blocking call opens, one stroke each in turn: once a dialog is
// shown and active, presses the keys of its stroke one after another, each on the control that has
// the focus then, as the operator would (Tab, Enter: Enter on the control Tab went to); Qt::Key_Close
// closes it as its title bar's close box does. A dialog that does not get the activation, or stays
// open after its keys, is hidden after ms so that the test goes on (a fault: only then is the
// limit reached). Returns the count of strokes pressed so far, -1 once a dialog had to be hidden.
inline std::shared_ptr<int> pressInDialogs(QList<QList<Qt::Key>> strokes, int ms = eventLimitMs)
{
    auto pressed = std::make_shared<int>(0);
    auto *timer = new QTimer;
    timer->setInterval(20);
    QElapsedTimer clock;
    clock.start();
    QPointer<QWidget> answered;
    QObject::connect(timer, &QTimer::timeout, [timer, clock, strokes, answered, ms, pressed]() mutable {
        const bool closed = !answered || !answered->isVisible();
        if (strokes.isEmpty() && closed) {
            timer->stop();
            timer->deleteLater();
            return;
        }
        QWidget *modal = QApplication::activeModalWidget();
        QWidget *focused = QApplication::focusWidget();
        const bool ready = !strokes.isEmpty() && closed && modal && modal->isVisible()
                        && QApplication::activeWindow() == modal && focused && focused->window() == modal;
        if (ready) {
            answered = modal;
            clock.start();
            ++*pressed;
            for (const Qt::Key key : strokes.takeFirst()) {
                focused = QApplication::focusWidget();
                if (!answered || !answered->isVisible() || !focused || focused->window() != modal)
                    break;
                if (key == Qt::Key_Close)
                    modal->close();
                else
                    QTest::keyClick(focused, key);
            }
        } else if (clock.elapsed() > ms) {
            if (QWidget *open = !closed ? answered.data() : modal)
                open->hide();
            *pressed = -1;
            strokes.clear();
            clock.start();
        }
    });
    timer->start();
    return pressed;
}

// One key for each dialog in turn.
inline std::shared_ptr<int> pressInDialogs(const QList<Qt::Key> &keys, int ms = eventLimitMs)
{
    QList<QList<Qt::Key>> strokes;
    for (const Qt::Key key : keys)
        strokes.append(QList<Qt::Key>{key});
    return pressInDialogs(strokes, ms);
}

} // namespace testsupport
