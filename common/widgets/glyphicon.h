#pragma once
// The pictures of the programs' commands, drawn: a white glyph on a rounded coloured square, in
// the sizes menus, toolbars and the tray ask for.

#include <QIcon>
#include <QRgb>

namespace common {

// glyph: UTF-8.
QIcon GlyphIcon(const char *glyph, QRgb colour);

} // namespace common
