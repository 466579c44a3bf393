// The transaction download against simulated controllers, into the day tables of a temporary
// database directory: empty store, answers across midnight, many answers, fall-backs, the
// exchange's failures, and a day table that cannot be written (nothing confirmed, no rows left).

#include "loopfixture.h"
#include "platform/db/readers.h"
#include "server/loop/daytables.h"
#include "support/asuser.h"
#include "support/fulldisk.h"
#include "support/programfixture.h"

#include <QProcessEnvironment>

#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include <gtest/gtest.h>

using namespace testsupport;
using testsupport::Child;

namespace {

class Download : public SimTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(SimTest::SetUp());
        base.addController("05", "001234", 3);
        base.addDoor("05", "1", "01", "02", 0);
        base.addDoor("05", "2", "03", "04", 1);
        log.clear();
    }
    void TearDown() override
    {
        db::Table::setWriteHook({});
        db::Table::setSyncHook({});
        port.reset();
    }

    void add(std::uint8_t type, std::uint16_t c1, std::uint16_t c2, const QDateTime &when, const char *nn = "05")
    {
        line.addTransaction(nn, sim::transactionRecord(type, c1, c2, when));
    }
    bool download(const QString &nn = "05", const QString &serial = "001234")
    {
        server::DayTableStore store(base.path());
        return port->GetTrans(true, nn, serial, store);
    }
    // Record counts of the accepted confirmations.
    std::vector<int> confirmations(const QString &nn = "05")
    {
        std::vector<int> n;
        for (const QByteArray &d : line.state(nn).dataFrames)
            n.push_back(d.size() == 1 ? std::uint8_t(d[0]) : -1);
        return n;
    }

    TestDatabase base;
};

const QDate kEve(2023, 12, 31), kNewYear(2024, 1, 1);

} // namespace

TEST_F(Download, EmptyStoreTouchesNoTable)
{
    EXPECT_TRUE(download());
    EXPECT_EQ(line.selectCount("05", 0x27), 1);
    EXPECT_EQ(line.selectCount("05", 0x24), 0);
    EXPECT_TRUE(base.dayTables().isEmpty());
    EXPECT_EQ(log.ordinary(), QStringList({"|Получение транзакций...", "Получено 0 транзакций."}));
}

TEST_F(Download, AnswerAcrossMidnightFillsTwoDayTablesAndIsConfirmedOnce)
{
    add(0x00, 5, 3, QDateTime(kEve, QTime(23, 59, 50)));
    add(0x01, 65535, 0, QDateTime(kEve, QTime(23, 59, 59)));
    add(0xFF, 7, 7, QDateTime(kNewYear, QTime(0, 0, 5)));
    add(0xF2, 0, 0, QDateTime(kNewYear, QTime(7, 5, 9)));

    EXPECT_TRUE(download());
    EXPECT_EQ(base.dayRows(kEve), QStringList({"05;1;23:59:50;5;3;0;01;02", "05;2;23:59:59;65535;0;1;03;04"}));
    EXPECT_EQ(base.dayRows(kNewYear), QStringList({"05;0;00:00:05;0;0;9;99;99", "05;1;07:05:09;0;0;7;01;02"}));
    EXPECT_EQ(confirmations(), std::vector<int>({4}));
    EXPECT_TRUE(line.state("05").transactions.empty());
    EXPECT_EQ(log.ordinary().last(), "Получено 4 транзакций.");

    // Made with the eight fields, no index.
    const db::Table t = db::Table::open(base.path(), "20231231.dbf");
    auto shape = [](const std::vector<db::FieldDef> &fields) {
        QStringList out;
        for (const db::FieldDef &f : fields)
            out << QString("%1 %2(%3)").arg(f.name.toUpper()).arg(f.type).arg(f.width);
        return out;
    };
    EXPECT_EQ(shape(t.fields()), QStringList({"NUM_COUNT C(2)", "NUM_DOOR C(1)", "EVENT_TIME C(8)", "COUNT_1 N(5)",
                                              "COUNT_2 N(5)", "DIRECTION N(1)", "NUM_AREA_1 C(2)", "NUM_AREA_2 C(2)"}));
    EXPECT_FALSE(t.indexTag());
}

TEST_F(Download, ManyAnswersEachStoredThenConfirmed)
{
    for (int i = 0; i < 200; ++i)
        add(0x00, std::uint16_t(i), 1, QDateTime(kEve, QTime(10, 0, 0).addSecs(i)));
    EXPECT_TRUE(download());
    EXPECT_EQ(confirmations(), std::vector<int>({90, 90, 20}));
    const QStringList rows = base.dayRows(kEve);
    ASSERT_EQ(rows.size(), 200);
    EXPECT_EQ(rows.first(), "05;1;10:00:00;0;1;0;01;02");
    EXPECT_EQ(rows.last(), "05;1;10:03:19;199;1;0;01;02");
    EXPECT_EQ(log.ordinary().last(), "Получено 200 транзакций.");
}

