#include "reports/app/commandline.h"

#include "common/functions.h"
#include "platform/db/aliases.h"
#include "platform/db/dbf.h"
#include "platform/files/tempfiles.h"
#include "platform/ini/inifile.h"
#include "reports/app/chainsetting.h"
#include "reports/app/occupancycommand.h"
#include "reports/app/reportfile.h"
#include "reports/app/texts.h"
#include "reports/engine/run.h"
#include "reports/export/reportexport.h"
#include "reports/preview/reportdocument.h"
#include "reports/preview/reportpaint.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <signal.h>

namespace reports {

namespace {

const QString kRun = QStringLiteral("--run");
const QString kOutput = QStringLiteral("--output");
const QString kList = QStringLiteral("--list");
const QString kHelp = QStringLiteral("--help");
const QString kReports = QStringLiteral("--reports");

void print(std::FILE *to, const QString &text)
{
    const QByteArray bytes = (text + u'\n').toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), to);
    std::fflush(to);
}

// One line: a message's own line breaks would read as several failures.
QString oneLine(QString message)
{
    message.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    message.replace(u'\n', u' ');
    message.replace(u'\r', u' ');
    return message;
}

// The report's pages as the preview prints them, on the preview's page, to a PDF file's bytes.
QByteArray pdfBytes(const ReportDocument &doc, exporting::Failure *why)
{
    return exporting::bytesThroughTemporaryFile(
        QStringLiteral("report.pdf"),
        [&doc](const QString &file) {
            paint::printReportPdf(file, doc);
            return std::optional<exporting::Failure>();
        },
        why);
}

bool writePdf(const QString &path, const ReportDocument &doc, exporting::Failure *why)
{
    const QByteArray bytes = pdfBytes(doc, why);
    return !bytes.isEmpty() && exporting::writeBytes(path, bytes, why);
}

// The signal that ends the run (SIGINT, SIGTERM); 0 while none came.
volatile std::sig_atomic_t endingSignal = 0;

// SIGINT and SIGTERM noted while a run lasts, so that its statement is cancelled and nothing is
// written; the earlier handlers come back at its end.
class SignalsCaught {
public:
    SignalsCaught()
    {
        endingSignal = 0;
        struct sigaction a {};
        a.sa_handler = [](int signal) { endingSignal = signal; };
        sigemptyset(&a.sa_mask);
        for (size_t i = 0; i < std::size(kSignals); ++i)
            ::sigaction(kSignals[i], &a, &before_[i]);
    }
    ~SignalsCaught()
    {
        for (size_t i = 0; i < std::size(kSignals); ++i)
            ::sigaction(kSignals[i], &before_[i], nullptr);
    }
    SignalsCaught(const SignalsCaught &) = delete;
    SignalsCaught &operator=(const SignalsCaught &) = delete;

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM};
    struct sigaction before_[std::size(kSignals)] {};
};

bool signalled()
{
    return endingSignal != 0;
}

// The temporary files of output that a run killed or crashed while writing it left (no writer
// holds them: tempfiles.h), beside it and beside a link's target, where the writer makes them.
void removeLeftTemporaries(const QString &output)
{
    QStringList places{output};
    if (const QFileInfo link(output); link.isSymLink())
        places << (link.canonicalFilePath().isEmpty() ? link.symLinkTarget() : link.canonicalFilePath());
    for (const QString &place : places) {
        const QFileInfo file(place);
        const QString name = file.fileName();
        files::removeStaleTemporaries(file.absolutePath(), [&name](const QString &target) { return target == name; });
    }
}

} // namespace

bool isCommandLineRun(int argc, char **argv)
{
    // The toolkit's own options, which the window takes with one dash or two.
    static const QStringList toolkit{
        QStringLiteral("platform"), QStringLiteral("platformpluginpath"), QStringLiteral("platformtheme"),
        QStringLiteral("plugin"), QStringLiteral("qwindowgeometry"), QStringLiteral("qwindowtitle"),
        QStringLiteral("qwindowicon"), QStringLiteral("reverse"), QStringLiteral("session"),
        QStringLiteral("style"), QStringLiteral("stylesheet"), QStringLiteral("widgetcount"),
        QStringLiteral("display"), QStringLiteral("geometry"), QStringLiteral("title"), QStringLiteral("name"),
        QStringLiteral("nograb"), QStringLiteral("dograb"), QStringLiteral("sync")};
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("-h"))
            return true;
        // Any other option of two dashes is the command line's, told as wrong where it is.
        if (arg.startsWith(QLatin1String("--")) && !toolkit.contains(arg.mid(2).section(u'=', 0, 0)))
            return true;
    }
    return false;
}

