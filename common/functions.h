#pragma once
// Helper functions shared by the three programs.

#include "common/language.h"

#include <QString>

namespace common {

// Prepends fill until text has length characters; never shortens.
QString PadLeft(const QString &text, int length, QChar fill);

// Hexadecimal digits to a 64-bit value (modulo 2^64, read signed); any other character gives 0.
qint64 HexToInt64(const QString &text);
// The same value in decimal; "0" for bad input.
QString HexToDecText(const QString &text);

// Four groups of 1 to 3 decimal digits, each 0..255; at most 15 characters.
bool IsValidIP(const QString &text);
// A valid address written without leading zeros ("010.0.0.1" -> "10.0.0.1"), so that addresses
// compare as addresses; any other text unchanged.
QString CanonicalIP(const QString &text);

// Half away from zero on the value's 15-digit decimal text.
double RoundToHundredths(double value);

// Waits ms milliseconds on the interface thread while the application handles its events.
// Measured on the time of day, so a wait that crosses midnight ends at once.
void Delay(int ms);

// "major.minor" followed by the release: 1.0.2 gives "1.02", 2.3.12 gives "2.312".
QString FormatVersionText(int major, int minor, int release);
// The product version compiled into the programs.
QString GetFileVersionText();

// A directory with its trailing "/".
QString WithSlash(QString dir);
// A settings value fit to show in a message or a log line: itself when it has at most max
// characters, else its first max characters and "…".
QString Shortened(const QString &text, int max = 40);
// A label's value for Prometheus' text format: backslash, double quote and line feed escaped.
QString PrometheusLabelValue(const QString &value);

// Where a program finds its Languages and help (data) and where it keeps the files it writes:
// its settings, the server's log, the window places, its temporary tables (settings). Both end
// with "/".
struct ProgramPlaces {
    QString data;
    QString settings;
};
// folder: the program's own folder name under share/ovimetra and ~/.config/ovimetra ("server",
// "monitor", "reports"). A copy whose folder holds its Languages and may be written by its user
// keeps everything beside itself, as it always has. An installed copy (its Languages in
// <prefix>/share/ovimetra/<folder>/ beside <prefix>/bin) or one in a folder its user may not
// write keeps its settings in $XDG_CONFIG_HOME/ovimetra/<folder>/ (~/.config when that is not
// set); the folder is not made here.
ProgramPlaces FindProgramPlaces(const QString &programDir, const QString &folder);
// given (a test's folder): both places there. Else the places of the running executable. Nothing
// is made: --help and a run that only reads leave no trace.
ProgramPlaces FindProgramPlacesOf(const QString &given, const QString &folder);
// As FindProgramPlacesOf, with the settings folder made when missing (a failure shows when the
// settings are read). A window's start calls it once.
ProgramPlaces ProgramPlacesOf(const QString &given, const QString &folder);
// The lines a program's --help ends with: "<settingsCaption> <settings file>" and
// "<dataCaption> <folder>", the captions in the interface language ("Settings:", "Languages and
// help:").
QString PlacesHelpLines(const QString &settingsCaption, const QString &settingsFile, const QString &dataCaption,
                        const QString &dataDir);
// True when the command line asks for the usage (--help or -h): the caller prints it without
// starting any window.
bool HelpRequested(int argc, char **argv);
// What a program's --help prints: the keys of its usage lines (one line each) and of the two
// places' captions, its folder name ("server") and settings file ("config_srv.ini"), and the
// language file used when the settings name none.
struct ProgramHelp {
    std::vector<int> usage;
    int settingsCaption = 0, dataCaption = 0;
    QString folder, settingsFile, defaultLanguage;
};
// Prints the usage and the places' lines to standard output, all in the interface language of
// the settings; writes nothing else (no folder is made). The caller returns 0. Needs a
// QCoreApplication (no display).
void PrintProgramHelp(InterfaceTexts texts, const ProgramHelp &help);
// Deletes the temporary answer tables "_qsql*.dbf" of dir (a program's own directory only);
// failures are passed over.
void DeleteTempTables(const QString &dir);
// A table's or its index's file name: ".dbf" or ".cdx" at its end, in any letter case.
bool IsTableFileName(const QString &name);

} // namespace common
