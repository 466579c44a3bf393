/*
 * Builds a database's tables in a directory. createDirectoryTables refuses a directory holding any
 * of the three directory tables or their indexes, makes the directory, and creates the tables
 * empty. createEmptyDatabase then adds only hall 99. createSampleDatabase adds three halls, two
 * controllers on one COM port, the four doors of kDoors, and then one day table per past day
 * through writeSampleDay. That table's counts come from a generator seeded by the date.
 */
#include "tools/sample-db/sampledb.h"

#include "common/tables.h"
#include "platform/files/files.h"

#include <QDir>

#include <random>

namespace sample {
namespace {

// count holds the controller numbers written to Sp_count below. area1 and area2 hold the hall
// numbers written to Sp_area.
struct SampleDoor {
    const char *count, *door, *name, *area1, *area2;
};
const SampleDoor kDoors[] = {{"01", "1", "Главный вход", "01", "02"},
                             {"01", "2", "Боковой вход", "01", "02"},
                             {"02", "1", "Из вестибюля", "01", "03"},
                             {"02", "2", "Из выставочного зала", "02", "03"}};

} // namespace

void writeSampleDay(const QString &dir, const QDate &date)
{
    using db::Value;
    tables::ensureDayTable(dir, date);
    db::Table t = db::Table::open(dir, tables::dayTableName(date));
    // Each controller gets one start row at 08:55 under hall 99, the hall both builders add.
    for (const char *controller : {"01", "02"})
        t.appendRow({Value(controller), Value("0"), Value("08:55:00"), Value(0), Value(0), Value(9), Value("99"),
                     Value("99")});

    // Seeding with the Julian day makes a date always give the same rows.
    std::mt19937 random(quint32(date.toJulianDay()));
    const bool weekend = date.dayOfWeek() >= 6;
    // From 540 up to 1245 in steps of 15 gives 48 slots, 09:00 to 20:45.
    for (int minute = 9 * 60; minute < 21 * 60; minute += 15) {
        const int hour = minute / 60;
        // Few in the morning, the most in the evening; weekends half as busy again.
        double mean = hour < 12 ? 4 : hour < 17 ? 8 : 14;
        if (weekend)
            mean *= 1.6;
        // Padding gives, for example, minute 555 as "09:15:00".
        const QString time = QStringLiteral("%1:%2:00").arg(hour, 2, 10, QLatin1Char('0')).arg(minute % 60, 2, 10,
                                                                                                 QLatin1Char('0'));
        for (const SampleDoor &d : kDoors) {
            // The out mean is 0.6 × the in mean before 17:00 and 1.2 × after. For example, 10:00
            // on a weekday gives in 4 and out 2.4. In a braced list, in is drawn before out, which
            // keeps the sequence fixed.
            std::poisson_distribution<int> in(mean), out(mean * (hour < 17 ? 0.6 : 1.2));
            t.appendRow({Value(d.count), Value(d.door), Value(time), Value(in(random)), Value(out(random)), Value(0),
                         Value(d.area1), Value(d.area2)});
        }
    }
}

QStringList existingDirectoryTables(const QString &dir)
{
    QStringList found;
    for (const tables::Layout *l : {&tables::spCount(), &tables::spDoor(), &tables::spArea()}) {
        // An index left without its table would be taken over by the new table.
        const QString index = QString(l->fileName).replace(QStringLiteral(".dbf"), QStringLiteral(".cdx"));
        for (const QString &name : {l->fileName, index})
            if (!files::findNoCase(dir, name).isEmpty())
                found << name;
    }
    return found;
}

namespace {

const char *const kStartHallName = "Включение контроллеров";

// The three directory tables, empty, in a directory that holds none of them.
void createDirectoryTables(const QString &dir)
{
    const QStringList there = existingDirectoryTables(dir);
    // This check comes before mkpath, so a refused directory is not even created.
    if (!there.isEmpty())
        throw db::DbError(dir, QStringLiteral("already holds %1; nothing was written").arg(there.join(QStringLiteral(", "))));
    if (!QDir().mkpath(dir))
        throw db::DbError(dir, QStringLiteral("cannot make the directory"));
    for (const tables::Layout *l : {&tables::spCount(), &tables::spDoor(), &tables::spArea()})
        tables::createTable(dir, *l);
}

void appendHall(db::Table &t, const char *number, const char *name)
{
    t.appendRow({db::Value(QString::fromUtf8(number)), db::Value(QString::fromUtf8(name)),
                 db::Value(QStringLiteral("00:00")), db::Value(true), db::Value(false)});
}

} // namespace

void createEmptyDatabase(const QString &dir)
{
    createDirectoryTables(dir);
    // The day tables give the controllers' start events hall 99; the hall directory keeps it.
    db::Table t = tables::openDirectoryTable(dir, tables::spArea());
    appendHall(t, "99", kStartHallName);
}

void createSampleDatabase(const QString &dir, int comPort, int days, const QDate &today)
{
    createDirectoryTables(dir);

    using db::Value;
    {
        db::Table t = tables::openDirectoryTable(dir, tables::spArea());
        appendHall(t, "01", "Вестибюль");
        appendHall(t, "02", "Выставочный зал");
        appendHall(t, "03", "Лекторий");
        appendHall(t, "99", kStartHallName);
    }
    {
        db::Table t = tables::openDirectoryTable(dir, tables::spCount());
        // Both controllers share comPort.
        t.appendRow({Value("01"), Value(QStringLiteral("Вход в выставочный зал")), Value("000001"), Value(comPort),
                     Value(false)});
        t.appendRow({Value("02"), Value(QStringLiteral("Вход в лекторий")), Value("000002"), Value(comPort),
                     Value(false)});
    }
    {
        db::Table t = tables::openDirectoryTable(dir, tables::spDoor());
        for (const SampleDoor &d : kDoors)
            t.appendRow({Value(d.count), Value(d.door), Value(QString::fromUtf8(d.name)), Value(d.area1),
                         Value(d.area2), Value(0), Value(60), Value(QStringLiteral("00:00")), Value(true),
                         Value(false), Value(0), Value(0), Value(2), Value(3), Value(128), Value(128), Value(0),
                         Value(0)});
    }
    // The loop runs oldest first. With days 90 it covers today−90 through today−1, and with days 0
    // or less it writes no day table.
    for (int back = days; back >= 1; --back)
        writeSampleDay(dir, today.addDays(-back));
}

} // namespace sample
