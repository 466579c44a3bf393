#include "common/widgets/application.h"
#include "server/app/program.h"

int main(int argc, char *argv[])
{
    common::Application app(argc, argv);
    return server::RunServerProgram(server::makeServerEnvironment(), &app);
}
