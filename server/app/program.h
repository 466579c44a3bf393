#pragma once
// What the server's main() does once the application object exists.

#include "server/app/environment.h"

namespace common {
class Application;
}

namespace server {

// One copy at a time ("ServerOvimetra"), the application title, the main window with its
// start-up, the message loop and the orderly end. An error while the main window is built is
// shown in the application's error box and ends the program. Always returns 0.
// app: when given, SIGTERM and SIGINT end the program like Exit without the question.
int RunServerProgram(ServerEnvironment env, common::Application *app = nullptr);

// Raises the soft limit of open files to the hard one; the soft limit it leaves.
long RaiseOpenFilesLimit();
// The soft limit of open files now.
long OpenFilesLimit();

} // namespace server
