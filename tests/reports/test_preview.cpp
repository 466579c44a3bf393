// The printable report: its document read from a real Report.dbf, the pages its bands fall on,
// PDFs written offscreen and read back with poppler's tools, and the preview step's failures.

#include "common/tables.h"
#include "common/widgets/confirmform.h"
#include "common/widgets/modal.h"
#include "platform/db/dbf.h"
#include "reports/preview/reportdocument.h"
#include "reports/preview/reportpaint.h"
#include "reports/preview/reportview.h"
#include "support/sanitizer.h"

#include <QLabel>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace reports;

namespace {

using testsupport::underThreadSanitizer;

PreviewText texts(int rows, bool split, const QString &title = QStringLiteral("Прохождение дверей (№2)"))
{
    PreviewText t;
    t.title = title;
    t.memo = {QStringLiteral("Последних месяцев: 3"), QString(), QStringLiteral("Список дверей: 01 1 >; 01 2 <")};
    t.totalBand = split;
    t.totalCaption = QStringLiteral("Итого");
    t.nameHeading = QStringLiteral("Наименование");
    t.valueHeading = QStringLiteral("Значение");
    t.dateText = QStringLiteral("Дата отчета: ");
    t.pageText = QStringLiteral("Страница: ");
    t.chartHeight = rows * 20 + 30;
    t.chartBandHeight = t.chartHeight + 35;
    return t;
}

class PreviewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        common::setModalHandler([this](QDialog &d) {
            shown << d.metaObject()->className();
            if (auto *confirm = qobject_cast<TConfirmForm *>(&d))
                messages << confirm->Label1->text();
            return onDialog ? onDialog(d) : 0;
        });
    }
    void TearDown() override { common::setModalHandler({}); }

    // Report.dbf with rows "Строка 1".. and values 10, 20, ...
    void writeReport(int rows)
    {
        tables::ensureReportTable(dir.path());
        db::Table t = db::Table::open(dir.path(), "Report.dbf");
        for (int i = 1; i <= rows; ++i)
            t.appendRow({db::Value(QString("Строка %1").arg(i)), db::Value(qint64(i * 10))});
    }
    ReportDocument document(int rows, bool split)
    {
        return loadReportDocument(dir.path(), texts(rows, split), "Невозможно открыть таблицу 'Отчет'.");
    }
    QString pdf(const ReportDocument &doc, const QString &name)
    {
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(dir.filePath(name));
        paint::printReport(printer, doc, QDate(2025, 1, 10));
        return dir.filePath(name);
    }
    static QString run(const QString &program, const QStringList &args)
    {
        QProcess p;
        p.start(program, args);
        p.waitForFinished(30000);
        return QString::fromUtf8(p.readAllStandardOutput());
    }
    static int pageCount(const QString &file)
    {
        for (const QString &line : run("pdfinfo", {file}).split('\n'))
            if (line.startsWith("Pages:"))
                return line.mid(6).trimmed().toInt();
        return -1;
    }

    QTemporaryDir dir;
    QStringList shown, messages;
    std::function<int(QDialog &)> onDialog;
};

} // namespace

TEST_F(PreviewTest, DocumentReadsTheRowsInTableOrderWithTheirTotal)
{
    writeReport(3);
    const ReportDocument doc = document(3, true);
    ASSERT_EQ(doc.rows.size(), 3u);
    EXPECT_EQ(doc.rows[0].label, "Строка 1");
    EXPECT_EQ(doc.rows[2].value, 30);
    EXPECT_EQ(doc.total(), 60);
}

