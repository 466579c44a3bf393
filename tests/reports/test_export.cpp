// A report as it leaves the program: the workbook read back by openpyxl (cells, their types, the
// chart) and the CSV file parsed, each against Report.dbf of the same engine run over a sample
// database, for both masters and several splits; the file name offered; a full disk and a
// folder its user may not write; a chain's figures wider than VALUE N(8) and its sites' dates.

#include "platform/clock/clock.h"
#include "platform/db/dbf.h"
#include "reports/engine/foldersource.h"
#include "reports/engine/run.h"
#include "reports/engine/source.h"
#include "reports/export/reportexport.h"
#include "reports/preview/reportdocument.h"
#include "reports/preview/reportpaint.h"
#include "support/asuser.h"
#include "support/fulldisk.h"
#include "support/sanitizer.h"
#include "tools/sample-db/sampledb.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPrinter>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

#include <sys/stat.h>

using namespace reports;
namespace ex = reports::exporting;

namespace {

// Returns an empty array when the file cannot be opened, so a missing file never equals expected
// content.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The workbook's first sheet as openpyxl reads it.
QJsonObject readWorkbook(const QString &path)
{
    // Runs readxlsx.py under python3 and parses its standard output as a JSON array of sheets. On
    // a 60-second timeout or a nonzero exit, it records a failure and returns an empty object,
    // which callers treat as no book.
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(OVI_SOURCE_DIR "/tests/reports/readxlsx.py"), path});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        ADD_FAILURE() << "openpyxl: " << p.readAllStandardError().toStdString();
        return {};
    }
    const QJsonArray sheets = QJsonDocument::fromJson(p.readAllStandardOutput()).array();
    // An exported workbook must hold exactly one sheet.
    EXPECT_EQ(sheets.size(), 1);
    return sheets.first().toObject();
}

// RFC 4180: fields split at the separator outside quotes, "" a quote inside them, lines at CR LF.
std::vector<QStringList> parseCsv(const QString &text, QChar sep)
{
    // lines starts with one empty record so the first field has a line to join. Inside quotes,
    // only a quote is special; outside them, a quote opens a quoted stretch, the separator ends a
    // field, and only CR LF ends a line. A bare CR or LF stays inside the field.
    std::vector<QStringList> lines(1);
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            // A doubled quote inside quotes is one literal quote and consumes both characters, so
            // "a""b" reads as a"b.
            if (c == u'"' && i + 1 < text.size() && text[i + 1] == u'"') {
                field += u'"';
                ++i;
            } else if (c == u'"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == u'"') {
            quoted = true;
        } else if (c == sep) {
            lines.back() << field;
            field.clear();
        } else if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
            lines.back() << field;
            field.clear();
            lines.emplace_back();
            ++i;
        } else {
            field += c;
        }
    }
    // Text ending in CR LF leaves a last record with no field, and that record is dropped.
    // Otherwise the pending field is flushed, so "a;b\r\n" gives the one line [a, b].
    if (!field.isEmpty() || !lines.back().isEmpty())
        lines.back() << field;
    else
        lines.pop_back();
    return lines;
}

// The rows of Report.dbf as the table holds them.
std::vector<Row> reportTable(const QString &dir)
{
    // Reads Report.dbf straight from the table, skipping deleted records, with NAME trimmed of its
    // padding and VALUE as an integer. This is the reference that the preview, the workbook, the
    // CSV file and the PDF are compared against.
    std::vector<Row> rows;
    const db::Table t = db::Table::open(dir, QStringLiteral("Report.dbf"));
    for (db::Cursor c(t); c.next();) {
        if (!c.deleted())
            rows.push_back({c.value(t.fieldIndex(QStringLiteral("NAME"))).text().trimmed(),
                            c.value(t.fieldIndex(QStringLiteral("VALUE"))).toInteger()});
    }
    return rows;
}

// A day's label in the CSV file: "10.12.2026" as 2026-12-10, "12.2026" as 2026-12; others as they are.
QString isoLabel(const ex::Sheet &sheet, const QString &label)
{
    // Both patterns are anchored, so a label with anything before or after the date stays as it
    // is, and so does a day-shaped label on a Months sheet.
    static const QRegularExpression day(QStringLiteral("^(\\d\\d)\\.(\\d\\d)\\.(\\d{4})$"));
    static const QRegularExpression month(QStringLiteral("^(\\d\\d)\\.(\\d{4})$"));
    if (sheet.labels == ex::Sheet::Labels::Days) {
        if (const auto m = day.match(label); m.hasMatch())
            return m.captured(3) + u'-' + m.captured(2) + u'-' + m.captured(1);
    } else if (sheet.labels == ex::Sheet::Labels::Months) {
        if (const auto m = month.match(label); m.hasMatch())
            return m.captured(2) + u'-' + m.captured(1);
    }
    return label;
}

class ExportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        base = new QTemporaryDir;
        sample::createSampleDatabase(base->filePath(QStringLiteral("db")), 3, 70);
    }
    static void TearDownTestSuite()
    {
        delete base;
        base = nullptr;
    }
    static QString dbDir() { return base->filePath(QStringLiteral("db")) + u'/'; }

    // The run of the definition, its Report.dbf read as the preview reads it.
    ReportDocument run(const Report &r)
    {
        // describeRun turns the definition into a RunDescription and fills problem when it
        // refuses. A refusal fails the test and returns an empty document.
        QString problem;
        const std::optional<RunDescription> d = describeRun(r, EngineTexts(), &problem);
        EXPECT_TRUE(d) << problem.toStdString();
        if (!d)
            return {};
        // The engine writes its result into the same folder its FolderSource reads from.
        ReportEngine engine(dbDir(), std::make_unique<FolderSource>(dbDir()));
        const RunResult result = engine.run(*d);
        EXPECT_EQ(result.end, RunResult::End::Completed) << result.message.toStdString();
        // The document is read while the engine still holds its result, and only then is the table
        // released. "no table" is the text passed for a missing table.
        ReportDocument doc = loadReportDocument(dbDir(), result.preview, QStringLiteral("no table"));
        engine.releaseResultTable();
        return doc;
    }

    static QTemporaryDir *base;
    QTemporaryDir out;
};

