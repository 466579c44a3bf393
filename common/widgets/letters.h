#pragma once
// Alt letters of menus and buttons. The language files hold plain captions, so the letters are
// chosen when the captions are set: each caption of a group (the buttons of a toolbar, the items
// of one menu) gets a letter no other caption of the group has, which Alt with that letter (or
// the letter alone in an open menu) then presses.

#include <QList>
#include <QString>
#include <QStringList>

class QAbstractButton;
class QMenu;
class QWidget;

namespace common {

// The plain captions with a "&" before the letter each one is given: the first letter of a word
// where it is free, else another letter of the caption; a caption whose letters are all taken
// gets none. A "&" of the text itself is doubled, to show as it is.
QStringList withLetters(const QStringList &captions);

// The same, applied to the captions the buttons have now.
void giveLetters(const QList<QAbstractButton *> &buttons);
// The same, applied to the items of the menu (separators left out).
void giveLetters(QMenu *menu);

// F10 and the keyboard's menu key anywhere in window drop down the menu of the first of these
// buttons (of the focused one when it has a menu), as a menu bar's first menu opens.
void menuKeys(QWidget *window, const QList<QAbstractButton *> &buttons);

} // namespace common
