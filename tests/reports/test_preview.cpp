// The printable report: its document read from a real Report.dbf, the pages its bands fall on,
// PDFs written offscreen on the paper chosen and read back with poppler's tools, the preview's
// orientation and page setup worked from the keyboard, and the preview step's failures.

#include "common/language.h"
#include "common/tables.h"
#include "common/widgets/confirmform.h"
#include "common/widgets/modal.h"
#include "platform/db/dbf.h"
#include "reports/preview/reportdocument.h"
#include "reports/preview/reportpaint.h"
#include "reports/preview/reportview.h"
#include "support/pdfwords.h"
#include "support/previewwindow.h"
#include "support/sanitizer.h"
#include "support/steps.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QToolBar>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QLabel>
#include <QPointer>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace reports;

namespace {

using testsupport::press;
using testsupport::shownPreview;
using testsupport::underThreadSanitizer;

// Builds the preview texts for a report of the given number of rows. totalBand follows split, and
// the memo has three lines with an empty middle one. The chart height grows by 20 per row plus 30,
// and its band adds 35 more. For example, 3 rows give a chart of 90 and a band of 125.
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
    // These two heights together make 20 × rows + 65, which is the height BandsOnThePages expects
    // of each chart slice for its own bars.
    t.chartHeight = rows * 20 + 30;
    t.chartBandHeight = t.chartHeight + 35;
    return t;
}

// The fixture replaces modal dialogs. Every dialog's class name goes into shown, a confirm form's
// label text goes into messages, and the dialog returns onDialog's result, or 0 when no reaction
// is set, so nothing waits for a person.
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
    // Clearing the handler keeps later tests from calling a lambda that captures this fixture
    // after the fixture is gone.
    void TearDown() override { common::setModalHandler({}); }

    // Report.dbf with rows "Строка 1".. and values 10, 20, ...
    void writeReport(int rows)
    {
        // Row i is labelled "Строка i" with the value i × 10, so three rows hold 10, 20 and 30,
        // which total 60.
        tables::ensureReportTable(dir.path());
        db::Table t = db::Table::open(dir.path(), "Report.dbf");
        for (int i = 1; i <= rows; ++i)
            t.appendRow({db::Value(QString("Строка %1").arg(i)), db::Value(qint64(i * 10))});
    }
    ReportDocument document(int rows, bool split)
    {
        // The third argument is the message that loadReportDocument passes on when the table
        // cannot be opened.
        return loadReportDocument(dir.path(), texts(rows, split), "Невозможно открыть таблицу 'Отчет'.");
    }
    QString pdf(const ReportDocument &doc, const QString &name)
    {
        // A fixed date keeps the footer text predictable for the checks that search the extracted
        // text for 10.01.2025.
        paint::printReportPdf(dir.filePath(name), doc, QDate(2025, 1, 10));
        return dir.filePath(name);
    }
    // Runs a tool and returns its standard output, waiting at most eventLimitMs. Standard error is
    // dropped, and if the tool does not start, the output read is empty.
    static QString run(const QString &program, const QStringList &args)
    {
        QProcess p;
        p.start(program, args);
        p.waitForFinished(testsupport::eventLimitMs);
        return QString::fromUtf8(p.readAllStandardOutput());
    }
    // Reads the "Pages:" line of pdfinfo's output. It gives -1 when no such line is found, which
    // then fails any comparison with a real count.
    static int pageCount(const QString &file)
    {
        for (const QString &line : run("pdfinfo", {file}).split('\n'))
            if (line.startsWith("Pages:"))
                return line.mid(6).trimmed().toInt();
        return -1;
    }

    // A fresh temporary directory per test holds Report.dbf, the configuration file and the PDFs
    // written.
    QTemporaryDir dir;
    QStringList shown, messages;
    // A test's own reaction to a dialog; the number it returns becomes that dialog's result.
    std::function<int(QDialog &)> onDialog;
};

} // namespace