QTemporaryDir *ExportTest::base = nullptr;

// Builds a named definition. Kinds 1 and 3 get three door entries, and the other kinds get three
// hall entries. Kinds 1 and 2 also get a period of the two whole months before the current one:
// run in May of year Y, it is "03.Y-04.Y"; in January, it spans November and December of the year
// before.
Report definition(int kind, const QString &name)
{
    Report r;
    r.type = qint16(kind);
    r.name = name;
    if (kind == 1 || kind == 3)
        r.doorArea = {QStringLiteral("01:1: Главный вход >"), QStringLiteral("01:2: Боковой вход >"),
                      QStringLiteral("02:1: Из вестибюля >")};
    else
        r.doorArea = {QStringLiteral("01: Вестибюль <"), QStringLiteral("02: Выставочный зал <"),
                      QStringLiteral("03: Лекторий <")};
    if (kind <= 2) {
        const QDate last = QDate::currentDate().addMonths(-1), first = last.addMonths(-1);
        r.periods = {first.toString(QStringLiteral("MM.yyyy")) + u'-' + last.toString(QStringLiteral("MM.yyyy"))};
    }
    return r;
}

} // namespace

TEST_F(ExportTest, WorkbookAndCsvHoldTheRowsOfReportDbfForBothMastersAndEverySplit)
{
    struct Case {
        const char *name;
        Report report;
    };
    // The cases reuse one Report. Each call to definition() starts it afresh, except the last
    // case, which keeps the 2001 period and month split of "rows of zero" and changes only
    // nullValue and the name.
    std::vector<Case> cases;
    {
        Report r = definition(1, QStringLiteral("Двери по месяцам"));
        r.razdPeriods = true;
        cases.push_back({"kind 1 by month", r});
        r = definition(2, QStringLiteral("Залы; \"главные\""));
        r.razdDoorArea = true;
        cases.push_back({"kind 2 by hall, separator and quote in the title", r});
        r = definition(3, QStringLiteral("Двери за 14 дней"));
        r.lastMEmpty = false;
        r.lastDEmpty = true;
        r.lastDValue = 14;
        r.lastDRazd = true;
        r.nowPeriod = false;
        cases.push_back({"kind 3 by day", r});
        r = definition(4, QStringLiteral("Залы по дням недели"));
        r.lastMValue = 2;
        r.razdWeekdays = true;
        r.weekdays = {QStringLiteral("1-5"), QStringLiteral("6"), QStringLiteral("7")};
        cases.push_back({"kind 4 by weekday", r});
        r = definition(3, QString());
        r.times = {QStringLiteral("09:00-12:59"), QStringLiteral("13:00-20:59")};
        r.razdTimes = true;
        cases.push_back({"kind 3 by time, a new report", r});
        r = definition(1, QStringLiteral("Итог"));
        cases.push_back({"kind 1 without a split", r});
        r = definition(1, QStringLiteral("Пустой год"));
        r.periods = {QStringLiteral("01.2001-03.2001")};
        r.razdPeriods = true;
        cases.push_back({"rows of zero", r});
        // With nullValue off, the zero rows of the empty period are left out, so the table has no
        // rows at all.
        r.nullValue = false;
        r.name = QStringLiteral("Без строк");
        cases.push_back({"no rows at all", r});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The preview's rows must match Report.dbf in count, and only the "no rows at all" case
        // may be empty.
        const ReportDocument doc = run(c.report);
        const std::vector<Row> table = reportTable(dbDir());
        ASSERT_EQ(doc.rows.size(), table.size());
        if (QByteArray(c.name) == "no rows at all")
            ASSERT_TRUE(table.empty());
        else
            ASSERT_FALSE(table.empty());
        // Only the month and day splits, including the two cases over the 2001 period split by
        // month, give date labels; every other split keeps text labels.
        const ex::Sheet sheet = ex::sheetOf(doc.text, doc.rows);
        const bool dated = QByteArray(c.name).contains("by month") || QByteArray(c.name).contains("by day")
                           || QByteArray(c.name) == "rows of zero" || QByteArray(c.name) == "no rows at all";
        EXPECT_EQ(sheet.labels != ex::Sheet::Labels::Text, dated);

        // The workbook, read back by openpyxl (a process of its own, which the thread checker's
        // runtime cannot follow).
        const QString xlsx = out.filePath(QStringLiteral("report.xlsx"));
        ex::Failure why;
        ASSERT_TRUE(ex::writeXlsx(xlsx, sheet, &why)) << why.reason.toStdString();
        // Under the thread checker, book stays empty and every openpyxl check below is skipped.
        const QJsonObject book = testsupport::underThreadSanitizer ? QJsonObject() : readWorkbook(xlsx);
        // The sum of Report.dbf's values, which the total line must show.
        qint64 total = 0;
        for (const Row &r : table)
            total += r.value;
        if (!book.isEmpty()) {
            // Cells are keyed by openpyxl's row and column, counting from 1. Each array holds row,
            // column, value, type and number format at indices 0 to 4.
            QHash<QPair<int, int>, QJsonArray> cells;
            for (const QJsonValue &v : book["cells"].toArray())
                cells.insert({v[0].toInt(), v[1].toInt()}, v.toArray());
            const auto text = [&](int row, int col) { return cells.value({row, col}).at(2).toString(); };
            const auto type = [&](int row, int col) { return cells.value({row, col}).at(3).toString(); };
            // The workbook's sheet name must begin the title, compared on at most its first 20
            // characters.
            EXPECT_TRUE(doc.text.title.startsWith(book["name"].toString().left(20)));
            int row = 1;
            EXPECT_EQ(text(row, 1), doc.text.title);
            // Each memo line takes its own row even when empty, but an empty one leaves no cell,
            // as the cell count below allows.
            for (const QString &line : doc.text.memo) {
                ++row;
                EXPECT_EQ(text(row, 1), line);
            }
            // One blank row separates the memo from the heading row.
            row += 2;
            EXPECT_EQ(text(row, 1), doc.text.nameHeading);
            EXPECT_EQ(text(row, 2), doc.text.valueHeading);
            for (const Row &r : table) {
                ++row;
                // A label that labelDate reads as a date is stored as a date cell at midnight. Its
                // format is mm.yyyy on a month sheet and dd.mm.yyyy on a day sheet, so it prints
                // as the preview shows it.
                if (const std::optional<QDate> date = sheet.labelDate(r.label)) {
                    EXPECT_EQ(type(row, 1), "d") << "a day or month is a date: " << r.label.toStdString();
                    EXPECT_EQ(text(row, 1), date->toString(Qt::ISODate) + "T00:00:00");
                    EXPECT_EQ(cells.value({row, 1}).at(4).toString(),
                              sheet.labels == ex::Sheet::Labels::Months ? "mm.yyyy" : "dd.mm.yyyy") << "as printed";
                } else {
                    EXPECT_EQ(text(row, 1), r.label);
                }
                EXPECT_EQ(type(row, 2), "n") << "a number, never text";
                // toInteger(-1) makes a missing or non-integer value fail the comparison instead
                // of reading as 0.
                EXPECT_EQ(cells.value({row, 2}).at(2).toInteger(-1), r.value);
            }
            if (doc.text.totalBand) {
                ++row;
                EXPECT_EQ(text(row, 1), doc.text.totalCaption);
                EXPECT_EQ(type(row, 2), "n");
                EXPECT_EQ(cells.value({row, 2}).at(2).toInteger(-1), total);
            }
            // Nothing else: the title, the filter lines that are not empty, the table.
            EXPECT_EQ(cells.size(), 1 + doc.text.memo.size() - doc.text.memo.count(QString()) + 2
                                        + 2 * qsizetype(table.size()) + (doc.text.totalBand ? 2 : 0));
            // An empty table gets no chart; otherwise there is exactly one bar chart.
            EXPECT_EQ(book["charts"].toArray().size(), table.empty() ? 0 : 1);
            if (!table.empty()) {
                EXPECT_EQ(book["charts"].toArray().first().toString(), "BarChart");
            }
            // Column A must be at least as wide, in characters, as the longest label or the name
            // heading.
            qsizetype longest = doc.text.nameHeading.size();
            for (const Row &r : table)
                longest = std::max(longest, r.label.size());
            EXPECT_GE(book["widthA"].toDouble(), double(longest)) << "the labels fit their column";
        }

        // The printed pages as a PDF, every row of the table among its text lines.
        if (!testsupport::underThreadSanitizer) {
            // Prints the document to PDF and extracts its text with pdftotext -layout. Each row
            // must stand alone on a line as its label, spaces and its value. The label is escaped
            // because labels hold characters such as '.' that a pattern would read otherwise.
            const QString pdf = out.filePath(QStringLiteral("report.pdf"));
            paint::printReportPdf(pdf, doc);
            QProcess p;
            p.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
            ASSERT_TRUE(p.waitForFinished(60000));
            const QString pages = QString::fromUtf8(p.readAllStandardOutput());
            for (const Row &r : table) {
                const QRegularExpression line(QStringLiteral("^\\s*") + QRegularExpression::escape(r.label)
                                                  + QStringLiteral("\\s+") + QString::number(r.value) + QStringLiteral("\\s*$"),
                                              QRegularExpression::MultilineOption);
                EXPECT_TRUE(line.match(pages).hasMatch()) << r.label.toStdString();
            }
        }

        // The CSV file, in both separators.
        for (const QChar sep : {u';', u','}) {
            // char(sep.unicode()) is exact here because both separators are ASCII.
            SCOPED_TRACE(std::string("separator ") + char(sep.unicode()));
            const QString csv = out.filePath(QStringLiteral("report.csv"));
            // Both separators write to the same path, so each write replaces the last.
            ASSERT_TRUE(ex::writeCsv(csv, sheet, sep, &why));
            const QByteArray bytes = readAll(csv);
            ASSERT_TRUE(bytes.startsWith("\xEF\xBB\xBF")) << "UTF-8 with a byte-order mark";
            // mid(3) drops the three-byte mark checked above before decoding.
            const std::vector<QStringList> lines = parseCsv(QString::fromUtf8(bytes.mid(3)), sep);
            size_t at = 0;
            // The expected lines are the title, each memo line as a one-field line, one empty
            // line, the headings, the rows with date labels in ISO form, and the total when there
            // is one. at must then equal the line count, so no extra lines are allowed.
            ASSERT_GE(lines.size(), 1 + size_t(doc.text.memo.size()) + 2 + table.size());
            EXPECT_EQ(lines[at++], QStringList{doc.text.title});
            for (const QString &line : doc.text.memo)
                EXPECT_EQ(lines[at++], QStringList{line});
            EXPECT_EQ(lines[at++], QStringList{QString()});
            EXPECT_EQ(lines[at++], (QStringList{doc.text.nameHeading, doc.text.valueHeading}));
            for (const Row &r : table)
                EXPECT_EQ(lines[at++], (QStringList{isoLabel(sheet, r.label), QString::number(r.value)}));
            if (doc.text.totalBand) {
                EXPECT_EQ(lines[at++], (QStringList{doc.text.totalCaption, QString::number(total)}));
            }
            EXPECT_EQ(at, lines.size());
        }
    }
}

