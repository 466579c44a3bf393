#pragma once
// Where the reports program keeps its settings and finds its files, apart from any window: one
// answer for the window and for the command-line run, found once per start.
//
//     const reports::ReportsPlaces places = reports::findReportsPlaces(programDir, reportDir);
//     ini::IniFile config(places.settingsFile);

#include "common/language.h"

#include <QString>

namespace reports {

struct ReportsPlaces {
    QString settingsDir;    // settings, window places, temporary tables; ends with "/"
    QString dataDir;        // Languages and help; ends with "/"
    QString settingsFile;   // config_rpt.ini in settingsDir
    QString reportFile;     // report.xml
};

// The settings file's name.
QString reportsSettingsFileName();

// programDir (a test's folder): settings and data there; empty: the places common::FindProgramPlaces
// finds for the executable. reportDir: the folder of report.xml; empty: the current folder.
// Nothing is made: a run that only reads (--help, --run) leaves no trace.
ReportsPlaces findReportsPlaces(const QString &programDir, const QString &reportDir);

// As findReportsPlaces, with the settings folder made when missing (a failure shows when the
// settings are written): for the window, which writes them.
ReportsPlaces makeReportsPlaces(const QString &programDir, const QString &reportDir);

// The folder of the alias's database (ending with "/"), found without switching to it;
// db::DbError when it cannot be opened.
QString databaseFolder(const QString &alias);

// The message for an alias whose database does not open: er01 with the alias files it was looked
// up in, or al2 when it is registered but its folder does not exist.
QString unknownAliasMessage(const common::InterfaceTexts &texts, const QString &alias);

} // namespace reports
