// The hall occupancy report's definition in report.xml beside the other kinds, the run a saved
// definition describes, and the report as it leaves the program: CSV, a workbook read back by
// openpyxl, a PDF.

#include "reports/app/occupancycommand.h"
#include "reports/app/reportfile.h"
#include "reports/app/texts.h"
#include "reports/export/occupancyexport.h"

#include "common/tables.h"
#include "platform/db/dbf.h"
#include "support/childpeak.h"
#include "support/occupancytables.h"
#include "support/sanitizer.h"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QSet>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace reports;

namespace {

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

Report occupancyDefinition(const QString &name)
{
    Report r;
    r.name = name;
    r.type = kOccupancyKind;
    r.nowPeriod = false;
    r.lastMEmpty = false;
    r.lastDEmpty = true;
    r.lastDValue = 7;
    r.slotDay = true;
    r.doorArea = {"01: Фойе <", "03: Лекторий <"};
    return r;
}

} // namespace

TEST(OccupancyDefinition, SavedBesideTheOtherKindsAndReadBackAsItWas)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("report.xml");
    Report halls;
    halls.name = "Visits";
    halls.type = 4;
    halls.lastTEmpty = true;
    halls.lastMEmpty = false;
    halls.lastTValue = 5;
    halls.doorArea = {"02: Зал <"};
    Report doors;
    doors.name = "Doors";
    doors.type = 1;
    doors.periods = {"01.2026-03.2026"};
    doors.doorArea = {"05:1: Вход >"};
    // Fixed months: no last groups are kept, as for the fixed-months kinds.
    Report months;
    months.name = "Months";
    months.type = kOccupancyKind;
    months.periods = {"01.2026-02.2026"};
    months.doorArea = {"02: Зал <"};
    {
        ReportFile file(path);
        file.open();
        file.append(doors);
        file.append(occupancyDefinition("Week"));
        file.append(halls);
        file.append(months);
        file.save();
    }
    ReportFile file(path);
    file.load();
    EXPECT_EQ(file.names(kOccupancyKind), (QStringList{"Week", "Months"}));
    EXPECT_EQ(file.names(1), QStringList{"Doors"});
    EXPECT_EQ(file.names(4), QStringList{"Visits"});
    // The other kinds read back as they went in.
    EXPECT_EQ(file.read("Doors"), doors);
    EXPECT_EQ(file.read("Visits"), halls);
    EXPECT_EQ(file.read("Week"), occupancyDefinition("Week"));
    EXPECT_EQ(file.read("Months"), months);
    const QByteArray bytes = readAll(path);
    EXPECT_TRUE(bytes.contains("<slot>day</slot>"));
    EXPECT_TRUE(bytes.contains("<slot>hour</slot>"));

    // A definition of the kind with a value off its form is refused, as any other.
    QFile::remove(path);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<reports><report name=\"Bad\"><type>5</type>"
            "<lastD><razd>False</razd><value>99</value><empty>True</empty></lastD><slot>day</slot></report></reports>\n");
    f.close();
    ReportFile bad(path);
    bad.load();
    EXPECT_THROW(bad.read("Bad"), ReportFileError);
}

TEST(OccupancyDefinition, TheRunASavedDefinitionDescribes)
{
    const struct Case {
        const char *name;
        Report definition;
        Period period;
        int count;
        QDate first, last;
    } cases[] = {
        {"last days", occupancyDefinition("A"), Period::LastDays, 7, {}, {}},
        {"fixed months", [] { Report r = occupancyDefinition("B"); r.periods = {"11.2025-02.2026"}; return r; }(),
         Period::FixedMonths, 1, QDate(2025, 11, 1), QDate(2026, 2, 1)},
        {"last hours", [] { Report r = occupancyDefinition("C"); r.lastDEmpty = false; r.lastTEmpty = true; r.lastTValue = 12; return r; }(),
         Period::LastHours, 12, {}, {}},
        {"last months", [] { Report r = occupancyDefinition("D"); r.lastDEmpty = false; r.lastMEmpty = true; r.lastMValue = 3; return r; }(),
         Period::LastMonths, 3, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString problem;
        const std::optional<OccupancyRun> run = occupancyRunOf(c.definition, &problem);
        ASSERT_TRUE(run) << problem.toStdString();
        EXPECT_EQ(run->period, c.period);
        if (c.period == Period::FixedMonths) {
            EXPECT_EQ(run->firstMonth, c.first);
            EXPECT_EQ(run->lastMonth, c.last);
        } else {
            EXPECT_EQ(run->count, c.count);
        }
        EXPECT_FALSE(run->current);
        EXPECT_EQ(run->slot, Slot::Day);
        EXPECT_EQ(run->halls, (QStringList{"01", "03"}));
    }
    Report wrong = occupancyDefinition("E");
    wrong.doorArea = {"05:1: Вход >"}; // a door, not a hall
    QString problem;
    EXPECT_FALSE(occupancyRunOf(wrong, &problem));
    EXPECT_FALSE(problem.isEmpty());
}

// Runs a program and gives its standard output; empty when it failed.
QByteArray output(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << ": " << p.readAllStandardError().toStdString();
        return {};
    }
    return p.readAllStandardOutput();
}

