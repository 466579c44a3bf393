#pragma once
// A year of the minute record for the occupancy benchmarks: 50 halls (capacities 101..150),
// every minute of 365 days (72,000 rows a table), each row with its capacity, near line and
// offset. Generated once into a directory and reused.

#include "common/tables.h"
#include "platform/db/dbf.h"
#include "rawfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace benchyear {

constexpr int kDays = 365;
constexpr int kHalls = 50;
const QDate kFirstDay(2025, 1, 1);

// The layer makes each empty table; the rows and the count are put in place in one go (the
// generator is not what is measured).
inline void generate(const QString &dir)
{
    QFile spArea(QDir(dir).filePath("Sp_area.dbf"));
    if (!spArea.exists()) {
        const std::vector<db::FieldDef> fields = tables::spArea().fields;   // with CAPACITY
        db::Table::create(dir, "Sp_area.dbf", fields);
        db::Table t = db::Table::open(dir, "Sp_area");
        for (int h = 1; h <= kHalls; ++h)
            t.append({{t.fieldIndex("NUM_AREA"), db::Value(QStringLiteral("%1").arg(h, 2, 10, QLatin1Char('0')))},
                      {t.fieldIndex("NAME_AREA"), db::Value(QStringLiteral("Hall %1").arg(h))},
                      {t.fieldIndex("LOCK"), db::Value(false)},
                      {t.fieldIndex("CAPACITY"), db::Value(100 + h)}});
    }
    for (int d = 0; d < kDays; ++d) {
        const QDate date = kFirstDay.addDays(d);
        const QString name = tables::occupancyTableName(date);
        if (!db::Table::find(dir, name).isEmpty())
            continue;
        std::vector<db::FieldDef> fields = tables::occupancyTable(date).fields;
        fields.resize(5);
        fields.insert(fields.end(), {{"CAPACITY", 'N', 8, 0}, {"NEARFULL", 'N', 3, 0}, {"UTCOFF", 'N', 5, 0}});
        db::Table::create(dir, name, fields);
        db::Header h;
        {
            const db::Table t = db::Table::open(dir, name);
            h = t.header();
        }
        QByteArray rows;
        rows.reserve(kHalls * 1440 * h.recordLength + 1);
        for (int m = 0; m < 1440; ++m) {
            const QByteArray time = QStringLiteral("%1:%2").arg(m / 60, 2, 10, QLatin1Char('0')).arg(m % 60, 2, 10, QLatin1Char('0')).toLatin1();
            for (int hall = 1; hall <= kHalls; ++hall) {
                const int n = (m * 7 + hall * 13 + d * 3) % 160;
                rows += ' ';
                rows += QByteArray::number(hall).rightJustified(2, '0');
                rows += time;
                rows += QByteArray::number(n - 2).rightJustified(8, ' ');
                rows += QByteArray::number(n + 3).rightJustified(8, ' ');
                rows += QByteArray::number(n).rightJustified(8, ' ');
                rows += QByteArray::number(100 + hall).rightJustified(8, ' ');
                rows += QByteArray(" 90");
                rows += QByteArray::number(60).rightJustified(5, ' ');
            }
        }
        benchraw::fillTable(QDir(dir).filePath(name), h.headerLength, rows, kHalls * 1440);
    }
}

// The years before the generated one as links to its tables (a day of 29 February to the 28th's):
// figures as real as the generated year's, without gigabytes of copies. years: in all, with it.
inline void linkEarlierYears(const QString &dir, int years)
{
    for (QDate date = kFirstDay.addYears(1 - years); date < kFirstDay; date = date.addDays(1)) {
        const QDate same(kFirstDay.year(), date.month(), std::min(date.day(), QDate(kFirstDay.year(), date.month(), 1).daysInMonth()));
        if (!db::Table::find(dir, tables::occupancyTableName(date)).isEmpty())
            continue;
        const QString target = db::Table::find(dir, tables::occupancyTableName(same));
        const QString name = QFileInfo(target).fileName().replace(same.toString(QStringLiteral("yyyyMMdd")), date.toString(QStringLiteral("yyyyMMdd")));
        if (!QFile::link(target, QDir(dir).filePath(name)))
            qFatal("cannot link %s", qPrintable(name));
    }
}

} // namespace benchyear
