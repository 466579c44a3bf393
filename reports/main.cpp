#include "common/functions.h"
#include "common/widgets/application.h"
#include "reports/app/program.h"
#include "reports/masters/masterform.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    if (common::HelpRequested(argc, argv)) {
        // No window: only the places the program would use.
        QCoreApplication app(argc, argv);
        common::PrintProgramHelp(
            QStringLiteral("Usage: ReportOvimetra\n"
                           "Reports over the day tables; the saved definitions, report.xml, lie in the\n"
                           "folder it is started in."),
            QStringLiteral("reports"), QStringLiteral("config_rpt.ini"));
        return 0;
    }
    common::Application app(argc, argv);
    reports::ReportsEnvironment env;
    env.openMaster = [](int kind, const std::optional<reports::Report> &saved) {
        if (reports::MainForm)
            reports::ShowMaster(reports::masterEnvironment(*reports::MainForm), kind, saved, reports::MainForm);
    };
    return reports::RunReportProgram(env, &app);
}