// Halls 01 (capacity 120) and 03 (none) by day over 12..14.03.2026, the 12th damaged: a note.
OccupancyTable weekTable(const QTemporaryDir &dir)
{
    // One hall with a capacity recorded (120), one without; three days by day, the first damaged.
    db::Table::create(dir.path(), "Sp_area.dbf", tables::spArea().fields);
    {
        db::Table t = db::Table::open(dir.path(), "Sp_area");
        t.append({{t.fieldIndex("NUM_AREA"), db::Value("01")}, {t.fieldIndex("NAME_AREA"), db::Value("Фойе")},
                  {t.fieldIndex("CAPACITY"), db::Value(120)}});
        t.append({{t.fieldIndex("NUM_AREA"), db::Value("03")}, {t.fieldIndex("NAME_AREA"), db::Value("Лекторий; малый")}});
        t.append({{t.fieldIndex("NUM_AREA"), db::Value("99")}});
        testsupport::makeOccupancyTable(dir.path(), QDate(2026, 3, 14), true);
        db::Table o = db::Table::open(dir.path(), tables::occupancyTableName(QDate(2026, 3, 14)));
        testsupport::appendOccupancy(o, {"01", "18:30", 100, 125, 118, 120, 90, 180});
        testsupport::appendOccupancy(o, {"03", "09:00", 0, 0, 0, 0, 90, 180});
        testsupport::appendOccupancy(o, {"99", "09:00", 1, 1, 1, 0, 90, 180});
        testsupport::makeOccupancyTable(dir.path(), QDate(2026, 3, 12), true);
        db::Table d = db::Table::open(dir.path(), tables::occupancyTableName(QDate(2026, 3, 12)));
        testsupport::appendOccupancy(d, {"01", "10:00", 1, 1, 1, 120, 90, 180});
    }
    // 12.03 cut short: its header counts a row the file does not hold.
    {
        QFile f(dir.filePath(tables::occupancyTableName(QDate(2026, 3, 12))));
        EXPECT_TRUE(f.open(QIODevice::ReadWrite));
        EXPECT_TRUE(f.seek(4));
        f.write(QByteArray("\x02\x00\x00\x00", 4));
    }
    OccupancyRun run;
    run.name = "Week";
    run.period = Period::LastDays;
    run.count = 3;
    run.current = false;
    run.slot = Slot::Day;
    OccupancyResult r = runOccupancy(dir.path(), run, QDateTime(QDate(2026, 3, 15), QTime(9, 0), Qt::UTC), {}, QTimeZone::utc());
    EXPECT_EQ(r.end, OccupancyResult::End::Completed);
    const common::InterfaceTexts texts(reportLanguageKeys());
    return occupancyTable(std::move(r), run, occupancyTexts(texts));
}