TEST_F(PreviewTest, BandsOnThePages)
{
    struct Case {
        const char *what;
        int rows;
        bool split;
        int pages;
        int totals;
        int chartSlices;
    };
    const Case cases[] = {
        {"no row, not split", 0, false, 1, 0, 1},
        {"no row, split: a total of 0", 0, true, 1, 1, 1},
        {"one row", 1, false, 1, 0, 1},
        {"rows that fill the first page; the chart on the next", 40, true, 2, 1, 1},
        {"a chart taller than a page is sliced", 60, true, 3, 1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir here;
        tables::ensureReportTable(here.path());
        {
            db::Table t = db::Table::open(here.path(), "Report.dbf");
            for (int i = 0; i < c.rows; ++i)
                t.appendRow({db::Value(QString::number(i)), db::Value(qint64(i))});
        }
        const ReportDocument doc = loadReportDocument(here.path(), texts(c.rows, c.split), "x");
        const std::vector<ReportPage> pages = layoutReport(doc);
        EXPECT_EQ(int(pages.size()), c.pages);
        int details = 0, totals = 0, slices = 0;
        double chart = 0;
        for (const ReportPage &p : pages) {
            for (const PlacedBand &b : p.bands) {
                EXPECT_LE(b.y + b.height, layout::kBodyHeight + 1e-6) << "above the footer";
                details += b.kind == PlacedBand::Detail;
                totals += b.kind == PlacedBand::Total;
                if (b.kind == PlacedBand::Chart) {
                    ++slices;
                    EXPECT_DOUBLE_EQ(b.from, chart) << "slices follow each other";
                    chart += b.height;
                }
            }
        }
        EXPECT_EQ(details, c.rows);
        EXPECT_EQ(totals, c.totals);
        EXPECT_EQ(slices, c.chartSlices);
        EXPECT_DOUBLE_EQ(chart, c.rows * 20 + 65);
        EXPECT_EQ(pages[0].bands[0].kind, PlacedBand::Title);
        EXPECT_EQ(pages[0].bands[1].kind, PlacedBand::Headings);
    }
}

TEST_F(PreviewTest, ALongTitleWrapsAndTheTitleBandGrows)
{
    writeReport(1);
    const ReportDocument plain = document(1, false);
    ReportDocument named = plain;
    named.text.title = QString("Отчет по всем дверям главного входа, ").repeated(6);
    EXPECT_GE(titleBandHeight(plain), layout::kTitleMinHeight);
    EXPECT_GT(titleBandHeight(named), titleBandHeight(plain) + 20);
}

TEST_F(PreviewTest, PdfPagesCarryTheRowsAndTheFooterOnEveryPage)
{
    if (underThreadSanitizer)
        GTEST_SKIP() << "the thread checker's runtime fails on the fork of poppler's tools; nothing threaded here";
    for (int rows : {0, 1, 60}) {
        SCOPED_TRACE(rows);
        QTemporaryDir here;
        tables::ensureReportTable(here.path());
        {
            db::Table t = db::Table::open(here.path(), "Report.dbf");
            for (int i = 1; i <= rows; ++i)
                t.appendRow({db::Value(QString("Строка %1").arg(i)), db::Value(qint64(i * 10))});
        }
        const ReportDocument doc = loadReportDocument(here.path(), texts(rows, rows > 1), "x");
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        const QString file = here.filePath("report.pdf");
        printer.setOutputFileName(file);
        paint::printReport(printer, doc, QDate(2025, 1, 10));

        const int pages = int(layoutReport(doc).size());
        EXPECT_EQ(pageCount(file), pages);
        const QString text = run("pdftotext", {"-layout", file, "-"});
        for (int p = 1; p <= pages; ++p)
            EXPECT_TRUE(text.contains(QString("Страница: %1").arg(p))) << p;
        EXPECT_EQ(text.count("Дата отчета:"), pages);
        EXPECT_EQ(text.count("10.01.2025"), pages) << "the date as the interface language writes it";
        EXPECT_TRUE(text.contains("Прохождение дверей (№2)"));
        EXPECT_TRUE(text.contains("Последних месяцев: 3"));
        EXPECT_TRUE(text.contains("Наименование"));
        for (int i = 1; i <= rows; ++i)
            EXPECT_TRUE(text.contains(QString("Строка %1 ").arg(i)) || text.contains(QString("Строка %1\n").arg(i))) << i;
        EXPECT_EQ(text.contains("Итого"), rows > 1);
        if (rows == 60) {
            EXPECT_TRUE(text.contains("18300")) << "the total of 10 + 20 + ... + 600";
            if (qEnvironmentVariableIsSet("OVI_KEEP_PDF"))
                QFile::copy(file, qEnvironmentVariable("OVI_KEEP_PDF"));
        }
    }
}

TEST_F(PreviewTest, AMissingTableEndsTheWaitWindowAndShowsTheMessage)
{
    bool ended = false;
    EXPECT_FALSE(runPreviewStep(dir.path(), texts(0, false), "Невозможно открыть таблицу 'Отчет'.",
                                [&ended] { ended = true; }));
    EXPECT_TRUE(ended);
    EXPECT_EQ(messages, QStringList({"Невозможно открыть таблицу 'Отчет'."}));
    EXPECT_FALSE(shown.contains("QPrintPreviewDialog"));
}

TEST_F(PreviewTest, OnePreviewAtATime)
{
    writeReport(2);
    bool ended = false, second = true;
    onDialog = [&](QDialog &d) {
        if (qobject_cast<QPrintPreviewDialog *>(&d)) {
            EXPECT_TRUE(ended) << "the wait window ends before the preview shows";
            EXPECT_TRUE(TReportView::PreviewOpen());
            TReportView other(dir.path(), texts(2, true), "x");
            second = other.Preview();
        }
        return 0;
    };
    EXPECT_TRUE(runPreviewStep(dir.path(), texts(2, true), "x", [&ended] { ended = true; }));
    EXPECT_FALSE(second) << "a second preview is refused while the first is open";
    EXPECT_FALSE(TReportView::PreviewOpen());
    EXPECT_EQ(shown.count("QPrintPreviewDialog"), 1);
}
