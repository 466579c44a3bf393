#pragma once
// What the reports program's main() does once the application object exists.

#include "reports/app/mainform.h"

namespace common {
class Application;
}

namespace reports {

// One copy at a time (the name "Ovimetra"), the application title "ReportOvimetra", the main
// window with its start-up, the message loop and the orderly end. Returns 0, or 1 when the
// start-up failed (no language file, a database that cannot be opened).
// app: when given, SIGTERM and SIGINT end the program like Exit without the question.
int RunReportProgram(ReportsEnvironment env, common::Application *app = nullptr);

} // namespace reports