TEST(OccupancyOutput, CsvWorkbookAndPdfHoldTheTableItsNotesAndDates)
{
    QTemporaryDir dir;
    const OccupancyTable table = weekTable(dir);
    ASSERT_EQ(table.rowCount(), 6u) << "halls 01 and 03, never 99";
    EXPECT_EQ(table.row(2), (QStringList{"01: Фойе", "14.03.2026", "120", "125", "18:30", "100", "1", "1439", "0"}));
    EXPECT_EQ(table.row(3), (QStringList{"03: Лекторий; малый", "12.03.2026", "-", "-", "-", "-", "-", "1440", "0"}));
    EXPECT_EQ(table.row(5), (QStringList{"03: Лекторий; малый", "14.03.2026", "-", "0", "09:00", "0", "-", "1439", "0"}));
    const QString note = QString::fromUtf8("Поврежденные таблицы не учтены, их минуты показаны как минуты без данных: "
                                           "occ_20260312.dbf: файл короче, чем говорит заголовок (строк в заголовке 2, в файле 1)");
    ASSERT_EQ(table.notes, QStringList{note});

    const QString csv = dir.filePath("week.csv");
    exporting::Failure why;
    ASSERT_TRUE(exporting::writeOccupancy(csv, exporting::Format::Csv, table, u';', &why)) << why.reason.toStdString();
    const QString text = QString::fromUtf8(readAll(csv).mid(3));
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    EXPECT_EQ(lines[0], QString::fromUtf8("Заполненность залов: Week"));
    EXPECT_EQ(lines[1], QString::fromUtf8("Период: 12.03.2026 00:00 – 14.03.2026 23:59"));
    EXPECT_EQ(lines[2], note);
    EXPECT_EQ(lines[4], QString::fromUtf8("Зал;Время;Вместимость;Пик;Пик достигнут в;Минимум;Минут не меньше вместимости;"
                                          "Минут без данных;Минут без записанной вместимости"));
    EXPECT_EQ(lines[7], QString::fromUtf8("01: Фойе;2026-03-14;120;125;18:30;100;1;1439;0"));
    EXPECT_EQ(lines[8], QString::fromUtf8("\"03: Лекторий; малый\";2026-03-12;;;;;;1440;0"));

    const QString xlsx = dir.filePath("week.xlsx");
    ASSERT_TRUE(exporting::writeOccupancy(xlsx, exporting::Format::Xlsx, table, u';', &why)) << why.reason.toStdString();
    // Read back by python and Gnumeric: the thread checker cannot follow QProcess's clone().
    if (!testsupport::underThreadSanitizer) {
        const QJsonObject sheet = QJsonDocument::fromJson(output("/usr/bin/python3", {OVI_SOURCE_DIR "/tests/reports/readxlsx.py", xlsx}))
                                      .array().first().toObject();
        QStringList cells;
        for (const QJsonValue &c : sheet["cells"].toArray()) {
            const QJsonArray a = c.toArray();
            cells << QStringLiteral("%1,%2=%3:%4").arg(a[0].toInt()).arg(a[1].toInt()).arg(a[2].toVariant().toString(), a[3].toString());
        }
        const QString all = cells.join(' ');
        EXPECT_TRUE(cells.contains("7,2=2026-03-14T00:00:00:d")) << all.toStdString();   // the slot, a date
        EXPECT_TRUE(cells.contains("7,4=125:n")) << all.toStdString();                   // the peak, a number
        EXPECT_TRUE(cells.contains("7,3=120:n")) << all.toStdString();                   // the capacity
        EXPECT_TRUE(cells.contains("7,5=18:30:00:d")) << all.toStdString();              // first reached, a time
        EXPECT_TRUE(cells.contains("7,10=125:n")) << all.toStdString();                  // marked: a full minute
        EXPECT_TRUE(cells.contains("10,4=0:n")) << all.toStdString();                    // a peak of 0 is 0
        for (const char *c : {"6,3=", "6,4=", "6,5=", "8,3=", "8,4=", "9,3=", "9,4="})   // no data, no capacity: empty
            EXPECT_FALSE(all.contains(QLatin1String(" ") + c)) << c;
        EXPECT_TRUE(cells.contains("12,1=" + note + ":s")) << "the note under the table";

        // A chart per hall over its own slots on a sheet of their own, a gap where there is no
        // data, a mark on every peak (a slot between slots without data is drawn), the value
        // axis from 0; a capacity series and the marks only where there are some.
        const QJsonObject book = QJsonDocument::fromJson(output("/usr/bin/python3", {OVI_SOURCE_DIR "/tests/reports/readoccupancy.py", xlsx})).object();
        const QJsonArray charts = book["charts"].toArray();
        ASSERT_EQ(charts.size(), 2);
        const QJsonObject foyer = charts[0].toObject(), hall3 = charts[1].toObject();
        EXPECT_EQ(foyer["title"].toString(), "01: Фойе · Заполненность залов: Week · Период: 12.03.2026 00:00 – 14.03.2026 23:59");
        EXPECT_EQ(foyer["sheet"].toString(), QString::fromUtf8("Графики"));
        EXPECT_EQ(foyer["blanks"].toString(), "gap");
        EXPECT_EQ(foyer["min"].toDouble(-1), 0.0);
        ASSERT_EQ(foyer["series"].toArray().size(), 4);
        EXPECT_TRUE(foyer["series"][0]["val"].toString().endsWith("$D$5:$D$7")) << foyer["series"][0]["val"].toString().toStdString();
        EXPECT_EQ(foyer["series"][0]["marker"].toString(), "circle") << "the peaks marked";
        EXPECT_TRUE(foyer["series"][1]["val"].toString().endsWith("$C$5:$C$7"));
        EXPECT_EQ(foyer["series"][1]["marker"].toString(), "diamond") << "a capacity of a lone slot drawn";
        EXPECT_TRUE(foyer["series"][2]["val"].toString().endsWith("$J$5:$J$7"));
        EXPECT_TRUE(foyer["series"][0]["cat"].toString().endsWith("$K$5:$K$7"));
        // The damaged day a series of its own, named in the legend.
        EXPECT_TRUE(foyer["series"][3]["val"].toString().endsWith("$L$5:$L$7"));
        EXPECT_EQ(foyer["series"][3]["marker"].toString(), "square");
        EXPECT_TRUE(cells.contains("5,12=0:n")) << "the damaged day marked";
        EXPECT_TRUE(foyer["max"].isNull()) << "the capacity near the counts: the program's own scale";
        ASSERT_EQ(hall3["series"].toArray().size(), 2);
        EXPECT_TRUE(hall3["series"][0]["val"].toString().endsWith("$D$8:$D$10"));
        EXPECT_EQ(hall3["series"][0]["marker"].toString(), "circle");
        EXPECT_EQ(hall3["min"].toDouble(-1), 0.0);
        // Printed: the helper columns hidden, the table a page wide with its headings repeated,
        // the charts two to a page, each within its page.
        EXPECT_EQ(book["hidden"].toArray(), (QJsonArray{"J", "K", "L", "M"}));
        EXPECT_TRUE(book["fitToPage"].toBool());
        EXPECT_EQ(book["fitWidth"].toInt(), 1);
        EXPECT_EQ(book["fitHeight"].toInt(-1), 0) << "as many pages down as it takes";
        EXPECT_EQ(book["orientation"].toString(), "landscape");
        EXPECT_TRUE(book["repeat"].toString().contains("$4:$4")) << book["repeat"].toString().toStdString();
        EXPECT_EQ(foyer["row"].toInt(), 0);
        EXPECT_EQ(hall3["row"].toInt(), 16);

        // Gnumeric reads the same: dates and times as values (written in its own form), empty
        // cells empty, two graphs.
        const QString fromGnumeric = dir.filePath("week-gnumeric.csv");
        output("/usr/bin/ssconvert", {"--export-type=Gnumeric_stf:stf_csv", xlsx, fromGnumeric});
        const QStringList gnumeric = QString::fromUtf8(readAll(fromGnumeric)).split('\n');
        ASSERT_GT(gnumeric.size(), 9);
        EXPECT_TRUE(gnumeric[6].startsWith(QString::fromUtf8("\"01: Фойе\",2026/03/14,120,125,18:30:00,100,1,1439,0,125"))) << gnumeric[6].toStdString();
        EXPECT_TRUE(gnumeric[7].startsWith(QString::fromUtf8("\"03: Лекторий; малый\",2026/03/12,,,,,,1440,0,,"))) << gnumeric[7].toStdString();
        const QString asGnumeric = dir.filePath("week.gnumeric");
        output("/usr/bin/ssconvert", {xlsx, asGnumeric});
        const QByteArray graphs = output("/bin/sh", {"-c", "gzip -dc \"$0\" | grep -c '<gnm:SheetObjectGraph'", asGnumeric});
        EXPECT_EQ(graphs.trimmed(), "2");
    }

    // A folder that refuses the file: nothing written, the reason given.
    EXPECT_FALSE(exporting::writeOccupancy(dir.filePath("none/week.csv"), exporting::Format::Csv, table, u';', &why));
    EXPECT_NE(why.systemError, 0);
}

