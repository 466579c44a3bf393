// controller-sim: simulated counting controllers on a pseudo-terminal, for demonstrations and
// manual tests of the server.

#include "tools/controller-sim/controllersim.h"

#include <QDateTime>
#include <QFile>
#include <QString>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include <unistd.h>

namespace {

// Set by the signal handler and polled once a second by the main loop; sig_atomic_t keeps the
// write from the handler well defined.
volatile std::sig_atomic_t quit = 0;

// Only raises the flag, so the loop ends normally, the link is removed and the simulator's
// destructor runs instead of the process dying mid-exchange.
void onSignal(int)
{
    quit = 1;
}

void usage(std::FILE *out)
{
    std::fputs(
        "Usage: controller-sim [options]\n"
        "\n"
        "Simulates counting controllers on one RS-485 line, served through a pseudo-terminal.\n"
        "\n"
        "Options:\n"
        "  -c, --controller NN:SSSSSS  a controller with network number NN and serial number\n"
        "                              SSSSSS (repeatable; default 01:000001)\n"
        "  -l, --link PATH             also make PATH a symbolic link to the line's device\n"
        "  -d, --demo                  count visitors: counters rise and transactions are stored\n"
        "  -h, --help                  this text\n"
        "\n"
        "Pointing the server at the simulator:\n"
        "  The program prints the device of the line, for example /dev/pts/7. Give that device\n"
        "  (or the --link path, which stays the same between runs) to the COM port number the\n"
        "  controller directory uses, in the server's config_srv.ini:\n"
        "\n"
        "      [SERIAL]\n"
        "      COM3=/tmp/ovimetra-com3\n"
        "\n"
        "  and enter the controllers in the controller directory with port 3 and the same\n"
        "  network and serial numbers. Stop the simulator with Ctrl+C.\n",
        out);
}

// Accepts exactly two digits, a colon and six digits: "05:001234" gives network "05" and serial
// "001234"; "5:1234" fails on the colon index, "00:000001" on the refused network 00. network and
// serial are written before the digit check, so a false return may leave them changed.
bool parseController(const char *arg, QString &network, QString &serial)
{
    const QString s = QString::fromLocal8Bit(arg);
    const int colon = s.indexOf(QLatin1Char(':'));
    if (colon != 2 || s.size() != 9)
        return false;
    network = s.left(2);
    serial = s.mid(3);
    for (QChar c : network + serial)
        if (!c.isDigit())
            return false;
    return network != QLatin1String("00");
}

} // namespace

int main(int argc, char **argv)
{
    QList<QPair<QString, QString>> controllers;
    QString linkPath;
    bool demo = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        // Returns the argument after the option and advances i past it, so the loop never reads it
        // as an option; a missing value ends the program with status 2.
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "controller-sim: %s needs a value\n", a);
                std::exit(2);
            }
            return argv[++i];
        };
        if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help")) {
            usage(stdout);
            return 0;
        } else if (!std::strcmp(a, "-c") || !std::strcmp(a, "--controller")) {
            QString network, serial;
            const char *v = value();
            if (!parseController(v, network, serial)) {
                std::fprintf(stderr, "controller-sim: '%s' is not NN:SSSSSS (two and six digits, NN not 00)\n", v);
                return 2;
            }
            controllers.append({network, serial});
        } else if (!std::strcmp(a, "-l") || !std::strcmp(a, "--link")) {
            linkPath = QString::fromLocal8Bit(value());
        } else if (!std::strcmp(a, "-d") || !std::strcmp(a, "--demo")) {
            demo = true;
        } else {
            std::fprintf(stderr, "controller-sim: unknown option %s (see --help)\n", a);
            return 2;
        }
    }
    // Without any -c the line holds the one default controller named in the usage text.
    if (controllers.isEmpty())
        controllers.append({QStringLiteral("01"), QStringLiteral("000001")});

    // Installed before the simulator starts, so Ctrl+C or a termination request ends the loop
    // below rather than the process.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    try {
        sim::ControllerSim line;
        for (const auto &c : controllers)
            line.addController(c.first, c.second);
        const QByteArray device = QFile::encodeName(line.devicePath());
        // An existing file at the link path is removed first because symlink fails on an existing
        // name; the link keeps one path while the pseudo-terminal device may differ from run to
        // run.
        if (!linkPath.isEmpty()) {
            const QByteArray l = QFile::encodeName(linkPath);
            ::unlink(l.constData());
            if (::symlink(device.constData(), l.constData()) != 0) {
                std::fprintf(stderr, "controller-sim: cannot link %s: %s\n", l.constData(), std::strerror(errno));
                return 1;
            }
        }
        // Prints for example "controller-sim: line /dev/pts/7 linked as /tmp/ovimetra-com3";
        // flushed so a reader on a pipe sees the device at once.
        std::printf("controller-sim: line %s%s%s\n", device.constData(), linkPath.isEmpty() ? "" : " linked as ",
                    linkPath.isEmpty() ? "" : QFile::encodeName(linkPath).constData());
        for (const auto &c : controllers)
            std::printf("  controller %s, serial %s\n", qPrintable(c.first), qPrintable(c.second));
        std::fflush(stdout);

        // Seeded from random_device, so the demo's passages differ from run to run.
        std::mt19937 random(std::random_device {}());
        while (!quit) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (!demo)
                continue;
            // edit holds the simulator's lock, so the demo's changes to counters and transactions
            // never interleave with the serving thread answering frames; each controller gets one
            // second of passages per round.
            for (const auto &c : controllers)
                line.edit(c.first, [&](sim::Controller &s) { sim::demoSecond(s, random, QDateTime::currentDateTime()); });
        }
        // The link is removed only on a normal stop; an exception returns before this.
        if (!linkPath.isEmpty())
            ::unlink(QFile::encodeName(linkPath).constData());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "controller-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
