#pragma once
// Alt letters of menus and buttons. The language files hold plain captions, so the letters are
// chosen when the captions are set: each caption of a group (the buttons of a toolbar, the items
// of one menu) gets a letter no other caption of the group has, which Alt with that letter (or
// the letter alone in an open menu) then presses.

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class QAbstractButton;
class QDialog;
class QMenu;
class QTabWidget;
class QWidget;

namespace common {

// The plain captions with a "&" before the letter each one is given: the first letter of a word
// where it is free, else another letter of the caption; a caption whose letters are all taken
// gets none. A "&" of the text itself is doubled, to show as it is.
QStringList withLetters(const QStringList &captions);

// The same, applied to the captions the buttons have now. A caption given its letter here before
// and not set again since is taken back to its plain text first, so a second call chooses again.
void giveLetters(const QList<QAbstractButton *> &buttons);
// The buttons and the tabs as one group: their letters differ from each other's.
void giveLetters(const QList<QAbstractButton *> &buttons, const QList<QTabWidget *> &tabs);
// The same over a whole window: first these buttons (they get their first choice), then every
// other button and tab of the window, so that no two of them share a letter.
void giveWindowLetters(QWidget *window, const QList<QAbstractButton *> &first = {});
// giveWindowLetters each time the window is shown, to the captions its code set.
void lettersOnShow(QWidget *window, const QList<QAbstractButton *> &first = {});
// The same, applied to the items of the menu (separators left out).
void giveLetters(QMenu *menu);

// F10 and the keyboard's menu key anywhere in window drop down the menu of the first of these
// buttons (of the focused one when it has a menu), as a menu bar's first menu opens; in an open
// menu Left and Right go to the menu of the button before or after it.
void menuKeys(QWidget *window, const QList<QAbstractButton *> &buttons);
// A button and the menu it drops down: its own menu, or one its click shows.
struct MenuButton {
    QAbstractButton *button;
    QMenu *menu;
};
// The same over buttons some of which show their menus when clicked.
void menuKeys(QWidget *window, const QList<MenuButton> &row);

// The keys of a dialog with an accepting and a cancelling button: Esc presses cancel; Enter
// presses the focused button, and anywhere else presses accept, so that it goes through the same
// checks as the button (a field the checks refuse gets the keyboard back). Controls that take
// Enter themselves (a text of several lines, an open list) keep it. accept may be null: then
// Enter only presses a focused button. Each time the dialog is shown its buttons and tabs get
// their letters (giveWindowLetters, these two first).
void dialogKeys(QDialog *dialog, QAbstractButton *accept, QAbstractButton *cancel);

} // namespace common
