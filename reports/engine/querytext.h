#pragma once
// The summation texts of both report masters, built from entries already checked against their
// forms (entries.h). Every full text is one line that ends with a blank.
//
//   base    SELECT SUM(COUNT_1) as Summa FROM 'yyyymmdd.dbf' WHERE NUM_COUNT='01' AND NUM_DOOR='2' AND DIRECTION=0
//   plain   base + " AND (" + time filter + ") "
//   hour    base + " AND ( " + hour condition + " AND (" + time filter + ")) "
//   split   base + " AND (" + hour prefix + range condition + ") "       (last N report kinds)
//   fixed   base + " AND " + range condition + " "                         (fixed-months kinds, time split)

#include "platform/db/sqlsums.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace reports::querytext {

// table: the day table's file name in single quotes. entry: a door entry (type 1 or 3) or a hall
// entry (2 or 4). pass: 1 sums COUNT_1, 2 sums COUNT_2.
QString base(int type, const QString &table, const QString &entry, int pass);

// What base says without its text: the field summed and the key fields with their values, in
// the order base names them.
struct Key {
    QString sumField;
    QStringList fields;
    std::vector<db::sqlsums::TableSums::Literal> values;
};
Key keyOf(int type, const QString &entry, int pass);

// " (EVENT_TIME >= 'HH:MM:00' AND EVENT_TIME <= 'HH:MM:59') " of a time entry.
QString rangeCondition(const QString &timeEntry);
// The range conditions of all entries joined by " OR ".
QString timeFilter(const QStringList &timeEntries);
// The whole hour HH (two digits).
QString hourCondition(const QString &hour);
// "( " + the hour conditions joined by " OR " + ") AND "; empty when there is no hour.
QString hourPrefix(const QStringList &hours);

QString plain(const QString &base, const QString &timeFilter);
QString hour(const QString &base, const QString &hour, const QString &timeFilter);
QString split(const QString &base, const QString &hourPrefix, const QString &rangeCondition);
QString fixedSplit(const QString &base, const QString &rangeCondition);

// The statement that empties the result table.
QString emptyReport();

} // namespace reports::querytext
