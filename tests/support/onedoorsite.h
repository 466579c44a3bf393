#pragma once
// A site of one controller per hall, for tests and benchmarks that run the server's real loop:
// the directory tables in <dir>/db with controllers 01..count, door 1 of controller nn between
// the street (hall 00) and hall nn, the controllers on a simulated line, and <dir>/config_srv.ini
// naming that line as COM3. A log that keeps nothing, for loops whose lines are not the point.

#include "common/tables.h"
#include "platform/db/dbf.h"
#include "platform/ini/inifile.h"
#include "server/base/logsink.h"
#include "tools/controller-sim/controllersim.h"

#include <QDir>
#include <QString>

#include <functional>

namespace testsupport {

class NullLog : public server::LogSink {
public:
    void WriteLog(bool, const QString &, bool, const QString &, const QString &, int) override {}
};

struct OneDoorSite {
    int count = 1;
    bool hallOnSide1 = false;    // the hall as the door's first area (else its second)
    QString hallWord = QStringLiteral("hall");   // the halls' names: "<hallWord> nn"
    std::function<void(int i, const QString &nn)> each;   // after controller nn is on the line
};

inline QString siteNumber(int i)
{
    return QStringLiteral("%1").arg(i, 2, 10, QLatin1Char('0'));
}

// Returns the database folder.
inline QString makeOneDoorSite(const QString &dir, sim::ControllerSim &line, const OneDoorSite &site)
{
    const QString db = QDir(dir).filePath(QStringLiteral("db"));
    QDir().mkpath(db);
    for (const tables::Layout *l : {&tables::spCount(), &tables::spDoor(), &tables::spArea()})
        tables::createTable(db, *l);
    db::Table counts = db::Table::open(db, "Sp_count");
    db::Table doors = db::Table::open(db, "Sp_door");
    db::Table areas = db::Table::open(db, "Sp_area");
    const QString street = QStringLiteral("00");
    for (int i = 1; i <= site.count; ++i) {
        const QString nn = siteNumber(i), serial = QStringLiteral("%1").arg(i, 6, 10, QLatin1Char('0'));
        line.addController(nn, serial);
        if (site.each)
            site.each(i, nn);
        counts.appendRow({db::Value(nn), db::Value("c" + nn), db::Value(serial), db::Value(3), db::Value(false)});
        doors.append({{doors.fieldIndex("NUM_COUNT"), db::Value(nn)},
                      {doors.fieldIndex("NUM_DOOR"), db::Value("1")},
                      {doors.fieldIndex("NUM_AREA_1"), db::Value(site.hallOnSide1 ? nn : street)},
                      {doors.fieldIndex("NUM_AREA_2"), db::Value(site.hallOnSide1 ? street : nn)},
                      {doors.fieldIndex("DIRECTION"), db::Value(0)},
                      {doors.fieldIndex("LOCK"), db::Value(false)}});
        areas.append({{areas.fieldIndex("NUM_AREA"), db::Value(nn)},
                      {areas.fieldIndex("NAME_AREA"), db::Value(site.hallWord + u' ' + nn)},
                      {areas.fieldIndex("LOCK"), db::Value(false)}});
    }
    ini::IniFile(QDir(dir).filePath(QStringLiteral("config_srv.ini"))).writeString(QStringLiteral("SERIAL"), QStringLiteral("COM3"), line.devicePath());
    return db;
}

} // namespace testsupport
