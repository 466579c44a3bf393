// The archive of one day under offscreen Qt on a real day table and directories: names from the
// directories (unknown ones empty), the start event and the direction codes as words, the row
// count, opening on the last row, search and filter on its rows, and a missing table refused;
// a day of 400,000 rows (more than the dataset keeps read) searched and filtered, and a day too
// large to show refused with a message in the interface language.

#include "common/widgets/confirmform.h"
#include "common/language.h"
#include "common/widgets/modal.h"
#include "common/tables.h"
#include "server/base/texts.h"
#include "server/forms/directoryform.h"
#include "server/forms/formarch.h"
#include "server/forms/searchform.h"
#include "platform/dbgrid/dbgrid.h"
#include "support/asuser.h"
#include "support/bulktable.h"
#include "support/tempdir.h"

#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QButtonGroup>
#include <QAbstractButton>
#include <QHeaderView>
#include <QTemporaryDir>
#include <QToolButton>

#include <cstring>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

using namespace server;
using db::Value;

namespace {

// The one day every test opens; SetUp gives it a table, and the day after it has none, which is
// what AMissingDayTableIsRefused opens.
const QDate kDay(2026, 12, 12);

// Each test gets a fresh temporary directory that holds the day table and the controller and hall
// directories, along with the built-in interface texts.
class Archive : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Built from the server's keys with no language file loaded, so these are the built-in texts;
    // the last test sets them beside an English set loaded from its file.
    common::InterfaceTexts texts{serverLanguageKeys()};

    void SetUp() override
    {
        // The day table and both directories are created empty first; the rows below are appended
        // to these files.
        for (const tables::Layout &l : {tables::dayTable(kDay), tables::spCount(), tables::spArea()})
            tables::createTable(dir.path(), l);
        {
            // Each directory table lives in its own block, so its handle is gone before the next
            // table is opened and before any form reads the files.
            db::Table t = tables::openDirectoryTable(dir.path(), tables::spCount());
            // Controller "01" has a 30-character name, the one NamesAreShownWholeAndNumbersRight
            // measures.
            t.appendRow({Value("01"), Value("Контроллер главного входа № 30"), Value("000001"), Value(1), Value(false)});
        }
        {
            db::Table t = tables::openDirectoryTable(dir.path(), tables::spArea());
            t.appendRow({Value("01"), Value("Касса"), Value("00:00"), Value(true), Value(false)});
            // Hall "99" is named so the start event's hall shows a name; hall "02" has no entry,
            // so the rows that name it show an empty name.
            t.appendRow({Value("99"), Value("Улица"), Value("00:00"), Value(true), Value(false)});
        }
        // Seven rows in all: the start event, five passes of controller "01", and one pass of
        // controller "07", which the directory lacks.
        db::Table day = db::Table::open(dir.path(), tables::dayTable(kDay).fileName);
        //         controller door time       in out direction hall1 hall2
        day.appendRow({Value("01"), Value("0"), Value("08:00:00"), Value(0), Value(0), Value(9), Value("99"), Value("99")});
        // Rows 1 to 5 take direction codes 0, 1, 7, 8 and 5, with COUNT_1 = d * 10, that is 0, 10,
        // 70, 80 and 50; the search test relies on these counts.
        for (int d : {0, 1, 7, 8, 5})
            day.appendRow({Value("01"), Value("1"), Value("08:05:00"), Value(d * 10), Value(1), Value(d), Value("01"),
                           Value("02")});
        // The last row has no direction value and COUNT_1 300; the first test expects it shown as
        // "1->2", like codes 0 and 5.
        day.appendRow({Value("07"), Value("2"), Value("08:10:00"), Value(300), Value(2), Value(), Value("01"), Value("99")});
    }
    // Clears the handler a test installed, so a later test's dialogs are not answered by a lambda
    // that captured this test's form and texts.
    void TearDown() override { common::setModalHandler({}); }