TEST_F(ExportTest, TheSeparatorFollowsTheLanguageAndFieldsAreQuotedOnlyWhereNeeded)
{
    // Russian and Ukrainian locales give ';' and US English gives ','.
    EXPECT_EQ(ex::csvSeparator(QLocale(QLocale::Russian, QLocale::Russia)), u';');
    EXPECT_EQ(ex::csvSeparator(QLocale(QLocale::Ukrainian)), u';');
    EXPECT_EQ(ex::csvSeparator(QLocale(QLocale::English, QLocale::UnitedStates)), u',');
    // A field is quoted only when it holds the separator or a quote. "a;b" is quoted under ';' but
    // not under ',', and "a,b" the other way round. The title holds both separators and quotes, so
    // it is quoted under each, with inner quotes doubled. The total line sums the rows: 1 - 2 +
    // 1234567 = 1234566.
    ex::Sheet s;
    s.heading = {QStringLiteral("Title, with; \"quotes\"")};
    s.nameHeading = QStringLiteral("Name");
    s.valueHeading = QStringLiteral("Value");
    s.rows = {{QStringLiteral("a;b"), 1}, {QStringLiteral("a,b"), -2}, {QStringLiteral("plain"), 1234567}};
    s.totalLine = true;
    s.totalCaption = QStringLiteral("Total");
    EXPECT_EQ(ex::csvBytes(s, u';'), QByteArray("\xEF\xBB\xBF"
                                                "\"Title, with; \"\"quotes\"\"\"\r\n\r\nName;Value\r\n"
                                                "\"a;b\";1\r\na,b;-2\r\nplain;1234567\r\nTotal;1234566\r\n"));
    // mid(3) skips the byte-order mark already checked in the line above.
    EXPECT_EQ(ex::csvBytes(s, u',').mid(3), QByteArray("\"Title, with; \"\"quotes\"\"\"\r\n\r\nName,Value\r\n"
                                                       "a;b,1\r\n\"a,b\",-2\r\nplain,1234567\r\nTotal,1234566\r\n"));
}