TEST(OccupancyOutput, ATableLongerThanASheetGoesOnOverSheetsOfWholeHalls)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "the readers are child processes: the thread checker cannot follow QProcess's clone()";
    QTemporaryDir dir;
    const OccupancyTable table = weekTable(dir);
    ASSERT_EQ(table.rowCount(), 6u);
    ASSERT_EQ(table.heading.size(), 2);
    ASSERT_EQ(table.notes.size(), 1);
    const QString first = QString::fromUtf8("Заполненность залов_ Week"), second = first + " (2)", third = first + " (3)";
    const auto range = [](const QString &sheet, int top, int bottom) {
        return QStringLiteral("'%1'!$D$%2:$D$%3").arg(sheet).arg(top).arg(bottom);
    };
    // Two heading lines, an empty one, the column headings: a sheet's rows from its fifth; the
    // note a row under the last sheet's table, or alone on a sheet where it does not fit.
    struct Case {
        size_t rowsPerSheet;
        QStringList sheets;
        QList<int> rowsOn, noteRowOn;   // by sheet; 0: no note there
        QString foyer, hall3;           // the charts' peaks
    };
    const Case cases[] = {
        {exporting::kSheetRows, {first}, {6}, {12}, range(first, 5, 7), range(first, 8, 10)},
        {12, {first}, {6}, {12}, range(first, 5, 7), range(first, 8, 10)},
        {11, {first, second}, {6, 0}, {0, 6}, range(first, 5, 7), range(first, 8, 10)},
        {9, {first, second}, {3, 3}, {0, 9}, range(first, 5, 7), range(second, 5, 7)},
        {8, {first, second, third}, {3, 3, 0}, {0, 0, 6}, range(first, 5, 7), range(second, 5, 7)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rowsPerSheet);
        const QString xlsx = dir.filePath(QStringLiteral("rows-%1.xlsx").arg(c.rowsPerSheet));
        exporting::Failure why;
        ASSERT_TRUE(exporting::writeOccupancy(xlsx, exporting::Format::Xlsx, table, u';', &why, c.rowsPerSheet)) << why.reason.toStdString();
        const QJsonArray sheets = QJsonDocument::fromJson(output("/usr/bin/python3", {OVI_SOURCE_DIR "/tests/reports/readxlsx.py", xlsx})).array();
        ASSERT_EQ(sheets.size(), c.sheets.size() + 1);
        EXPECT_EQ(sheets.last()["name"].toString(), QString::fromUtf8("Графики"));
        int written = 0;
        for (qsizetype k = 0; k < c.sheets.size(); ++k) {
            const QJsonObject sheet = sheets[k].toObject();
            EXPECT_EQ(sheet["name"].toString().toStdString(), c.sheets[k].toStdString());
            int rows = 0, noteRow = 0;
            bool title = false, columns = false;
            for (const QJsonValue &cell : sheet["cells"].toArray()) {
                const QJsonArray a = cell.toArray();
                const int row = a[0].toInt(), column = a[1].toInt();
                rows += row >= 5 && column == 2 && a[3].toString() == "d";
                title = title || (row == 1 && column == 1 && a[2].toString() == table.heading[0]);
                columns = columns || (row == 4 && column == 1 && a[2].toString() == table.columns[0]);
                if (a[2].toString() == table.notes[0])
                    noteRow = row;
            }
            EXPECT_EQ(rows, c.rowsOn[k]) << k;
            EXPECT_EQ(noteRow, c.noteRowOn[k]) << k;
            EXPECT_TRUE(title && columns) << "every table sheet under the same heading lines and column headings " << k;
            written += rows;
        }
        EXPECT_EQ(written, 6) << "every row written";
        const QJsonObject book = QJsonDocument::fromJson(output("/usr/bin/python3", {OVI_SOURCE_DIR "/tests/reports/readoccupancy.py", xlsx})).object();
        const QJsonArray charts = book["charts"].toArray();
        ASSERT_EQ(charts.size(), 2);
        EXPECT_EQ(charts[0]["series"][0]["val"].toString().toStdString(), c.foyer.toStdString());
        EXPECT_EQ(charts[1]["series"][0]["val"].toString().toStdString(), c.hall3.toStdString());
        const QJsonArray furniture = book["furniture"].toArray();
        for (qsizetype k = 0; k < c.sheets.size(); ++k) {
            EXPECT_TRUE(furniture[k]["header"].toString().contains(table.heading[0])) << k;
            EXPECT_FALSE(furniture[k]["footer"].toString().isEmpty()) << k;
            EXPECT_TRUE(furniture[k]["repeat"].toString().contains("$4:$4")) << k;
        }
    }
}