TEST_F(Download, ExistingDayTableIsAppendedTo)
{
    tables::ensureDayTable(base.path(), kEve);
    {
        db::Table t = db::Table::open(base.path(), tables::dayTableName(kEve));
        t.appendRow({db::Value("12"), db::Value("1"), db::Value("08:00:00"), db::Value(1), db::Value(1), db::Value(0),
                     db::Value("01"), db::Value("02")});
    }
    add(0x00, 2, 2, QDateTime(kEve, QTime(9, 0, 0)));
    EXPECT_TRUE(download());
    EXPECT_EQ(base.dayRows(kEve), QStringList({"12;1;08:00:00;1;1;0;01;02", "05;1;09:00:00;2;2;0;01;02"}));
}

TEST_F(Download, InvalidTimeAndDateAreLoggedAndStoredWithFallBacks)
{
    line.addTransaction("05", {0x00, 1, 0, 2, 0, 0x00, 0x00, 0x24, 0x17, 0x05, 0x24}); // 24:00:00
    line.addTransaction("05", {0x00, 3, 0, 4, 0, 0x00, 0x30, 0x12, 0x31, 0x02, 0x24}); // 31 February
    EXPECT_TRUE(download());
    EXPECT_EQ(base.dayRows(QDate(2024, 5, 17)), QStringList({"05;1;00:00:00;1;2;0;01;02"}));
    EXPECT_EQ(base.dayRows(QDate(2001, 1, 1)), QStringList({"05;1;12:30:00;3;4;0;01;02"}));
    const QStringList lines = log.ordinary();
    const QStringList expected{"! Некорректное значение времени. Номер блока:1",
                               "! Ошибка при разборе транзакции.",
                               "! Транзакция: 05;1;17.05.24;24:00:00;1;2;0;01;02",
                               "! Некорректное значение даты. Номер блока:2",
                               "! Ошибка при разборе транзакции.",
                               "! Транзакция: 05;1;31.02.24;12:30:00;3;4;0;01;02"};
    EXPECT_EQ(lines.mid(1, 6), expected);
    EXPECT_EQ(confirmations(), std::vector<int>({2}));
}

