// The real ReportOvimetra binary run from the command line without a display (DISPLAY,
// WAYLAND_DISPLAY and QT_QPA_PLATFORM unset), from a working folder holding report.xml: each
// failure with its exit code and its one line on standard error, the three forms of file
// against Report.dbf of the run, two runs at once, a run beside the open program, and the
// occupancy report over damaged days, its PDF the preview's pages, and its workbook as a
// spreadsheet program prints it.

#include "platform/db/aliases.h"
#include "platform/db/dbf.h"
#include "platform/ini/inifile.h"
#include "reports/app/commandline.h"
#include "reports/app/reportfile.h"
#include "reports/app/occupancycommand.h"
#include "reports/app/texts.h"
#include "reports/export/occupancyexport.h"
#include "support/occupancytables.h"
#include "support/programfixture.h"
#include "support/pdfwords.h"
#include "support/sanitizer.h"
#include "support/tempdir.h"
#include "tools/sample-db/sampledb.h"

#include <QColor>
#include <QDate>
#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>

using testsupport::Child;
using testsupport::readAll;
using testsupport::writeAll;

namespace {

struct Ran {
    int code = -1;
    QString out, err;
};

class CommandLineTest : public testsupport::ProgramFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(installProgram(OVI_REPORT_BINARY, "ReportOvimetra", OVI_REPORT_LANGUAGES,
                                               {"Rus_rpt.ini", "Eng_rpt.ini"}));
        ASSERT_TRUE(base.isValid());
        sample::createSampleDatabase(base.filePath("db"), 3, 40);
        db::AliasRegistry(aliases()).setDirectory("Ovimetra", base.filePath("db"));
        QDir().mkpath(work());
        settings("Ovimetra", "Rus_rpt.ini");
        reports::ReportFile file(QDir(work()).filePath("report.xml"));
        file.open();
        file.append(halls("Неделя по залам"));
        reports::Report doors;
        doors.name = "Doors by day";
        doors.type = 3;
        doors.lastMEmpty = false;
        doors.lastDEmpty = true;
        doors.lastDValue = 20;
        doors.lastDRazd = true;
        doors.nowPeriod = false;
        doors.doorArea = {"01:1: Главный вход >", "01:2: Боковой вход >"};
        file.append(doors);
        reports::Report none = doors;
        none.name = "Без дверей";
        none.doorArea.clear();
        file.append(none);
        file.save();
    }
    static reports::Report halls(const QString &name)
    {
        reports::Report r;
        r.name = name;
        r.type = 4;
        r.lastMEmpty = false;
        r.lastDEmpty = true;
        r.lastDValue = 7;
        r.nowPeriod = false;
        r.razdDoorArea = true;
        r.doorArea = {"01: Вестибюль <", "02: Выставочный зал <", "03: Лекторий <"};
        return r;
    }
    // An occupancy definition of the last days by hour, added to report.xml.
    reports::Report saveOccupancy(const QString &name, int days, const QStringList &halls)
    {
        reports::Report r;
        r.name = name;
        r.type = reports::kOccupancyKind;
        r.nowPeriod = false;
        r.lastMEmpty = false;
        r.lastDEmpty = true;
        r.lastDValue = days;
        r.doorArea = halls;
        reports::ReportFile file(QDir(work()).filePath("report.xml"));
        file.open();
        file.append(r);
        file.save();
        return r;
    }
    void settings(const QString &alias, const QString &language)
    {
        ini::IniFile config(dir.filePath("config_rpt.ini"));
        config.writeString("DATABASE", "ALIAS", alias);
        config.writeString("LANGUAGE", "LANG", language);
    }
    QString aliases() const { return base.filePath("aliases.ini"); }
    QString work() const { return base.filePath("work"); }
    QString output(const QString &name) const { return base.filePath(name); }

    // The environment of a cron job: no display of any kind, no runtime folder unless given.
    QStringList environment(const QString &runtimeDir = QString()) const
    {
        QStringList env;
        for (const QString &e : QProcessEnvironment::systemEnvironment().toStringList()) {
            const QString name = e.section(u'=', 0, 0);
            if (name == "TSAN_OPTIONS")
                env << e + " suppressions=" OVI_TSAN_CHILD_SUPPRESSIONS;
            else if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "QT_QPA_PLATFORM"
                     && name != "XDG_RUNTIME_DIR" && name != "OVIMETRA_ALIASES")
                env << e;
        }
        env << "OVIMETRA_ALIASES=" + aliases();
        if (!runtimeDir.isEmpty())
            env << "XDG_RUNTIME_DIR=" + runtimeDir;
        return env;
    }
    // Started in the working folder, its output and errors into files of their own.
    void start(Child &p, const QStringList &args, const QString &tag, const QString &runtimeDir = QString())
    {
        QStringList shell{"-c", "cd \"$0\" && exec \"$@\" >\"$OUT\" 2>\"$ERR\"", work(), dir.filePath(programName)};
        shell << args;
        QStringList env = environment(runtimeDir);
        env << "OUT=" + base.filePath(tag + ".out") << "ERR=" + base.filePath(tag + ".err");
        ASSERT_TRUE(p.start("/bin/sh", env, shell));
    }
    Ran finish(Child &p, const QString &tag)
    {
        Ran r;
        if (!p.waitForExit(testsupport::eventLimitMs * 4)) {
            ADD_FAILURE() << "still running";
            return r;
        }
        r.code = p.normalExit() ? p.exitCode() : -1;
        r.out = QString::fromUtf8(readAll(base.filePath(tag + ".out")));
        r.err = QString::fromUtf8(readAll(base.filePath(tag + ".err")));
        return r;
    }
    Ran run(const QStringList &args)
    {
        Child p;
        start(p, args, "run");
        return finish(p, "run");
    }
    // Report.dbf as the last run left it.
    std::vector<std::pair<QString, qint64>> reportTable() const
    {
        std::vector<std::pair<QString, qint64>> rows;
        const db::Table t = db::Table::open(base.filePath("db"), "Report.dbf");
        for (db::Cursor c(t); c.next();)
            if (!c.deleted())
                rows.emplace_back(c.value(t.fieldIndex("NAME")).text().trimmed(), c.value(t.fieldIndex("VALUE")).toInteger());
        return rows;
    }

    QTemporaryDir base;
};

