#include "common/widgets/application.h"
#include "monitor/program.h"

int main(int argc, char *argv[])
{
    monitor::ChooseWindowPlatform();
    common::Application app(argc, argv);
    return monitor::RunMonitorProgram({}, &app);
}
