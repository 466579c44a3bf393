// A change of a directory table and its index is all or nothing: whichever write fails (on a
// real full file system, or through the write hook), the .dbf and the .cdx keep every byte, no
// temporary file stays, and the same change made again once there is room is stored once.

#include "common/functions.h"
#include "common/tables.h"
#include "platform/db/dbf.h"
#include "platform/ini/inifile.h"
#include "platform/text/cp1251.h"
#include "platform/files/tempfiles.h"

#include "support/fulldisk.h"
#include "support/tempdir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>

#include <sys/wait.h>
#include <unistd.h>

using db::DbError;
using db::Table;
using db::Value;
using testsupport::FullDisk;
using testsupport::readAll;

namespace {

constexpr qint64 kPage = 4096;

struct HookReset {
    ~HookReset()
    {
        Table::setWriteHook(nullptr);
        Table::setSyncHook(nullptr);
    }
};

enum class Op { Insert, Edit, Delete };

const char *opName(Op op)
{
    return op == Op::Insert ? "insert" : op == Op::Edit ? "edit" : "delete";
}

QString fileOf(const QString &dir, const QString &base, const char *ext)
{
    return QDir(dir).filePath(base + QString::fromLatin1(ext));
}

// The key fields of a layout's tag, in key order.
QStringList keyFields(const tables::Layout &l)
{
    QStringList out;
    for (const QString &f : l.tag->expression.split('+'))
        out << f.trimmed();
    return out;
}

// The row's name: the first character field of 30 (hall, controller or door name).
QString nameField(const tables::Layout &l)
{
    for (const db::FieldDef &f : l.fields)
        if (f.type == 'C' && f.width == 30)
            return f.name;
    return {};
}

// A table of the layout whose rows end just before a page boundary, so that one more row needs a
// new block of the file system.
void makeTable(const QString &dir, const tables::Layout &layout)
{
    tables::createTable(dir, layout);
    Table t = tables::openDirectoryTable(dir, layout);
    const int rows = int((kPage - 1 - t.header().headerLength) / t.recordLength());
    const QStringList keys = keyFields(layout);
    const int first = t.fieldIndex(keys[0]);
    const int name = t.fieldIndex(nameField(layout));
    for (int i = 0; i < rows; ++i) {
        std::vector<std::pair<int, Value>> row = {{first, Value(QString::number(i % 100).rightJustified(2, '0'))},
                                                  {name, Value(QStringLiteral("row %1").arg(i))}};
        for (int k = 1; k < keys.size(); ++k)
            row.emplace_back(t.fieldIndex(keys[k]), Value("1"));
        t.append(row);
    }
}

// Live rows by name, in physical order.
QString names(const QString &dir, const tables::Layout &layout)
{
    const Table t = Table::open(dir, layout.fileName);
    const int name = t.fieldIndex(nameField(layout));
    QStringList out;
    for (db::Cursor c(t); c.next();)
        if (!c.deleted())
            out << c.value(name).text();
    return out.join('|');
}

// The change under test, made through a table opened as the directory windows open it.
void apply(const QString &dir, const tables::Layout &layout, Op op)
{
    Table t = tables::openDirectoryTable(dir, layout);
    const int name = t.fieldIndex(nameField(layout));
    switch (op) {
    case Op::Insert: {
        std::vector<std::pair<int, Value>> row = {{name, Value("new")}};
        for (const QString &k : keyFields(layout))
            row.emplace_back(t.fieldIndex(k), Value(k == keyFields(layout)[0] ? "05" : "2"));
        t.append(row);
        break;
    }
    case Op::Edit:
        t.update(1, {{name, Value("edited")}});
        break;
    case Op::Delete:
        t.markDeleted(1);
        break;
    }
}

QString expectedAfter(const QString &joined, Op op)
{
    QStringList rows = joined.split('|');
    switch (op) {
    case Op::Insert:
        rows << "new";
        break;
    case Op::Edit:
        rows[1] = "edited";
        break;
    case Op::Delete:
        rows.removeAt(1);
        break;
    }
    return rows.join('|');
}

QStringList temporaryFiles(const QString &dir)
{
    return QDir(dir).entryList({"*.tmp"}, QDir::Files | QDir::Hidden);
}

// The packing list's row of a directory table.
tables::PackEntry packEntryOf(const tables::Layout &layout)
{
    for (const tables::PackEntry &e : tables::packTables())
        if (e.fileName.compare(layout.fileName, Qt::CaseInsensitive) == 0
            || e.fileName.compare(QFileInfo(layout.fileName).completeBaseName(), Qt::CaseInsensitive) == 0)
            return e;
    ADD_FAILURE() << "not in the packing list: " << layout.fileName.toStdString();
    return {};
}

// The directory writes of one run, each a change of its own: rows in, one edited, one deleted.
const Op kRun[] = {Op::Insert, Op::Insert, Op::Edit, Op::Delete, Op::Insert};

// A writer making the run in a child process, killed (SIGKILL) at its step-th write or sync of
// either file. Gives how many changes it had finished, each told through a pipe as it returned;
// -1 when the run ended before that step.
int killedAt(const QString &dir, const tables::Layout &layout, int step)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        ADD_FAILURE() << "no pipe";
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        int steps = 0;
        const auto count = [&] {
            if (++steps == step)
                ::kill(::getpid(), SIGKILL);
        };
        // The kill at a sync comes before the sync: what was written stays in the system's cache
        // all the same, as a kill after it would leave it.
        Table::setWriteHook([&](qint64 size) {
            count();
            return size;
        });
        Table::setSyncHook([&](const QString &) {
            count();
            return 0;
        });
        for (Op op : kRun) {
            try {
                apply(dir, layout, op);
            } catch (...) {
                ::_exit(2);
            }
            const char done = 1;
            if (::write(pipeFds[1], &done, 1) != 1)
                ::_exit(3);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    int finished = 0;
    char c;
    for (ssize_t n; (n = ::read(pipeFds[0], &c, 1)) != 0;) {
        if (n == 1)
            ++finished;
        else if (errno != EINTR)
            break;
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    return finished;
}

} // namespace

// A writer killed at each step of a run of directory writes, then the start-up that follows:
// the stale temporary files go, each index that lags behind its table is written anew, and every
// change the writer had finished is there, the one it was making wholly or not at all. Among the
// kills, some fall after a row is written and before its index takes the old one's place.
TEST(DirectoryTableWrites, AWriterKilledAtAnyStepLeavesTableAndIndexAgreeingByTheNextStart)
{
    for (const tables::Layout *layout : {&tables::spArea(), &tables::spCount(), &tables::spDoor()}) {
        SCOPED_TRACE(layout->fileName.toStdString());
        const tables::PackEntry entry = packEntryOf(*layout);
        QTemporaryDir original;
        makeTable(original.path(), *layout);
        const QString before = names(original.path(), *layout);
        int lagging = 0;
        for (int step = 1;; ++step) {
            SCOPED_TRACE("killed at step " + std::to_string(step));
            ASSERT_LT(step, 200) << "the run never ends";
            QTemporaryDir tmp;
            const QString dir = tmp.path();
            for (const QString &file : QDir(original.path()).entryList(QDir::Files))
                ASSERT_TRUE(QFile::copy(QDir(original.path()).filePath(file), QDir(dir).filePath(file)));
            const int finished = killedAt(dir, *layout, step);
            if (finished < 0)
                break;
            ASSERT_LT(finished, int(std::size(kRun)));

            files::removeStaleTemporaries(dir, common::IsTableFileName);
            EXPECT_EQ(temporaryFiles(dir).join(' ').toStdString(), "");
            const tables::IndexMend mend = tables::MendIndex(dir, entry);
            lagging += !mend.damage.isEmpty();
            EXPECT_EQ(mend.failure.toStdString(), "");
            EXPECT_EQ(tables::IndexDamage(dir, entry).toStdString(), "");
            const QString base = QFileInfo(Table::find(dir, layout->fileName)).completeBaseName();
            EXPECT_EQ(mend.cdxName, base + ".cdx") << "the name on disk";

            QString done = before;
            for (int i = 0; i < finished; ++i)
                done = expectedAfter(done, kRun[i]);
            const QString now = names(dir, *layout);
            EXPECT_TRUE(now == done || now == expectedAfter(done, kRun[finished]))
                << now.toStdString() << " after " << finished << " changes";
        }
        EXPECT_GT(lagging, 0) << "no kill left an index behind its table";
    }
}

// The case: on a full disk the index is the write that fails (an insert's record too,
// when it needs a new block); the files stay byte for byte, the error names the system's reason,
// and once space is freed the same change is stored once.
TEST(DirectoryTableWrites, FullDiskLeavesTableAndIndexAsTheyWere)
{
    for (const tables::Layout *layout : {&tables::spArea(), &tables::spCount(), &tables::spDoor()}) {
        for (Op op : {Op::Insert, Op::Edit, Op::Delete}) {
            SCOPED_TRACE(layout->fileName.toStdString() + " " + opName(op));
            FullDisk disk;
            if (!disk.mounted())
                GTEST_SKIP() << disk.skipReason().toStdString();
            const QString dir = disk.path();
            makeTable(dir, *layout);
            const QString base = QFileInfo(Table::find(dir, layout->fileName)).completeBaseName();
            const QString dbf = fileOf(dir, base, ".dbf");
            const QString cdx = fileOf(dir, base, ".cdx");
            const QString before = names(dir, *layout);
            const QByteArray dbfBytes = readAll(dbf);
            const QByteArray cdxBytes = readAll(cdx);
            ASSERT_FALSE(cdxBytes.isEmpty());

            // Room for 0, 1, 2 ... blocks until the change goes through.
            QStringList failed;   // the file named by each failure
            bool stored = false;
            for (qint64 blocks = 0; blocks < 8 && !stored; ++blocks) {
                SCOPED_TRACE(blocks);
                QFile::remove(disk.filePath("filler"));
                ASSERT_TRUE(disk.fill(blocks * kPage));
                try {
                    apply(dir, *layout, op);
                    stored = true;
                } catch (const DbError &e) {
                    failed << e.object();
                    EXPECT_TRUE(e.reason().contains(qt_error_string(ENOSPC))) << e.message().toStdString();
                    EXPECT_TRUE(readAll(dbf) == dbfBytes) << "the table changed on a failed write";
                    EXPECT_TRUE(readAll(cdx) == cdxBytes) << "the index changed on a failed write";
                    EXPECT_EQ(temporaryFiles(dir).join(' ').toStdString(), "");
                    EXPECT_EQ(names(dir, *layout).toStdString(), before.toStdString());
                }
            }
            ASSERT_TRUE(stored);
            EXPECT_TRUE(failed.contains(base + ".cdx")) << failed.join(' ').toStdString();
            if (op == Op::Insert) {
                EXPECT_TRUE(failed.contains(base + ".dbf")) << "the record's own write never failed: "
                                                            << failed.join(' ').toStdString();
            }
            EXPECT_EQ(names(dir, *layout).toStdString(), expectedAfter(before, op).toStdString()) << "one change after the retry";
            EXPECT_EQ(temporaryFiles(dir).join(' ').toStdString(), "");
            // The index that took the old one's place is the table's.
            QFile::remove(disk.filePath("filler"));
            EXPECT_EQ(tables::IndexDamage(dir, {QString(), base, true, layout->tag->name, layout->tag->expression,
                                                layout->tag->expression.contains('+')})
                          .toStdString(),
                      "");
        }
    }
}

// Every write of an insert, an edit and a delete failing in turn, the header's count, date and
// flags among them (which a full disk never refuses): the files stay byte for byte each time.
TEST(DirectoryTableWrites, EachFailingWriteLeavesBothFilesAsTheyWere)
{
    HookReset reset;
    const tables::Layout &layout = tables::spArea();
    for (Op op : {Op::Insert, Op::Edit, Op::Delete}) {
        SCOPED_TRACE(opName(op));
        QTemporaryDir tmp;
        const QString dir = tmp.path();
        tables::createTable(dir, layout);
        {
            Table t = tables::openDirectoryTable(dir, layout);
            for (const char *n : {"01", "02", "99"})
                t.append({{0, Value(n)}, {1, Value(QStringLiteral("hall %1").arg(n))}});
        }
        // A table whose header does not announce its index yet: the flag is one more write.
        {
            QFile f(fileOf(dir, "Sp_area", ".dbf"));
            ASSERT_TRUE(f.open(QIODevice::ReadWrite) && f.seek(28) && f.putChar(0));
        }
        const QString before = names(dir, layout);
        const QByteArray dbfBytes = readAll(fileOf(dir, "Sp_area", ".dbf"));
        const QByteArray cdxBytes = readAll(fileOf(dir, "Sp_area", ".cdx"));
        int failing = 1;
        for (;; ++failing) {
            SCOPED_TRACE(failing);
            ASSERT_LT(failing, 20);
            for (int part : {0, 1}) {   // nothing of the failing write, or its first byte
                int writes = 0;
                Table::setWriteHook([&](qint64 size) { return ++writes == failing ? std::min<qint64>(part, size - 1) : size; });
                bool ok = false;
                try {
                    apply(dir, layout, op);
                    ok = true;
                } catch (const DbError &) {
                }
                Table::setWriteHook(nullptr);
                if (ok) {
                    ASSERT_GT(failing, 1);
                    goto done;
                }
                EXPECT_TRUE(readAll(fileOf(dir, "Sp_area", ".dbf")) == dbfBytes);
                EXPECT_TRUE(readAll(fileOf(dir, "Sp_area", ".cdx")) == cdxBytes);
                EXPECT_EQ(temporaryFiles(dir).join(' ').toStdString(), "");
            }
        }
    done:
        EXPECT_GE(failing, op == Op::Insert ? 6 : 3) << "fewer writes than the change makes";
        EXPECT_EQ(names(dir, layout).toStdString(), expectedAfter(before, op).toStdString());
    }
}

// A text goes into a table in code page 1251 as typed, or is refused whole: a character 1251 has
// no byte for is never stored as '?'. The refusal names the field and the character, and leaves
// the table and its index as they were, whether the text is a new row's, an edited name or a key.
TEST(DirectoryTableWrites, ATextIsStoredAsTypedOrRefusedNamingItsCharacter)
{
    struct Case {
        const char *text;      // UTF-8
        const char *unheld;    // the character refused, "" when 1251 holds the text
    };
    const Case cases[] = {
        {"Зал №1 «Ёлка»", ""},
        {"Їжак ґ і ў", ""},
        {"Цена € — 5 ‰", ""},
        {"Is it? yes", ""},         // a question mark of its own is a character like any other
        {"\xc2\x98", ""},           // U+0098: byte 0x98 read back, written as it was
        {"Straße", "ß"},
        {"€ и ü", "ü"},             // the first one 1251 lacks
        {"Зал 😀", "😀"},           // one character of two UTF-16 units
        {"東京", "東"},
    };
    const tables::Layout &layout = tables::spArea();
    for (const Case &c : cases) {
        const QString text = QString::fromUtf8(c.text);
        const QString unheld = QString::fromUtf8(c.unheld);
        SCOPED_TRACE(c.text);
        QTemporaryDir tmp;
        const QString dir = tmp.path();
        tables::createTable(dir, layout);
        {
            Table t = tables::openDirectoryTable(dir, layout);
            t.append({{0, Value("01")}, {1, Value("hall")}});
        }
        const QString dbf = fileOf(dir, "Sp_area", ".dbf");
        const QString cdx = fileOf(dir, "Sp_area", ".cdx");
        const QByteArray dbfBytes = readAll(dbf);
        const QByteArray cdxBytes = readAll(cdx);
        Table t = tables::openDirectoryTable(dir, layout);
        const QString nameField = t.header().fields[1].name;
        using Row = std::vector<std::pair<int, Value>>;
        struct Write {
            const char *what;
            quint32 rec;   // the row it writes
            std::function<void()> write;
        };
        const Write writes[] = {
            {"new row", 1, [&] { t.append(Row{{0, Value("02")}, {1, Value(text)}}); }},
            {"name edited", 0, [&] { t.update(0, Row{{1, Value(text)}}); }},
        };
        for (const auto &[what, rec, write] : writes) {
            SCOPED_TRACE(what);
            if (unheld.isEmpty()) {
                write();
                EXPECT_EQ(Table::open(dir, layout.fileName).values(rec)[1].text(), text);
                continue;
            }
            try {
                write();
                ADD_FAILURE() << "stored";
            } catch (const DbError &e) {
                EXPECT_EQ(e.unheldCharacter(), unheld);
                EXPECT_EQ(e.object(), nameField);
                EXPECT_TRUE(e.message().contains(text::characterName(unheld))) << e.message().toStdString();
            }
            EXPECT_TRUE(readAll(dbf) == dbfBytes);
            EXPECT_TRUE(readAll(cdx) == cdxBytes);
        }
        if (!unheld.isEmpty()) {
            // A key of the index: refused the same way, the index untouched.
            const QString key = unheld.size() == 1 ? QStringLiteral("0") + unheld : unheld;
            EXPECT_THROW(t.update(0, Row{{0, Value(key)}}), DbError);
            EXPECT_TRUE(readAll(dbf) == dbfBytes);
            EXPECT_TRUE(readAll(cdx) == cdxBytes);
        }
    }
}