    // The text the grid's table shows for a field found by name, so the checks do not depend on
    // column order.
    static QString shown(const TFormArch &f, int row, const char *field)
    {
        return f.tblTabArch.textAt(row, f.tblTabArch.fieldIndex(QString::fromLatin1(field)));
    }
    // The day's table rewritten with rows rows of controller "01", door 1, halls "01" and "02",
    // COUNT_1 = row % 1000; the row given is controller "02" instead.
    void writeDay(quint32 rows, quint32 otherController)
    {
        // db::Table::find gives the path of the file SetUp created; it is deleted before the new
        // file is written in its place.
        QFile::remove(db::Table::find(dir.path(), tables::dayTable(kDay).fileName));
        testsupport::writeTable(dir.path(), tables::dayTable(kDay).fileName, tables::dayTable(kDay).fields, rows,
                                [&](quint32 i, char *r) {
                                    char fields[32];
                                    // Each record is fixed-width text: a leading blank, the
                                    // controller code, door 1, the time, then COUNT_1 as i % 1000
                                    // and COUNT_2 as i % 7 in five digits each, then the direction
                                    // and the halls "01" and "02". For the last of 400,000 rows, i
                                    // = 399999 gives COUNT_1 999.
                                    std::snprintf(fields, sizeof fields, " %s108:00:00%5u%5u00102",
                                                  i == otherController ? "02" : "01", i % 1000, i % 7);
                                    std::memcpy(r, fields, 28);
                                });
    }
};

TEST_F(Archive, ShowsNamesAndEventsAndOpensOnTheLastRow)
{
    TFormArch form(nullptr, kDay, dir.path(), texts);
    // The first status pane counts the seven rows appended in SetUp.
    EXPECT_EQ(form.RzStatusPane1->text(), "7");
    // Row index 6 is the last of the seven, and the form opens on it.
    EXPECT_EQ(form.tblTabArch.row(), 6);
    EXPECT_EQ(form.Model->columnCount(), 11);
    EXPECT_EQ(form.RzStatusPane4->text(), texts[tx::tf11]);
    // The start event: no door, "Пуск", the hall "99" named.
    EXPECT_EQ(shown(form, 0, "NUM_DOOR"), "");
    // Direction code 9 on the start row is shown as this word rather than as a pair of halls.
    EXPECT_EQ(shown(form, 0, "DIRECTION"), "Пуск");
    EXPECT_EQ(shown(form, 0, "NameA1"), "Улица");
    EXPECT_EQ(shown(form, 0, "Name"), "Контроллер главного входа № 30");
    // The expected direction text for rows 1 to 6 follows the codes 0, 1, 7, 8, 5 and the empty
    // value; codes 7 and 8 take interface texts.
    const QStringList directions = {"1->2", "2->1", texts[tx::tf08], texts[tx::tf07], "1->2", "1->2"};
    for (int row = 1; row <= 6; ++row)
        EXPECT_EQ(shown(form, row, "DIRECTION"), directions[row - 1]) << row;
    // Unknown controller and hall: empty names.
    EXPECT_EQ(shown(form, 6, "Name"), "");
    EXPECT_EQ(shown(form, 1, "NameA2"), "");
    EXPECT_EQ(shown(form, 6, "NUM_DOOR"), "2");
    // The find-next button stays disabled until a search has been made.
    EXPECT_FALSE(form.RzToolButton7->isEnabled());
    form.FindNextClick();   // nothing before a search
    EXPECT_EQ(form.tblTabArch.row(), 6);
}