// The offered name is the title and the period name joined by a space, with ':', '/' and '"' each
// becoming '_'. So "Залы: неделя / \"главные\"" becomes "Залы_ неделя _ _главные_". With no title,
// only the period and the extension remain.
TEST_F(ExportTest, TheFileNameOfferedIsTheReportsNameAndPeriod)
{
    PreviewText t;
    t.title = QStringLiteral("Залы: неделя / \"главные\"");
    t.periodName = QStringLiteral("2026-12-07_2026-12-13");
    EXPECT_EQ(ex::proposedFileName(t, ex::Format::Xlsx), QStringLiteral("Залы_ неделя _ _главные_ 2026-12-07_2026-12-13.xlsx"));
    t.title.clear();
    t.periodName = QStringLiteral("2026-11");
    EXPECT_EQ(ex::proposedFileName(t, ex::Format::Csv), QStringLiteral("2026-11.csv"));
    // formatOf reads the extension without regard to case; ".xls" and a bare name with no
    // extension give nullopt.
    EXPECT_EQ(ex::formatOf(QStringLiteral("/a/b.XLSX")), ex::Format::Xlsx);
    EXPECT_EQ(ex::formatOf(QStringLiteral("b.Csv")), ex::Format::Csv);
    EXPECT_EQ(ex::formatOf(QStringLiteral("b.pdf")), ex::Format::Pdf);
    EXPECT_EQ(ex::formatOf(QStringLiteral("b.xls")), std::nullopt);
    EXPECT_EQ(ex::formatOf(QStringLiteral("xlsx")), std::nullopt);
}