TEST_F(Download, ExchangeFailuresEndTheDownloadWithTheirLine)
{
    struct Case {
        const char *name;
        int command;
        std::vector<sim::FaultPlan> plans;
        const char *lastLine;
        int requests;
        bool stored;   // the answer's rows reached the day table
    } cases[] = {
        {"silent", 0x27, {fault(sim::Fault::Silent), fault(sim::Fault::Silent), fault(sim::Fault::Silent)}, "! Контроллер не отвечает.", 2, false},
        {"wrong serial", 0x27, {fault(sim::Fault::WrongSerial), fault(sim::Fault::WrongSerial), fault(sim::Fault::WrongSerial)},
         "! Несоответсвие серийных номеров", 3, false},
        {"checksum", 0x27, {fault(sim::Fault::BadChecksum), fault(sim::Fault::BadChecksum), fault(sim::Fault::BadChecksum)},
         "! Ошибочные данные.", 3, false},
        {"first byte", 0x27, {fault(sim::Fault::WrongFirstByte), fault(sim::Fault::WrongFirstByte), fault(sim::Fault::WrongFirstByte)},
         "! Ошибочные данные.", 3, false},
        {"04 05", 0x27, {fault(sim::Fault::Raw, QByteArray("\x04\x05", 2)), fault(sim::Fault::Raw, QByteArray("\x04\x05", 2)),
                         fault(sim::Fault::Raw, QByteArray("\x04\x05", 2))}, "! Ошибочные данные.", 3, false},
        {"no 06 06", 0x24, {fault(sim::Fault::NoAck), fault(sim::Fault::NoAck), fault(sim::Fault::NoAck)}, "! Ошибочные данные.", 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        line.clearFaults();
        line.clearReceived();
        line.edit("05", [](sim::Controller &s) { s.transactions.clear(); s.dataFrames.clear(); });
        QFile::remove(base.file("20231231.dbf"));
        add(0x00, 1, 1, QDateTime(kEve, QTime(12, 0, 0)));
        line.queueFaults("05", c.command, c.plans);
        log.clear();
        EXPECT_FALSE(download());
        EXPECT_EQ(log.ordinary().last(), c.lastLine);
        EXPECT_EQ(line.selectCount("05", 0x27), c.requests);
        EXPECT_EQ(line.state("05").transactions.size(), 1u) << "the controller keeps its record";
        EXPECT_EQ(base.dayRows(kEve).size(), c.stored ? 1 : 0);
    }
}

TEST_F(Download, DayTableThatCannotBeOpenedStoresNothingAndConfirmsNothing)
{
    add(0x00, 1, 1, QDateTime(kEve, QTime(23, 0, 0)));
    add(0x00, 2, 2, QDateTime(kNewYear, QTime(1, 0, 0)));
    writeAll(base.file("20240101.dbf"), "not a table");

    EXPECT_FALSE(download());
    EXPECT_EQ(line.selectCount("05", 0x24), 0) << "nothing confirmed";
    EXPECT_EQ(line.state("05").transactions.size(), 2u);
    EXPECT_FALSE(base.dayTableExists(kEve)) << "the day table made for the answer is taken away again";
    const QStringList lines = log.ordinary();
    ASSERT_GE(lines.size(), 4);
    EXPECT_EQ(lines[lines.size() - 4], "! Невозможно записать в таблицу 'Архив транзакций'");
    EXPECT_EQ(lines[lines.size() - 3], "! Транзакция: 05;1;01.01.24;01:00:00;2;2;0;01;02");
    // The download says once that the records stay in the controller, naming the day table.
    EXPECT_EQ(lines.last(),
              "! Транзакции не записаны в таблицу '20240101.dbf': они не подтверждены и остаются в контроллере.");
    EXPECT_EQ(lines.filter("остаются в контроллере").size(), 1);

    // Once the table can be written, the next download stores every record once.
    QFile::remove(base.file("20240101.dbf"));
    log.clear();
    EXPECT_TRUE(download());
    EXPECT_EQ(base.dayRows(kEve), QStringList({"05;1;23:00:00;1;1;0;01;02"}));
    EXPECT_EQ(base.dayRows(kNewYear), QStringList({"05;1;01:00:00;2;2;0;01;02"}));
    EXPECT_TRUE(line.state("05").transactions.empty());
}

TEST_F(Download, WriteFailureHalfwayTakesTheAnswersRowsBackOut)
{
    // Rows already in the table stay; the rows of the failing answer leave none behind, also the
    // one whose append failed after it had become live. (tests/server/loop/test_daytables.cpp
    // fails each write in turn.)
    for (const int failing : {9, 12}) { // the third row: its record; its date, once it is live
        SCOPED_TRACE(failing);
        QFile::remove(base.file(tables::dayTableName(kEve)));
        line.edit("05", [](sim::Controller &s) { s.transactions.clear(); s.dataFrames.clear(); });
        line.clearReceived();
        tables::ensureDayTable(base.path(), kEve);
        {
            db::Table t = db::Table::open(base.path(), tables::dayTableName(kEve));
            t.appendRow({db::Value("12"), db::Value("1"), db::Value("08:00:00"), db::Value(1), db::Value(1),
                         db::Value(0), db::Value("01"), db::Value("02")});
        }
        for (int i = 0; i < 5; ++i)
            add(0x00, std::uint16_t(i), 0, QDateTime(kEve, QTime(12, 0, i)));
        std::atomic<int> writes{0};
        db::Table::setWriteHook([&writes, failing](qint64 size) -> qint64 { return ++writes == failing ? 0 : size; });

        EXPECT_FALSE(download());
        db::Table::setWriteHook({});
        EXPECT_GT(writes.load(), failing) << "the failure came after some rows were written";
        EXPECT_EQ(base.dayRows(kEve), QStringList({"12;1;08:00:00;1;1;0;01;02"}));
        EXPECT_EQ(line.selectCount("05", 0x24), 0);
        EXPECT_EQ(line.state("05").transactions.size(), 5u);

        EXPECT_TRUE(download());
        EXPECT_EQ(base.dayRows(kEve).size(), 6);
    }
}

TEST_F(Download, RowsAreOnDiskBeforeTheNoteSaysStoredAndBeforeTheConfirmation)
{
    // After a power cut a note that says "stored" must not outlive its rows, and the controller
    // must not delete records whose rows are not on disk. Two answers: the first across midnight
    // into an existing day table and one made for it, the second into the new one alone.
    tables::ensureDayTable(base.path(), kEve);
    for (int i = 0; i < 95; ++i)
        add(0x00, std::uint16_t(i), 0, QDateTime(kEve, QTime(23, 59, 0)).addSecs(i));
    const QString note = server::DayTableStore(base.path()).NotePath("05");
    const auto noteState = [&] { return readAll(note).split('\n').value(0); };
    std::mutex m;
    std::map<QString, QByteArray> synced; // day table -> its bytes at its last sync
    QStringList faults;
    int confirmationsSeen = 0;
    db::Table::setSyncHook([&](const QString &name) {
        if (QFileInfo(name).isDir())
            return 0; // a new day table's name, put on disk when the table is made
        std::lock_guard lock(m);
        if (noteState() != "storing")
            faults << name + " synced while the note says " + noteState();
        synced[name] = readAll(base.file(name));
        return 0;
    });
    line.setFrameHook([&](const sim::Controller &, int command, bool dataFrame) {
        if (command != 0x24 || dataFrame)
            return;
        std::lock_guard lock(m);
        ++confirmationsSeen;
        if (noteState() != "stored")
            faults << "confirmation while the note says " + noteState();
        for (const QString &t : base.dayTables())
            if (!synced.count(t) || synced[t] != readAll(base.file(t)))
                faults << "confirmation with rows of " + t + " not synced";
    });
    struct HookOff { // before the values the hook reads go
        sim::ControllerLine &line;
        ~HookOff() { line.setFrameHook({}); }
    } hookOff{line};

    EXPECT_TRUE(download());
    line.setFrameHook({});
    db::Table::setSyncHook({});
    EXPECT_EQ(faults, QStringList());
    EXPECT_EQ(confirmationsSeen, 2);
    EXPECT_EQ(confirmations(), std::vector<int>({90, 5}));
    EXPECT_EQ(base.dayRows(kEve).size(), 60);
    EXPECT_EQ(base.dayRows(kNewYear).size(), 35);
}

TEST_F(Download, FailedSyncStoresNothingAndConfirmsNothing)
{
    // The disk refuses to take the rows: they do not count as stored, the controller keeps its
    // records, and the next download stores each once.
    for (int i = 0; i < 5; ++i)
        add(0x00, std::uint16_t(i), 0, QDateTime(kEve, QTime(12, 0, i)));
    db::Table::setSyncHook([](const QString &name) { return QFileInfo(name).isDir() ? 0 : EIO; });
    EXPECT_FALSE(download());
    db::Table::setSyncHook({});
    EXPECT_EQ(line.selectCount("05", 0x24), 0) << "nothing confirmed";
    EXPECT_EQ(line.state("05").transactions.size(), 5u);
    EXPECT_TRUE(base.dayRows(kEve).isEmpty());
    const QStringList lines = log.ordinary();
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[lines.size() - 3], "! Невозможно записать в таблицу 'Архив транзакций': " + QString::fromLocal8Bit(std::strerror(EIO))
                                           + " (файл '" + base.file(tables::dayTableName(kEve)) + "').");
    EXPECT_TRUE(lines[lines.size() - 2].contains(QString::fromLocal8Bit(std::strerror(EIO)))) << lines[lines.size() - 2].toStdString();
    EXPECT_EQ(lines.last(),
              "! Транзакции не записаны в таблицу '20231231.dbf': они не подтверждены и остаются в контроллере.");

    EXPECT_TRUE(download());
    EXPECT_EQ(base.dayRows(kEve).size(), 5);
    EXPECT_TRUE(line.state("05").transactions.empty());
}

