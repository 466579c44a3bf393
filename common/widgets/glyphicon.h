#pragma once
// The pictures of the programs' commands, drawn: a white glyph on a rounded coloured square, in
// the sizes menus, toolbars and the tray ask for.

#include <QIcon>
#include <QRgb>

class QObject;

namespace common {

// glyph: UTF-8. Drawn once per glyph and colour; later calls give the same icon.
QIcon GlyphIcon(const char *glyph, QRgb colour);

// The picture index a command (an action or a tool button) shows; 0 when none was set.
int CommandPicture(const QObject *command);
// Gives the command its picture index and the icon of that picture.
void SetCommandPicture(QObject *command, int picture, const QIcon &icon);

} // namespace common
