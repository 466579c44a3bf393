// A download process for the kill test: empties the stores of the controllers given into the
// day tables of a database directory over COM port 3, the way the worker does, then exits 0.
// Usage: download_child DATABASE_DIR CONFIG_SRV_INI NN:SERIAL...

#include "server/core/daytables.h"
#include "server/link/counterport.h"

#include <QString>

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    server::LinkContext context;
    context.configPath = QString::fromLocal8Bit(argv[2]);
    server::TCounterPort port(QStringLiteral("3"), context);
    if (!port.OpenPort())
        return 3;
    for (;;) {
        bool empty = true;
        for (int i = 3; i < argc; ++i) {
            const QString controller = QString::fromLocal8Bit(argv[i]);
            server::DayTableStore store(QString::fromLocal8Bit(argv[1]));
            empty = port.GetTrans(false, controller.left(2), controller.mid(3), store) && empty;
        }
        if (empty)
            return 0;
    }
}
