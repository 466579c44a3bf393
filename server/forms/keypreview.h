#pragma once
// F1 seen by a window before any of its controls, as a form that previews its keys: showHelp
// runs on the key's release, whichever control of the window has the focus.
//
//     previewHelpKey(this, [] { help::showTopic("ServerOvimetra", "Search"); });

#include <functional>

class QWidget;

namespace server {

void previewHelpKey(QWidget *window, std::function<void()> showHelp);

} // namespace server
