#pragma once
// The main window's image list: pictures of buttons, menu items and the tray icon by index.
// A command that can be disabled has a second index for its disabled look.

#include <QIcon>
#include <QRgb>

namespace server {

// The colours of the server's pictures, for the windows that draw their own; a command that is
// disabled shows its glyph in grey.
namespace colours {
constexpr QRgb grey = 0xff9a9a9a;
constexpr QRgb green = 0xff2e8b3a;
constexpr QRgb red = 0xffc0392b;
constexpr QRgb blue = 0xff1f5fa8;
constexpr QRgb teal = 0xff15808a;
constexpr QRgb brown = 0xff8a5a15;
} // namespace colours

QIcon serverImage(int index);

} // namespace server