// Rows come back in the order they were appended, and total() sums their values: 10 + 20 + 30 =
// 60.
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
    // For each case: the number of pages expected, the number of Total bands, and the number of
    // pieces the chart is cut into.
    struct Case {
        const char *what;
        int rows;
        bool split;
        int pages;
        int totals;
        int chartSlices;
    };
    // With no rows there is still one page, holding the title, the headings and one chart slice of
    // no bars; split adds a total band even then. Sixty rows make a chart 60 × 20 + 30 = 1230
    // high, which is cut into two slices.
    const Case cases[] = {
        {"no row, not split", 0, false, 1, 0, 1},
        {"no row, split: a total of 0", 0, true, 1, 1, 1},
        {"one row", 1, false, 1, 0, 1},
        {"rows that fill the first page; the chart on the next", 40, true, 2, 1, 1},
        {"a chart taller than a page is sliced", 60, true, 3, 1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own directory, so rows from one case never add to the next.
        QTemporaryDir here;
        tables::ensureReportTable(here.path());
        {
            // The inner block ends the Table object's life before loadReportDocument reads the
            // same file.
            db::Table t = db::Table::open(here.path(), "Report.dbf");
            for (int i = 0; i < c.rows; ++i)
                t.appendRow({db::Value(QString::number(i)), db::Value(qint64(i))});
        }
        const ReportDocument doc = loadReportDocument(here.path(), texts(c.rows, c.split), "x");
        const std::vector<ReportPage> pages = layoutReport(doc);
        EXPECT_EQ(int(pages.size()), c.pages);
        int details = 0, totals = 0, slices = 0, bars = 0;
        for (const ReportPage &p : pages) {
            for (const PlacedBand &b : p.bands) {
                // No band may reach past the body height, which keeps it clear of the footer. The
                // 1e-6 allows for rounding in summed positions.
                EXPECT_LE(b.y + b.height, layout::kBodyHeight + 1e-6) << "above the footer";
                // Each comparison yields a bool, which adds 0 or 1 to its counter.
                details += b.kind == PlacedBand::Detail;
                totals += b.kind == PlacedBand::Total;
                if (b.kind == PlacedBand::Chart) {
                    ++slices;
                    // A slice's row is the index of its first bar. It must equal the bars counted
                    // so far, so slices neither skip bars nor repeat them.
                    EXPECT_EQ(b.row, bars) << "slices follow each other";
                    // 20 per bar plus 65 is the height texts() gives a whole chart band, here
                    // applied to just the bars of this slice.
                    EXPECT_DOUBLE_EQ(b.height, b.bars * 20 + 65) << "each slice a chart with its axis";
                    bars += b.bars;
                }
            }
        }
        EXPECT_EQ(details, c.rows);
        EXPECT_EQ(totals, c.totals);
        EXPECT_EQ(slices, c.chartSlices);
        // Counting bars over all slices must give back every row exactly once.
        EXPECT_EQ(bars, c.rows);
        // Every layout has at least these two bands, so indexes 0 and 1 exist even for a report
        // with no rows.
        EXPECT_EQ(pages[0].bands[0].kind, PlacedBand::Title);
        EXPECT_EQ(pages[0].bands[1].kind, PlacedBand::Headings);
    }
}

// Repeating the phrase six times makes a title too long for one line. Its band must be more than
// 20 taller than the plain title's, and the plain one is never below kTitleMinHeight.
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
    // The skip is checked before any PDF is written, so none of the external tools are started.
    if (underThreadSanitizer)
        GTEST_SKIP() << "the thread checker's runtime fails on the fork of poppler's tools; nothing threaded here";
    // Split is only turned on for more than one row, so only the 60-row report has a total line.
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
        const QString file = here.filePath("report.pdf");
        paint::printReportPdf(file, doc, QDate(2025, 1, 10));

        // The expected page count comes from layoutReport, so the painted PDF and the layout must
        // cut the pages the same way.
        const int pages = int(layoutReport(doc).size());
        EXPECT_EQ(pageCount(file), pages);
        const QString text = run("pdftotext", {"-layout", file, "-"});
        // Pages are numbered from 1 in the footer, and the date label appears once per page.
        for (int p = 1; p <= pages; ++p)
            EXPECT_TRUE(text.contains(QString("Страница: %1").arg(p))) << p;
        EXPECT_EQ(text.count("Дата отчета:"), pages);
        EXPECT_EQ(text.count("10.01.2025"), pages) << "the date in the form of the rows' dates";
        EXPECT_TRUE(text.contains("Прохождение дверей (№2)"));
        EXPECT_TRUE(text.contains("Последних месяцев: 3"));
        EXPECT_TRUE(text.contains("Наименование"));
        for (int i = 1; i <= rows; ++i)
            EXPECT_TRUE(text.contains(QString("Строка %1 ").arg(i)) || text.contains(QString("Строка %1\n").arg(i))) << i;
        EXPECT_EQ(text.contains("Итого"), rows > 1);
        if (rows == 60) {
            // The 60 values are 10 × (1 + … + 60) = 10 × 1830 = 18300.
            EXPECT_TRUE(text.contains("18300")) << "the total of 10 + 20 + ... + 600";
            // When OVI_KEEP_PDF is set, the 60-row PDF is copied to that path so it can be looked
            // at.
            if (qEnvironmentVariableIsSet("OVI_KEEP_PDF"))
                QFile::copy(file, qEnvironmentVariable("OVI_KEEP_PDF"));
        }
    }
}

