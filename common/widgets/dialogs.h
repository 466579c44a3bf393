#pragma once
// Modal message boxes of the three programs, centred on the program's main window, and the
// box a program shows when it finds no language file.

#include <QRect>
#include <QString>

#include <functional>

class QComboBox;
class QWidget;

namespace common {

// Modal dialogs centred on the program's main window (see setMainWindow), or on the window of
// owner: a box asked by another window's command belongs to that window, so that the window
// manager keeps it, not the main window, under the box.
bool AskConfirm(const QString &question, QWidget *owner = nullptr);
void ShowError(const QString &message, QWidget *owner = nullptr);
void ShowInfoBox(const QString &message, QWidget *owner = nullptr);
// A message with the warning sign: something was left out of what the user asked for.
void ShowWarningBox(const QString &message, QWidget *owner = nullptr);

// A refused field: the box over the field's own dialog, then the keyboard back in the field with
// its text selected, so that what is typed next replaces the refused value.
void RefuseField(QWidget *field, const QString &message);

// The window the dialogs are centred on; each program sets it once its main window exists.
void setMainWindow(QWidget *window);
QWidget *mainWindow();

// The desktop's work area: the seam's when given, else the primary screen's available geometry.
QRect WorkArea(const std::function<QRect()> &seam);

class InterfaceTexts;
// Hands the confirmation dialog its six texts (keys s8, s9, sd2, s15, s17, s18, the same in
// every program) from the program's texts, and the small dialogs their Cancel (sd3 where the
// program has it).
void ApplyDialogTexts(const InterfaceTexts &texts);

// Fills a settings dialog's language list with the language files of the suffix and selects the
// entry of the configured file, or of the texts in use while that file is missing. Returns the
// entry shown in that case, which a Save that leaves the list alone must not apply; else -1.
int FillLanguageList(QComboBox *list, const QString &programDir, const QString &suffix, const QString &configured,
                     const InterfaceTexts &inUse);

// True when no language file with this suffix exists, after the system's own box with the
// message (always in the built-in wording) was shown over parent.
bool noLanguageFiles(const QString &programDir, const QString &suffix, QWidget *parent);

} // namespace common
