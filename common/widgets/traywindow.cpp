#include "common/widgets/traywindow.h"

#include "common/functions.h"
#include "common/widgets/dialogs.h"
#include "platform/desktop/focus.h"
#include "platform/desktop/taskbar.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QCoreApplication>
#include <QHideEvent>
#include <QIcon>
#include <QMenu>
#include <QMoveEvent>
#include <QShowEvent>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>
#include <QWindow>

namespace common {

TrayWindow::TrayWindow(QWidget *parent) : QMainWindow(parent) {}

TrayWindow::~TrayWindow() = default;

QAction *TrayWindow::menuItem(QMenu *menu, const char *name)
{
    auto *a = menu->addAction(QString());
    a->setObjectName(QString::fromLatin1(name));
    return a;
}

void TrayWindow::BuildTrayMenuAndToolbar()
{
    popTray = new QMenu(this);
    popTray->setObjectName(QStringLiteral("popTray"));
    itemRestore = menuItem(popTray, "itemRestore");
    popTray->setDefaultAction(itemRestore);
    popTray->addSeparator();
    itemExit = menuItem(popTray, "itemExit");

    RzToolbar1 = new QToolBar(this);
    RzToolbar1->setObjectName(QStringLiteral("RzToolbar1"));
    RzToolbar1->setMovable(false);
    RzToolbar1->setFloatable(false);
    RzToolbar1->setContextMenuPolicy(Qt::PreventContextMenu);
    addToolBar(Qt::TopToolBarArea, RzToolbar1);
}

void TrayWindow::CreateTrayIcon(bool available, const QIcon &icon, QMenu *menu)
{
    if (!available)
        return;
    RzTrayIcon1 = new QSystemTrayIcon(icon, this);
    RzTrayIcon1->setObjectName(QStringLiteral("RzTrayIcon1"));
    RzTrayIcon1->setContextMenu(menu);
    connect(RzTrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger)
            RzTrayIcon1LButtonDown();
    });
    // Tests pretend a tray; only a real notification area gets the icon.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        RzTrayIcon1->show();
    if (isVisible())
        desktop::setSkipTaskbar(windowHandle(), true);
}

void TrayWindow::setRestoreState(bool) {}

void TrayWindow::ConfirmExit(const QString &question)
{
    itemExit->setEnabled(false);
    if (AskConfirm(question))
        EndProgram();
    itemExit->setEnabled(true);
}

void TrayWindow::EndProgram()
{
    closeRefused_ = false;
    close();
    QCoreApplication::quit();
}

void TrayWindow::HideToTray()
{
    // Without a notification area a hidden window could not be brought back: minimise it.
    if (RzTrayIcon1)
        hide();
    else
        showMinimized();
}

void TrayWindow::closeEvent(QCloseEvent *event)
{
    if (!closeRefused_) {
        event->accept();
        return;
    }
    event->ignore();
    setRestoreState(true);
    HideToTray();
}

void TrayWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Living in the tray, the window has no taskbar button; without a tray it is minimised
    // instead of hidden and needs its button to come back. Set before every mapping: the window
    // manager drops the state of a hidden window.
    if (!event->spontaneous())
        desktop::setSkipTaskbar(windowHandle(), RzTrayIcon1 != nullptr);
    if (firstPaintPending_)
        QMetaObject::invokeMethod(this, &TrayWindow::FormPaint, Qt::QueuedConnection);
}

void TrayWindow::FormPaint()
{
    if (!firstPaintPending_)
        return;
    firstPaintPending_ = false;
    if (TOTRAY) {
        setRestoreState(true);
        HideToTray();
    } else if (RzTrayIcon1) {
        // With a taskbar button the window manager gives the keyboard itself.
        takeKeyboardOnStart();
    }
}

void TrayWindow::takeKeyboardOnStart()
{
    // The window manager may not give the keyboard to a new window without a taskbar button
    // (openbox does not), and F1 and the menu keys would do nothing until a click. The window
    // asks for it, and takes it itself for a moment once it is on the screen, unless another
    // window of the program has it or is opened meanwhile (one opening is not yet active).
    raise();
    activateWindow();
    const auto otherWindowShown = [this] {
        for (const QWidget *w : QApplication::topLevelWidgets()) {
            if (w != this && w->isVisible() && (w->windowType() == Qt::Window || w->windowType() == Qt::Dialog))
                return true;
        }
        return false;
    };
    auto *watch = new QTimer(this);
    watch->setInterval(50);
    connect(watch, &QTimer::timeout, this, [this, watch, otherWindowShown, left = 40]() mutable {
        const QWidget *active = QApplication::activeWindow();
        if (!isVisible() || isMinimized() || active || QApplication::activeModalWidget() || otherWindowShown()
            || --left < 0) {
            watch->deleteLater();
            return;
        }
        if (QWindow *handle = windowHandle(); handle && handle->isExposed())
            desktop::giveFocus(handle);
    });
    watch->start();
}

void TrayWindow::hideEvent(QHideEvent *event)
{
    QMainWindow::hideEvent(event);
    if (!event->spontaneous())
        setRestoreState(true);
}

void TrayWindow::showWhereItStood()
{
    // A window without a place of its own would be placed anew by the window manager, wherever
    // other windows leave room: it asks for the place the window manager gave it last.
    if (QWindow *handle = windowHandle(); handle && placedByDesktop_ && !isVisible())
        handle->setPosition(handle->position());
    showNormal();
}

void TrayWindow::moveEvent(QMoveEvent *event)
{
    QMainWindow::moveEvent(event);
    if (event->spontaneous())
        placedByDesktop_ = true;
}

void TrayWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    // Minimised by the window manager (its key or menu): the window is off the screen with no
    // taskbar button, so Restore is offered, as for a hidden window.
    if (event->type() == QEvent::WindowStateChange) {
        const bool wasMinimised = static_cast<QWindowStateChangeEvent *>(event)->oldState() & Qt::WindowMinimized;
        if (isMinimized())
            setRestoreState(true);
        else if (wasMinimised && isVisible())
            setRestoreState(false);
    }
}

void TrayWindow::itemRestoreClick()
{
    firstPaintPending_ = false;
    showWhereItStood();
    raise();
    activateWindow();
    setRestoreState(false);
}

void TrayWindow::RzTrayIcon1LButtonDown()
{
    setRestoreState(false);
    showWhereItStood();
    raise();
    activateWindow();
}

} // namespace common