TEST(OccupancyOutput, AWorkbookThatCannotHoldEveryRowIsRefused)
{
    QTemporaryDir dir;
    const OccupancyTable table = weekTable(dir);
    // A hall's three rows under four rows of headings do not fit on a sheet of six: nothing written.
    const QString xlsx = dir.filePath("short.xlsx");
    exporting::Failure why;
    EXPECT_FALSE(exporting::writeOccupancy(xlsx, exporting::Format::Xlsx, table, u';', &why, 6));
    EXPECT_EQ(why.reason, QString::fromUtf8("строки одного зала (3) не помещаются на лист книги в 6 строк: "
                                            "выберите период короче, шаг крупнее или CSV"));
    EXPECT_FALSE(QFileInfo::exists(xlsx));
    // A cell the sheet refuses (a text past its 32,767 characters) fails the export too.
    OccupancyTable longLine = table;
    longLine.heading << QString(40000, u'x');
    why = {};
    EXPECT_FALSE(exporting::writeOccupancy(xlsx, exporting::Format::Xlsx, longLine, u';', &why));
    EXPECT_FALSE(why.reason.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(xlsx));
    EXPECT_TRUE(exporting::occupancyXlsx(longLine, &why).isEmpty());
}

namespace {

// The text of a PDF's page (from 1), laid out as printed.
QString pdfPageText(const QString &pdf, int page)
{
    return QString::fromUtf8(output("/usr/bin/pdftotext", {"-layout", "-f", QString::number(page), "-l", QString::number(page), pdf, "-"}));
}

int pdfPageCount(const QString &pdf)
{
    const QRegularExpressionMatch m =
        QRegularExpression("^Pages:\\s+(\\d+)", QRegularExpression::MultilineOption).match(QString::fromUtf8(output("/usr/bin/pdfinfo", {pdf})));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

} // namespace

// Ten days of two halls, five of them damaged (four cut short, one whose header's fields are
// longer than its record): every printed page says what it is, whose and when, and names at its
// foot every damaged table whose slots it shows, however many lines that takes, with each reason
// in the report's language; a capacity far above the counts leaves the chart's scale to them.
TEST(OccupancyOutput, EveryPageSaysWhatAndWhenAndNamesItsDamagedTables)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "the readers are child processes: the thread checker cannot follow QProcess's clone()";
    QTemporaryDir dir;
    db::Table::create(dir.path(), "Sp_area.dbf", tables::spArea().fields);
    const QDate first(2026, 3, 1);
    {
        db::Table t = db::Table::open(dir.path(), "Sp_area");
        t.append({{t.fieldIndex("NUM_AREA"), db::Value("01")}, {t.fieldIndex("NAME_AREA"), db::Value("Фойе")}});
        t.append({{t.fieldIndex("NUM_AREA"), db::Value("02")}, {t.fieldIndex("NAME_AREA"), db::Value("Зал")}});
        for (int d = 0; d < 10; ++d) {
            testsupport::makeOccupancyTable(dir.path(), first.addDays(d), true);
            db::Table o = db::Table::open(dir.path(), tables::occupancyTableName(first.addDays(d)));
            // Hall 01 with a placeholder capacity of millions, counts in tens.
            testsupport::appendOccupancy(o, {"01", "10:00", 5, 20 + d, 10, 9999999});
            testsupport::appendOccupancy(o, {"02", "11:00", 1, 8 + d, 3, 40});
        }
    }
    QStringList damagedFiles;
    for (int d = 2; d < 7; ++d) {
        const QString file = db::Table::find(dir.path(), tables::occupancyTableName(first.addDays(d)));
        damagedFiles << QFileInfo(file).fileName();
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        if (d < 6) {
            ASSERT_TRUE(f.seek(4));   // the header counts 5 rows, the file holds 2
            f.write(QByteArray("\x05\x00\x00\x00", 4));
        } else {
            ASSERT_TRUE(f.seek(32 + 16));   // the first field 255 wide
            f.write(QByteArray("\xff", 1));
        }
    }
    const common::InterfaceTexts texts(reportLanguageKeys());
    const QDateTime now(first.addDays(10), QTime(9, 0), Qt::UTC), printed(first.addDays(10), QTime(9, 30));
    const QString source = QStringLiteral("Источник: папка базы данных ") + dir.path();
    const auto reportOf = [&](Slot slot) {
        OccupancyRun run;
        run.name = "Ten days";
        run.period = Period::LastDays;
        run.count = 10;
        run.current = false;
        run.slot = slot;
        OccupancyResult r = runOccupancy(dir.path(), run, now, {}, QTimeZone::utc());
        EXPECT_EQ(r.damaged.size(), 5u);
        OccupancyReport report{occupancyTable(std::move(r), run, occupancyTexts(texts)), texts[tx::oc15]};
        report.table.heading << source;
        return report;
    };
    // A line of the table by hour: its hall, its day and hour.
    const QRegularExpression anyDate("^\\s*0[12]: \\S+\\s+(\\d\\d\\.\\d\\d\\.2026) \\d\\d:00", QRegularExpression::MultilineOption);
    for (const Slot slot : {Slot::Day, Slot::Hour}) {
        SCOPED_TRACE(slot == Slot::Day ? "by day" : "by hour");
        const OccupancyReport report = reportOf(slot);
        const QString pdf = dir.filePath(slot == Slot::Day ? "days.pdf" : "hours.pdf");
        printOccupancyPdf(pdf, report, printed);
        const int pages = pdfPageCount(pdf);
        ASSERT_GE(pages, slot == Slot::Day ? 2 : 10);
        for (int page = 1; page <= pages; ++page) {
            SCOPED_TRACE(page);
            const QString text = pdfPageText(pdf, page);
            const QString flat = text.simplified();
            EXPECT_TRUE(flat.contains("Заполненность залов: Ten days")) << text.toStdString();
            EXPECT_TRUE(flat.contains("Период: 01.03.2026 00:00 – 10.03.2026 23:59"));
            EXPECT_TRUE(flat.contains(source));
            EXPECT_TRUE(flat.contains(QStringLiteral("Страница %1 из %2").arg(page).arg(pages)));
            EXPECT_TRUE(flat.contains("Дата отчета: 11.03.2026 09:30"));
            EXPECT_FALSE(flat.contains("not a valid table")) << "every reason in the report's language";
            // The table's pages: each damaged day among its lines named at its foot, no other
            // (but in the notes under the table, on the last page).
            QSet<QString> days;
            for (auto m = anyDate.globalMatch(text); m.hasNext();)
                days << m.next().captured(1);
            if (days.isEmpty())
                continue;   // a page of charts, named below
            for (int d = 0; d < 10; ++d) {
                const QString day = first.addDays(d).toString("dd.MM.yyyy");
                const bool damaged = d >= 2 && d < 7;
                const QString file = damaged ? damagedFiles[d - 2] : QString();
                if (damaged && days.contains(day)) {
                    EXPECT_TRUE(flat.contains(file)) << file.toStdString();
                } else if (damaged && page < pages) {
                    EXPECT_FALSE(flat.contains(file)) << file.toStdString();
                }
            }
        }
        // The charts' page shows every day of both halls: all five named, the one the layer
        // could not read with its reason in Russian.
        const QString charts = pdfPageText(pdf, 1).simplified();
        for (const QString &file : damagedFiles)
            EXPECT_TRUE(charts.contains(file)) << file.toStdString();
        EXPECT_TRUE(charts.contains(damagedFiles[4] + ": не читается (поля длиннее записи (длина записи")) << charts.toStdString();
        // The axis keeps its second label (the first, moved in from the chart's edge, once hid it).
        const QStringList labels = slot == Slot::Day ? QStringList{"01.03.2026 ", "02.03.2026 "} : QStringList{"01.03 00:00", "02.03 00:00"};
        for (const QString &label : labels)
            EXPECT_TRUE(pdfPageText(pdf, 1).contains(label)) << label.toStdString();
        if (slot == Slot::Day) {
            const QString table = pdfPageText(pdf, 2).simplified();
            for (const QString &file : damagedFiles)
                EXPECT_TRUE(table.contains(file)) << "a page holding five damaged days names all five";
        }
    }

