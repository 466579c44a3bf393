#include "common/widgets/application.h"
#include "server/core/program.h"

int main(int argc, char *argv[])
{
    common::Application app(argc, argv);
    return server::RunServerProgram(server::makeServerEnvironment(), &app);
}
