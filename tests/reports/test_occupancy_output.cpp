// The hall occupancy report's definition in report.xml beside the other kinds, the run a saved
// definition describes, and the report as it leaves the program: CSV, a workbook read back by
// openpyxl, a PDF.

#include "reports/app/occupancycommand.h"
#include "reports/app/reportfile.h"
#include "reports/app/texts.h"
#include "reports/export/occupancyexport.h"

#include "common/tables.h"
#include "platform/db/dbf.h"
#include "support/sanitizer.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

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

TEST(OccupancyOutput, CsvWorkbookAndPdfHoldTheTable)
{
    QTemporaryDir dir;
    // One hall with a capacity, one without; two days by day.
    db::Table::create(dir.path(), "Sp_area.dbf", tables::spArea().fields);
    {
        db::Table t = db::Table::open(dir.path(), "Sp_area");
        t.append({{t.fieldIndex("NUM_AREA"), db::Value("01")}, {t.fieldIndex("NAME_AREA"), db::Value("Фойе")},
                  {t.fieldIndex("CAPACITY"), db::Value(120)}});
        t.append({{t.fieldIndex("NUM_AREA"), db::Value("03")}, {t.fieldIndex("NAME_AREA"), db::Value("Лекторий; малый")}});
        tables::ensureOccupancyTable(dir.path(), QDate(2026, 3, 14));
        db::Table o = db::Table::open(dir.path(), tables::occupancyTableName(QDate(2026, 3, 14)));
        o.appendRow({db::Value("01"), db::Value("18:30"), db::Value(100), db::Value(125), db::Value(118)});
        o.appendRow({db::Value("03"), db::Value("09:00"), db::Value(4), db::Value(6), db::Value(5)});
    }
    OccupancyRun run;
    run.name = "Week";
    run.period = Period::LastDays;
    run.count = 2;
    run.current = false;
    run.slot = Slot::Day;
    const OccupancyResult r = runOccupancy(dir.path(), run, QDateTime(QDate(2026, 3, 15), QTime(9, 0)));
    ASSERT_EQ(r.end, OccupancyResult::End::Completed);
    const common::InterfaceTexts texts(reportLanguageKeys());
    const OccupancyTable table = occupancyTable(r, run, occupancyTexts(texts));
    ASSERT_EQ(table.rows.size(), 4u);
    EXPECT_EQ(table.rows[1], (QStringList{"01: Фойе", "14.03.2026", "120", "125", "18:30", "100", "1", "1439"}));
    EXPECT_EQ(table.rows[2], (QStringList{"03: Лекторий; малый", "13.03.2026", "-", "-", "-", "-", "-", "1440"}));

    const QString csv = dir.filePath("week.csv");
    exporting::Failure why;
    ASSERT_TRUE(exporting::writeOccupancy(csv, exporting::Format::Csv, table, u';', &why)) << why.reason.toStdString();
    const QString text = QString::fromUtf8(readAll(csv).mid(3));
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    EXPECT_EQ(lines[0], QString::fromUtf8("Заполненность залов: Week"));
    EXPECT_EQ(lines[1], QString::fromUtf8("Период: 13.03.2026 00:00 - 15.03.2026 00:00"));
    EXPECT_EQ(lines[3], QString::fromUtf8("Зал;Время;Вместимость;Пик;Пик достигнут в;Минимум;Минут не меньше вместимости;Минут без данных"));
    EXPECT_EQ(lines[5], QString::fromUtf8("01: Фойе;14.03.2026;120;125;18:30;100;1;1439"));
    EXPECT_EQ(lines[6], QString::fromUtf8("\"03: Лекторий; малый\";13.03.2026;-;-;-;-;-;1440"));

    const QString xlsx = dir.filePath("week.xlsx");
    ASSERT_TRUE(exporting::writeOccupancy(xlsx, exporting::Format::Xlsx, table, u';', &why)) << why.reason.toStdString();
    // Read back by python: the thread checker cannot follow QProcess's clone().
    if (!testsupport::underThreadSanitizer) {
        QProcess p;
        p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(OVI_SOURCE_DIR "/tests/reports/readxlsx.py"), xlsx});
        ASSERT_TRUE(p.waitForFinished(60000) && p.exitCode() == 0) << p.readAllStandardError().toStdString();
        const QJsonObject sheet = QJsonDocument::fromJson(p.readAllStandardOutput()).array().first().toObject();
        QStringList cells;
        for (const QJsonValue &c : sheet["cells"].toArray()) {
            const QJsonArray a = c.toArray();
            cells << QStringLiteral("%1,%2=%3:%4").arg(a[0].toInt()).arg(a[1].toInt()).arg(a[2].toVariant().toString(), a[3].toString());
        }
        EXPECT_TRUE(cells.contains("6,4=125:n")) << cells.join(' ').toStdString();   // the peak, a number
        EXPECT_TRUE(cells.contains("6,3=120:n")) << cells.join(' ').toStdString();   // the capacity
        EXPECT_TRUE(cells.contains("6,5=18:30:s")) << cells.join(' ').toStdString(); // the time, a text
        EXPECT_EQ(sheet["charts"].toArray().size(), 1);
    }

    const QString pdf = dir.filePath("week.pdf");
    ASSERT_TRUE(exporting::writeOccupancy(pdf, exporting::Format::Pdf, table, u';', &why));
    EXPECT_TRUE(readAll(pdf).startsWith("%PDF"));

    // A folder that refuses the file: nothing written, the reason given.
    EXPECT_FALSE(exporting::writeOccupancy(dir.filePath("none/week.csv"), exporting::Format::Csv, table, u';', &why));
    EXPECT_NE(why.systemError, 0);
}
