// The packing window on real tables in a temporary directory, with the hall table held open
// elsewhere: Retry after release, Skip, Cancel, and the silent start-up run with its log line.

#include "common/language.h"
#include "common/modal.h"
#include "common/tables.h"
#include "server/core/texts.h"
#include "server/directories/pack.h"

#include <QMessageBox>
#include <QProgressBar>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

using namespace server;
using db::Value;

namespace {

// Fixture with four real tables in a temporary directory; sp_area and sp_count each get two rows
// with row 0 marked deleted, so a packed table reads back one record and a skipped one still reads
// two.
class Pack : public ::testing::Test {
protected:
    QTemporaryDir dir;
    common::InterfaceTexts texts{serverLanguageKeys()};
    // Left open through each test so packing sp_area fails; only an answer of Retry in answer()
    // resets it, which lets the retried pack open the table.
    std::optional<db::Table> holder;   // another program holding the hall table
    QStringList boxes, log;
    // One entry per failure box, read at the moment the box appears.
    QList<int> progress;               // the bar when a box is shown

    void SetUp() override
    {
        // The report table is created too, so a full run meets all four and
        // AMissingReportIsNoFailure has a file to remove.
        for (const tables::Layout *l : {&tables::spArea(), &tables::spCount(), &tables::spDoor(), &tables::report()})
            tables::createTable(dir.path(), *l);
        for (const tables::Layout *l : {&tables::spArea(), &tables::spCount()}) {
            db::Table t = tables::openDirectoryTable(dir.path(), *l);
            t.appendRow({Value("01")});
            t.appendRow({Value("02")});
            // Deleting row 0 of two is what packing removes: records() then drops from 2 to 1, and
            // that drop is how the tests tell a packed table from a skipped one.
            t.markDeleted(0);
        }
        // Opened only after the rows are written, so the held table already has its deleted row
        // and only the pack fails on it.
        holder = db::Table::open(dir.path(), tables::spArea().fileName);
    }
    // The handler captures this and the pack, so it is cleared before the fixture goes away and
    // cannot reach a later test.
    void TearDown() override { common::setModalHandler({}); }

    // Answers the failure box with the given answers in turn; the first Retry releases the table.
    void answer(QList<int> answers, TPack &pack)
    {
        // answers is captured by value and the lambda is mutable, so each shown box takes the next
        // answer; a dialog that is not a QMessageBox is answered with 0 and leaves no record.
        common::setModalHandler([this, answers, &pack](QDialog &d) mutable {
            auto *box = qobject_cast<QMessageBox *>(&d);
            if (!box)
                return 0;
            boxes << box->text();
            progress << pack.Procent->value();
            // Once the answers run out every further box is cancelled, so a test that passes no
            // answers ends any failure with Cancel.
            const int a = answers.isEmpty() ? int(QMessageBox::Cancel) : answers.takeFirst();
            if (a == QMessageBox::Retry)
                holder.reset();
            return a;
        });
    }
    // Opens the file anew each time, so the count shows what the pack left on disk and not what an
    // open handle still holds.
    quint32 records(const tables::Layout &l) const { return db::Table::open(dir.path(), l.fileName).recordCount(); }
    // The text every failure box and log line must carry: the s12 text with its %s replaced by the
    // nt4 text.
    QString failure() const { return QString(texts[tx::s12]).replace("%s", texts[tx::nt4]); }
};

TEST_F(Pack, RetryAfterTheTableIsReleasedPacksItWithoutAdvancingTheBar)
{
    TPack pack(nullptr, 0, &texts);
    pack.Directory = dir.path();
    answer({QMessageBox::Retry}, pack);
    EXPECT_EQ(pack.exec(), QDialog::Accepted);
    EXPECT_EQ(boxes, QStringList{failure()});
    // The bar reads 25 when the single box appears, and after the Retry only one box was shown and
    // the bar still ends at 100.
    EXPECT_EQ(progress, QList<int>{25});
    EXPECT_EQ(records(tables::spArea()), 1u);
    EXPECT_EQ(records(tables::spCount()), 1u);
    EXPECT_EQ(pack.Procent->value(), 100);
    EXPECT_TRUE(pack.Skipped.isEmpty());
}

TEST_F(Pack, SkipPacksTheOthersAndCancelStops)
{
    {
        TPack pack(nullptr, 0, &texts);
        pack.Directory = dir.path();
        answer({QMessageBox::Ignore}, pack);
        EXPECT_EQ(pack.exec(), QDialog::Accepted);
        // Ignore leaves sp_area out (still two records) and the pack goes on to sp_count, which
        // drops to one record.
        EXPECT_EQ(pack.Skipped, QStringList{"sp_area"});
        EXPECT_EQ(records(tables::spArea()), 2u);
        EXPECT_EQ(records(tables::spCount()), 1u);
        EXPECT_EQ(pack.Procent->value(), 100);
    }
    {
        // sp_count was packed in the block above, so its only remaining row is deleted again to
        // give the pack something to remove.
        for (const tables::Layout *l : {&tables::spCount()}) {
            db::Table t = tables::openDirectoryTable(dir.path(), *l);
            t.markDeleted(0);
        }
        TPack pack(nullptr, 0, &texts);
        pack.Directory = dir.path();
        answer({QMessageBox::Cancel}, pack);
        // The holder is still open, so sp_area fails again, and Cancel on that first box ends the
        // run Rejected with every table from sp_area onward listed in Skipped.
        EXPECT_EQ(pack.exec(), QDialog::Rejected);
        EXPECT_EQ(pack.Skipped, (QStringList{"sp_area", "sp_count", "report"}));
        EXPECT_EQ(records(tables::spCount()), 1u);   // left unpacked
        EXPECT_EQ(db::Table::open(dir.path(), tables::spCount().fileName).isDeleted(0), true);
    }
}

TEST_F(Pack, SilentAtStartWithALogLine)
{
    // With 1 as the second argument the failure shows no box, goes once through Log, and the
    // remaining tables are still packed.
    TPack pack(nullptr, 1, &texts);
    pack.Directory = dir.path();
    pack.Log = [this](const QString &line) { log << line; };
    answer({}, pack);
    EXPECT_EQ(pack.exec(), QDialog::Accepted);
    EXPECT_TRUE(boxes.isEmpty());
    EXPECT_EQ(log, QStringList{failure()});
    EXPECT_EQ(records(tables::spCount()), 1u);
}

TEST_F(Pack, AMissingReportIsNoFailure)
{
    // Nothing is held and the report file is gone, so no box appears, and the bar stops at 75
    // instead of reaching 100.
    holder.reset();
    QFile::remove(dir.filePath(tables::report().fileName));
    TPack pack(nullptr, 0, &texts);
    pack.Directory = dir.path();
    answer({}, pack);
    EXPECT_EQ(pack.exec(), QDialog::Accepted);
    EXPECT_TRUE(boxes.isEmpty());
    EXPECT_EQ(pack.Procent->value(), 75);
}

} // namespace
