// Polls 10 simulated controllers on one line and prints the time per counter poll next to the
// line time of its bytes at 115200 baud, the physical floor of the exchange.

#include "server/base/logsink.h"
#include "server/link/counterport.h"
#include "server/link/frames.h"
#include "tools/controller-sim/controllersim.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// Swallows every log call, so the port is handed a sink that writes nothing.
class NullLog : public server::LogSink {
public:
    void WriteLog(bool, const QString &, bool, const QString &, const QString &, int) override {}
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int controllers = 10;
    // The first argument sets the number of rounds, clamped to at least 1, so a non-numeric
    // argument (atoi gives 0) still runs one round. Without an argument it runs 5.
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;

    sim::ControllerSim line;
    // Controllers get zero-padded ids 01..10 and serial numbers 100001..100010. The poll loop
    // below rebuilds the same pairs, so the two must stay in step.
    for (int i = 1; i <= controllers; ++i)
        line.addController(QStringLiteral("%1").arg(i, 2, 10, QLatin1Char('0')),
                           QStringLiteral("%1").arg(100000 + i));
    QTemporaryDir dir;
    const QString config = dir.filePath("config_srv.ini");
    {
        QFile f(config);
        f.open(QIODevice::WriteOnly);
        f.write("[SERIAL]\r\nCOM1=" + line.devicePath().toLocal8Bit() + "\r\n");
    }
    NullLog log;
    server::LinkContext context;
    context.log = &log;
    context.configPath = config;
    // The port is built from "1" and a context carrying the config path. If OpenPort fails, the
    // run ends with exit status 1.
    server::TCounterPort port("1", context);
    if (!port.OpenPort()) {
        std::fprintf(stderr, "cannot open the simulated line\n");
        return 1;
    }

    int failures = 0;
    QElapsedTimer t;
    t.start();
    for (int r = 0; r < rounds; ++r)
        for (int i = 1; i <= controllers; ++i) {
            server::CValue v;
            if (!port.GetCounters(true, QStringLiteral("%1").arg(i, 2, 10, QLatin1Char('0')),
                                  QStringLiteral("%1").arg(100000 + i), v))
                ++failures;
        }
    // This averages over every poll, failed ones included. For example, 5 rounds x 10 controllers
    // taking 1500 ms gives 30 ms.
    const double perPoll = double(t.elapsed()) / (rounds * controllers);

    // On the line: the 12-byte select frame and the 32-byte answer, 10 bits a byte.
    const int bytes = server::link::SelectFrameSize + server::link::CountersAnswerLength + 5;
    // At 10 bits a byte and 115200 bit/s, 100 bytes would take 1000*1000/115200 ≈ 8.68 ms.
    const double lineMs = bytes * 10 * 1000.0 / 115200;

    // A silent controller: one try, one answer time-out.
    line.setFault("01", sim::AnyCommand, {sim::Fault::Silent, 0, {}});
    t.restart();
    server::CValue v;
    port.GetCounters(true, "01", "100001", v);
    const qint64 silentMs = t.elapsed();

    std::printf("counter poll, %d controllers x %d rounds on one line (%d failed)\n", controllers, rounds, failures);
    std::printf("  time per poll:            %8.1f ms\n", perPoll);
    std::printf("  line time of its %d bytes: %8.2f ms at 115200 baud (the floor)\n", bytes, lineMs);
    std::printf("  ratio:                    %8.1f x (two line drains of about 100 ms each dominate)\n",
                perPoll / lineMs);
    std::printf("  silent controller:        %8lld ms per poll\n", static_cast<long long>(silentMs));
    std::printf("  pass over %d controllers: %8.0f ms\n", controllers, perPoll * controllers);
    // The exit status counts only failures from the timed loop. The silent poll's result is
    // ignored.
    return failures == 0 ? 0 : 1;
}