TEST_F(Archive, SearchAndFilterWorkOnItsRows)
{
    TFormArch form(nullptr, kDay, dir.path(), texts);
    // The search and filter dialogs are filled as an operator would fill them. textEdited is
    // emitted by hand because QLineEdit::setText does not emit it, so whatever the dialogs do on
    // an edit still runs.
    common::setModalHandler([&](QDialog &d) {
        if (auto *s = qobject_cast<TSearchForm *>(&d)) {
            s->show();
            s->ListBox1->setCurrentRow(4);   // "Кол-во 1->2": a title with > in it
            s->RadioGroup2->button(4)->click();
            s->Edit1->setText("50");
            emit s->Edit1->textEdited("50");
            s->btnSearch->click();
        } else if (auto *f = qobject_cast<TFilterForm *>(&d)) {
            f->show();
            f->ListBox1->setCurrentItem(f->ListBox1->findItems(texts[tx::tf01], Qt::MatchExactly).value(0));
            f->Edit1->setText("01");
            emit f->Edit1->textEdited("01");
            f->btnFilter->click();
        }
        // The dialog's own result is returned, as its buttons set it.
        return d.result();
    });
    form.FindClick();
    // From the top, COUNT_1 runs 0, 0, 10, 70, 80, 50, 300, so row 3 is the first match even
    // though the form was on row 6.
    EXPECT_EQ(form.tblTabArch.row(), 3);   // COUNT_1 70 >= 50 as a number
    EXPECT_TRUE(form.RzToolButton7->isEnabled());
    // The next match after row 3 is row 4.
    form.FindNextClick();
    EXPECT_EQ(form.tblTabArch.row(), 4);   // 80
    form.FilterClick();
    EXPECT_TRUE(form.filterOn());
    // The filter on controller "01" leaves rows 0 to 5; row 6 belongs to controller "07".
    EXPECT_EQ(form.tblTabArch.recordCount(), 6);
    EXPECT_EQ(form.RzStatusPane1->text(), "7");   // the count is the day's
    // A second click takes the filter off.
    form.FilterClick();
    EXPECT_FALSE(form.tblTabArch.filtered());
}