TEST_F(ExportTest, AFullDiskOrAFolderNotToBeWrittenLeavesTheFileAsItWasAndSaysWhatToDo)
{
    ex::Sheet s;
    // emplace_back returns the new heading line, so the sheet's name and its first heading line
    // are the same text.
    s.name = s.heading.emplace_back(QStringLiteral("Отчет"));
    for (int i = 0; i < 2000; ++i)
        s.rows.push_back({QStringLiteral("Строка %1").arg(i), i});
    const EngineTexts texts;

    // A folder that fill() leaves with no free space. When it cannot be mounted, the test fails
    // with the reason rather than passing quietly.
    testsupport::FullDisk disk;
    if (disk.mounted()) {
        const QString path = disk.filePath(QStringLiteral("report.xlsx"));
        // A file holding "old" is written before the disk fills, so each failed write can be shown
        // to leave it unchanged.
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old");
        old.close();
        ASSERT_TRUE(disk.fill());
        for (const ex::Format f : {ex::Format::Xlsx, ex::Format::Csv}) {
            ex::Failure why;
            // For both formats, the write must fail with ENOSPC and keep the old content. The
            // refusal message must name the path and hold the texts under keys fr4 and xp6.
            EXPECT_FALSE(ex::write(path, f, s, u';', &why));
            EXPECT_EQ(why.systemError, ENOSPC);
            EXPECT_EQ(readAll(path), "old");
            const QString message = ex::refusal(texts, path, why);
            EXPECT_TRUE(message.contains(path));
            EXPECT_TRUE(message.contains(texts(QStringLiteral("fr4"))));
            EXPECT_TRUE(message.contains(texts(QStringLiteral("xp6")))) << message.toStdString();
        }
        // The folder must hold only the original file afterwards, so neither failed write left
        // another file behind.
        EXPECT_EQ(disk.entries(), QStringList{QStringLiteral("report.xlsx")}) << "no temporary file left";
    } else {
        ADD_FAILURE() << disk.skipReason().toStdString();
    }

    // When rootOnly gives a reason, the rest of the test is skipped with that reason.
    if (!testsupport::rootOnly().isEmpty())
        GTEST_SKIP() << testsupport::rootOnly().toStdString();
    // A folder of root's, which another user may only read.
    QTemporaryDir folder;
    ::chmod(QFile::encodeName(folder.path()).constData(), 0755);
    // Mode 0755 lets other users enter and read the folder but not create files in it, so a CSV
    // write there as the other user must fail with EACCES.
    const QString path = folder.filePath(QStringLiteral("report.csv"));
    const testsupport::SiteUser user{61001, 61000, {61000}, 022};
    // code is 0 only when the write fails with EACCES and the message holds the fr2 and xp5 texts
    // and the folder path. It is 1 when the write succeeds or fails with another error, and 2 when
    // the message lacks a part.
    const int code = testsupport::runAs(user, [&] {
        ex::Failure why;
        if (ex::write(path, ex::Format::Csv, s, u';', &why) || why.systemError != EACCES)
            return 1;
        const QString message = ex::refusal(texts, path, why);
        return message.contains(texts(QStringLiteral("fr2"))) && message.contains(texts(QStringLiteral("xp5")))
                       && message.contains(folder.path())
                   ? 0
                   : 2;
    });
    EXPECT_EQ(code, 0);
    // The refused write created no file.
    EXPECT_FALSE(QFile::exists(path));
}

