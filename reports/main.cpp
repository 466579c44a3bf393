#include "common/application.h"
#include "reports/app/program.h"

int main(int argc, char *argv[])
{
    common::Application app(argc, argv);
    return reports::RunReportProgram({}, &app);
}
