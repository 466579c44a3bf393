// The packing window on real tables in a temporary directory, with the hall table held open
// elsewhere: Retry after release, Skip, Cancel, and the silent start-up run with its log line.

#include "common/language.h"
#include "common/widgets/modal.h"
#include "common/tables.h"
#include "server/base/texts.h"
#include "platform/files/files.h"
#include "server/forms/pack.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>

#include "support/asuser.h"
#include "support/fulldisk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include <sys/stat.h>

using namespace server;
using db::Value;

inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

class Pack : public ::testing::Test {
protected:
    QTemporaryDir dir;
    common::InterfaceTexts texts{serverLanguageKeys()};
    std::optional<db::Table> holder;   // another program holding the hall table
    QStringList boxes, log;
    QList<int> progress;               // the bar when a box is shown
    QStringList buttons;               // each box's buttons, left to right, then Esc's and Enter's

    void SetUp() override
    {
        for (const tables::Layout *l : {&tables::spArea(), &tables::spCount(), &tables::spDoor(), &tables::report()})
            tables::createTable(dir.path(), *l);
        for (const tables::Layout *l : {&tables::spArea(), &tables::spCount()}) {
            db::Table t = tables::openDirectoryTable(dir.path(), *l);
            t.appendRow({Value("01")});
            t.appendRow({Value("02")});
            t.markDeleted(0);
        }
        holder = db::Table::open(dir.path(), tables::spArea().fileName);
    }
    void TearDown() override { common::setModalHandler({}); }

    static constexpr gid_t kGroup = 61000;

    // The folder the group's (2775) and every file the group may write but one, which user 61001
    // keeps to itself (0644), as made before files were made for the group.
    void shareWithAnotherUsersFile(const QString &othersFile)
    {
        ASSERT_EQ(::chown(QFile::encodeName(dir.path()).constData(), 0, kGroup), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 02775), 0);
        for (const QString &name : QDir(dir.path()).entryList(QDir::Files)) {
            const QByteArray p = QFile::encodeName(dir.filePath(name));
            const bool others = name == othersFile;
            ASSERT_EQ(::chown(p.constData(), others ? 61001 : 0, kGroup), 0);
            ASSERT_EQ(::chmod(p.constData(), others ? 0644 : 0664), 0);
        }
    }
    // The start-up packing run by another member of the group; the tables it skipped.
    QStringList packAtStartAsGroupMember()
    {
        testsupport::AsUser server({61002, 61002, {kGroup}, 002});
        EXPECT_TRUE(server.ok());
        TPack pack(nullptr, PackMode::StartUp, &texts);
        pack.Directory = dir.path();
        pack.Log = [this](const QString &line) { log << line; };
        EXPECT_EQ(pack.exec(), QDialog::Accepted);
        return pack.Skipped;
    }

    // Answers the failure box with the given answers in turn, pressing the button of that
    // caption; the first Retry releases the table.
    void answer(QList<int> answers, TPack &pack)
    {
        common::setModalHandler([this, answers, &pack](QDialog &d) mutable {
            auto *box = qobject_cast<QMessageBox *>(&d);
            if (!box)
                return 0;
            boxes << box->text();
            progress << pack.Procent->value();
            box->show();   // laid out as the operator sees it
            QList<QAbstractButton *> shown = box->buttons();
            std::sort(shown.begin(), shown.end(), [box](QAbstractButton *a, QAbstractButton *b) {
                return a->mapTo(box, QPoint()).x() < b->mapTo(box, QPoint()).x();
            });
            QStringList captions;
            for (QAbstractButton *b : shown)
                captions << b->text();
            for (const QAbstractButton *b : {box->escapeButton(), static_cast<QAbstractButton *>(box->defaultButton())})
                captions << (b ? b->text() : QStringLiteral("-"));
            buttons << captions.join(u'|');
            const int a = answers.isEmpty() ? int(QMessageBox::Cancel) : answers.takeFirst();
            if (a == QMessageBox::Retry)
                holder.reset();
            const int key = a == QMessageBox::Retry ? tx::s19 : a == QMessageBox::Ignore ? tx::s20 : tx::sd3;
            for (QAbstractButton *b : shown) {
                if (b->text() == "  " + texts[key] + "  ")
                    b->click();
            }
            return box->result();
        });
    }
    QString failureButtons() const
    {
        const auto caption = [this](int key) { return "  " + texts[key] + "  "; };
        return QStringList{caption(tx::sd3), caption(tx::s19), caption(tx::s20), caption(tx::sd3), caption(tx::s19)}
            .join(u'|');
    }
    quint32 records(const tables::Layout &l) const { return db::Table::open(dir.path(), l.fileName).recordCount(); }
    // The hall table held open elsewhere: the reason and the file, in the program's words.
    QString failure() const
    {
        return QString(texts[tx::s12]).replace("%s", texts[tx::nt4]) + ": " + texts[tx::fr6] + " ("
               + QString(texts[tx::fl1]).arg(dir.filePath("Sp_area.dbf")) + ").";
    }
};