TEST_F(Archive, NamesAreShownWholeAndNumbersRight)
{
    TFormArch form(nullptr, kDay, dir.path(), texts);
    // The form is shown so the columns get their laid-out widths before they are measured.
    form.show();
    const QString name = "Контроллер главного входа № 30";
    // Checks the test's own data: the name has exactly 30 characters.
    ASSERT_EQ(name.size(), 30);
    const dbgrid::DBGrid *grid = form.RzDBGrid3;
    // Column 1 must be wider than the name's pixel width in the grid's font, so the name is not
    // cut.
    EXPECT_GT(grid->columnWidth(1), grid->fontMetrics().horizontalAdvance(name)) << "a 30-character name whole";
    for (int c = 0; c < form.Model->columnCount(); ++c)
        EXPECT_GE(grid->columnWidth(c), grid->horizontalHeader()->sectionSizeHint(c)) << "the title whole: " << c;
    // Takes the horizontal part of a row-1 cell's alignment, with the vertical flags masked off.
    auto horizontal = [&](int column) {
        return form.Model->index(1, column).data(Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignHorizontal_Mask;
    };
    EXPECT_EQ(horizontal(4), Qt::AlignRight) << "COUNT_1";
    EXPECT_EQ(horizontal(5), Qt::AlignRight) << "COUNT_2";
    EXPECT_EQ(horizontal(6), Qt::AlignLeft) << "the direction in words";
    EXPECT_EQ(horizontal(1), Qt::AlignLeft);
}

TEST_F(Archive, AMissingDayTableIsRefused)
{
    try {
        // The directory holds no table for the day after kDay.
        TFormArch form(nullptr, kDay.addDays(1), dir.path(), texts);
        // Reached only if the constructor does not throw.
        FAIL() << "opened";
    } catch (const FormError &e) {
        // The message is the error text, the table's caption in quotes, the reason, and the file
        // the table was looked for at, named by the day as yyyyMMdd with ".dbf".
        EXPECT_EQ(e.message(), texts[tx::er02] + " '" + texts[tx::nt1] + "': " + texts[tx::fr5] + " ("
                                   + QString(texts[tx::fl1]).arg(QDir(dir.path()).filePath(
                                       kDay.addDays(1).toString("yyyyMMdd") + ".dbf"))
                                   + ").");
    }
}

// The archive's tables refused: a directory the server's user may not read (a member of the
// folder's group, the file root's alone) and a day table without the archive's fields; each
// message names the table, its file, the reason and, for rights, what the group needs.
TEST_F(Archive, RefusedTablesAreNamedWithTheirFileAndReason)
{
    const QString day = dir.filePath(tables::dayTable(kDay).fileName);
    // Messages about read rights end with this advice.
    const QString advice = " " + texts[tx::fr1];
    // caption is an index into the interface texts; rights says whether the case takes away read
    // permission rather than replacing the table.
    struct Case {
        const char *what;
        QString file;
        int caption;
        QString reason;
        bool rights;
    };
    const Case cases[] = {
        {"controllers unreadable", dir.filePath("Sp_count.dbf"), tx::nt2, texts[tx::fr2], true},
        {"halls unreadable", dir.filePath("Sp_area.dbf"), tx::nt4, texts[tx::fr2], true},
        {"day table unreadable", day, tx::nt1, texts[tx::fr2], true},
        {"day table of other fields", day, tx::nt1, texts[tx::fr9], false},
    };
    // The directory and every file in it are made readable to all before the cases, so only each
    // case's own change stands in the way.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    for (const QString &name : QDir(dir.path()).entryList(QDir::Files))
        ASSERT_EQ(::chmod(QFile::encodeName(dir.filePath(name)).constData(), 0644), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // When rootOnly gives a non-empty text, the cases that switch user are skipped and only
        // the case of other fields runs.
        if (c.rights && !testsupport::rootOnly().isEmpty())
            continue;
        // The file's bytes are kept so the file can be restored after the case, and the next case
        // finds the original set.
        const QByteArray kept = testsupport::readAll(c.file);
        // Mode 0600 is read and write for the owner only, so a member of the folder's group cannot
        // read the file.
        if (c.rights)
            ASSERT_EQ(::chmod(QFile::encodeName(c.file).constData(), 0600), 0);
        else {
            // The day table is replaced by one whose only field is NUM_COUNT, a two-character text
            // field.
            ASSERT_TRUE(QFile::remove(day));
            tables::createTable(dir.path(), {QFileInfo(day).fileName(), {{"NUM_COUNT", 'C', 2, 0}}, std::nullopt});
        }
        // The text stays "opened" when the constructor does not throw, so the comparison fails and
        // names that word.
        QString message = "opened";
        {
            // The user switch is held in an optional so it ends at the closing brace, before the
            // file is written back and its mode reset.
            std::optional<testsupport::AsUser> member;
            if (c.rights) {
                member.emplace(testsupport::SiteUser{61002, 61002, {61000}, 002});
                // The case fails at once if the switch to that user did not take place.
                ASSERT_TRUE(member->ok());
            }
            try {
                TFormArch form(nullptr, kDay, dir.path(), texts);
            } catch (const FormError &e) {
                message = e.message();
            }
        }
        // The expected text has the same shape as the missing-table message; the rights advice is
        // appended only for unreadable files.
        EXPECT_EQ(message.toStdString(), (texts[tx::er02] + " '" + texts[c.caption] + "': " + c.reason + " ("
                                          + QString(texts[tx::fl1]).arg(c.file) + ")." + (c.rights ? advice : QString()))
                                             .toStdString());
        // Restores the original file and its 0644 mode for the next case.
        QFile::remove(c.file);
        testsupport::writeAll(c.file, kept);
        ASSERT_EQ(::chmod(QFile::encodeName(c.file).constData(), 0644), 0);
    }
}

TEST_F(Archive, ADayOfManyRowsIsSearchedAndFilteredFromTheFile)
{
    constexpr quint32 kRows = 400000;   // 10.8 MB: more than the dataset keeps read
    // Row kRows - 10 = 399990 is the only row of controller "02".
    writeDay(kRows, kRows - 10);
    TFormArch form(nullptr, kDay, dir.path(), texts);
    EXPECT_EQ(form.RzStatusPane1->text(), "400000");
    // The form opens on the last row, index 399999.
    EXPECT_EQ(form.tblTabArch.row(), int(kRows) - 1);
    EXPECT_EQ(shown(form, int(kRows) - 1, "Name"), "Контроллер главного входа № 30");
    // 399999 % 1000 = 999.
    EXPECT_EQ(shown(form, int(kRows) - 1, "COUNT_1"), "999");
    // Hall "01" has a name in the directory.
    EXPECT_EQ(shown(form, int(kRows) - 1, "NameA1"), "Касса");
    // Controller "02" from the first row on, then back with the filter on and off.
    const auto chooseController = [&](QListWidget *list, QLineEdit *edit) {
        list->setCurrentItem(list->findItems(texts[tx::tf01], Qt::MatchExactly).value(0));
        edit->setText("02");
        emit edit->textEdited("02");
    };
    common::setModalHandler([&](QDialog &d) {
        if (auto *s = qobject_cast<TSearchForm *>(&d)) {
            s->show();
            s->RadioGroup1->button(0)->click();
            chooseController(s->ListBox1, s->Edit1);
            s->RadioGroup2->button(1)->click();
            s->btnSearch->click();
        } else if (auto *f = qobject_cast<TFilterForm *>(&d)) {
            f->show();
            chooseController(f->ListBox1, f->Edit1);
            f->btnFilter->click();
        }
        return d.result();
    });
    form.FindClick();
    // This is the one row of controller "02".
    EXPECT_EQ(form.tblTabArch.row(), int(kRows) - 10);
    EXPECT_EQ(shown(form, form.tblTabArch.row(), "Name"), "") << "controller 02 is not in the directory";
    // The form moves off the match before the filter. After the filter is off, the check then
    // shows the form returns to the row the filter had shown, not to row 3.
    form.tblTabArch.moveTo(3);
    form.FilterClick();
    ASSERT_TRUE(form.filterOn());
    // Only row 399990 passes the filter.
    EXPECT_EQ(form.tblTabArch.recordCount(), 1);
    EXPECT_EQ(shown(form, 0, "NUM_COUNT"), "02");
    form.FilterClick();
    // All 400,000 rows are back once the filter is off.
    EXPECT_EQ(form.tblTabArch.recordCount(), int(kRows));
    EXPECT_EQ(form.tblTabArch.row(), int(kRows) - 10) << "back on the row the filter showed";
    // Row 0 has i = 0, so its COUNT_1 is 0.
    EXPECT_EQ(shown(form, 0, "COUNT_1"), "0");
    EXPECT_EQ(shown(form, 0, "NameA2"), "") << "hall 02 is not in the directory";
}

TEST_F(Archive, ADayTooLargeToShowIsRefusedInTheInterfaceLanguage)
{
    // The grid lays its rows out in pixels counted in an int: one row more than fits is refused
    // before anything is read (the file is sparse; its records were never written).
    const int rowHeight = dbgrid::DBGrid().verticalHeader()->defaultSectionSize();
    // For a row height of 30 pixels this gives 2147483647 / 30 + 1 = 71582789 rows, whose
    // 2147483670 pixels are 23 past the int range.
    const quint32 rows = quint32(std::numeric_limits<int>::max() / rowHeight) + 1;
    testsupport::makeSparse(dir.path(), tables::dayTable(kDay).fileName, rows);
    // English texts loaded from the shipped language file; the fixture's built-in texts give the
    // Russian message.
    common::InterfaceTexts english(serverLanguageKeys());
    english.load(QStringLiteral(OVI_SERVER_LANGUAGES "/Eng_srv.ini"));
    const std::pair<const common::InterfaceTexts *, QString> cases[] = {
        {&texts, QStringLiteral("Архив транзакций за указанную дату слишком велик для просмотра (записей: %1).")},
        {&english, QStringLiteral("The transaction archive of the chosen date is too large to be shown (records: %1).")}};
    // The same table is opened with each set of texts; the message carries the row count in its
    // %1.
    for (const auto &[language, message] : cases) {
        try {
            TFormArch form(nullptr, kDay, dir.path(), *language);
            FAIL() << "opened";
        } catch (const FormError &e) {
            EXPECT_EQ(e.message(), message.arg(rows));
        }
    }
}

} // namespace