    // Hall 01's chart: its capacity of millions leaves the scale to its counts, tall bars.
    const OccupancyReport days = reportOf(Slot::Day);
    QImage image(900, 400, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter p(&image);
        paintOccupancyChart(p, QRectF(0, 0, 900, 400), 96 / 25.4, days.result().halls[0], days.texts(), days.atCapacity);
    }
    int tallest = 0;
    for (int x = 0; x < image.width(); ++x) {
        int column = 0;
        for (int y = 0; y < image.height(); ++y)
            column += image.pixel(x, y) == qRgb(0x2f, 0x6f, 0xb5);
        tallest = std::max(tallest, column);
    }
    EXPECT_GT(tallest, 150) << "the bars not flattened by the capacity";

    // The workbook: every printed page's header and footer, the charts titled with the report
    // and its period, the damaged days a series of their own, the capacity cut to the top.
    const QString xlsx = dir.filePath("days.xlsx");
    exporting::Failure why;
    ASSERT_TRUE(exporting::writeOccupancy(xlsx, exporting::Format::Xlsx, days.table, u';', &why)) << why.reason.toStdString();
    const QJsonObject book = QJsonDocument::fromJson(output("/usr/bin/python3", {OVI_SOURCE_DIR "/tests/reports/readoccupancy.py", xlsx})).object();
    for (const QJsonValue &sheet : book["furniture"].toArray()) {
        const QString header = sheet["header"].toString(), footer = sheet["footer"].toString();
        EXPECT_TRUE(header.contains("Заполненность залов: Ten days") && header.contains("Период: 01.03.2026 00:00 – 10.03.2026 23:59")
                    && header.contains(source))
            << header.toStdString();
        EXPECT_TRUE(footer.contains("Дата отчета: &D &T") && footer.contains("Страница &P из &N")) << footer.toStdString();
    }
    const QJsonArray charts = book["charts"].toArray();
    ASSERT_EQ(charts.size(), 2);
    const QJsonObject foyer = charts[0].toObject();
    EXPECT_EQ(foyer["title"].toString(), "01: Фойе · Заполненность залов: Ten days · Период: 01.03.2026 00:00 – 10.03.2026 23:59");
    EXPECT_EQ(foyer["max"].toDouble(), 30.0) << "the scale of the counts (up to 29)";
    QStringList names;
    for (const QJsonValue &series : foyer["series"].toArray())
        names << series["name"].toString();
    EXPECT_TRUE(names.contains("Вместимость выше шкалы: 9999999")) << names.join(", ").toStdString();
    EXPECT_TRUE(names.contains("Таблица повреждена")) << names.join(", ").toStdString();
    EXPECT_TRUE(charts[1]["max"].isNull()) << "a capacity near the counts stays on the scale";
}

