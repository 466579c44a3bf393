#include "common/widgets/modal.h"

#include "platform/desktop/focus.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

namespace common {
namespace {

// How long the keyboard's return is watched: ticks of so many milliseconds.
constexpr int kWatchMs = 50;
constexpr int kWatchTicks = 10;

ModalHandler &handler()
{
    static ModalHandler h;
    return h;
}

// The window the last closed dialog gave the focus back to, and since when: its activation may
// still be on its way when the next dialog opens at once.
struct Returned {
    QPointer<QWidget> window;
    QElapsedTimer since;
};
Returned &returnedTo()
{
    static Returned r;
    return r;
}
} // namespace

FocusReturn::FocusReturn(const QWidget *opening)
    : window_(QApplication::activeWindow()), focus_(QApplication::focusWidget())
{
    if (window_ && window_ != opening && window_->isVisible())
        return;
    // No window of the program has the keyboard: a dialog opened right after another goes back
    // where that one did; one opened while the operator works in another program, nowhere.
    const Returned &last = returnedTo();
    const bool recent = last.since.isValid() && last.since.elapsed() < kWatchMs * kWatchTicks;
    window_ = recent && last.window && last.window != opening && last.window->isVisible() ? last.window : nullptr;
    focus_ = nullptr;
}

void FocusReturn::back() const
{
    QWidget *window = window_;
    // A window hidden or minimised meanwhile stays so; the keyboard the operator took to another
    // program while the dialog was open stays there.
    if (!window || !window->isVisible() || window->isMinimized()
        || QGuiApplication::applicationState() != Qt::ApplicationActive)
        return;
    // The window keeps its own focused control, unless the dialog took it away (hidden, disabled).
    const QWidget *kept = window->focusWidget();
    if ((!kept || !kept->isVisible() || !kept->isEnabled()) && focus_ && focus_->window() == window
        && focus_->isVisible() && focus_->isEnabled())
        focus_->setFocus(Qt::ActiveWindowFocusReason);
    returnedTo().window = window;
    returnedTo().since.start();
    if (QApplication::activeWindow() != window)
        window->activateWindow();
    // The window manager, giving the focus elsewhere as the dialog goes, may refuse the request
    // or take the focus away again: for a moment the window takes the keyboard back itself, once
    // the window manager is done, until it has it or another window of the program takes it.
    auto *watch = new QTimer(window);
    watch->setInterval(kWatchMs);
    QObject::connect(watch, &QTimer::timeout, window, [window, watch, left = kWatchTicks]() mutable {
        const QWidget *active = QApplication::activeWindow();
        const std::optional<WId> focus = desktop::inputFocus();
        const bool has = focus ? *focus == window->internalWinId() : active == window;
        // Another shown window of the program has the keyboard or is about to: a dialog opened
        // meanwhile keeps it.
        const auto other = [window](const QWidget *w) { return w && w != window && w->isVisible(); };
        bool taken = other(active) || other(QApplication::activeModalWidget());
        for (const QWidget *w : QApplication::topLevelWidgets())
            taken = taken || (focus && *focus != 0 && *focus == w->internalWinId() && other(w));
        if (!window->isVisible() || taken || (has && active == window) || --left < 0) {
            watch->deleteLater();
            return;
        }
        if (!has) {
            window->raise();
            desktop::giveFocus(window->windowHandle());
        }
    });
    watch->start();
}

int execModal(QDialog &dialog)
{
    if (handler())
        return handler()(dialog);
    const FocusReturn focus(&dialog);
    const int result = dialog.exec();
    focus.back();
    return result;
}

int execModeless(QDialog &dialog)
{
    if (handler())
        return handler()(dialog);
    const FocusReturn focus(&dialog);
    dialog.setWindowModality(Qt::NonModal);
    QEventLoop loop;
    QObject::connect(&dialog, &QDialog::finished, &loop, &QEventLoop::quit);
    dialog.show();
    loop.exec(QEventLoop::DialogExec);
    focus.back();
    return dialog.result();
}

void setModalHandler(ModalHandler h)
{
    handler() = std::move(h);
}

} // namespace common