QString commandLineHelp(const common::InterfaceTexts &texts)
{
    const auto t = [&texts](int key) { return texts[key]; };
    QStringList lines;
    lines << t(tx::rh1)
          << QStringLiteral("  ReportOvimetra")
          << QStringLiteral("      ") + t(tx::rh2)
          << QStringLiteral("  ReportOvimetra --run NAME --output FILE [--reports FILE]")
          << QStringLiteral("      ") + t(tx::rh3)
          << QStringLiteral("  ReportOvimetra --list [--reports FILE]")
          << QStringLiteral("      ") + t(tx::rh4)
          << QStringLiteral("  ReportOvimetra --help")
          << QStringLiteral("      ") + t(tx::rh5)
          << QString() << t(tx::rh9) << QString() << t(tx::rh6) << QString() << t(tx::rh7) << QString() << t(tx::rh8);
    // the exit codes as a table, a code a line
    const struct {
        int code, key;
    } codes[] = {{exitcode::Written, tx::rx0},      {exitcode::CommandLine, tx::rx2}, {exitcode::ReportFile, tx::rx3},
                 {exitcode::NoDefinition, tx::rx4}, {exitcode::Database, tx::rx5},    {exitcode::NotBuilt, tx::rx6},
                 {exitcode::NotWritten, tx::rx7},   {exitcode::Damaged, tx::rx8},
                 {exitcode::Signalled + SIGINT, tx::rx130}, {exitcode::Signalled + SIGTERM, tx::rx143}};
    for (const auto &c : codes)
        lines << QStringLiteral("  %1  ").arg(c.code, -3) + t(c.key);
    return lines.join(u'\n');
}