namespace {

// What Gnumeric's ssconvert made of a file: its first sheet's cells, printed page and, with pdf,
// the pages it prints.
QJsonObject readWithGnumeric(const QString &path, bool pdf)
{
    // Runs readgnumeric.py under python3 with a 120-second limit, adding --pdf to get the printed
    // pages too. A crash, timeout or nonzero exit records a failure and returns an empty object.
    QProcess p;
    QStringList args{QStringLiteral(OVI_SOURCE_DIR "/tests/reports/readgnumeric.py"), path};
    if (pdf)
        args << QStringLiteral("--pdf");
    p.start(QStringLiteral("/usr/bin/python3"), args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        ADD_FAILURE() << "ssconvert: " << p.readAllStandardError().toStdString();
        return {};
    }
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

// A spreadsheet's day number: days since 30 December 1899.
QString serialOf(const QDate &date)
{
    // daysTo counts forward from that base, so the base day gives 0 and the day after gives 1.
    return QString::number(QDate(1899, 12, 30).daysTo(date));
}

} // namespace

// Read back by a spreadsheet program nobody here wrote: in the workbook and the CSV file, days and
// months are those dates, values numbers, the other labels text as they stand, Cyrillic and
// quotes whole, in both languages; the workbook prints its table and chart on one landscape page.
TEST_F(ExportTest, GnumericReadsDatesAsThoseDaysNumbersAsNumbersAndTextWhole)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "the thread checker's runtime fails on the fork of Gnumeric; nothing threaded here";
    using Labels = ex::Sheet::Labels;
    // The day values include a zero and a seven-digit figure. The text labels include a weekday
    // abbreviation, a range, a time followed by a date that must stay text, and a hall entry with
    // quotes, a semicolon and guillemets.
    const std::vector<Row> days{{"10.12.2026", 5}, {"11.12.2026", 0}, {"12.12.2026", 70}, {"13.12.2026", 1234567}};
    const std::vector<Row> months{{"11.2026", 30}, {"12.2026", 40}, {"01.2027", 50}};
    const std::vector<Row> text{{"Пн", 1}, {"1-31", 2}, {"09:00-09:59 10.12.2026", 3}, {"01: Зал \"Малый\"; «правый» <", 4}};
    struct Case {
        const char *name;
        QString title, nameHeading, valueHeading, totalCaption;
        Labels labels;
        std::vector<Row> rows;
        QChar separator;
    };
    // Russian cases use ';' and English ones ',', the separators csvSeparator gives for those
    // languages. The titles carry quotes and a comma, so the quoting is exercised.
    const Case cases[] = {
        {"Russian days", "Залы «главные» \"за неделю\"", "Наименование", "Значение", "Итого", Labels::Days, days, u';'},
        {"English days", "Halls \"main\", a week", "Name", "Value", "Total", Labels::Days, days, u','},
        {"Russian months", "Залы по месяцам", "Наименование", "Значение", "Итого", Labels::Months, months, u';'},
        {"English months", "Halls by month", "Name", "Value", "Total", Labels::Months, months, u','},
        {"English text labels, an hour's date among them", "Doors, \"by weekday\"", "Name", "Value", "Total",
         Labels::Text, text, u','},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ex::Sheet sheet;
        sheet.name = c.title;
        // With a two-line heading and one blank row, Gnumeric's rows from 0 are title, second
        // line, blank, headings, and then the first table row at index 4. That is why check is
        // called with 4.
        sheet.heading = {c.title, QStringLiteral("Последних дней: 4")};
        sheet.nameHeading = c.nameHeading;
        sheet.valueHeading = c.valueHeading;
        sheet.totalLine = true;
        sheet.totalCaption = c.totalCaption;
        sheet.labels = c.labels;
        sheet.rows = c.rows;
        // The cells as Gnumeric read them, by row and column from 0; the first table row's index.
        const auto check = [&](const QJsonObject &book, int firstRow, bool workbook) {
            QHash<QPair<int, int>, QJsonArray> cells;
            for (const QJsonValue &v : book["cells"].toArray())
                cells.insert({v[0].toInt(), v[1].toInt()}, v.toArray());
            const auto cell = [&](int row, int col) { return cells.value({row, col}); };
            EXPECT_EQ(cell(0, 0).at(4).toString(), c.title);
            EXPECT_EQ(cell(0, 0).at(2).toString(), "s");
            EXPECT_EQ(cell(firstRow - 1, 0).at(4).toString(), c.nameHeading);
            int row = firstRow;
            for (const Row &r : c.rows) {
                SCOPED_TRACE(r.label.toStdString());
                const QJsonArray label = cell(row, 0), value = cell(row, 1);
                // A date label must arrive as a number cell holding that day's serialOf value.
                if (const std::optional<QDate> date = sheet.labelDate(r.label)) {
                    EXPECT_EQ(label.at(2).toString(), "n") << "a date is a day number";
                    EXPECT_EQ(label.at(4).toString(), serialOf(*date)) << "that very day";
                    // The workbook's form is its style's, not the cell's: the printed page shows it.
                    if (!workbook) {
                        const QString form = label.at(3).toString();
                        EXPECT_TRUE(form.contains(u'y') && form.contains(u'm')) << "a date's form: " << form.toStdString();
                    }
                } else {
                    EXPECT_EQ(label.at(2).toString(), "s");
                    EXPECT_EQ(label.at(4).toString(), r.label);
                }
                EXPECT_EQ(value.at(2).toString(), "n");
                EXPECT_EQ(value.at(4).toString(), QString::number(r.value));
                ++row;
            }
            // After the table rows come the total caption and sheet.total() as a number.
            EXPECT_EQ(cell(row, 0).at(4).toString(), c.totalCaption);
            EXPECT_EQ(cell(row, 1).at(2).toString(), "n");
            EXPECT_EQ(cell(row, 1).at(4).toString(), QString::number(sheet.total()));
        };

        const QString xlsx = out.filePath(QStringLiteral("report.xlsx"));
        ex::Failure why;
        ASSERT_TRUE(ex::writeXlsx(xlsx, sheet, &why)) << why.reason.toStdString();
        // The workbook is read with its printed pages: the table from row 4, one chart, A4
        // landscape (about 841.9 by 595.3 points) and one page.
        const QJsonObject book = readWithGnumeric(xlsx, true);
        ASSERT_FALSE(book.isEmpty());
        check(book, 4, true);
        EXPECT_EQ(book["charts"].toInt(), 1);
        EXPECT_EQ(book["orientation"].toString(), "landscape");
        EXPECT_EQ(book["pages"].toInt(), 1) << "the table and the chart on one page";
        const QJsonArray size = book["pageSize"].toArray();
        EXPECT_NEAR(size.at(0).toDouble(), 841.9, 1) << "A4 landscape";
        EXPECT_NEAR(size.at(1).toDouble(), 595.3, 1);
        // The printed page shows the dates in their form in the table and on the chart's axis,
        // never day numbers.
        const QString printed = book["text"].toString();
        for (const Row &r : c.rows) {
            if (const std::optional<QDate> date = sheet.labelDate(r.label)) {
                // Each date label appears at least twice in the printed text, in the table and on
                // the chart's axis, and its day number never appears.
                EXPECT_GE(printed.count(r.label), 2) << r.label.toStdString();
                EXPECT_FALSE(printed.contains(serialOf(*date))) << r.label.toStdString();
            }
        }

        const QString csv = out.filePath(QStringLiteral("report.csv"));
        ASSERT_TRUE(ex::writeCsv(csv, sheet, c.separator, &why));
        const QJsonObject read = readWithGnumeric(csv, false);
        ASSERT_FALSE(read.isEmpty());
        // With ',' Gnumeric splits the fields, so the CSV file reads like the workbook with its
        // table from row 4.
        if (c.separator == u',') {
            check(read, 4, false);
        } else {
            // Without its import window Gnumeric splits fields at commas and tabs only: each line
            // of the Russian file is one text, whole.
            QHash<int, QString> lines;
            // Rows are keyed by row index, each holding the text of its first cell.
            for (const QJsonValue &v : read["cells"].toArray())
                lines.insert(v[0].toInt(), v[4].toString());
            EXPECT_EQ(lines.value(0), c.title);
            // The table starts at row 4 as in the workbook. Each line stays whole as the label (in
            // ISO form for dates), ';', and the value.
            int row = 4;
            for (const Row &r : c.rows)
                EXPECT_EQ(lines.value(row++), isoLabel(sheet, r.label) + u';' + QString::number(r.value));
        }
    }
}