namespace {

using testsupport::pdfWords;
using testsupport::Word;

// The chart's texts are 8 pt, the table's 10 pt.
bool inChart(const Word &w)
{
    // Any word drawn under 10 units high is taken to be chart text; table words are taller.
    return w.height < 10;
}

// The value axes of a page: lines of the chart holding three numbers or more, the first 0.
int axesOn(const std::vector<Word> &page)
{
    // Groups the chart's whole numbers by their baseline rounded to a unit. A line holding at
    // least three numbers, the first of which is "0", counts as one value axis. Words that fail to
    // parse as numbers, or that are table-sized, are left out.
    QMap<int, QStringList> lines;
    for (const Word &w : page) {
        bool number = false;
        // toLongLong sets number only when the whole word parses, so labels and dates never count.
        w.text.toLongLong(&number);
        if (number && inChart(w))
            lines[int(std::lround(w.y))] << w.text;
    }
    int axes = 0;
    for (const QStringList &numbers : lines)
        axes += numbers.size() >= 3 && numbers.first() == "0";
    return axes;
}

} // namespace

// Long labels are written into the PDF and read back word by word. Every page with bars must have
// exactly one axis and at least two bars, a page without bars must have no axis, and the chart's
// labels must start within half a unit of the table's left edge.
TEST_F(PreviewTest, EverySliceOfAChartHasItsAxisNoSliceIsALoneBarAndTheLabelsAlignWithTheTable)
{
    if (underThreadSanitizer)
        GTEST_SKIP() << "the thread checker's runtime fails on the fork of poppler's tools; nothing threaded here";
    // 52 and 80 rows left the chart's last page with no bar or a single one; 3 fits one page.
    for (int rows : {3, 52, 80, 130}) {
        SCOPED_TRACE(rows);
        QTemporaryDir here;
        tables::ensureReportTable(here.path());
        {
            db::Table t = db::Table::open(here.path(), "Report.dbf");
            // Long labels, as a door entry with its name makes them.
            for (int i = 1; i <= rows; ++i)
                t.appendRow({db::Value(QString("Строка %1 из выставочного зала в главный >").arg(i)), db::Value(qint64(i * 10))});
        }
        const ReportDocument doc = loadReportDocument(here.path(), texts(rows, true), "x");
        const QString file = pdf(doc, QString("chart%1.pdf").arg(rows));
        if (qEnvironmentVariableIsSet("OVI_KEEP_PDF"))
            QFile::copy(file, qEnvironmentVariable("OVI_KEEP_PDF") + QString::number(rows) + ".pdf");
        const std::vector<std::vector<Word>> pages = pdfWords(file);
        ASSERT_EQ(int(pages.size()), pageCount(file));
        int bars = 0;
        // 1e9 is larger than any position on the page, so the first word found sets each edge.
        double tableEdge = 1e9, labelEdge = 1e9;
        for (size_t p = 0; p < pages.size(); ++p) {
            SCOPED_TRACE(p + 1);
            int barsHere = 0;
            for (const Word &w : pages[p]) {
                // Only the first word of each label is counted, so every bar or table row counts
                // once. Small words belong to the chart and larger ones to the table.
                if (w.text != "Строка")
                    continue;
                if (inChart(w)) {
                    ++barsHere;
                    labelEdge = std::min(labelEdge, w.x);
                } else {
                    tableEdge = std::min(tableEdge, w.x);
                }
            }
            bars += barsHere;
            const int axes = axesOn(pages[p]);
            if (barsHere > 0) {
                EXPECT_EQ(axes, 1) << "each slice of the chart has its value axis";
                // std::min(rows, 2) would let a one-row report pass with a single bar; the sizes
                // used here always require two.
                EXPECT_GE(barsHere, std::min(rows, 2)) << "a slice of a single bar";
            } else {
                EXPECT_EQ(axes, 0) << "an axis without bars";
            }
        }
        EXPECT_EQ(bars, rows) << "every bar once";
        // The two checks together hold the chart's leftmost label within 0.5 of the table's
        // leftmost row.
        EXPECT_GE(labelEdge, tableEdge - 0.5) << "the chart's labels start left of the table";
        EXPECT_LE(labelEdge, tableEdge + 0.5) << "the longest labels start at the table's edge";
    }
}

