#include "common/widgets/application.h"
#include "reports/app/commandline.h"
#include "reports/app/program.h"
#include "reports/masters/masterform.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (reports::isCommandLineRun(argc, argv)) {
        // No window, so no display: a cron job, a timer or an SSH session has none.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // Standard error holds the run's own lines alone (a cron job mails whatever it writes):
        // the toolkit's notes about the session it runs in are not the user's business.
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
            if (type == QtCriticalMsg || type == QtFatalMsg)
                std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        });
        QApplication app(argc, argv);
        // The places found, nothing made: a run only reads the program's own files.
        return reports::runCommandLine(QApplication::arguments().mid(1), reports::findReportsPlaces(QString(), QString()));
    }
    common::Application app(argc, argv);
    reports::ReportsEnvironment env;
    env.openMaster = [](int kind, const std::optional<reports::Report> &saved) {
        if (reports::MainForm)
            reports::ShowMaster(reports::masterEnvironment(*reports::MainForm), kind, saved, reports::MainForm);
    };
    return reports::RunReportProgram(env, &app);
}
