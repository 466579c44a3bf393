#pragma once
// Forms that see F1 before their controls do: text boxes, spin boxes and date boxes keep the
// keys they are sent for themselves, so a form's own key handler misses F1 pressed in them.

#include <QString>

#include <functional>

class QWidget;

namespace common {

// From now on F1 pressed in form, in any of its controls or in their drop-down lists calls onHelp
// once, when the key is released, and goes no further. Windows opened over the form (message
// boxes, other dialogs) are not the form's. Lasts as long as the form.
void helpOnF1(QWidget *form, std::function<void()> onHelp);

// The same, opening the section topic() of program's help document.
void helpOnF1(QWidget *form, const QString &program, std::function<QString()> topic);

} // namespace common
