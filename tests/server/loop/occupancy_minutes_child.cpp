// An occupancy record in a process of its own, for test_occupancyminutes to kill, restart and run
// beside another. Arguments: the folder, then steps in order, halls 01 and 02 alike:
//   HH:MM:SS=N         a round of 14.03.2026 at that time with the count N
//   minutes=F,C,B      rounds of C minutes from minute F of the day: at :05 with B + m % 50, at :30
//                      with B + m % 50 + 7
//   close              a Stop
//   hang=PATH          makes the file PATH and waits to be killed

#include "server/loop/occupancy.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>

#include <unistd.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    server::OccupancyRecord record(QString::fromLocal8Bit(argv[1]), nullptr, nullptr);
    const QDate day(2026, 3, 14);
    const auto round = [&](const QDateTime &when, qint64 n) { record.Observe(when, {{"01", n}, {"02", n}}); };
    for (int i = 2; i < argc; ++i) {
        const QString step = QString::fromLocal8Bit(argv[i]);
        if (step == QLatin1String("close")) {
            record.Close();
        } else if (step.startsWith(QLatin1String("hang="))) {
            QFile ready(step.mid(5));
            if (!ready.open(QIODevice::WriteOnly))
                return 3;
            ready.close();
            for (;;)
                ::pause();
        } else if (step.startsWith(QLatin1String("minutes="))) {
            const QStringList f = step.mid(8).split(u',');
            const int first = f.value(0).toInt(), count = f.value(1).toInt(), base = f.value(2).toInt();
            for (int m = first; m < first + count; ++m) {
                round(QDateTime(day, QTime(0, 0)).addSecs(m * 60 + 5), base + m % 50);
                round(QDateTime(day, QTime(0, 0)).addSecs(m * 60 + 30), base + m % 50 + 7);
            }
        } else {
            const QStringList f = step.split(u'=');
            const QTime t = QTime::fromString(f.value(0), QStringLiteral("HH:mm:ss"));
            if (f.size() != 2 || !t.isValid())
                return 2;
            round(QDateTime(day, t), f[1].toLongLong());
        }
    }
    return 0;
}
