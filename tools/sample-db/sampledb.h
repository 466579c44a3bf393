#pragma once
// A sample database: the three directory tables with hall "99" and a small demonstration
// installation of three halls and two controllers on COM port 3, with the day tables of the
// days before today, so that a first report has something to show.

#include <QDate>
#include <QString>
#include <QStringList>

namespace sample {

// The directory tables of dir that are there already (data or index file, any letter case).
QStringList existingDirectoryTables(const QString &dir);

// A database for a new site: the three directory tables with their indexes and hall "99", the
// hall the controllers' start events are stored under; no day tables, no Report.dbf. dir is made
// when missing. Refuses, before anything is written, a directory that already holds any of the
// directory tables (db::DbError naming them).
void createEmptyDatabase(const QString &dir);

// createEmptyDatabase, then the demonstration installation and its day tables. days: how many
// day tables, ending the day before today.
void createSampleDatabase(const QString &dir, int comPort = 3, int days = 90,
                          const QDate &today = QDate::currentDate());

// Writes the day table of date with the passages of the sample's four doors: a start event of
// each controller at opening, then one row per door every quarter hour from 09:00 to 20:45,
// busier in the evening and at weekends. The counts depend only on the date.
void writeSampleDay(const QString &dir, const QDate &date);

} // namespace sample