namespace {

// A chain of the test's own, in memory: its sites, each adding what perSite gives for every entry
// on its one day; the report's sums are the sites' added up.
class MemoryChain : public ReportSource, public SiteSource {
public:
    // What each site adds for every entry on its day. The map's key order keeps runSites in name
    // order.
    std::map<QString, qint64> perSite;
    // The single day on which the chain has data.
    QDate day;

    // Returns the one day when it falls within first to last, and no days otherwise.
    std::vector<QDate> days(const QDate &first, const QDate &last) override
    {
        return day >= first && day <= last ? std::vector<QDate>{day} : std::vector<QDate>{};
    }
    // For each site from runSites, each day's values are entries times that day's count slots, all
    // set to the site's perSite figure. These are kept per site and added into the result, so
    // berlin 3 and paris 4 give 7 in each slot. bySite_ is cleared first, so lastSiteSums reflects
    // only this call. The Poll is not used.
    std::optional<std::vector<DaySums>> sums(const SumsQuestion &q, const Poll &) override
    {
        bySite_.clear();
        std::vector<DaySums> all(q.days.size());
        for (const QString &site : runSites()) {
            std::vector<DaySums> &own = bySite_[site];
            own.resize(q.days.size());
            for (size_t i = 0; i < q.days.size(); ++i) {
                own[i].values.assign(size_t(q.entries.size()) * q.days[i].count, perSite.at(site));
                all[i].values.resize(own[i].values.size());
                for (size_t k = 0; k < own[i].values.size(); ++k)
                    all[i].values[k] += own[i].values[k];
            }
        }
        return all;
    }
    // Halls, occupancy, doors and offsets are all empty; the tests here use only days, sums and
    // sites.
    std::vector<HallChoice> halls() override { return {}; }
    MinuteDay occupancyDay(const QDate &, const std::function<void(std::span<const MinuteRow>)> &) override { return {}; }
    SiteSource *sites() override { return this; }

    // An empty choice means every site in perSite runs.
    void setSites(const QStringList &sites) override { chosen_ = sites; }
    QStringList chosenSites() const override { return chosen_; }
    QStringList runSites() override
    {
        QStringList out;
        for (const auto &[site, value] : perSite) {
            if (chosen_.isEmpty() || chosen_.contains(site))
                out << site;
        }
        return out;
    }
    // Returns the site's sums from the latest sums() call, or null for a site that did not run.
    const std::vector<DaySums> *lastSiteSums(const QString &site) const override
    {
        const auto it = bySite_.find(site);
        return it == bySite_.end() ? nullptr : &it->second;
    }
    QStringList siteNames() override { return runSites(); }
    std::vector<SiteDoor> doors() override { return {}; }
    std::vector<SiteHall> siteHalls() override { return {}; }
    std::vector<OffsetFrom> siteOffsets(const QDate &, const QDate &) override { return {}; }

private:
    QStringList chosen_;
    std::map<QString, std::vector<DaySums>> bySite_;
};

// December 2025 by weekday, Monday to Friday, one door: the one day a Wednesday.
RunDescription weekdaysOfDecember()
{
    // A kind-1 run over the one month of December, with weekdays 1-5 as its single row and one
    // door entry.
    RunDescription d;
    d.type = 1;
    d.firstMonth = d.lastMonth = QDate(2025, 12, 1);
    d.split = Split::Weekday;
    d.weekdays = {QStringLiteral("1-5")};
    d.doorArea = {QStringLiteral("01:1: Вход >")};
    return d;
}

// VALUE's width in Report.dbf of dir.
int valueWidth(const QString &dir)
{
    // The VALUE field's declared width, read from the table's field list.
    const db::Table t = db::Table::open(dir, QStringLiteral("Report.dbf"));
    return t.fields().at(size_t(t.fieldIndex(QStringLiteral("VALUE")))).width;
}

} // namespace

