#pragma once
// The reports program without a window: a saved report run from the command line (a cron job,
// a systemd timer, an SSH session) and saved as a file.
//
//     ReportOvimetra --run NAME --output FILE [--reports FILE]   the definition NAME of the
//                                    saved reports, run as its master's View button runs it,
//                                    saved as FILE
//     ReportOvimetra --list [--reports FILE]   the saved definitions' names, one a line
//     ReportOvimetra --help
//
// The settings and the language are found as the program's window finds them (ReportsPlaces);
// the saved reports are report.xml of the working folder unless --reports names a file. Nothing
// of the program is written (no settings, no folder). No window is made and the single-copy lock
// is not taken; Report.dbf and report.xml are locked as the window locks them. Each failure is
// one line on standard error in the interface language and an exit code of its own.

#include "common/language.h"
#include "reports/app/places.h"

#include <QStringList>

#include <cstdio>
#include <optional>

namespace reports {

// The exit codes of a command-line run (the table of --help and the README).
namespace exitcode {
enum : int {
    Written = 0,        // the file is written (or the list, the help printed)
    CommandLine = 2,    // the arguments, or an extension that is no form of report
    ReportFile = 3,     // report.xml missing or unreadable
    NoDefinition = 4,   // no definition of that name
    Database = 5,       // the alias or the database folder; every fault of the chain database
    NotBuilt = 6,       // the engine refused, or the report could not be read back
    NotWritten = 7,     // the output file's folder refused, a full disk
    Damaged = 8,        // the file is written, but tables it reads were damaged and left out
    Signalled = 128,    // plus the signal's number: SIGINT or SIGTERM ended the run, no file
};
}

// The arguments as given, before anything is read.
struct CommandLine {
    bool help = false, list = false;
    std::optional<QString> run, output, reports;
    QString wrong;   // the first argument that does not fit; "-" when nothing asks for a run
};
// Reads the arguments (without the program's name). "--run NAME" and "--run=NAME" alike; a
// value given twice, an option without its value, --list with --run or --output, --run without
// --output and --output or --reports without a command are wrong. --help wins over the rest.
CommandLine parseCommandLine(const QStringList &arguments);

// Whether the arguments (argv[1..]) ask for a command-line run rather than the window: one of
// --run, --list, --help (or -h) among them.
bool isCommandLineRun(int argc, char **argv);

// The text of --help in the texts' language.
QString commandLineHelp(const common::InterfaceTexts &texts);

// Runs the command line (arguments without the program's name) with the program's places (their
// report file: report.xml of the working folder); writes to out and err. Needs an application
// object (the PDF is painted); shows no window. A run catches SIGINT and SIGTERM while it
// lasts: the chain's running statement is cancelled, no file is written, and the exit code is
// Signalled plus the signal's number.
int runCommandLine(const QStringList &arguments, const ReportsPlaces &places, std::FILE *out = stdout,
                   std::FILE *err = stderr);

} // namespace reports
