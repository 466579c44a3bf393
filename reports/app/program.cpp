/*
 * Starts the reports program through common::RunProgram with its title and its single-copy name.
 * The main window is made by the factory, which runs FormCreate for the window's start-up before
 * handing it over.
 */
#include "reports/app/program.h"

#include "common/application.h"

#include <memory>

namespace reports {

int RunReportProgram(ReportsEnvironment env, common::Application *app)
{
    return common::RunProgram(
        QStringLiteral("ReportOvimetra"), app,
        [&env]() -> std::unique_ptr<common::TrayWindow> {
            auto form = std::make_unique<TMainForm>(std::move(env));
            form->FormCreate();
            return form;
        },
        QStringLiteral("Ovimetra"));
}

} // namespace reports
