#pragma once
// Modal message boxes of the three programs, centred on the program's main window, and the
// box a program shows when it finds no language file.

#include <QString>

class QWidget;

namespace common {

// Modal dialogs centred on the program's main window (see setMainWindow).
bool AskConfirm(const QString &question);
void ShowError(const QString &message);
void ShowInfoBox(const QString &message);

// The window the dialogs are centred on; each program sets it once its main window exists.
void setMainWindow(QWidget *window);
QWidget *mainWindow();

// True when no language file with this suffix exists, after the system's own box with the
// message (always in the built-in wording) was shown over parent.
bool noLanguageFiles(const QString &programDir, const QString &suffix, QWidget *parent);

} // namespace common
