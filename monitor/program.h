#pragma once
// What the monitor's main() does once the application object exists.

#include "monitor/environment.h"

namespace common {
class Application;
}

namespace monitor {

// One copy at a time ("MonitorOvimetra"), the application title, the main window with its
// start-up, the message loop and the orderly end. Always returns 0.
// app: when given, SIGTERM and SIGINT end the program like Exit without the question.
int RunMonitorProgram(MonitorEnvironment env, common::Application *app = nullptr);

// Window positions need X11: on a Wayland session without a platform of the user's choice,
// Qt's X11 backend is chosen. Call before the application object exists.
void ChooseWindowPlatform();

} // namespace monitor