TEST_F(Download, AnswerStoredButNotConfirmedIsStoredOnce)
{
    // The server ends between storing an answer and confirming it (Stop here; a kill leaves the
    // same files). The controller then sends the same answer again.
    class StopAfterStore : public server::DayTableStore {
    public:
        StopAfterStore(const QString &dir, std::atomic<bool> &stopped) : DayTableStore(dir), stopped_(stopped) {}
        server::StoreOutcome StoreAnswer(const QString &nn, const std::vector<server::TransRow> &rows) override
        {
            const server::StoreOutcome out = DayTableStore::StoreAnswer(nn, rows);
            stopped_ = true;
            return out;
        }

    private:
        std::atomic<bool> &stopped_;
    };
    struct Case {
        const char *what;
        QByteArray noteState; // what the note says when the server comes back
    };
    const Case cases[] = {
        {"ended after the rows were stored", "stored"},
        {"killed while the rows were written", "storing"},
        {"killed while the rows were written, note of the earlier kind", "legacy"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const QString &table : base.dayTables())
            QFile::remove(base.file(table));
        line.edit("05", [](sim::Controller &s) { s.transactions.clear(); s.dataFrames.clear(); });
        for (int i = 0; i < 3; ++i)
            add(0x00, std::uint16_t(i), 0, QDateTime(kEve, QTime(12, 0, i)));
        stopped = false;
        {
            StopAfterStore store(base.path(), stopped);
            EXPECT_FALSE(port->GetTrans(true, "05", "001234", store));
        }
        EXPECT_TRUE(confirmations().empty());
        EXPECT_EQ(line.state("05").transactions.size(), 3u);
        EXPECT_EQ(base.dayRows(kEve).size(), 3);
        const QString note = server::DayTableStore(base.path()).NotePath("05");
        QByteArray text = readAll(note);
        ASSERT_TRUE(text.startsWith("stored\n"));
        if (c.noteState == "legacy") // the digest of the whole answer, then the tables without a word
            writeAll(note, "storing\n" + QByteArray(64, 'a') + "\n20231231.dbf;0\n");
        else
            writeAll(note, text.replace(0, 6, c.noteState));

        stopped = false;
        EXPECT_TRUE(download());
        EXPECT_EQ(base.dayRows(kEve).size(), 3) << "every record stored exactly once";
        EXPECT_EQ(confirmations(), std::vector<int>({3}));
        EXPECT_TRUE(line.state("05").transactions.empty());
        EXPECT_FALSE(QFile::exists(note)) << "the note goes once the confirmation was taken";
    }
}