namespace {

// The interface texts and the alias of the settings, only read: a run changes nothing of the
// program. A settings file that exists but cannot be read is named on err; the built-in
// language and the default alias go on.
struct Settings {
    common::InterfaceTexts texts{reportLanguageKeys()};
    QString alias = QStringLiteral("Ovimetra");
    QString chain;   // [CHAIN] CONNECTION: empty, the database folder
};

void readSettingsInto(Settings &s, const ReportsPlaces &places, std::FILE *err)
{
    const QFileInfo info(places.settingsFile);
    if (info.exists()) {
        QFile probe(places.settingsFile);
        if (info.isDir() || !probe.open(QIODevice::ReadOnly)) {
            const QString reason = info.isDir() ? QString::fromLocal8Bit(std::strerror(EISDIR)) : probe.errorString();
            print(err, oneLine(QString(s.texts[tx::rn6]).arg(places.settingsFile, reason)));
            return;
        }
    }
    const ini::IniFile config(places.settingsFile);
    s.alias = config.readString(QStringLiteral("DATABASE"), QStringLiteral("ALIAS"), s.alias);
    s.chain = chainConnection(config);
    common::loadLanguageFile(s.texts, places.dataDir,
                             config.readString(QStringLiteral("LANGUAGE"), QStringLiteral("LANG"),
                                               QStringLiteral("Ukr_rpt.ini")));
}

Settings readSettings(const ReportsPlaces &places, std::FILE *err)
{
    Settings s;
    try {
        readSettingsInto(s, places, err);
    } catch (const ini::IniError &e) {
        // The built-in texts and the default alias.
        print(err, oneLine(e.message()));
        return Settings();
    }
    return s;
}

struct Failed {
    int code;
    QString message;
};

// The run ended by SIGINT or SIGTERM: nothing written.
Failed endedBySignal(const common::InterfaceTexts &texts)
{
    const int signal = endingSignal;
    return Failed{exitcode::Signalled + signal, QString(texts[tx::rn7]).arg(signal)};
}

// The saved definition to run, or the names for --list.
struct Definitions {
    QStringList names;
    std::optional<Report> chosen;
};

Definitions readDefinitions(const QString &path, const CommandLine &a, const common::InterfaceTexts &texts)
{
    // report.xml as the window reads it: never made here.
    ReportFile file(path);
    if (!QFileInfo::exists(file.path()))
        throw Failed{exitcode::ReportFile, QString(texts[tx::rn3]).arg(file.path())};
    Definitions d;
    try {
        file.load();
        for (const ReportFile::Entry &e : file.entries())
            d.names << e.name;
        if (a.run)
            d.chosen = file.read(*a.run);
    } catch (const ReportFileError &e) {
        throw Failed{exitcode::ReportFile, e.message()};
    }
    if (a.run && !d.chosen) {
        const QString list = d.names.isEmpty() ? texts[tx::rn2] : u'\'' + d.names.join(QStringLiteral("', '")) + u'\'';
        throw Failed{exitcode::NoDefinition, QString(texts[tx::rn1]).arg(*a.run, file.path(), list)};
    }
    return d;
}

QString databaseOf(const Settings &s)
{
    try {
        // A value that cannot be an alias is never looked up.
        if (!db::AliasRegistry::fitsNameRules(s.alias))
            throw db::DbError(common::Shortened(s.alias), QStringLiteral("not an alias"));
        return databaseFolder(s.alias);
    } catch (const db::DbError &) {
        throw Failed{exitcode::Database, unknownAliasMessage(s.texts, s.alias)};
    }
}

// As the master's View button runs it: the saved definition under its name. Notices go to err.
// The rows from source, Report.dbf in databaseDir.
ReportDocument build(Report definition, const QString &name, const QString &databaseDir,
                     std::unique_ptr<ReportSource> source, const Settings &s, const EngineTexts &runTexts,
                     const std::function<QString(const ReportSource &)> &sourceText, std::FILE *err)
{
    definition.name = name;
    QString problem;
    const std::optional<RunDescription> d = describeRun(definition, runTexts, &problem);
    if (!d)
        throw Failed{exitcode::NotBuilt, problem};
    const ReportSource &read = *source;
    ReportEngine engine(databaseDir, std::move(source), runTexts);
    RunResult result = engine.run(*d, signalled);
    if (signalled())
        throw endedBySignal(s.texts);
    if (result.end != RunResult::End::Completed)
        throw Failed{result.sourceFault ? exitcode::Database : exitcode::NotBuilt, result.message};
    result.preview.memo.prepend(sourceText(read));
    if (!result.notice.isEmpty())
        print(err, oneLine(result.notice));
    ReportDocument doc;
    try {
        const QString openError = s.texts[tx::er02] + QStringLiteral(" '") + s.texts[tx::nt5] + QStringLiteral("'.");
        doc = loadReportDocument(databaseDir, result.preview, openError);
    } catch (const std::runtime_error &e) {
        throw Failed{exitcode::NotBuilt, QString::fromStdString(e.what())};
    }
    // The rows are read: the next copy may build its report (the engine's end releases it too).
    engine.releaseResultTable();
    return doc;
}

void writeReport(const QString &output, exporting::Format format, const ReportDocument &doc,
                 const EngineTexts &runTexts)
{
    exporting::Failure why;
    const bool written = format == exporting::Format::Pdf
                             ? writePdf(output, doc, &why)
                             : exporting::write(output, format, exporting::sheetOf(doc.text, doc.rows),
                                                exporting::csvSeparator(common::interfaceLocale()), &why);
    if (!written)
        throw Failed{exitcode::NotWritten, exporting::refusal(runTexts, output, why)};
}

} // namespace

CommandLine parseCommandLine(const QStringList &arguments)
{
    CommandLine a;
    for (qsizetype i = 0; i < arguments.size() && a.wrong.isEmpty(); ++i) {
        const QString &arg = arguments[i];
        const auto valued = [&](const QString &option, std::optional<QString> &into) {
            QString value;
            if (arg == option) {
                if (i + 1 >= arguments.size()) {
                    a.wrong = arg;
                    return true;
                }
                value = arguments[++i];
            } else if (arg.startsWith(option + u'=')) {
                value = arg.mid(option.size() + 1);
            } else {
                return false;
            }
            if (into)
                a.wrong = arg;
            into = value;
            return true;
        };
        if (arg == kHelp || arg == QLatin1String("-h"))
            a.help = true;
        else if (arg == kList)
            a.list = true;
        else if (!valued(kRun, a.run) && !valued(kOutput, a.output) && !valued(kReports, a.reports))
            a.wrong = arg;
    }
    if (a.wrong.isEmpty() && !a.help) {
        if (a.list && (a.run || a.output))
            a.wrong = kList;
        else if (!a.list && !a.run)
            a.wrong = a.output ? kOutput : a.reports ? kReports : QStringLiteral("-");
        else if (a.run && !a.output)
            a.wrong = kRun;
    }
    return a;
}