QString pdfText(const QString &path, int page = 0)
{
    QProcess p;
    QStringList args{"-layout"};
    if (page > 0)
        args << "-f" << QString::number(page) << "-l" << QString::number(page);
    p.start("pdftotext", args << path << "-");
    p.waitForFinished(60000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

int pdfPages(const QString &path)
{
    QProcess p;
    p.start("pdfinfo", {path});
    p.waitForFinished(60000);
    const QRegularExpressionMatch m = QRegularExpression("^Pages:\\s+(\\d+)", QRegularExpression::MultilineOption)
                                          .match(QString::fromUtf8(p.readAllStandardOutput()));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

} // namespace

TEST_F(CommandLineTest, EachFailureHasItsExitCodeAndOneLineInTheInterfaceLanguage)
{
    const struct {
        const char *name;
        std::function<void()> arrange;
        QStringList args;
        int code;
        QStringList says;
    } cases[] = {
        {"no definition of that name", {}, {"--run", "Nope", "--output", output("a.xlsx")}, 4,
         {"Nope", "'Неделя по залам', 'Doors by day', 'Без дверей'", "report.xml"}},
        {"an extension it does not know", {}, {"--run", "Doors by day", "--output", output("a.txt")}, 2,
         {output("a.txt"), ".pdf, .xlsx"}},
        {"no output", {}, {"--run", "Doors by day"}, 2, {"--run", "--help"}},
        {"an option it does not know", {}, {"--bogus"}, 2, {"--bogus"}},
        {"the engine's refusal", {}, {"--run", "Без дверей", "--output", output("a.csv")}, 6,
         {"Нет выбранных дверей"}},
        {"the output's folder missing", {}, {"--run", "Doors by day", "--output", output("none/a.csv")}, 7,
         {output("none/a.csv"), "нет такого файла или папки", "Выберите существующую папку"}},
        {"an unknown alias", [this] { settings("Nowhere", "Rus_rpt.ini"); },
         {"--run", "Doors by day", "--output", output("a.csv")}, 5, {"Nowhere", aliases()}},
        {"the database folder gone", [this] {
             settings("Ovimetra", "Rus_rpt.ini");
             db::AliasRegistry(aliases()).setDirectory("Gone", base.filePath("gone"));
             settings("Gone", "Rus_rpt.ini");
         },
         {"--run", "Doors by day", "--output", output("a.csv")}, 5, {"Gone", base.filePath("gone")}},
        {"in English", [this] { settings("Ovimetra", "Eng_rpt.ini"); },
         {"--run", "Nope", "--output", output("a.pdf")}, 4, {"holds no report 'Nope'"}},
        {"report.xml unreadable", [this] {
             settings("Ovimetra", "Rus_rpt.ini");
             writeAll(QDir(work()).filePath("report.xml"), "<?xml version=\"1.0\"?>\n<reports><report name=\"x\">");
         },
         {"--list"}, 3, {"report.xml"}},
        {"report.xml missing", [this] { QFile::remove(QDir(work()).filePath("report.xml")); },
         {"--run", "Doors by day", "--output", output("a.csv")}, 3, {QDir(work()).filePath("report.xml")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.arrange)
            c.arrange();
        const Ran r = run(c.args);
        EXPECT_EQ(r.code, c.code) << r.err.toStdString();
        EXPECT_EQ(r.err.count(u'\n'), 1) << "one line: " << r.err.toStdString();
        for (const QString &s : c.says)
            EXPECT_TRUE(r.err.contains(s)) << s.toStdString() << " in " << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty());
        EXPECT_FALSE(QFile::exists(output("a.csv")));
    }
    EXPECT_FALSE(QFile::exists(QDir(work()).filePath("report.xml"))) << "a run never makes report.xml";
}

TEST_F(CommandLineTest, EveryFormHoldsTheRowsOfReportDbfAndTheSettingsStayAsTheyWere)
{
    const QByteArray config = readAll(dir.filePath("config_rpt.ini"));
    Ran r = run({"--list"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Неделя по залам\nDoors by day\nБез дверей\n");
    r = run({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.contains("ReportOvimetra --run NAME --output FILE"));
    EXPECT_TRUE(r.out.contains("Коды выхода"));
    // the exit codes as a table, a code a line
    for (const char *line : {"\n  5    не открывается база данных", "\n  130  прерван сигналом SIGINT", "\n  143  прерван сигналом SIGTERM"})
        EXPECT_TRUE(r.out.contains(QString::fromUtf8(line))) << line;

    // every file says its source, as the window's preview does
    const QString sourceLine = "Источник: папка базы данных " + base.filePath("db");
    for (const char *name : {"Неделя по залам", "Doors by day"}) {
        SCOPED_TRACE(name);
        for (const char *file : {"r.pdf", "r.xlsx", "r.csv"}) {
            SCOPED_TRACE(file);
            r = run({"--run", name, "--output", output(file)});
            ASSERT_EQ(r.code, 0) << r.err.toStdString();
            EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
            const auto rows = reportTable();
            ASSERT_FALSE(rows.empty());
            if (QByteArray(file) == "r.pdf" && !testsupport::underThreadSanitizer) {
                const QString text = pdfText(output(file));
                EXPECT_TRUE(text.contains(name));
                EXPECT_TRUE(text.simplified().contains(sourceLine)) << text.toStdString();
                for (const auto &[label, value] : rows) {
                    const QRegularExpression line("^\\s*" + QRegularExpression::escape(label) + "\\s+" + QString::number(value) + "\\s*$",
                                                  QRegularExpression::MultilineOption);
                    EXPECT_TRUE(line.match(text).hasMatch()) << label.toStdString();
                }
            } else if (QByteArray(file) == "r.csv") {
                const QString text = QString::fromUtf8(readAll(output(file)));
                EXPECT_TRUE(text.contains(sourceLine)) << text.toStdString();
                for (const auto &[label, value] : rows) {
                    // A day's label as ISO 8601.
                    const QDate day = QDate::fromString(label, "dd.MM.yyyy");
                    const QString written = day.isValid() ? day.toString(Qt::ISODate) : label;
                    EXPECT_TRUE(text.contains("\r\n" + written + ";" + QString::number(value) + "\r\n")) << label.toStdString();
                }
            } else if (QByteArray(file) == "r.xlsx") {
                EXPECT_TRUE(readAll(output(file)).startsWith("PK")) << "a zip container";
                if (!testsupport::underThreadSanitizer) {
                    QProcess book;
                    book.start("/usr/bin/python3", {OVI_SOURCE_DIR "/tests/reports/readxlsx.py", output(file)});
                    ASSERT_TRUE(book.waitForFinished(60000) && book.exitCode() == 0) << book.readAllStandardError().toStdString();
                    EXPECT_TRUE(QString::fromUtf8(book.readAllStandardOutput()).contains(sourceLine));
                }
            }
        }
    }
    EXPECT_EQ(readAll(dir.filePath("config_rpt.ini")), config);
}

TEST_F(CommandLineTest, TwoRunsAtOnceAndARunBesideTheOpenProgramMixNothing)
{
    // Each report alone, for comparison.
    ASSERT_EQ(run({"--run", "Неделя по залам", "--output", output("halls.csv")}).code, 0);
    ASSERT_EQ(run({"--run", "Doors by day", "--output", output("doors.csv")}).code, 0);
    const QByteArray halls = readAll(output("halls.csv")), doors = readAll(output("doors.csv"));
    for (int round = 0; round < 3; ++round) {
        Child a, b;
        start(a, {"--run", "Неделя по залам", "--output", output("a.csv")}, "a");
        start(b, {"--run", "Doors by day", "--output", output("b.csv")}, "b");
        EXPECT_EQ(finish(a, "a").code, 0);
        EXPECT_EQ(finish(b, "b").code, 0);
        EXPECT_EQ(readAll(output("a.csv")), halls);
        EXPECT_EQ(readAll(output("b.csv")), doors);
    }

    // The program open, its single-copy lock held in the same runtime folder.
    Child program;
    launch(program, {"OVIMETRA_ALIASES=" + aliases()});
    ASSERT_EQ(startState(program), "up\n");
    Child beside;
    start(beside, {"--run", "Doors by day", "--output", output("beside.xlsx")}, "beside", runtime.path());
    const Ran r = finish(beside, "beside");
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(QFile::exists(output("beside.xlsx")));
    EXPECT_TRUE(program.running());
    program.signal(SIGTERM);
    ASSERT_TRUE(program.waitForExit(testsupport::eventLimitMs));
}

TEST_F(CommandLineTest, ReportsNamesTheSavedReportsWhereverTheRunStarts)
{
    // The working folder holds no report.xml: the file named is used, for --list and --run alike.
    const QString saved = base.filePath("saved/report.xml");
    ASSERT_TRUE(QDir().mkpath(base.filePath("saved")));
    ASSERT_TRUE(QFile::rename(QDir(work()).filePath("report.xml"), saved));
    Ran r = run({"--list", "--reports", saved});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, "Неделя по залам\nDoors by day\nБез дверей\n");
    r = run({"--reports=" + saved, "--run", "Doors by day", "--output", output("r.csv")});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(QFile::exists(output("r.csv")));
    // A relative name is the working folder's.
    ASSERT_TRUE(QFile::copy(saved, QDir(work()).filePath("mine.xml")));
    r = run({"--list", "--reports", "mine.xml"});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out.count(u'\n'), 3);

    // Missing or unreadable: the same line and code as report.xml of the working folder.
    const struct {
        const char *name;
        QString file;
        QString says;
    } cases[] = {
        {"missing", base.filePath("none.xml"), "Нет файла отчетов '" + base.filePath("none.xml") + "'"},
        {"a folder", base.filePath("saved"), base.filePath("saved")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        r = run({"--list", "--reports", c.file});
        EXPECT_EQ(r.code, 3) << r.err.toStdString();
        EXPECT_EQ(r.err.count(u'\n'), 1) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(c.says)) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty());
    }
    EXPECT_FALSE(QFile::exists(QDir(work()).filePath("report.xml"))) << "a run never makes report.xml";
}

TEST_F(CommandLineTest, HelpSpeaksTheSettingsLanguageThroughoutAndUnreadableSettingsAreNamed)
{
    settings("Ovimetra", "Eng_rpt.ini");
    Ran r = run({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.startsWith("Usage:\n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("--reports FILE")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("\nSettings: " + dir.filePath("config_rpt.ini") + "\n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("\nLanguages and help: ")) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains(QRegularExpression("[\\x{0400}-\\x{04FF}]"))) << r.out.toStdString();
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();

    // Settings naming English that cannot be read (a folder in the file's place): named in one
    // line, and the run goes on in the built-in language with the default database name.
    const QString config = dir.filePath("config_rpt.ini");
    ASSERT_TRUE(QFile::remove(config));
    ASSERT_TRUE(QDir().mkpath(config));
    for (const QStringList &args : {QStringList{"--help"}, QStringList{"--list"},
                                    QStringList{"--run", "Doors by day", "--output", output("r.csv")}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        r = run(args);
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        EXPECT_EQ(r.err.count(u'\n'), 1) << r.err.toStdString();
        EXPECT_TRUE(r.err.startsWith("Не удалось прочитать файл настроек '" + config + "'")) << r.err.toStdString();
    }
    r = run({"--help"});
    EXPECT_TRUE(r.out.startsWith("Использование:\n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("\nНастройки: " + config + "\n")) << r.out.toStdString();
    EXPECT_TRUE(QFileInfo(config).isDir());
}

TEST(CommandLineParse, EachArgumentInItsPlace)
{
    using reports::CommandLine;
    const auto parsed = [](bool help, bool list, std::optional<QString> run, std::optional<QString> output,
                           std::optional<QString> reportsFile, QString wrong) {
        CommandLine c;
        c.help = help;
        c.list = list;
        c.run = std::move(run);
        c.output = std::move(output);
        c.reports = std::move(reportsFile);
        c.wrong = std::move(wrong);
        return c;
    };
    const std::nullopt_t none = std::nullopt;
    const struct {
        QStringList args;
        CommandLine expected;
    } cases[] = {
        {{"--help"}, parsed(true, false, none, none, none, "")},
        {{"-h", "--bogus"}, parsed(true, false, none, none, none, "--bogus")},
        {{"--list"}, parsed(false, true, none, none, none, "")},
        {{"--list", "--reports", "a.xml"}, parsed(false, true, none, none, "a.xml", "")},
        {{"--reports=a.xml", "--list"}, parsed(false, true, none, none, "a.xml", "")},
        {{"--run", "Week", "--output", "w.pdf"}, parsed(false, false, "Week", "w.pdf", none, "")},
        {{"--output=w.csv", "--run=Неделя по залам", "--reports", "/r.xml"},
         parsed(false, false, "Неделя по залам", "w.csv", "/r.xml", "")},
        {{"--run", "--output", "w.pdf"}, parsed(false, false, "--output", none, none, "w.pdf")},
        {{"--run", "Week"}, parsed(false, false, "Week", none, none, "--run")},
        {{"--run", "A", "--run", "B", "--output", "w.pdf"}, parsed(false, false, "B", none, none, "--run")},
        {{"--list", "--run", "A"}, parsed(false, true, "A", none, none, "--list")},
        {{"--list", "--output", "w.pdf"}, parsed(false, true, none, "w.pdf", none, "--list")},
        {{"--output", "w.pdf"}, parsed(false, false, none, "w.pdf", none, "--output")},
        {{"--reports", "a.xml"}, parsed(false, false, none, none, "a.xml", "--reports")},
        {{"--list", "--reports"}, parsed(false, true, none, none, none, "--reports")},
        {{"--list", "extra"}, parsed(false, true, none, none, none, "extra")},
        {{}, parsed(false, false, none, none, none, "-")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const CommandLine got = reports::parseCommandLine(c.args);
        EXPECT_EQ(got.help, c.expected.help);
        EXPECT_EQ(got.list, c.expected.list);
        EXPECT_EQ(got.run, c.expected.run);
        EXPECT_EQ(got.output, c.expected.output);
        EXPECT_EQ(got.reports, c.expected.reports);
        EXPECT_EQ(got.wrong, c.expected.wrong);
    }
}

// The engine carries its own copy of the built-in texts it uses (it links no program's list):
// each must be the program's built-in text of the same key, so that the two cannot drift.
TEST(EngineTextsBuiltIn, EachIsTheProgramsOwnText)
{
    const reports::EngineTexts engine;
    QStringList programKeys;
    for (const common::LanguageKey &k : reports::reportLanguageKeys()) {
        programKeys << QString::fromLatin1(k.key);
        if (engine.keys().contains(QString::fromLatin1(k.key))) {
            EXPECT_EQ(engine(QString::fromLatin1(k.key)).toStdString(), k.builtIn) << k.key;
        }
    }
    for (const QString &key : engine.keys())
        EXPECT_TRUE(programKeys.contains(key)) << key.toStdString() << " is not in the program's texts";
}

// A week of the record by hour with one day cut short and another written before capacities were
// kept: every form of file is written, names the damaged table and says the minutes of unknown
// capacity; the exit code says the file is not whole; the PDF is the preview's, page by page.
TEST_F(CommandLineTest, TheOccupancyReportNamesDamagedDaysAndItsPdfIsThePreviews)
{
    const QString database = base.filePath("db");
    const QDate today = QDate::currentDate();
    const QDate whole = today.addDays(-1), damaged = today.addDays(-2), earlier = today.addDays(-3);
    {
        testsupport::makeOccupancyTable(database, whole, true);
        db::Table t = db::Table::open(database, tables::occupancyTableName(whole));
        for (int m = 0; m < 240; ++m)
            testsupport::appendOccupancy(t, {"02", QTime(10, 0).addSecs(m * 60).toString("HH:mm"), m % 7, m % 50, m % 9, 40});
        testsupport::makeOccupancyTable(database, damaged, true);
        db::Table d = db::Table::open(database, tables::occupancyTableName(damaged));
        for (int m = 0; m < 4; ++m)
            testsupport::appendOccupancy(d, {"01", QTime(9, m).toString("HH:mm"), 1, 2, 1, 40});
        testsupport::makeOccupancyTable(database, earlier, false);
        db::Table e = db::Table::open(database, tables::occupancyTableName(earlier));
        testsupport::appendOccupancy(e, {"01", "12:00", 1, 3, 2, std::nullopt});
    }
    const QString damagedFile = db::Table::find(database, tables::occupancyTableName(damaged));
    const QString damagedName = QFileInfo(damagedFile).fileName();
    ASSERT_TRUE(QFile::resize(damagedFile, QFileInfo(damagedFile).size() - 40));
    const reports::Report definition = saveOccupancy("Залы по часам", 7, {"01: Вестибюль >", "02: Выставочный зал >"});
    const QString reason = QStringLiteral("%1: файл короче, чем говорит заголовок").arg(damagedName);
    const QString unknown = QStringLiteral("Вместимость не записана для 1 мин.");
    for (const char *name : {"o.csv", "o.xlsx", "o.pdf"}) {
        SCOPED_TRACE(name);
        const Ran r = run({"--run", "Залы по часам", "--output", output(name)});
        EXPECT_EQ(r.code, reports::exitcode::Damaged);
        EXPECT_TRUE(r.err.contains(reason)) << r.err.toStdString();
        EXPECT_EQ(r.err.count('\n'), 1) << "one line";
        ASSERT_TRUE(QFileInfo::exists(output(name)));
        if (QByteArray(name) == "o.csv") {
            const QString text = QString::fromUtf8(readAll(output(name)));
            const QStringList head = text.split("\r\n").mid(2, 3);
            ASSERT_EQ(head.size(), 3);
            EXPECT_EQ(head[0], "Источник: папка базы данных " + database) << "the source under the period";
            EXPECT_TRUE(head[1].contains(reason)) << head[1].toStdString();
            EXPECT_TRUE(head[2].startsWith(unknown)) << head[2].toStdString();
        }
    }
    if (testsupport::underThreadSanitizer)
        return;   // readers in child processes: the thread checker cannot follow QProcess's clone()
    QProcess book;
    book.start("/usr/bin/python3", {OVI_SOURCE_DIR "/tests/reports/readxlsx.py", output("o.xlsx")});
    ASSERT_TRUE(book.waitForFinished(60000) && book.exitCode() == 0) << book.readAllStandardError().toStdString();
    const QJsonArray cells = QJsonDocument::fromJson(book.readAllStandardOutput()).array().first().toObject()["cells"].toArray();
    int reasonRow = 0, lastRow = 0;
    for (const QJsonValue &c : cells) {
        const QJsonArray a = c.toArray();
        if (a[0].toInt() > lastRow && a[1].toInt() <= 9)
            lastRow = a[0].toInt();
        if (a[2].toString().contains(reason))
            reasonRow = a[0].toInt();
    }
    EXPECT_GT(reasonRow, 7 * 24 * 2) << "a cell under the table";
    EXPECT_TRUE(reasonRow == lastRow || reasonRow == lastRow - 1) << reasonRow << " " << lastRow;

    // The preview's own printing of the same run: the same pages with the same text.
    const common::InterfaceTexts texts(reports::reportLanguageKeys());
    const std::optional<reports::OccupancyRun> occupancyRun = reports::occupancyRunOf(definition, nullptr);
    ASSERT_TRUE(occupancyRun);
    reports::OccupancyReport report{
        reports::occupancyTable(reports::runOccupancy(database, *occupancyRun, QDateTime::currentDateTime()), *occupancyRun,
                                reports::occupancyTexts(texts)),
        texts[reports::tx::oc15]};
    report.table.heading << "Источник: папка базы данных " + database;
    reports::printOccupancyPdf(output("preview.pdf"), report);
    const int pages = pdfPages(output("preview.pdf"));
    ASSERT_GT(pages, 2) << "a page of charts and the table's pages";
    ASSERT_EQ(pdfPages(output("o.pdf")), pages);
    // The same but for the minute each was printed in, which every page carries with its number.
    const QRegularExpression printedAt("Дата отчета: \\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d");
    for (int page = 1; page <= pages; ++page) {
        const QString own = pdfText(output("o.pdf"), page);
        EXPECT_TRUE(own.contains(printedAt)) << "page " << page;
        EXPECT_TRUE(own.contains(QStringLiteral("Страница %1 из %2").arg(page).arg(pages))) << "page " << page;
        EXPECT_EQ(QString(own).remove(printedAt), pdfText(output("preview.pdf"), page).remove(printedAt)) << "page " << page;
    }
    const QString all = pdfText(output("o.pdf")).simplified();
    EXPECT_TRUE(all.contains(reason)) << "the line under the table";
    EXPECT_TRUE(all.contains(unknown));
    EXPECT_TRUE(all.contains("02: Выставочный зал")) << "a name whole";

    // A source line longer than the page (a deep folder; "as of" after it) wraps on every page,
    // charts' and table's alike: no word runs past the printable width, none is lost.
    const QString deep = "Источник: папка базы данных /srv/" + QString("Архив объекта Ovimetra (копия)/").repeated(4) + "db, данные на 16.12.2026 13:05:09";
    report.table.heading.last() = deep;
    reports::printOccupancyPdf(output("long.pdf"), report);
    const double rightEdge = 841.89 - 12 / 25.4 * 72;   // A4 landscape less its right margin, in points
    const std::vector<std::vector<testsupport::Word>> longPages = testsupport::pdfWords(output("long.pdf"));
    ASSERT_EQ(int(longPages.size()), pdfPages(output("long.pdf")));
    for (size_t page = 0; page < longPages.size(); ++page) {
        for (const testsupport::Word &w : longPages[page])
            EXPECT_LE(w.right, rightEdge + 1) << "page " << page + 1 << ": " << w.text.toStdString();
        QString text;
        for (const testsupport::Word &w : longPages[page])
            text += w.text;
        EXPECT_TRUE(text.contains(QString(deep).remove(' '))) << "page " << page + 1;
    }
}

namespace {

// A program run to its end; its exit code, -1 when it did not end normally. The limit only ends a
// hang: the spreadsheet program's first start in a new profile takes its time on a loaded machine.
int runTool(const QString &program, const QStringList &args, const QStringList &extraEnv = {})
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &e : extraEnv)
        env.insert(e.section(u'=', 0, 0), e.section(u'=', 1));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    if (!p.waitForFinished(600000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// A page of a PDF as a picture at 50 dots an inch; null when it could not be made.
QImage pageImage(const QString &pdf, int page, const QString &prefix)
{
    const QString n = QString::number(page);
    if (runTool("pdftoppm", {"-r", "50", "-png", "-singlefile", "-f", n, "-l", n, pdf, prefix}) != 0)
        return {};
    return QImage(prefix + ".png");
}

bool inked(QRgb p)
{
    return qRed(p) < 240 || qGreen(p) < 240 || qBlue(p) < 240;
}

// A chart's border whole on a page's picture: its four edges.
struct Frame {
    int left, right, top, bottom;
};

// The frames on a page: two upright lines of the same span, at least a fifth of the page high
// and more than half its width apart, with the rows at their ends drawn between them; a frame
// within another (the plot's own) is not counted. Some pixels of slack everywhere: the spreadsheet
// program's drawing is not exact to the pixel.
std::vector<Frame> chartFrames(const QImage &page)
{
    struct Upright {
        int x, top, bottom;
    };
    std::vector<Upright> uprights;
    for (int x = 0; x < page.width(); ++x)
        for (int y = 0; y < page.height(); ++y) {
            const int top = y;
            while (y < page.height() && inked(page.pixel(x, y)))
                ++y;
            if (y - top >= page.height() / 5)
                uprights.push_back({x, top, y - 1});
        }
    const auto drawnAcross = [&page](int y, int left, int right) {
        int drawn = 0;
        for (int x = left; x <= right; ++x)
            for (int dy = -1; dy <= 1; ++dy)
                if (y + dy >= 0 && y + dy < page.height() && inked(page.pixel(x, y + dy))) {
                    ++drawn;
                    break;
                }
        return drawn * 100 >= (right - left + 1) * 95;
    };
    std::vector<Frame> frames;
    for (const Upright &l : uprights)
        for (const Upright &r : uprights)
            if (r.x - l.x > page.width() / 2 && std::abs(r.top - l.top) <= 2 && std::abs(r.bottom - l.bottom) <= 2
                && drawnAcross(l.top, l.x, r.x) && drawnAcross(l.bottom, l.x, r.x)) {
                const Frame f{l.x, r.x, l.top, l.bottom};
                const auto same = std::find_if(frames.begin(), frames.end(), [&f](const Frame &o) {
                    return std::abs(o.top - f.top) <= 3 && std::abs(o.bottom - f.bottom) <= 3;
                });
                if (same == frames.end())
                    frames.push_back(f);
            }
    std::erase_if(frames, [&frames](const Frame &in) {
        return std::any_of(frames.begin(), frames.end(), [&in](const Frame &out) {
            return out.left < in.left - 3 && out.right > in.right + 3 && out.top < in.top - 3 && out.bottom > in.bottom + 3;
        });
    });
    std::sort(frames.begin(), frames.end(), [](const Frame &a, const Frame &b) { return a.top < b.top; });
    return frames;
}

} // namespace

// The workbook as a spreadsheet program prints it, its pages looked at as pictures: the table one
// page wide without its helper columns, the charts two to a page and each whole on its page, and a
// lone hour between hours without data drawn as a mark on its chart.
TEST_F(CommandLineTest, TheOccupancyWorkbookPrintsWholeChartsAndTheLoneHour)
{
    const QString database = base.filePath("db");
    const QDate day = QDate::currentDate().addDays(-1);
    {
        db::Table halls = tables::openDirectoryTable(database, tables::spArea());
        halls.append({{halls.fieldIndex("NUM_AREA"), db::Value("04")}, {halls.fieldIndex("NAME_AREA"), db::Value("Кафе")}});
        halls.append({{halls.fieldIndex("NUM_AREA"), db::Value("05")}, {halls.fieldIndex("NAME_AREA"), db::Value("Гардероб")}});
        testsupport::makeOccupancyTable(database, day, true);
        db::Table t = db::Table::open(database, tables::occupancyTableName(day));
        // Hall 01: 08:00-09:59, then only 13:30, a lone hour between hours without data.
        for (int m = 0; m < 120; ++m)
            testsupport::appendOccupancy(t, {"01", QTime(8, 0).addSecs(m * 60).toString("HH:mm"), 5, 10 + m / 10, 8, 40});
        testsupport::appendOccupancy(t, {"01", "13:30", 20, 25, 22, 40});
        // The other halls from 09:00 to 17:59.
        for (const char *hall : {"02", "03", "04", "05"})
            for (int m = 0; m < 9 * 60; m += 5)
                testsupport::appendOccupancy(t, {hall, QTime(9, 0).addSecs(m * 60).toString("HH:mm"), 1, 5 + (m % 180) / 6, 4, 40});
    }
    const reports::Report definition = saveOccupancy(
        "День по залам", 1, {"01: Вестибюль >", "02: Выставочный зал >", "03: Лекторий >", "04: Кафе >", "05: Гардероб >"});
    const QString book = output("day.xlsx");
    const Ran r = run({"--run", definition.name, "--output", book});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    if (testsupport::underThreadSanitizer)
        return;   // the printing in child processes: the thread checker cannot follow QProcess's clone()
    ASSERT_FALSE(QStandardPaths::findExecutable("soffice").isEmpty()) << "soffice missing: scripts/setup installs it";

    // Printed in a profile and a home of its own, so that runs side by side share nothing.
    const QString printed = output("printed");
    ASSERT_TRUE(QDir().mkpath(printed));
    ASSERT_EQ(runTool("soffice", {"-env:UserInstallation=" + QUrl::fromLocalFile(output("profile")).toString(), "--headless",
                                  "--convert-to", "pdf", "--outdir", printed, book},
                      {"HOME=" + output("home")}),
              0);
    const QString pdf = QDir(printed).filePath("day.pdf");
    const int pages = pdfPages(pdf);
    ASSERT_GT(pages, 3);

    // The table's pages first, each with the whole row of headings (one page wide), without the
    // hidden helper columns (the charts' hour labels); then the charts' pages, two to a page.
    const QString lastHeading = "Минут без записанной вместимости";
    int tablePages = 0;
    while (tablePages < pages && pdfText(pdf, tablePages + 1).contains(lastHeading))
        ++tablePages;
    ASSERT_GT(tablePages, 0);
    for (int page = 1; page <= tablePages; ++page) {
        SCOPED_TRACE(page);
        const QString text = pdfText(pdf, page);
        EXPECT_TRUE(text.contains("Зал") && text.contains("Пик достигнут в")) << text.toStdString();
        EXPECT_FALSE(text.contains(QRegularExpression("(^|[^.\\d])\\d\\d\\.\\d\\d \\d\\d:00"))) << "a helper column printed";
    }
    EXPECT_TRUE(pdfText(pdf, 1).contains("День по залам"));
    // Every page, the table's and the charts', says in its header what it is and when, in its
    // footer which page of how many; no axis labels run together.
    const QString period = "Период: " + day.toString("dd.MM.yyyy") + " 00:00 – " + day.toString("dd.MM.yyyy") + " 23:59";
    for (int page = 1; page <= pages; ++page) {
        SCOPED_TRACE(page);
        const QString text = pdfText(pdf, page);
        EXPECT_TRUE(text.contains("Заполненность залов: День по залам")) << text.toStdString();
        EXPECT_TRUE(text.contains(period));
        EXPECT_TRUE(text.contains("Источник: папка базы данных"));
        EXPECT_TRUE(text.contains(QStringLiteral("Страница %1 из %2").arg(page).arg(pages)));
        EXPECT_TRUE(text.contains("Дата отчета:"));
        EXPECT_FALSE(text.contains(QRegularExpression(":\\d{4}\\.\\d\\d|\\d\\d\\.\\d\\d\\.\\d{4}\\d\\d\\.\\d\\d|\\d\\d\\.\\d\\d\\.\\d{4}\\.\\d\\d\\.")))
            << "labels run together: " << text.toStdString();
    }
    QStringList titles = definition.doorArea;
    titles.replaceInStrings(" >", "");
    ASSERT_EQ(pages - tablePages, (titles.size() + 1) / 2) << "two charts to a page";

    // Each chart page holds its charts whole: their titles, and as many whole frames on its picture.
    std::vector<Frame> firstPage;
    for (int page = tablePages + 1; page <= pages; ++page) {
        SCOPED_TRACE(page);
        const QStringList expected = titles.mid((page - tablePages - 1) * 2, 2);
        const QString text = pdfText(pdf, page);
        for (const QString &title : titles)
            EXPECT_EQ(text.contains(title), expected.contains(title)) << title.toStdString();
        const QImage picture = pageImage(pdf, page, output("page%1").arg(page));
        ASSERT_FALSE(picture.isNull());
        const std::vector<Frame> frames = chartFrames(picture);
        EXPECT_EQ(frames.size(), size_t(expected.size())) << "a chart cut at the page's edge";
        // Nothing else on the page: no strip of a chart begun or ended on another page.
        // (But the page's header and footer, in its margins.)
        int outside = 0;
        for (int y = int(0.9 * 50); y < picture.height() - int(0.6 * 50); ++y)
            for (int x = 0; x < picture.width(); ++x)
                outside += inked(picture.pixel(x, y)) && std::none_of(frames.begin(), frames.end(), [x, y](const Frame &f) {
                               return x >= f.left - 2 && x <= f.right + 2 && y >= f.top - 2 && y <= f.bottom + 2;
                           });
        EXPECT_EQ(outside, 0) << "drawn outside the page's whole charts";
        if (page == tablePages + 1)
            firstPage = frames;
    }

    // Hall 01's chart, the first: the plot's width is its longest level line (the grid), its 24
    // hours side by side. A mark of the peaks' colour in the lone hour, none in the empty hours
    // beside it.
    ASSERT_FALSE(firstPage.empty());
    const Frame chart = firstPage.front();
    const QImage picture(output("page%1.png").arg(tablePages + 1));
    int plotLeft = 0, plotRight = 0;
    for (int y = chart.top + 3; y < chart.bottom - 3; ++y)
        for (int x = chart.left + 3; x < chart.right - 3; ++x) {
            const int from = x;
            while (x < chart.right - 3 && inked(picture.pixel(x, y)))
                ++x;
            if (x - from > plotRight - plotLeft) {
                plotLeft = from;
                plotRight = x;
            }
        }
    ASSERT_GT(plotRight - plotLeft, (chart.right - chart.left) / 2) << "the grid found";
    const double hourWidth = (plotRight - plotLeft) / 24.0;
    const QColor peak = QColor::fromRgb(reports::exporting::kWorkbookPeakColour);
    const auto peakPixels = [&](int hour) {
        int n = 0;
        const int from = int(plotLeft + hour * hourWidth + 1), to = int(plotLeft + (hour + 1) * hourWidth - 1);
        for (int x = from; x <= to; ++x)
            for (int y = chart.top; y <= chart.bottom; ++y) {
                const QColor c = picture.pixelColor(x, y);
                n += std::abs(c.red() - peak.red()) < 40 && std::abs(c.green() - peak.green()) < 40
                     && std::abs(c.blue() - peak.blue()) < 40;
            }
        return n;
    };
    EXPECT_GE(peakPixels(13), 2) << "the lone hour's mark";
    EXPECT_GE(peakPixels(8), 2) << "the morning's line";
    for (const int empty : {11, 12, 14, 15})
        EXPECT_EQ(peakPixels(empty), 0) << empty;
}
