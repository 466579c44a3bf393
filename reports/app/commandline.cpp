#include "reports/app/commandline.h"

#include "common/functions.h"
#include "platform/db/aliases.h"
#include "platform/db/dbf.h"
#include "platform/ini/inifile.h"
#include "reports/app/occupancycommand.h"
#include "reports/app/reportfile.h"
#include "reports/app/texts.h"
#include "reports/engine/run.h"
#include "reports/export/reportexport.h"
#include "reports/preview/reportdocument.h"
#include "reports/preview/reportpaint.h"

#include <QFile>
#include <QFileInfo>
#include <QPrinter>
#include <QTemporaryDir>

#include <cerrno>
#include <stdexcept>

namespace reports {

namespace {

const QString kRun = QStringLiteral("--run");
const QString kOutput = QStringLiteral("--output");
const QString kList = QStringLiteral("--list");
const QString kHelp = QStringLiteral("--help");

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

struct Arguments {
    bool help = false, list = false;
    std::optional<QString> run, output;
    QString wrong;   // the first argument that does not fit, with why
};

Arguments parse(const QStringList &arguments)
{
    Arguments a;
    for (qsizetype i = 0; i < arguments.size() && a.wrong.isEmpty(); ++i) {
        const QString &arg = arguments[i];
        // "--run NAME" and "--run=NAME" alike.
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
        else if (!valued(kRun, a.run) && !valued(kOutput, a.output))
            a.wrong = arg;
    }
    if (a.wrong.isEmpty() && !a.help) {
        if (a.list && (a.run || a.output))
            a.wrong = kList;
        else if (!a.list && !a.run)
            a.wrong = a.output ? kOutput : QString();
        else if (a.run && !a.output)
            a.wrong = kRun;
    }
    return a;
}

// The report's pages as the preview prints them, on the preview's page, to a PDF file's bytes.
QByteArray pdfBytes(const ReportDocument &doc, exporting::Failure *why)
{
    QTemporaryDir work(QDir::temp().filePath(QStringLiteral("ovimetra-pdf-XXXXXX")));
    if (!work.isValid()) {
        *why = {errno, work.errorString(), QDir::tempPath()};
        return {};
    }
    const QString file = work.filePath(QStringLiteral("report.pdf"));
    {
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(file);
        printer.setDocName(doc.text.title);
        paint::setReportPage(printer);
        paint::printReport(printer, doc);
    }
    QFile pdf(file);
    QByteArray bytes;
    if (pdf.open(QIODevice::ReadOnly))
        bytes = pdf.readAll();
    if (bytes.isEmpty())
        *why = {EIO, pdf.errorString(), QDir::tempPath()};
    return bytes;
}

bool writePdf(const QString &path, const ReportDocument &doc, exporting::Failure *why)
{
    const QByteArray bytes = pdfBytes(doc, why);
    return !bytes.isEmpty() && exporting::writeBytes(path, bytes, why);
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
          << QStringLiteral("  ReportOvimetra --run NAME --output FILE")
          << QStringLiteral("      ") + t(tx::rh3)
          << QStringLiteral("  ReportOvimetra --list")
          << QStringLiteral("      ") + t(tx::rh4)
          << QStringLiteral("  ReportOvimetra --help")
          << QStringLiteral("      ") + t(tx::rh5)
          << QString() << t(tx::rh6) << QString() << t(tx::rh7) << QString() << t(tx::rh8);
    return lines.join(u'\n');
}

int runCommandLine(const QStringList &arguments, const ReportsEnvironment &env, std::FILE *out, std::FILE *err)
{
    // The settings as the window reads them, never written: a run changes nothing of the program.
    common::InterfaceTexts texts(reportLanguageKeys());
    QString alias = QStringLiteral("Ovimetra");
    try {
        const ini::IniFile config(reportsConfigPath(env));
        alias = config.readString(QStringLiteral("DATABASE"), QStringLiteral("ALIAS"), alias);
        common::loadLanguageFile(texts, reportsDataDir(env),
                                 config.readString(QStringLiteral("LANGUAGE"), QStringLiteral("LANG"),
                                                   QStringLiteral("Ukr_rpt.ini")));
    } catch (const ini::IniError &e) {
        // The built-in texts and the default alias: the settings cannot be read.
        print(err, oneLine(e.message()));
        return exitcode::Database;
    }
    const EngineTexts runTexts = engineTexts(texts);
    // The definition file's messages follow the language too.
    setMessageTexts(runTexts);
    const auto fail = [err](int code, const QString &message) {
        print(err, oneLine(message));
        return code;
    };

    const Arguments a = parse(arguments);
    if (a.help) {
        // Where this copy keeps its settings, as the other programs' --help say it.
        print(out, commandLineHelp(texts) + QStringLiteral("\n\n")
                       + common::PlacesHelpLines(reportsConfigPath(env), reportsDataDir(env)));
        return exitcode::Written;
    }
    if (!a.wrong.isEmpty() || (!a.list && !a.run))
        return fail(exitcode::CommandLine, QString(texts[tx::rn5]).arg(a.wrong.isEmpty() ? QStringLiteral("-") : a.wrong));
    std::optional<exporting::Format> format;
    QString output;
    if (a.run) {
        output = QFileInfo(*a.output).absoluteFilePath();
        format = exporting::formatOf(output);
        if (!format || a.output->isEmpty())
            return fail(exitcode::CommandLine, QString(texts[tx::rn4]).arg(*a.output));
    }

    // report.xml as the window reads it: never made here.
    ReportFile file(reportsFilePath(env));
    if (!QFileInfo::exists(file.path()))
        return fail(exitcode::ReportFile, QString(texts[tx::rn3]).arg(file.path()));
    std::optional<Report> saved;
    QStringList names;
    try {
        file.load();
        for (const ReportFile::Entry &e : file.entries())
            names << e.name;
        if (a.list) {
            for (const QString &name : names)
                print(out, name);
            return exitcode::Written;
        }
        saved = file.read(*a.run);
    } catch (const ReportFileError &e) {
        return fail(exitcode::ReportFile, e.message());
    }
    if (!saved) {
        const QString list = names.isEmpty() ? texts[tx::rn2]
                                             : u'\'' + names.join(QStringLiteral("', '")) + u'\'';
        return fail(exitcode::NoDefinition, QString(texts[tx::rn1]).arg(*a.run, file.path(), list));
    }

    QString databaseDir;
    try {
        // A value that cannot be an alias is never looked up.
        if (!db::AliasRegistry::fitsNameRules(alias))
            throw db::DbError(common::Shortened(alias), QStringLiteral("not an alias"));
        databaseDir = TMainForm::DatabaseFolder(alias);
    } catch (const db::DbError &) {
        return fail(exitcode::Database, unknownAliasMessage(texts, alias));
    }

    // As the master's View button runs it: the saved definition under its name.
    Report definition = *saved;
    definition.name = *a.run;
    if (definition.type == kOccupancyKind) {
        const OccupancyCommandOutcome o = runOccupancyCommand(definition, databaseDir, texts, runTexts, output, *format);
        if (!o.message.isEmpty())
            print(err, oneLine(o.message));
        return o.code;
    }
    QString problem;
    const std::optional<RunDescription> d = describeRun(definition, runTexts, &problem);
    if (!d)
        return fail(exitcode::NotBuilt, problem);
    ReportEngine engine(databaseDir, runTexts);
    const RunResult result = engine.run(*d);
    if (result.end != RunResult::End::Completed)
        return fail(exitcode::NotBuilt, result.message);
    if (!result.notice.isEmpty())
        print(err, oneLine(result.notice));
    ReportDocument doc;
    try {
        const QString openError = texts[tx::er02] + QStringLiteral(" '") + texts[tx::nt5] + QStringLiteral("'.");
        doc = loadReportDocument(databaseDir, result.preview, openError);
    } catch (const std::runtime_error &e) {
        return fail(exitcode::NotBuilt, QString::fromStdString(e.what()));
    }
    // The rows are read: the next copy may build its report.
    engine.releaseResultTable();

    exporting::Failure why;
    bool written = false;
    if (*format == exporting::Format::Pdf)
        written = writePdf(output, doc, &why);
    else
        written = exporting::write(output, *format, exporting::sheetOf(doc.text, doc.rows),
                                   exporting::csvSeparator(common::interfaceLocale()), &why);
    if (!written)
        return fail(exitcode::NotWritten, exporting::refusal(runTexts, output, why));
    return exitcode::Written;
}

} // namespace reports
