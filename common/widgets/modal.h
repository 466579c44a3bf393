#pragma once
// Every modal dialog of the programs is shown through execModal, so that tests can answer it
// without a blocking event loop, and so that the keyboard goes back to the window the dialog was
// opened from once it has closed.

#include <QPointer>

#include <functional>

class QDialog;
class QWidget;

namespace common {

// Receives the dialog, filled and placed, instead of its exec(); returns the modal result.
using ModalHandler = std::function<int(QDialog &)>;

int execModal(QDialog &dialog);
// Shows the dialog without blocking the program's other windows and returns its result once it
// has closed; the handler, when set, answers it like a modal one.
int execModeless(QDialog &dialog);
// An empty handler restores the real exec().
void setModalHandler(ModalHandler handler);

// Remembers the active window and its focused control; back() makes that window active again
// with the focus there, unless the operator has gone to another program meanwhile. The window manager does not always give the focus back to the window a
// dialog was opened from (openbox passes over windows without a taskbar button, as the programs'
// main windows are), and the keys would then go to another program or nowhere. A dialog opened
// while no window of the program is active yet, right after another dialog closed, goes back
// where that one did.
class FocusReturn {
public:
    explicit FocusReturn(const QWidget *opening = nullptr);
    void back() const;

private:
    QPointer<QWidget> window_, focus_;
};

} // namespace common