TEST_F(Download, UnconfirmedRecordsAreNotStoredAgainWhenTheStoreGrew)
{
    // The server ends after storing an answer (before its confirmation, or after the controller
    // took it but before the server knew); meanwhile the controller counts on. The next download
    // stores every record once, in the controller's order.
    class Interrupted : public server::DayTableStore {
    public:
        Interrupted(const QString &dir, std::atomic<bool> &stopped, bool afterConfirmation)
            : DayTableStore(dir), stopped_(stopped), afterConfirmation_(afterConfirmation) {}
        server::StoreOutcome StoreAnswer(const QString &nn, const std::vector<server::TransRow> &rows) override
        {
            const server::StoreOutcome out = DayTableStore::StoreAnswer(nn, rows);
            if (!afterConfirmation_)
                stopped_ = true;
            return out;
        }
        void AnswerConfirmed(const QString &nn, int records) override
        {
            if (!afterConfirmation_)
                DayTableStore::AnswerConfirmed(nn, records);
            stopped_ = true; // killed before the note learnt of it
        }

    private:
        std::atomic<bool> &stopped_;
        bool afterConfirmation_;
    };
    struct Case {
        const char *what;
        int before;              // records stored when the server ends
        bool afterConfirmation;  // the controller took the confirmation
        bool killedWritingRest;  // a second download ends half-way through the new records
        std::vector<int> confirmed; // confirmations of the download that follows
    };
    const Case cases[] = {
        {"partial answer, not confirmed", 30, false, false, {90, 40}},
        {"full answer, not confirmed", 95, false, false, {90, 90, 15}},
        {"partial answer, then killed writing the new records", 30, false, true, {90, 40}},
        {"partial answer, the controller took the confirmation", 30, true, false, {90, 10}},
    };
    const int added = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const QString &table : base.dayTables())
            QFile::remove(base.file(table));
        line.edit("05", [](sim::Controller &s) { s.transactions.clear(); s.dataFrames.clear(); });
        const auto record = [&](int i) { add(0x00, std::uint16_t(i), 0, QDateTime(kEve, QTime(12, 0).addSecs(i))); };
        for (int i = 0; i < c.before; ++i)
            record(i);
        stopped = false;
        {
            Interrupted store(base.path(), stopped, c.afterConfirmation);
            EXPECT_FALSE(port->GetTrans(true, "05", "001234", store));
        }
        for (int i = c.before; i < c.before + added; ++i)
            record(i);
        const QString note = server::DayTableStore(base.path()).NotePath("05");
        if (c.killedWritingRest) {
            stopped = false;
            Interrupted store(base.path(), stopped, false);
            EXPECT_FALSE(port->GetTrans(true, "05", "001234", store));
            QByteArray text = readAll(note);
            ASSERT_TRUE(text.startsWith("stored\n"));
            writeAll(note, text.replace(0, 6, "storing"));
        }
        line.edit("05", [](sim::Controller &s) { s.dataFrames.clear(); });

        stopped = false;
        EXPECT_TRUE(download());
        EXPECT_EQ(confirmations(), c.confirmed);
        EXPECT_TRUE(line.state("05").transactions.empty());
        EXPECT_FALSE(QFile::exists(note));
        QStringList expected;
        for (int i = 0; i < c.before + added; ++i)
            expected << QString("05;1;%1;%2;0;0;01;02").arg(QTime(12, 0).addSecs(i).toString("hh:mm:ss")).arg(i);
        EXPECT_EQ(base.dayRows(kEve), expected) << "every record once, in the controller's order";
    }
}