TEST_F(Pack, RetryAfterTheTableIsReleasedPacksItWithoutAdvancingTheBar)
{
    TPack pack(nullptr, PackMode::Menu, &texts);
    pack.Directory = dir.path();
    answer({QMessageBox::Retry}, pack);
    EXPECT_EQ(pack.exec(), QDialog::Accepted);
    EXPECT_EQ(boxes, QStringList{failure()});
    EXPECT_EQ(buttons, QStringList{failureButtons()}) << "Отменить, Повторить, Пропустить; Esc cancels";
    EXPECT_EQ(progress, QList<int>{25});
    EXPECT_EQ(records(tables::spArea()), 1u);
    EXPECT_EQ(records(tables::spCount()), 1u);
    EXPECT_EQ(pack.Procent->value(), 100);
    EXPECT_TRUE(pack.Skipped.isEmpty());
}

TEST_F(Pack, SkipPacksTheOthersAndCancelStops)
{
    {
        TPack pack(nullptr, PackMode::Menu, &texts);
        pack.Directory = dir.path();
        answer({QMessageBox::Ignore}, pack);
        EXPECT_EQ(pack.exec(), QDialog::Accepted);
        EXPECT_EQ(pack.Skipped, QStringList{"sp_area"});
        EXPECT_EQ(records(tables::spArea()), 2u);
        EXPECT_EQ(records(tables::spCount()), 1u);
        EXPECT_EQ(pack.Procent->value(), 100);
    }
    {
        for (const tables::Layout *l : {&tables::spCount()}) {
            db::Table t = tables::openDirectoryTable(dir.path(), *l);
            t.markDeleted(0);
        }
        TPack pack(nullptr, PackMode::Menu, &texts);
        pack.Directory = dir.path();
        answer({QMessageBox::Cancel}, pack);
        EXPECT_EQ(pack.exec(), QDialog::Rejected);
        EXPECT_EQ(pack.Skipped, (QStringList{"sp_area", "sp_count", "report"}));
        EXPECT_EQ(records(tables::spCount()), 1u);   // left unpacked
        EXPECT_EQ(db::Table::open(dir.path(), tables::spCount().fileName).isDeleted(0), true);
    }
}

TEST_F(Pack, SilentAtStartWithALogLine)
{
    TPack pack(nullptr, PackMode::StartUp, &texts);
    pack.Directory = dir.path();
    pack.Log = [this](const QString &line) { log << line; };
    answer({}, pack);
    EXPECT_EQ(pack.exec(), QDialog::Accepted);
    EXPECT_TRUE(boxes.isEmpty());
    EXPECT_EQ(log, QStringList{failure()});
    EXPECT_EQ(records(tables::spCount()), 1u);
}

// The folder is the group's and every table the group may write, but Report.dbf is another
// user's alone (made before files were made for the group): the start-up packing says why,
// and what the folder needs.
TEST_F(Pack, ATableOfAnotherUserIsLoggedWithTheReasonAndWhatTheFolderNeeds)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    holder.reset();
    shareWithAnotherUsersFile(tables::report().fileName);
    EXPECT_EQ(packAtStartAsGroupMember(), QStringList{"report"});
    EXPECT_EQ(log, QStringList{QString(texts[tx::s12]).replace("%s", texts[tx::nt5]) + ": " + texts[tx::fr2] + " ("
                               + QString(texts[tx::fl1]).arg(dir.filePath("Report.dbf")) + "). " + texts[tx::fr1]});
    EXPECT_EQ(records(tables::spCount()), 1u) << "the others packed";
}

// The index of the count table left as another user's alone, its table the group's: the folder's
// write right would let the pack replace the index all the same. It is refused as the table
// would be, and the index stays as it was.
TEST_F(Pack, AnIndexOfAnotherUserIsNotReplacedAndLoggedWithWhatTheFolderNeeds)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    holder.reset();
    const QString index = files::findNoCase(dir.path(), QFileInfo(tables::spCount().fileName).completeBaseName() + ".cdx");
    ASSERT_FALSE(index.isEmpty());
    shareWithAnotherUsersFile(index);
    QFile before(dir.filePath(index));
    ASSERT_TRUE(before.open(QIODevice::ReadOnly));
    const QByteArray bytes = before.readAll();
    EXPECT_EQ(packAtStartAsGroupMember(), QStringList{"sp_count"});
    EXPECT_EQ(log, QStringList{QString(texts[tx::s12]).replace("%s", texts[tx::nt2]) + ": " + texts[tx::fr2] + " ("
                               + QString(texts[tx::fl1]).arg(dir.filePath(index)) + "). " + texts[tx::fr1]})
        << "the index is named";
    QFile after(dir.filePath(index));
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dir.filePath(index)).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 61001u);
    EXPECT_EQ(records(tables::spCount()), 2u) << "not packed";
}