// A chain's total that VALUE N(8) cannot hold is never refused: that report's Report.dbf has VALUE
// N(20), and the figure stands whole in the preview's document, the CSV file, the workbook and the
// PDF; a report whose figures fit has N(8), before and after.
TEST_F(ExportTest, AChainsTotalWiderThanTheTableTakesAWiderFieldAndIsShownWhole)
{
    // chain stays usable through this reference after the unique_ptr moves into the engine, so
    // each case can change perSite. The engine writes into out.path().
    auto source = std::make_unique<MemoryChain>();
    MemoryChain &chain = *source;
    chain.day = QDate(2025, 12, 10);
    ReportEngine engine(out.path(), std::move(source));
    const struct {
        qint64 value;
        int width;
    } cases[] = {{99'999'999, 8}, {258'648'927, 20}, {99'999'999, 8}, {100'000'000, 20}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // two sites adding up to the figure
        chain.perSite = {{QStringLiteral("berlin"), c.value - 1}, {QStringLiteral("paris"), 1}};
        const RunResult r = engine.run(weekdaysOfDecember());
        ASSERT_EQ(r.end, RunResult::End::Completed) << r.message.toStdString();
        // Changing the table's width between runs must raise no notice.
        EXPECT_TRUE(r.notice.isEmpty()) << "a table of the other width is no damage";
        EXPECT_EQ(valueWidth(out.path()), c.width);
        const ReportDocument doc = loadReportDocument(out.path(), r.preview, QStringLiteral("no table"));
        engine.releaseResultTable();
        const QString figure = QString::number(c.value);
        ASSERT_EQ(doc.rows.size(), 1u);
        // The single row's label is the weekday range written as names.
        EXPECT_EQ(doc.rows[0].label, "Понедельник-Пятница");
        EXPECT_EQ(doc.rows[0].value, c.value);
        EXPECT_EQ(doc.total(), c.value);

        const ex::Sheet sheet = ex::sheetOf(doc.text, doc.rows);
        const QString csv = QString::fromUtf8(ex::csvBytes(sheet, u';'));
        // The CSV file's row and total lines must both hold the whole figure.
        EXPECT_TRUE(csv.contains("\r\nПонедельник-Пятница;" + figure + "\r\nИтого;" + figure + "\r\n")) << csv.toStdString();
        if (testsupport::underThreadSanitizer)
            continue;
        const QString xlsx = out.filePath(QStringLiteral("wide.xlsx"));
        ex::Failure why;
        ASSERT_TRUE(ex::writeXlsx(xlsx, sheet, &why)) << why.reason.toStdString();
        // Exactly two number cells, the row and the total, and each must be the whole figure.
        int numbers = 0;
        for (const QJsonValue &v : readWorkbook(xlsx)["cells"].toArray()) {
            if (v[3].toString() == "n") {
                EXPECT_EQ(v[2].toInteger(-1), c.value);
                ++numbers;
            }
        }
        EXPECT_EQ(numbers, 2) << "the row and the total";
        const QString pdf = out.filePath(QStringLiteral("wide.pdf"));
        paint::printReportPdf(pdf, doc);
        QProcess p;
        p.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
        ASSERT_TRUE(p.waitForFinished(60000));
        const QString pages = QString::fromUtf8(p.readAllStandardOutput());
        for (const QString &caption : {QStringLiteral("Понедельник-Пятница"), QStringLiteral("Итого")}) {
            // The captions are plain letters and a dash, so they go into the pattern unescaped.
            const QRegularExpression line(QStringLiteral("^\\s*") + caption + QStringLiteral("\\s+") + figure + QStringLiteral("\\s*$"),
                                          QRegularExpression::MultilineOption);
            EXPECT_TRUE(line.match(pages).hasMatch()) << caption.toStdString() << "\n" << pages.toStdString();
        }
    }
}

// Split by site, a month's or a day's row is "SITE: " and its date: the CSV file gives the date
// in ISO 8601 as it does without sites, the workbook keeps the printed label as text.
TEST_F(ExportTest, DatesAfterASitesNameAreIsoInTheCsvFile)
{
    // The clock is fixed so that the last two days, with current false, are the 9th and 10th. The
    // guard restores the real clock when the test ends.
    const QDateTime now(QDate(2025, 12, 11), QTime(9, 0));
    clock_seam::setNow([now] { return now; });
    const auto restore = qScopeGuard([] { clock_seam::setNow({}); });
    auto source = std::make_unique<MemoryChain>();
    MemoryChain &chain = *source;
    chain.day = QDate(2025, 12, 10);
    // The chain has data only on the 10th, so every other day or month shows 0.
    chain.perSite = {{QStringLiteral("berlin"), 3}, {QStringLiteral("paris"), 4}};
    ReportEngine engine(out.path(), std::move(source));
    // months covers November to December split by month and by site, with weekdays cleared so the
    // rows are months. days is kind 3 over the last 2 days, split by day.
    RunDescription months = weekdaysOfDecember();
    months.weekdays.clear();
    months.firstMonth = QDate(2025, 11, 1);
    months.split = Split::Month;
    months.splitSites = true;
    RunDescription days = months;
    days.type = 3;
    days.period = Period::LastDays;
    days.count = 2;
    days.current = false;
    days.split = Split::Day;
    const struct {
        const char *what;
        RunDescription d;
        QStringList csvRows;
    } cases[] = {
        {"by month", months, {"berlin: 2025-11;0", "berlin: 2025-12;3", "paris: 2025-11;0", "paris: 2025-12;4"}},
        {"by day", days, {"berlin: 2025-12-09;0", "berlin: 2025-12-10;3", "paris: 2025-12-09;0", "paris: 2025-12-10;4"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = engine.run(c.d);
        ASSERT_EQ(r.end, RunResult::End::Completed) << r.message.toStdString();
        engine.releaseResultTable();
        // sheetOf takes the run's preview text and rows directly, without loading Report.dbf.
        const ex::Sheet sheet = ex::sheetOf(r.preview, r.rows);
        EXPECT_TRUE(sheet.siteNamed);
        // The four lines after the heading row must read "site: ISO date;value", ordered by site
        // and then by date.
        QStringList lines = QString::fromUtf8(ex::csvBytes(sheet, u';')).split(QStringLiteral("\r\n"));
        const qsizetype first = lines.indexOf("Наименование;Значение") + 1;
        ASSERT_GT(first, 0);
        EXPECT_EQ(lines.mid(first, 4), c.csvRows);
        // labelDate finds no date when a site's name leads the label, so the workbook keeps these
        // labels as text.
        for (const Row &row : r.rows)
            EXPECT_FALSE(sheet.labelDate(row.label)) << "text in the workbook: " << row.label.toStdString();
    }
    // a site's label that ends in no date, or one too short for a site, stays as it is
    ex::Sheet sheet;
    sheet.labels = ex::Sheet::Labels::Months;
    sheet.siteNamed = true;
    EXPECT_EQ(sheet.csvLabel(QStringLiteral("berlin")), "berlin");
    EXPECT_EQ(sheet.csvLabel(QStringLiteral("12.2025")), "12.2025");
    EXPECT_EQ(sheet.csvLabel(QStringLiteral("berlin: 13.2025")), "berlin: 13.2025");
    sheet.siteNamed = false;
    EXPECT_EQ(sheet.csvLabel(QStringLiteral("12.2025")), "2025-12");
}
