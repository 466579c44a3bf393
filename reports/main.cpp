#include "common/widgets/application.h"
#include "reports/app/mainform.h"

int main(int argc, char *argv[])
{
    common::Application app(argc, argv);
    // The reports program runs single under the system's own name.
    return common::RunProgram(QStringLiteral("Ovimetra"), &app, [] { return std::make_unique<reports::TMainForm>(); });
}
