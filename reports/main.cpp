#include "common/widgets/application.h"
#include "reports/app/program.h"
#include "reports/masters/masterform.h"

int main(int argc, char *argv[])
{
    common::Application app(argc, argv);
    reports::ReportsEnvironment env;
    env.openMaster = [](int kind, const std::optional<reports::Report> &saved) {
        if (reports::MainForm)
            reports::ShowMaster(reports::masterEnvironment(*reports::MainForm), kind, saved, reports::MainForm);
    };
    return reports::RunReportProgram(env, &app);
}