TEST_F(Download, KillsAtTheConfirmationWhileTheStoreGrows)
{
    // A download process killed (SIGKILL) at the confirmation: before the controller takes it,
    // or right after; while it is down the controller stores new records, so the next answer
    // holds the old records followed by new ones. Then a run to the end: every record once.
    int records = 0;
    auto grow = [&](int n) {
        for (int i = 0; i < n; ++i, ++records)
            add(0x00, std::uint16_t(records), 0, QDateTime(kEve, QTime(0, 0).addSecs(records)));
    };
    grow(40); // less than a full answer: the first answer is a partial one
    port.reset();
    const QStringList env = QProcessEnvironment::systemEnvironment().toStringList();
    std::atomic<pid_t> victim{0};
    std::atomic<bool> onData{false};
    std::atomic<int> kills{0};
    line.setFrameHook([&](const sim::Controller &, int command, bool dataFrame) {
        if (command != 0x24 || dataFrame != onData.load())
            return;
        if (const pid_t pid = victim.exchange(0); pid > 0) {
            ::kill(pid, SIGKILL);
            ++kills;
        }
    });
    struct HookOff { // before the values the hook reads go
        sim::ControllerLine &line;
        ~HookOff() { line.setFrameHook({}); }
    } hookOff{line};
    std::mt19937 random(std::random_device{}());
    for (int k = 0; k < 6; ++k) {
        onData = k % 2 == 1;
        Child child;
        ASSERT_TRUE(child.start(OVI_DOWNLOAD_CHILD, env, {base.path(), config, "05:001234"}));
        victim = child.pid();
        ASSERT_TRUE(child.waitForExit(eventLimitMs));
        victim = 0;
        grow(std::uniform_int_distribution<int>(5, 60)(random));
    }
    line.setFrameHook({});
    EXPECT_EQ(kills.load(), 6);
    Child last;
    ASSERT_TRUE(last.start(OVI_DOWNLOAD_CHILD, env, {base.path(), config, "05:001234"}));
    ASSERT_TRUE(last.waitForExit(eventLimitMs));
    EXPECT_EQ(last.exitCode(), 0);
    EXPECT_TRUE(line.state("05").transactions.empty());

    std::map<int, int> seen;
    const db::Table t = db::Table::open(base.path(), tables::dayTableName(kEve));
    const int c1 = t.fieldIndex("COUNT_1");
    for (db::Cursor c(t); c.next();)
        if (!c.deleted())
            ++seen[int(c.value(c1).toInteger())];
    int lost = 0, twice = 0;
    for (int i = 0; i < records; ++i) {
        lost += seen.count(i) ? 0 : 1;
        twice += seen.count(i) ? seen[i] - 1 : 0;
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(twice, 0);
}

TEST_F(Download, KilledDownloadsStoreEveryRecordOnce)
{
    // A download process killed (SIGKILL) at random moments of its downloads, then run to the
    // end: every record is in its day table exactly once. tools/kill-download does the same
    // to the server program itself.
    const int records = 1500;
    for (int i = 0; i < records; ++i)
        add(0x00, std::uint16_t(i), 0, QDateTime(kEve, QTime(0, 0).addSecs(i)));
    port.reset(); // the line belongs to the download process now
    const QStringList env = QProcessEnvironment::systemEnvironment().toStringList();
    auto run = [&](Child &child) {
        ASSERT_TRUE(child.start(OVI_DOWNLOAD_CHILD, env, {base.path(), config, "05:001234"}));
    };
    std::mt19937 random(std::random_device{}());
    int kills = 0;
    for (int k = 0; k < 4 && !line.state("05").transactions.empty(); ++k) {
        const int asked = line.selectCount("05", 0x27);
        Child child;
        run(child);
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < eventLimitMs && line.selectCount("05", 0x27) == asked)
            QThread::msleep(1);
        ASSERT_GT(line.selectCount("05", 0x27), asked) << "the download began";
        QThread::msleep(std::uniform_int_distribution<int>(0, 120)(random));
        child.signal(SIGKILL);
        ASSERT_TRUE(child.waitForExit(eventLimitMs));
        kills += child.normalExit() ? 0 : 1;
    }
    Child last;
    run(last);
    ASSERT_TRUE(last.waitForExit(eventLimitMs));
    EXPECT_EQ(last.exitCode(), 0);
    EXPECT_GE(kills, 1) << "at least one download was killed halfway";
    EXPECT_TRUE(line.state("05").transactions.empty());

    std::map<int, int> seen;
    const db::Table t = db::Table::open(base.path(), tables::dayTableName(kEve));
    const int c1 = t.fieldIndex("COUNT_1");
    for (db::Cursor c(t); c.next();)
        if (!c.deleted())
            ++seen[int(c.value(c1).toInteger())];
    int lost = 0, twice = 0;
    for (int i = 0; i < records; ++i) {
        lost += seen.count(i) ? 0 : 1;
        twice += seen.count(i) ? seen[i] - 1 : 0;
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(twice, 0);
}

TEST_F(Download, DayTablesReadBackByDbfread)
{
    add(0x00, 12345, 65535, QDateTime(kEve, QTime(7, 5, 9)));
    add(0xFF, 0, 0, QDateTime(kEve, QTime(7, 6, 0)));
    EXPECT_TRUE(download());
    EXPECT_EQ(dbtest::dbfreadRows(base.file("20231231.dbf")),
              QStringList({"05|1|07:05:09|12345|65535|0|01|02", "05|0|07:06:00|0|0|9|99|99"}));
}

TEST_F(Download, AnswerWithoutRecordsIsConfirmedWithZeroAndAskedAgain)
{
    line.queueFaults("05", 0x27, {fault(sim::Fault::Raw, sim::answerFrame(hex("00 12 34")))});
    EXPECT_TRUE(download());
    EXPECT_EQ(confirmations(), std::vector<int>({0}));
    EXPECT_EQ(line.selectCount("05", 0x27), 2) << "asked again after the confirmation";
    EXPECT_TRUE(base.dayTables().isEmpty());
}

TEST_F(Download, IncompleteLastRecordCountsInTheConfirmation)
{
    // 2 whole records and 5 bytes of a third: n rounds up, and the missing bytes read as zeros.
    const auto r1 = sim::transactionRecord(0x00, 1, 1, QDateTime(kEve, QTime(10, 0)));
    const auto r2 = sim::transactionRecord(0x00, 2, 2, QDateTime(kEve, QTime(10, 1)));
    QByteArray data = hex("00 12 34");
    data.append(reinterpret_cast<const char *>(r1.data()), 11);
    data.append(reinterpret_cast<const char *>(r2.data()), 11);
    data.append(reinterpret_cast<const char *>(r2.data()), 5);
    line.queueFaults("05", 0x27, {fault(sim::Fault::Raw, sim::answerFrame(data))});
    download();
    EXPECT_EQ(confirmations(), std::vector<int>({3}));
    EXPECT_EQ(base.dayRows(kEve).size(), 2);
}

// A full disk while an answer is stored again: the note of the stored, unconfirmed answer stays
// byte for byte, the store says it failed and leaves no row; once there is room the answer
// stores only the records after the noted ones.
TEST(DownloadNote, AFullDiskKeepsTheNoteAndStoresNothing)
{
    FullDisk disk;
    if (!disk.mounted())
        GTEST_SKIP() << disk.skipReason().toStdString();
    const server::ControllerDoors doors{{{0, "01", "02"}, {1, "03", "04"}}};
    std::vector<server::TransRow> answer;
    for (int i = 0; i < 5; ++i) {
        const auto record = sim::transactionRecord(0x00, std::uint16_t(i), 0, QDateTime(kEve, QTime(12, 0, i)));
        answer.push_back(server::parseTransaction(record.data(), "05", doors, kEve));
    }
    const auto rows = [&] {
        QStringList out;
        const db::Table t = db::Table::open(disk.path(), tables::dayTableName(kEve));
        for (db::Cursor c(t); c.next();)
            if (!c.deleted())
                out << c.value(t.fieldIndex("COUNT_1")).text();
        return out;
    };
    server::DayTableStore store(disk.path());
    ASSERT_TRUE(store.StoreAnswer("05", {answer.begin(), answer.begin() + 3}).stored);
    const QString note = store.NotePath("05");
    const QByteArray noted = readAll(note);
    ASSERT_TRUE(noted.startsWith("stored\n"));

    ASSERT_TRUE(disk.fill());
    const server::StoreOutcome full = store.StoreAnswer("05", answer);
    EXPECT_FALSE(full.stored);
    EXPECT_TRUE(full.error.contains(note)) << full.error.toStdString();
    EXPECT_EQ(readAll(note), noted);
    EXPECT_EQ(rows(), QStringList({"0", "1", "2"}));
    EXPECT_EQ(disk.entries().filter(".tmp"), QStringList());

    ASSERT_TRUE(QFile::remove(disk.filePath("filler")));
    const server::StoreOutcome later = store.StoreAnswer("05", answer);
    EXPECT_TRUE(later.stored);
    EXPECT_EQ(later.storedBefore, 3);
    EXPECT_EQ(rows(), QStringList({"0", "1", "2", "3", "4"})) << "every record once";
}

// A full disk is logged with the reason in the program's words and what to do: the note that
// cannot be written, and a day table that cannot be made. Nothing is confirmed either way.
TEST_F(Download, AFullDiskIsLoggedWithTheSystemsReason)
{
    FullDisk disk;
    if (!disk.mounted())
        GTEST_SKIP() << disk.skipReason().toStdString();
    for (const QString &name : QDir(base.path()).entryList(QDir::Files))
        ASSERT_TRUE(QFile::copy(QDir(base.path()).filePath(name), disk.filePath(name)));
    server::DayTableStore store(disk.path());
    const QString reason = "на диске нет места. Освободите место на диске базы данных и повторите.";
    struct Case {
        const char *what;
        bool dayTableExists;
        QString line;
    };
    const Case cases[] = {
        {"the note", true, "! Невозможно записать файл '" + store.NotePath("05") + "': " + reason},
        {"the day table", false, "! Невозможно записать файл '" + disk.filePath(tables::dayTableName(kEve)) + "': " + reason},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(disk.filePath("filler"));
        if (const QString day = db::Table::find(disk.path(), tables::dayTableName(kEve)); !day.isEmpty())
            QFile::remove(day);
        if (c.dayTableExists)
            tables::ensureDayTable(disk.path(), kEve);
        line.edit("05", [](sim::Controller &s) { s.transactions.clear(); s.dataFrames.clear(); });
        add(0x00, 1, 1, QDateTime(kEve, QTime(12, 0, 0)));
        ASSERT_TRUE(disk.fill());
        log.clear();
        EXPECT_FALSE(port->GetTrans(true, "05", "001234", store));
        EXPECT_EQ(line.selectCount("05", 0x24), 0) << "nothing confirmed";
        const QStringList lines = log.ordinary();
        ASSERT_GE(lines.size(), 2);
        EXPECT_EQ(lines[lines.size() - 2].toStdString(), c.line.toStdString());
        EXPECT_EQ(lines.filter("cannot write").join('\n').toStdString(), "") << "no English line";
        EXPECT_EQ(lines.filter(qt_error_string(ENOSPC)).join('\n').toStdString(), "") << "no words of the system's";
    }
}

// A database folder made read-only while the day table is there: the note of the answer cannot be
// made. The table's line and the file's say it in the program's words, with the folder that
// refused and what its group needs; the transactions stay in the controller. A real member of
// the folder's group, since root writes any folder.
TEST_F(Download, AReadOnlyDatabaseFolderIsLoggedInTheProgramsWords)
{
    if (const QString why = testsupport::rootOnly(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    server::DayTableStore store(base.path());
    tables::ensureDayTable(base.path(), kEve);
    const auto share = [](const QString &path, mode_t mode) {
        const QByteArray p = QFile::encodeName(path);
        return ::chown(p.constData(), 0, 61000) == 0 && ::chmod(p.constData(), mode) == 0;
    };
    for (const QString &name : QDir(base.path()).entryList(QDir::Files))
        ASSERT_TRUE(share(base.file(name), 0664));
    ASSERT_TRUE(share(base.path(), 02555));
    add(0x00, 1, 1, QDateTime(kEve, QTime(12, 0, 0)));
    log.clear();
    {
        testsupport::AsUser member({61002, 61002, {61000}, 002});
        ASSERT_TRUE(member.ok());
        EXPECT_FALSE(port->GetTrans(true, "05", "001234", store));
    }
    ASSERT_TRUE(share(base.path(), 02775));
    EXPECT_EQ(line.selectCount("05", 0x24), 0) << "nothing confirmed";
    EXPECT_EQ(line.state("05").transactions.size(), 1u) << "kept in the controller";
    const QString refused = "доступ запрещен (папка '" + base.path() + "'). Группе папки базы данных нужны права на "
                            "чтение и запись папки и ее файлов.";
    const QStringList lines = log.ordinary();
    ASSERT_GE(lines.size(), 4);
    EXPECT_EQ(lines[lines.size() - 4].toStdString(),
              ("! Невозможно записать в таблицу 'Архив транзакций': " + refused).toStdString());
    EXPECT_EQ(lines[lines.size() - 2].toStdString(),
              ("! Невозможно записать файл '" + store.NotePath("05") + "': " + refused).toStdString());
    EXPECT_EQ(lines.filter(qt_error_string(EACCES)).join('\n').toStdString(), "") << "no words of the system's";

    // The folder given back: the next download stores them, with no restart.
    {
        testsupport::AsUser member({61002, 61002, {61000}, 002});
        ASSERT_TRUE(member.ok());
        EXPECT_TRUE(port->GetTrans(true, "05", "001234", store));
    }
    EXPECT_TRUE(line.state("05").transactions.empty()) << "confirmed once stored";
}