TEST_F(Pack, AMissingReportIsNoFailure)
{
    holder.reset();
    QFile::remove(dir.filePath(tables::report().fileName));
    TPack pack(nullptr, PackMode::Menu, &texts);
    pack.Directory = dir.path();
    answer({}, pack);
    EXPECT_EQ(pack.exec(), QDialog::Accepted);
    EXPECT_TRUE(boxes.isEmpty());
    EXPECT_EQ(pack.Procent->value(), 75);
}

} // namespace

// A reports program holding Report.dbf while its run empties, fills and previews it: the packing
// finds the table in use, as one opened elsewhere, and packs it once the run lets go.
TEST_F(Pack, AReportRunHoldingReportDbfIsATableInUse)
{
    holder.reset();
    {
        db::Table t = db::Table::open(dir.path(), tables::report().fileName);
        t.appendRow({Value("Итого"), Value(5)});
        t.markDeleted(0);
    }
    std::optional<db::TableHold> run = db::TableHold::tryTake(dir.path(), tables::report().fileName);
    ASSERT_TRUE(run.has_value());
    const QString failure = QString(texts[tx::s12]).replace("%s", texts[tx::nt5]);

    TPack silent(nullptr, PackMode::StartUp, &texts);
    silent.Directory = dir.path();
    silent.Log = [this](const QString &line) { log << line; };
    EXPECT_EQ(silent.exec(), QDialog::Accepted);
    EXPECT_EQ(log, QStringList{failure});
    EXPECT_EQ(silent.Skipped, QStringList{"report"});
    EXPECT_EQ(records(tables::report()), 1u) << "left as it was";

    TPack pack(nullptr, PackMode::Menu, &texts);
    pack.Directory = dir.path();
    common::setModalHandler([&](QDialog &d) {
        auto *box = qobject_cast<QMessageBox *>(&d);
        if (!box)
            return 0;
        boxes << box->text();
        run.reset();   // the run's preview has its rows
        for (QAbstractButton *b : box->buttons()) {
            if (b->text() == "  " + texts[tx::s19] + "  ")
                b->click();
        }
        return box->result();
    });
    EXPECT_EQ(pack.exec(), QDialog::Accepted);
    EXPECT_EQ(boxes, QStringList{failure});
    EXPECT_TRUE(pack.Skipped.isEmpty());
    EXPECT_EQ(records(tables::report()), 0u);
}

// On a full disk the start-up packing logs each table with the reason, the place refused and
// what to do, and every table keeps its bytes and its index.
TEST_F(Pack, AFullDiskIsLoggedWithTheSystemsReason)
{
    testsupport::FullDisk disk;
    if (!disk.mounted())
        GTEST_SKIP() << disk.skipReason().toStdString();
    holder.reset();
    std::map<QString, QByteArray> before;
    for (const QString &name : QDir(dir.path()).entryList(QDir::Files)) {
        ASSERT_TRUE(QFile::copy(dir.filePath(name), disk.filePath(name)));
        QFile f(disk.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        before[name] = f.readAll();
    }
    ASSERT_TRUE(disk.fill());
    TPack pack(nullptr, PackMode::StartUp, &texts);
    pack.Directory = disk.path();
    pack.Log = [this](const QString &line) { log << line; };
    answer({}, pack);
    EXPECT_EQ(pack.exec(), QDialog::Accepted);
    EXPECT_TRUE(boxes.isEmpty());
    // The reason in the program's words, where the disk refused and what to do: the copy of an
    // index is a new file in the folder; the table without one is rewritten in place of its file.
    QStringList expected;
    for (int caption : {tx::nt3, tx::nt4, tx::nt2, tx::nt5}) {
        const QString place = caption == tx::nt5 ? QString(texts[tx::fl1]).arg(disk.filePath("Report.dbf"))
                                                 : QString(texts[tx::fl2]).arg(disk.path());
        expected << QString(texts[tx::s12]).replace("%s", texts[caption]) + ": " + texts[tx::fr4] + " (" + place
                        + "). " + texts[tx::fr7];
    }
    EXPECT_EQ(log, expected);
    for (const auto &[name, bytes] : before) {
        QFile f(disk.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_TRUE(f.readAll() == bytes) << name.toStdString();
    }
    EXPECT_EQ(disk.entries().size(), int(before.size())) << disk.entries().join(' ').toStdString();
}
