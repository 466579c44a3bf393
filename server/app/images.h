#pragma once
// The main window's image list: pictures of buttons, menu items and the tray icon by index.
// A command that can be disabled has a second index for its disabled look.

#include <QIcon>

namespace server {

QIcon serverImage(int index);

} // namespace server