// Each output of a long report is made as it goes: its peak memory above the engine's own
// figures stays within a bound that a few hundred bytes kept per table line would break
// (the workbook's cells, the CSV's text or the PDF's pages held whole).
TEST(OccupancyOutput, ALongReportIsWrittenInBoundedMemory)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "the thread checker's runtime does not follow a spawned child";
    QTemporaryDir dir;
    constexpr int kHalls = 30;
    db::Table::create(dir.path(), "Sp_area.dbf", tables::spArea().fields);
    {
        db::Table t = db::Table::open(dir.path(), "Sp_area");
        for (int h = 1; h <= kHalls; ++h)
            t.append({{t.fieldIndex("NUM_AREA"), db::Value(QStringLiteral("%1").arg(h, 2, 10, QLatin1Char('0')))},
                      {t.fieldIndex("NAME_AREA"), db::Value(QStringLiteral("Hall %1").arg(h))},
                      {t.fieldIndex("CAPACITY"), db::Value(100)}});
        // A day with figures in every hour of every hall; the other days without data.
        const QDate day(2025, 2, 10);
        testsupport::makeOccupancyTable(dir.path(), day, true);
        db::Table o = db::Table::open(dir.path(), tables::occupancyTableName(day));
        for (int h = 1; h <= kHalls; ++h)
            for (int hour = 0; hour < 24; ++hour)
                testsupport::appendOccupancy(o, {QStringLiteral("%1").arg(h, 2, 10, QLatin1Char('0')),
                                                 QStringLiteral("%1:30").arg(hour, 2, 10, QLatin1Char('0')), 1, 90 + h,
                                                 50, 100, 90, 0});
    }
    // January and February by hour: 30 halls of 1,416 lines.
    const auto peak = [&](const QString &format) {
        const testsupport::ChildRun r = testsupport::runChild(
            OVI_OUTPUT_CHILD, {format, dir.path(), dir.filePath("out." + format), "2025-01", "2025-02"});
        EXPECT_EQ(r.exitCode, 0) << format.toStdString();
        return r.peakKb;
    };
    const long engine = peak("none");
    constexpr size_t kLines = kHalls * 1416;
    for (const char *format : {"csv", "xlsx", "pdf"}) {
        const long extraKb = peak(format) - engine;
        // 12 MB: 300 bytes kept a line would pass it (each now needs about 4 MB, whatever the length).
        EXPECT_LT(extraKb, 12 * 1024) << format << ": " << extraKb << " kB above the engine's " << engine << " kB for "
                                      << kLines << " lines";
        EXPECT_GT(QFileInfo(dir.filePath(QStringLiteral("out.") + format)).size(), qint64(kLines) * 10) << format;
    }
}