TEST_F(PreviewTest, TheFooterDateHasTheRowsFormInEveryLanguage)
{
    if (underThreadSanitizer)
        GTEST_SKIP() << "the thread checker's runtime fails on the fork of poppler's tools; nothing threaded here";
    // The interface language chosen as the programs choose it: by the language file loaded.
    QTemporaryDir program;
    // Empty language files are enough here: loadLanguageFile selects the interface language by the
    // name of the file it loads.
    QDir().mkpath(program.filePath("Languages"));
    for (const char *name : {"Eng_rpt.ini", "Rus_rpt.ini"}) {
        QFile f(program.filePath(QString("Languages/") + name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // A text set with no keys, so loading a file changes only the language chosen.
    common::InterfaceTexts none{std::vector<common::LanguageKey>{}};
    // The scope guard restores the Russian file even when an ASSERT leaves the test early, so
    // later tests keep their language.
    const auto restore = qScopeGuard([&] { common::loadLanguageFile(none, program.path(), "Rus_rpt.ini"); });
    writeReport(2);
    for (const char *language : {"Rus_rpt.ini", "Eng_rpt.ini"}) {
        SCOPED_TRACE(language);
        common::loadLanguageFile(none, program.path(), language);
        const QString text = run("pdftotext", {"-layout", pdf(document(2, true), "dated.pdf"), "-"});
        // In both languages the footer must show the same label and the 10.01.2025 form, and the
        // short form 1/10/25 must not appear.
        EXPECT_EQ(text.count("Дата отчета: 10.01.2025"), 1) << text.toStdString();
        EXPECT_FALSE(text.contains("1/10/25"));
    }
}

TEST_F(PreviewTest, AMissingTableEndsTheWaitWindowAndShowsTheMessage)
{
    // Here dir holds no Report.dbf. runPreviewStep must return false, still call the callback that
    // ends the wait window, and show the message through a confirm form, with no preview dialog
    // opened.
    bool ended = false;
    EXPECT_FALSE(runPreviewStep(dir.path(), texts(0, false), "Невозможно открыть таблицу 'Отчет'.",
                                [&ended] { ended = true; }));
    EXPECT_TRUE(ended);
    EXPECT_EQ(messages, QStringList({"Невозможно открыть таблицу 'Отчет'."}));
    EXPECT_FALSE(shown.contains("QPrintPreviewDialog"));
}

TEST_F(PreviewTest, ANewPreviewReplacesTheOneShown)
{
    writeReport(2);
    bool ended = false, second = false;
    int previews = 0;
    QPointer<QDialog> first;
    bool firstClosed = false;
    // The first preview opens a second view from inside its own modal handler. Opening that second
    // preview must close the first one.
    onDialog = [&](QDialog &d) {
        // Only the first preview reacts, so the nested preview returns 0 at once and does not open
        // yet another view.
        if (qobject_cast<QPrintPreviewDialog *>(&d) && ++previews == 1) {
            EXPECT_TRUE(ended) << "the wait window ends before the preview shows";
            EXPECT_TRUE(TReportView::PreviewOpen());
            first = &d;
            QObject::connect(&d, &QDialog::finished, [&] { firstClosed = true; });
            TReportView other(dir.path(), texts(2, true), "x");
            second = other.Preview();
            EXPECT_TRUE(firstClosed) << "the earlier preview closes for the new one";
        }
        return 0;
    };
    EXPECT_TRUE(runPreviewStep(dir.path(), texts(2, true), "x", [&ended] { ended = true; }));
    EXPECT_TRUE(second);
    EXPECT_FALSE(TReportView::PreviewOpen());
    // Both the replaced preview and the one that replaced it went through the modal handler.
    EXPECT_EQ(shown.count("QPrintPreviewDialog"), 2);
}

namespace {

// The size of a PDF's first page in points, as pdfinfo reads it.
QSizeF pdfPageSize(const QString &file)
{
    // Parses pdfinfo's "Page size: W x H pts" line. It gives an empty QSizeF when there is no
    // match, which then fails the EXPECT_NEAR checks.
    QProcess p;
    p.start("pdfinfo", {file});
    p.waitForFinished(testsupport::eventLimitMs);
    static const QRegularExpression size(R"(Page size:\s+([\d.]+) x ([\d.]+) pts)");
    const QRegularExpressionMatch m = size.match(QString::fromUtf8(p.readAllStandardOutput()));
    return m.hasMatch() ? QSizeF(m.captured(1).toDouble(), m.captured(2).toDouble()) : QSizeF();
}

// 72 points per inch divided by 25.4 mm per inch is about 2.835 points per millimetre, so a 15 mm
// margin is about 42.5 points.
constexpr double kPointsPerMm = 72 / 25.4;

} // namespace

TEST_F(PreviewTest, ThePagesFollowThePaperItsOrientationAndMargins)
{
    if (underThreadSanitizer)
        GTEST_SKIP() << "the thread checker's runtime fails on the fork of poppler's tools; nothing threaded here";
    writeReport(60);
    const ReportDocument doc = document(60, true);
    const auto paper = [](QPageSize::PageSizeId size, QPageLayout::Orientation o, QMarginsF mm) {
        return QPageLayout(QPageSize(size), o, mm, QPageLayout::Millimeter);
    };
    // The margins in order are left, top, right and bottom: 15, 5, 10 and 10 mm. The keyboard test
    // expects the same four values in the page setup.
    const QMarginsF report(15, 5, 10, 10);
    struct Case {
        const char *what;
        QPageLayout layout;
        QSizeF points;   // the PDF's page
    };
    // A4 is 595.3 × 841.9 points. Landscape swaps the two sides, A5 is half of A4, and A3 is
    // double it.
    const Case cases[] = {
        {"the report's page", layout::reportPageLayout(), {595.3, 841.9}},
        {"A4 landscape", paper(QPageSize::A4, QPageLayout::Landscape, report), {841.9, 595.3}},
        {"A5: the bands drawn smaller", paper(QPageSize::A5, QPageLayout::Portrait, report), {419.5, 595.3}},
        {"A5 landscape, wide margins", paper(QPageSize::A5, QPageLayout::Landscape, {30, 20, 30, 20}), {595.3, 419.5}},
        {"A3", paper(QPageSize::A3, QPageLayout::Portrait, report), {841.9, 1190.6}},
    };
    int portraitPages = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case writes the same file again, so the size and word checks always read that
        // case's output.
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        const QString file = dir.filePath("paper.pdf");
        printer.setOutputFileName(file);
        printer.setPageLayout(c.layout);
        paint::printReport(printer, doc, QDate(2025, 1, 10));

        const QSizeF size = pdfPageSize(file);
        EXPECT_NEAR(size.width(), c.points.width(), 1);
        EXPECT_NEAR(size.height(), c.points.height(), 1);
        const int pages = pageCount(file);
        // The page count must match a layout made for this paper, so A5 and A3 are each checked
        // against their own count.
        EXPECT_EQ(pages, int(layoutReport(doc, layout::pageOf(c.layout)).size()));
        // portraitPages is only set by the first case, so the landscape comparison relies on the
        // report's page being listed first.
        if (c.layout == layout::reportPageLayout()) {
            portraitPages = pages;
        } else if (c.layout.orientation() == QPageLayout::Landscape && c.layout.pageSize().id() == QPageSize::A4) {
            EXPECT_GT(pages, portraitPages) << "a landscape page holds fewer rows";
        }

        // Everything inside the margins, the table's left edge on the left margin's side.
        const QMarginsF m = c.layout.margins(QPageLayout::Millimeter) * kPointsPerMm;
        const std::vector<std::vector<Word>> words = pdfWords(file);
        ASSERT_EQ(int(words.size()), pages);
        double left = 1e9;
        for (const std::vector<Word> &page : words) {
            for (const Word &w : page) {
                left = std::min(left, w.x);
                // Half a point, or one point on the right, allows for rounding in the positions
                // read back from the PDF.
                EXPECT_GE(w.x, m.left() - 0.5) << w.text.toStdString();
                EXPECT_LE(w.right, size.width() - m.right() + 1) << w.text.toStdString();
                EXPECT_GE(w.y, m.top() - 0.5) << w.text.toStdString();
                EXPECT_LE(w.y + w.height, size.height() - m.bottom() + 0.5) << w.text.toStdString();
            }
            const QStringList texts = [&page] {
                QStringList t;
                for (const Word &w : page)
                    t << w.text;
                return t;
            }();
            EXPECT_TRUE(texts.contains("Страница:")) << "the footer on every page";
        }
        // The leftmost word on any page must lie within 25 points of the left margin, so the bands
        // are not pushed across the page.
        EXPECT_LT(left, m.left() + 25) << "the bands start at the left margin";
    }
}

namespace {

// Returns the tool button only when its default action has exactly the text name, and null for
// every other widget.
QToolButton *buttonOf(QWidget *w, const char *name)
{
    auto *b = qobject_cast<QToolButton *>(w);
    return b && b->defaultAction() && b->defaultAction()->text() == name ? b : nullptr;
}

// Tab from the focused control until pressed(focus) holds, at most a round of the window.
QStringList tabUntil(const std::function<bool(QWidget *)> &reached)
{
    QStringList passed;
    // Stops after 40 presses if reached never holds; passed then names each focused control for
    // the failure message.
    for (int i = 0; i < 40 && !reached(QApplication::focusWidget()); ++i) {
        press(Qt::Key_Tab);
        QWidget *f = QApplication::focusWidget();
        auto *b = qobject_cast<QToolButton *>(f);
        // Each entry is the button's action text, otherwise the widget's class name, or empty when
        // nothing has focus.
        passed << (b && b->defaultAction() ? b->defaultAction()->text() : f ? QString(f->metaObject()->className()) : "");
    }
    return passed;
}

} // namespace

TEST_F(PreviewTest, LandscapeAndPageSetupFromTheKeyboardReachThePreviewAndThePrintedPage)
{
    if (underThreadSanitizer)
        GTEST_SKIP() << "the thread checker's runtime fails on the fork of poppler's tools; nothing threaded here";
    // With the handler cleared, the preview, the page setup and the print dialog run modally for
    // real. Steps drives them by key presses.
    common::setModalHandler({});   // the preview, the page setup and the print dialog for real
    writeReport(60);
    const QString file = dir.filePath("setup.pdf");
    QPrintPreviewDialog *preview = nullptr;
    QPrinter *printer = nullptr;
    QStringList margins, commands;
    QString paperShown;
    using testsupport::Steps;
    // Returns the active modal widget only when it is visible and of the class named, and null
    // otherwise.
    const auto modal = [](const char *className) {
        QWidget *w = QApplication::activeModalWidget();
        return w && w->isVisible() && w->inherits(className) ? w : nullptr;
    };
    // Each step names a state, gives the check that it has been reached, and the keys sent once it
    // has. waitingFor() later names the step not reached, or nothing when all were. ClosePreview
    // is given as the last argument.
    Steps steps(
        {
            {"preview shown",
             [&] {
                 preview = shownPreview();
                 // Waiting until the window is active makes sure the key presses reach the preview
                 // and not another window.
                 return preview && QTest::qWaitForWindowActive(preview, 100);
             },
             [&] {
                 printer = preview->printer();
                 const QStringList passed = tabUntil([](QWidget *f) { return buttonOf(f, "Landscape"); });
                 ASSERT_TRUE(buttonOf(QApplication::focusWidget(), "Landscape")) << passed.join(", ").toStdString();
                 press(Qt::Key_Space);
             }},
            {"landscape", [&] { return printer->pageLayout().orientation() == QPageLayout::Landscape; },
             [&] { press(Qt::Key_F10); }},
            {"menu of commands", [] { return qobject_cast<QMenu *>(QApplication::activePopupWidget()); },
             [&] {
                 // Every command with a letter of its own; the letter of page setup chooses it.
                 auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
                 // The text before a tab is the command, and the shortcut follows the tab. Each
                 // command must carry a mnemonic of its own.
                 QSet<QChar> letters;
                 QChar setup;
                 for (QAction *a : menu->actions()) {
                     if (a->isSeparator())
                         continue;
                     const QString text = a->text().section(u'\t', 0, 0);
                     const qsizetype amp = text.indexOf(u'&');
                     ASSERT_GE(amp, 0) << text.toStdString();
                     // The character after '&' is the mnemonic. It is lowercased so that "P" and
                     // "p" count as the same letter.
                     const QChar letter = text[amp + 1].toLower();
                     EXPECT_FALSE(letters.contains(letter)) << text.toStdString();
                     letters.insert(letter);
                     // Commands are kept with the '&' removed so the list check at the end can
                     // compare plain names.
                     commands << QString(text).remove(u'&');
                     if (commands.last() == "Page setup")
                         setup = letter;
                 }
                 ASSERT_FALSE(setup.isNull());
                 // Clicking the letter on the open menu chooses Page setup, the same as the user
                 // typing it.
                 QTest::keyClick(menu, setup.toLatin1());
             }},
            {"page setup", [&] { return modal("QPageSetupDialog"); },
             [&] {
                 QWidget *d = modal("QPageSetupDialog");
                 // The margins are read before anything changes, so they are the values the
                 // report's layout brought into the dialog.
                 for (const char *name : {"leftMargin", "topMargin", "rightMargin", "bottomMargin"})
                     margins << QString::number(d->findChild<QDoubleSpinBox *>(name)->value());
                 auto *size = d->findChild<QComboBox *>("pageSizeCombo");
                 paperShown = size->currentText();
                 size->setFocus();
                 // The A5 entry is picked by the start of its text, and Return accepts the dialog
                 // with that paper.
                 size->setCurrentIndex(size->findText("A5", Qt::MatchStartsWith));
                 press(Qt::Key_Return);
             }},
            {"A5", [&] { return !modal("QDialog") && printer->pageLayout().pageSize().id() == QPageSize::A5; },
             [&] { press(Qt::Key_P, Qt::ControlModifier); }},
            {"print dialog", [&] { return modal("QPrintDialog"); },
             [&] {
                 QWidget *d = modal("QPrintDialog");
                 // The output file field must be enabled. The typed path replaces the selected
                 // text, so the PDF goes to file.
                 auto *output = d->findChild<QLineEdit *>("filename");
                 ASSERT_TRUE(output && output->isEnabled());
                 output->setFocus();
                 output->selectAll();
                 QTest::keyClicks(output, file);
                 press(Qt::Key_Return);
             }},
            {"printed", [&] { return !modal("QDialog") && QFileInfo(file).size() > 0; }, [&] { preview->close(); }},
        },
        [] { TReportView::ClosePreview(); });
    // Preview blocks while the preview dialog runs, and the steps advance during that time.
    TReportView view(dir.path(), texts(60, true), "x");
    view.Preview();
    // From here on any dialog returns 0 at once, so the checks below cannot be held up by a window
    // that is still open.
    common::setModalHandler([](QDialog &) { return 0; });
    EXPECT_EQ(steps.waitingFor().toStdString(), "");
    EXPECT_EQ(margins, QStringList({"15", "5", "10", "10"})) << "the report's margins in millimetres";
    EXPECT_EQ(paperShown.left(2), "A4");
    for (const char *command : {"Fit width", "Fit page", "Zoom out", "Zoom in", "Portrait", "Landscape", "First page",
                                "Previous page", "Next page", "Last page", "Show single page", "Show facing pages",
                                "Show overview of all pages", "Page setup", "Print"})
        EXPECT_TRUE(commands.contains(command)) << command;
    // A5 landscape is 595.3 × 419.5 points, which shows that both the paper and the orientation
    // reached the printed page.
    const QSizeF size = pdfPageSize(file);
    EXPECT_NEAR(size.width(), 595.3, 1) << "A5 landscape";
    EXPECT_NEAR(size.height(), 419.5, 1);
}

TEST_F(PreviewTest, ExportStandsBesidePrintingAndSavesTheWorkbookOrCsvRemembersTheFolderAndAsksBeforeReplacing)
{
    writeReport(3);
    QTemporaryDir folder;
    ExportSettings settings;
    // The export folder and the chosen format are remembered in this file. The second half of the
    // test reads it back.
    settings.configFile = dir.filePath("config_rpt.ini");
    PreviewText text = texts(3, true, "Неделя по залам");
    // The offered file name is the title, a space and this period name, followed by the format's
    // extension.
    text.periodName = "2026-12-07_2026-12-13";
    QStringList names, filters, folders;
    int exports = 0;
    // Each export: the file name typed, the form chosen, and the answer to the dialog.
    struct Answer {
        QString file, filter;
        int result;
    };
    std::vector<Answer> answers;
    QPrintPreviewDialog *preview = nullptr;
    // When the preview shows, the export action is checked to stand after Print on the toolbar
    // with its text and Ctrl+E, and then triggered four times. The file dialogs are answered from
    // answers in order.
    onDialog = [&](QDialog &d) {
        if (auto *p = qobject_cast<QPrintPreviewDialog *>(&d)) {
            preview = p;
            auto *bar = p->findChild<QToolBar *>();
            QAction *exportAction = p->findChild<QAction *>("actionExport");
            EXPECT_TRUE(bar && exportAction);
            if (!bar || !exportAction)
                return 0;
            const QList<QAction *> actions = bar->actions();
            const qsizetype at = actions.indexOf(exportAction);
            EXPECT_GT(at, 0);
            if (at <= 0)
                return 0;
            EXPECT_EQ(actions[at - 1]->text(), "Print") << "beside printing";
            EXPECT_EQ(exportAction->text(), "Экспорт…");
            EXPECT_EQ(exportAction->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_E));
            EXPECT_TRUE(qobject_cast<QToolButton *>(bar->widgetForAction(exportAction)));
            // Four triggers give five file dialogs: after the third, the replace question gets 0
            // here, and the file dialog comes back once more.
            for (int i = 0; i < 4; ++i)
                exportAction->trigger();
            return 0;
        }
        if (auto *f = qobject_cast<QFileDialog *>(&d)) {
            ++exports;
            names << f->findChild<QLineEdit *>("fileNameEdit")->text();
            filters << f->selectedNameFilter();
            folders << f->directory().absolutePath();
            // When no answer is left, 0 is returned as the result and no file is chosen.
            if (answers.empty())
                return 0;
            const Answer a = answers.front();
            answers.erase(answers.begin());
            f->selectNameFilter(a.filter);
            f->selectFile(a.file);
            return a.result;
        }
        if (auto *confirm = qobject_cast<TConfirmForm *>(&d)) {
            EXPECT_EQ(confirm->parentWidget(), preview) << "the question is the preview's box";
        }
        return 0;
    };
    const QString xlsx = folder.filePath("halls.xlsx"), csv = folder.filePath("halls.csv");
    // The answers, traced in order: the workbook is saved; "halls" with the CSV filter becomes
    // halls.csv; halls.csv again raises the replace question, after which the dialog is cancelled;
    // and the last export, a workbook, is cancelled.
    answers = {{xlsx, "Книга Excel (*.xlsx)", QDialog::Accepted},
               // The other form, the name typed without its extension.
               {folder.filePath("halls"), "Файл CSV (*.csv)", QDialog::Accepted},
               // The same file again: the question, answered No, and the dialog again, cancelled.
               {csv, "Файл CSV (*.csv)", QDialog::Accepted},
               {csv, "Файл CSV (*.csv)", QDialog::Rejected},
               {xlsx, "Книга Excel (*.xlsx)", QDialog::Rejected}};
    TReportView view(dir.path(), text, "x");
    view.setExport(settings);
    view.Preview();
    ASSERT_TRUE(preview);
    // Five file dialogs in all, as traced in the answers above.
    EXPECT_EQ(exports, 5);
    EXPECT_EQ(names.value(0), "Неделя по залам 2026-12-07_2026-12-13.xlsx") << "the name and period offered";
    EXPECT_EQ(filters.value(0), "Книга Excel (*.xlsx)");
    // The second dialog opens in the folder of the first export. The third offers CSV because the
    // second export saved a CSV.
    EXPECT_EQ(folders.value(1), folder.path()) << "the folder of the last export";
    EXPECT_EQ(filters.value(2), "Файл CSV (*.csv)") << "the form of the last export";
    EXPECT_EQ(names.value(2), "Неделя по залам 2026-12-07_2026-12-13.csv");
    // The only message is the replace question for the CSV, asked once.
    EXPECT_EQ(messages, QStringList{"Файл '" + csv + "' уже существует. Заменить его?"});
    EXPECT_TRUE(QFile(xlsx).size() > 0);
    QFile c(csv);
    ASSERT_TRUE(c.open(QIODevice::ReadOnly));
    // The CSV starts with a UTF-8 byte order mark and ends each line with CRLF. It holds the
    // title, the memo lines with the empty one kept, a blank line, the heading, the rows and the
    // total of 60. The memo line containing ';' is quoted because ';' is the separator.
    EXPECT_EQ(c.readAll(), "\xEF\xBB\xBFНеделя по залам\r\nПоследних месяцев: 3\r\n\r\n\"Список дверей: 01 1 >; 01 2 <\"\r\n\r\n"
                           "Наименование;Значение\r\nСтрока 1;10\r\nСтрока 2;20\r\nСтрока 3;30\r\nИтого;60\r\n");
    // A folder refused: the message names the file, the reason and what to do; nothing is left.
    // The box is the preview's; then the file dialog again with the name as typed, and the
    // refused folder is not remembered.
    messages.clear();
    QStringList shownNames;
    std::vector<const QWidget *> owners;
    // One export is triggered, into /proc. The first file dialog is accepted, and any later one is
    // rejected so the loop ends.
    onDialog = [&](QDialog &d) {
        if (auto *p = qobject_cast<QPrintPreviewDialog *>(&d)) {
            preview = p;
            p->findChild<QAction *>("actionExport")->trigger();
            return 0;
        }
        if (auto *confirm = qobject_cast<TConfirmForm *>(&d))
            owners.push_back(confirm->parentWidget());
        if (auto *f = qobject_cast<QFileDialog *>(&d)) {
            shownNames << f->directory().absolutePath() + " " + f->findChild<QLineEdit *>("fileNameEdit")->text();
            if (shownNames.size() > 1)
                return int(QDialog::Rejected);
            f->selectNameFilter("Файл CSV (*.csv)");
            // The name is typed without an extension, and the CSV filter makes it /proc/halls.csv.
            f->selectFile("/proc/halls");
            return int(QDialog::Accepted);
        }
        return 0;
    };
    view.Preview();
    ASSERT_EQ(messages.size(), 1);
    // The refusal starts with the full path, extension included, and no file is left behind.
    EXPECT_TRUE(messages[0].startsWith("Отчет не сохранен в файл '/proc/halls.csv'")) << messages[0].toStdString();
    EXPECT_FALSE(QFile::exists("/proc/halls.csv"));
    EXPECT_EQ(owners, std::vector<const QWidget *>{preview}) << "the refusal is the preview's box";
    ASSERT_EQ(shownNames.size(), 2);
    // The dialog reopens in /proc with the name as it was typed.
    EXPECT_EQ(shownNames[1], "/proc halls") << "back to the file dialog with the name as typed";
    QFile config(settings.configFile);
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    const QByteArray remembered = config.readAll();
    EXPECT_TRUE(remembered.contains(QFile::encodeName(folder.path()))) << remembered.toStdString();
    // The configuration still holds the folder of the earlier export and never the refused /proc.
    EXPECT_FALSE(remembered.contains("/proc")) << remembered.toStdString();
}
