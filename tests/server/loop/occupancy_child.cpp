// A server's occupancy record at full speed, for test_occupancy to kill: halls hall numbers, one
// minute after another from the given one (minutes from 00:00 of 14.03.2026), three rounds a
// minute with the figures m % 500, +7 and +3.

#include "server/loop/occupancy.h"

#include <QCoreApplication>
#include <QDateTime>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4)
        return 2;
    const QString dir = QString::fromLocal8Bit(argv[1]);
    const int first = QByteArray(argv[2]).toInt();
    const int halls = QByteArray(argv[3]).toInt();
    server::OccupancyRecord record(dir, nullptr, nullptr);
    const QDateTime origin(QDate(2026, 3, 14), QTime(0, 0));
    for (int m = first; m < 2 * 1440; ++m) {
        const qint64 base = m % 500;
        for (const auto &[second, value] : {std::pair{5, base + 3}, std::pair{25, base}, std::pair{45, base + 7}, std::pair{55, base + 3}}) {
            std::vector<std::pair<QString, qint64>> counts;
            for (int h = 1; h <= halls; ++h)
                counts.emplace_back(QStringLiteral("%1").arg(h, 2, 10, QLatin1Char('0')), value);
            record.Observe(origin.addSecs(qint64(m) * 60 + second), counts);
        }
    }
    return 0;
}