int runCommandLine(const QStringList &arguments, const ReportsPlaces &places, std::FILE *out, std::FILE *err)
{
    const CommandLine a = parseCommandLine(arguments);
    const Settings s = readSettings(places, err);
    const EngineTexts runTexts = engineTexts(s.texts);
    // The definition file's messages follow the language too.
    setMessageTexts(runTexts);
    try {
        if (a.help) {
            print(out, commandLineHelp(s.texts) + QStringLiteral("\n\n")
                           + common::PlacesHelpLines(s.texts[tx::rh10], places.settingsFile, s.texts[tx::rh11],
                                                     places.dataDir));
            return exitcode::Written;
        }
        if (!a.wrong.isEmpty())
            throw Failed{exitcode::CommandLine, QString(s.texts[tx::rn5]).arg(a.wrong)};
        QString output;
        std::optional<exporting::Format> format;
        if (a.run) {
            output = QFileInfo(*a.output).absoluteFilePath();
            format = exporting::formatOf(output);
            if (!format || a.output->isEmpty())
                throw Failed{exitcode::CommandLine, QString(s.texts[tx::rn4]).arg(*a.output)};
            removeLeftTemporaries(output);
            exporting::removeLeftWorkFolders();
        }
        const QString reportFile = a.reports ? QFileInfo(*a.reports).absoluteFilePath() : places.reportFile;
        const Definitions d = readDefinitions(reportFile, a, s.texts);
        if (a.list) {
            for (const QString &name : d.names)
                print(out, name);
            return exitcode::Written;
        }
        // The chain's rows: the database is asked first (a fault is the database's exit code), and
        // its Report.dbf lives in a folder of the run's own, gone when it ends.
        const SignalsCaught caught;
        std::optional<QTemporaryDir> scratch;
        std::unique_ptr<ReportSource> source;
        QString databaseDir;
        if (!s.chain.isEmpty()) {
            if (namesPassword(s.chain))
                throw Failed{exitcode::Database, s.texts[tx::ch15]};
            // the definition's sites, each known to the chain (none: every site)
            std::unique_ptr<ReportSource> chain = reportSource(QString(), s.chain, d.chosen->sites, runTexts, signalled);
            try {
                chain->sites()->runSites();
            } catch (const SourceError &e) {
                if (signalled())
                    throw endedBySignal(s.texts);
                throw Failed{exitcode::Database, e.message()};
            }
            scratch.emplace();
            if (!scratch->isValid())
                throw Failed{exitcode::NotBuilt, scratch->errorString()};
            databaseDir = scratch->path() + u'/';
            source = std::move(chain);
        } else {
            databaseDir = databaseOf(s);
            source = reportSource(databaseDir, QString(), {}, runTexts);
        }
        const auto sourceText = [&](const ReportSource &read) {
            return sourceLine(s.texts, databaseDir, s.chain, d.chosen->sites, read);
        };
        if (d.chosen->type == kOccupancyKind) {
            Report definition = *d.chosen;
            definition.name = *a.run;
            const OccupancyCommandOutcome o =
                runOccupancyCommand(definition, *source, s.texts, runTexts, output, *format, {signalled, sourceText});
            if (signalled())
                throw endedBySignal(s.texts);
            if (!o.message.isEmpty())
                print(err, oneLine(o.message));
            return o.code;
        }
        const ReportDocument doc = build(*d.chosen, *a.run, databaseDir, std::move(source), s, runTexts, sourceText, err);
        if (signalled())
            throw endedBySignal(s.texts);
        writeReport(output, *format, doc, runTexts);
        return exitcode::Written;
    } catch (const Failed &f) {
        print(err, oneLine(f.message));
        return f.code;
    }
}

} // namespace reports
