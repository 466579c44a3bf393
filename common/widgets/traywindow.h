#pragma once
// A main window that hides to the notification area: the close box hides it (until the program
// ends it), it can start hidden, and the tray icon or the restore command brings it back. Where
// the desktop has no notification area it is minimised instead, so it can always come back.

#include <QMainWindow>

class QIcon;
class QAction;
class QMenu;
class QSystemTrayIcon;
class QToolBar;

namespace common {

class TrayWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit TrayWindow(QWidget *parent = nullptr);
    ~TrayWindow() override;

    QToolBar *RzToolbar1 = nullptr;
    QMenu *popTray = nullptr;
    QAction *itemRestore = nullptr, *itemExit = nullptr;
    QSystemTrayIcon *RzTrayIcon1 = nullptr;   // only where the desktop has a notification area
    bool TOTRAY = false;                      // start hidden

    // Ends the program like Exit, without the question. Used for SIGTERM and SIGINT.
    virtual void TerminateRequested() { EndProgram(); }

public slots:
    void itemRestoreClick();
    void RzTrayIcon1LButtonDown();
    void FormPaint();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;
    void moveEvent(QMoveEvent *event) override;

    // A named, empty item at the end of the menu.
    static QAction *menuItem(QMenu *menu, const char *name);
    // The tray menu (restore, then exit) and the fixed toolbar at the top of the window.
    void BuildTrayMenuAndToolbar();
    // Makes the tray icon with its menu when there is a notification area to put it in.
    void CreateTrayIcon(bool available, const QIcon &icon, QMenu *menu);
    void HideToTray();
    // Shows the window, normal size, where the window manager last placed it.
    void showWhereItStood();
    // Exit: ends the program when the question is answered yes; the exit command is off
    // while it is asked.
    void ConfirmExit(const QString &question);
    // Lets the close box close the window and leaves the event loop.
    void EndProgram();
    // A main window that starts shown is the active window.
    void takeKeyboardOnStart();
    // Whether the restore command is offered (the window is hidden) and how it looks.
    virtual void setRestoreState(bool enabled);

    bool closeRefused_ = true;   // the close box hides; Exit switches this off
    bool firstPaintPending_ = true;
    bool placedByDesktop_ = false;   // the window manager has told where the window stands
};

} // namespace common