// The figures are streamed to each output: a period eight times as long takes no more memory,
// where the figures held whole (some 200 bytes a line) would add tens of megabytes.
TEST(OccupancyOutput, MemoryDoesNotGrowWithThePeriod)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "the thread checker's runtime does not follow a spawned child";
    QTemporaryDir dir;
    constexpr int kHalls = 40;
    db::Table::create(dir.path(), "Sp_area.dbf", tables::spArea().fields);
    {
        db::Table t = db::Table::open(dir.path(), "Sp_area");
        for (int h = 1; h <= kHalls; ++h)
            t.append({{t.fieldIndex("NUM_AREA"), db::Value(QStringLiteral("%1").arg(h, 2, 10, QLatin1Char('0')))},
                      {t.fieldIndex("NAME_AREA"), db::Value(QStringLiteral("Hall %1").arg(h))},
                      {t.fieldIndex("CAPACITY"), db::Value(100)}});
        // A day with figures in every hour of every hall in each period; the other days without data.
        const QDate day(2025, 1, 10);
        testsupport::makeOccupancyTable(dir.path(), day, true);
        db::Table o = db::Table::open(dir.path(), tables::occupancyTableName(day));
        for (int h = 1; h <= kHalls; ++h)
            for (int hour = 0; hour < 24; ++hour)
                testsupport::appendOccupancy(o, {QStringLiteral("%1").arg(h, 2, 10, QLatin1Char('0')),
                                                 QStringLiteral("%1:30").arg(hour, 2, 10, QLatin1Char('0')), 1, 90 + h,
                                                 50, 100, 90, 0});
    }
    const auto peak = [&](const QString &format, const QString &last) {
        const QString file = dir.filePath("out." + format);
        const testsupport::ChildRun r = testsupport::runChild(OVI_OUTPUT_CHILD, {format, dir.path(), file, "2025-01", last});
        EXPECT_EQ(r.exitCode, 0) << format.toStdString() << " to " << last.toStdString();
        if (format != "none") {
            EXPECT_GT(QFileInfo(file).size(), 744 * kHalls * 10) << format.toStdString();
        }
        return r.peakKb;
    };
    // January (29,760 lines) against January to August (232,960 lines).
    for (const char *format : {"none", "csv", "xlsx", "pdf"}) {
        const long month = peak(format, "2025-01"), months = peak(format, "2025-08");
        // 8 MB: the figures of 203,200 more lines held at 40 bytes each would pass it.
        EXPECT_LT(months - month, 8 * 1024) << format << ": " << month << " kB for a month, " << months << " kB for eight";
    }
}
