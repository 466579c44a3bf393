// platform/pg on its own: SQLSTATEs sorted into what the caller should do, the faults a real
// PostgreSQL gives (a retryable one leaves the connection usable), a statement's time limit and
// stop (the server's statement is cancelled, the connection given up), a server that never
// answers the login, and the result's accessors refusing what they cannot give.

#include "platform/net/socket.h"
#include "platform/pg/pg.h"
#include "support/postgres.h"

#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

namespace {

// Waits for cond (every 20 ms) up to a limit that only ends a hang.
template <class F>
bool waitUntil(F cond)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        // The condition is checked before any sleep, so one that already holds returns at once; at
        // 20 ms a poll, the 120000 ms limit allows about 6000 checks.
        if (t.elapsed() > 120000)
            return false;
        QThread::msleep(20);
    }
    return true;
}

// The server's words and class for sql run on c; nullopt when it ran.
std::optional<pg::Error> faultOf(pg::Connection &c, const std::string &sql)
{
    // Only pg::Error is caught, and any other exception passes through to the test; the copy
    // returned keeps sqlState, fault and what() for checks made after the connection has run more
    // statements.
    try {
        c.exec(sql);
    } catch (const pg::Error &e) {
        return e;
    }
    return std::nullopt;
}

} // namespace

TEST(PgFaults, EachSqlStateHasItsClass)
{
    // The class goes by the exact code, not by its first two characters: 40001 and 40P01 are
    // Retryable while 40002 and 40003 are Other, and 57014 is Retryable while 57000 is Other.
    struct Case {
        const char *state;
        pg::Fault fault;
    } cases[] = {
        {"", pg::Fault::Connection},        {"08006", pg::Fault::Connection}, {"08001", pg::Fault::Connection},
        {"57P01", pg::Fault::Connection},   {"57P03", pg::Fault::Connection}, {"53300", pg::Fault::Connection},
        {"53100", pg::Fault::Connection},   {"28P01", pg::Fault::Login},      {"28000", pg::Fault::Login},
        {"3D000", pg::Fault::Login},        {"22001", pg::Fault::Data},       {"22P02", pg::Fault::Data},
        {"23505", pg::Fault::Data},         {"23502", pg::Fault::Data},       {"40001", pg::Fault::Retryable},
        {"40P01", pg::Fault::Retryable},    {"57014", pg::Fault::Retryable},  {"40002", pg::Fault::Other},
        {"40003", pg::Fault::Other},        {"57000", pg::Fault::Other},      {"55P03", pg::Fault::Other},
        {"42501", pg::Fault::Other},        {"42P01", pg::Fault::Other},      {"XX000", pg::Fault::Other},
    };
    // The empty state is expected to map to Connection, the class the time-limit cases below
    // report with an empty sqlState.
    for (const Case &c : cases) {
        EXPECT_EQ(pg::FaultOf(c.state), c.fault) << c.state;
        // Only a connection gone or given up asks to connect again.
        const bool lost = c.fault == pg::Fault::Connection;
        // Each Error is built directly from its class and state, so connectionLost is tested apart
        // from FaultOf; across the table, only Connection gives true.
        EXPECT_EQ(pg::Error("x", c.fault, c.state).connectionLost(), lost) << c.state;
    }
    // Cancelled comes from no state in the table, so it is checked alone; a stop also counts as a
    // lost connection, as in the stop cases below where c.ok() turns false.
    EXPECT_TRUE(pg::Error("x", pg::Fault::Cancelled).connectionLost());
}

// One server serves the whole suite: it is started in SetUpTestSuite and deleted in
// TearDownTestSuite, and each test first asserts it came up, so a failed start fails every test
// with server_->error().
class Pg : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new testsupport::Postgres(); }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->error(); }

    static std::string info() { return server_->conninfo(); }
    // The application name appears in pg_stat_activity.application_name, which running and waiting
    // use to pick this test's sessions out of all the others on the same server.
    static pg::Options named(const std::string &app)
    {
        pg::Options o;
        o.applicationName = app;
        return o;
    }
    // Statements the sessions named app run now.
    static long long running(pg::Connection &watch, const std::string &app)
    {
        // The watching connection must be a different session from the one it counts, because that
        // one is busy with its statement; count(*) always gives one row, so cell (0, 0) exists,
        // and an idle session counts 0.
        return watch.exec("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND state = 'active'", {app})
            .number(0, 0);
    }
    // Sessions named app that wait for a lock.
    static long long waiting(pg::Connection &watch, const std::string &app)
    {
        // A session blocked on another's row lock shows wait_event_type 'Lock', so the deadlock
        // test can see a blocked before b closes the cycle.
        return watch.exec("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND wait_event_type = 'Lock'",
                          {app})
            .number(0, 0);
    }

    static inline testsupport::Postgres *server_ = nullptr;
};

TEST_F(Pg, TheServersFaultsHaveTheirClassesAndARetryableOneKeepsTheConnection)
{
    struct Case {
        const char *name;
        const char *setup;
        const char *sql;
        const char *state;
        pg::Fault fault;
    } cases[] = {
        {"division by zero", "", "SELECT 1 / 0", "22012", pg::Fault::Data},
        {"a NULL where none may be", "CREATE TEMP TABLE t (a int NOT NULL)", "INSERT INTO t VALUES (NULL)", "23502", pg::Fault::Data},
        {"no such table", "", "SELECT * FROM nowhere", "42P01", pg::Fault::Other},
        {"the server's own statement_timeout", "SET statement_timeout = 50", "SELECT pg_sleep(3600)", "57014", pg::Fault::Retryable},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh connection for each case keeps one case's temporary table or SET
        // statement_timeout from reaching the next; an empty setup string is skipped.
        pg::Connection c(info());
        if (*k.setup)
            c.exec(k.setup);
        const std::optional<pg::Error> e = faultOf(c, k.sql);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->sqlState(), k.state) << e->what();
        EXPECT_EQ(e->fault(), k.fault) << e->what();
        // The server's own statement_timeout cancel gives 57014 Retryable and keeps the session,
        // unlike this program's time limit below, which gives the connection up.
        EXPECT_FALSE(e->connectionLost());
        EXPECT_TRUE(c.ok());
        // The next statement on the same connection must still answer, proving the fault left the
        // session usable.
        EXPECT_EQ(c.exec("SELECT 1").text(0, 0), "1");
    }

    // COPY's refused value.
    pg::Connection c(info());
    c.exec("CREATE TEMP TABLE n (a int)");
    try {
        // The first line, 1, is a valid number and the second, x, is not, so the whole COPY is
        // refused with 22P02.
        c.copyIn("COPY n (a) FROM STDIN", "1\nx\n");
        ADD_FAILURE() << "COPY took a word for a number";
    } catch (const pg::Error &e) {
        EXPECT_EQ(e.sqlState(), "22P02");
        EXPECT_EQ(e.fault(), pg::Fault::Data);
    }
    // A count of 0 shows that the accepted first row was not kept either, and the same connection
    // still answers after the refused COPY.
    EXPECT_EQ(c.exec("SELECT count(*) FROM n").number(0, 0), 0);
}

TEST_F(Pg, ASerializationFailureIsRetryable)
{
    pg::Connection setup(info());
    setup.execScript("DROP TABLE IF EXISTS serial_t; CREATE TABLE serial_t (k int PRIMARY KEY, v int); INSERT INTO serial_t VALUES (1, 0)");
    pg::Connection a(info()), b(info());
    pg::Transaction tx(a);
    // The isolation level has to be set before the transaction's first query, because that query
    // fixes the snapshot.
    a.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
    a.exec("SELECT v FROM serial_t");      // the snapshot
    b.exec("UPDATE serial_t SET v = 1");   // committed after it
    // Under repeatable read, updating a row that another session changed and committed after the
    // snapshot is refused with 40001.
    const std::optional<pg::Error> e = faultOf(a, "UPDATE serial_t SET v = 2");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sqlState(), "40001") << e->what();
    EXPECT_EQ(e->fault(), pg::Fault::Retryable);
    EXPECT_TRUE(a.ok());
}

TEST_F(Pg, ADeadlockIsRetryable)
{
    pg::Connection setup(info());
    setup.execScript("DROP TABLE IF EXISTS dead_t; CREATE TABLE dead_t (k int PRIMARY KEY, v int); INSERT INTO dead_t VALUES (1, 0), (2, 0)");
    pg::Connection watch(info());
    pg::Connection a(info(), named("deadlock a")), b(info(), named("deadlock b"));
    for (pg::Connection *c : {&a, &b}) {
        // A 20 ms deadlock_timeout makes the server look for the cycle soon after a session
        // blocks, not after its default of one second.
        c->exec("SET deadlock_timeout = '20ms'");
        c->exec("BEGIN");
    }
    // Now a holds row 1 and b holds row 2.
    a.exec("UPDATE dead_t SET v = 1 WHERE k = 1");
    b.exec("UPDATE dead_t SET v = 1 WHERE k = 2");
    std::optional<pg::Error> fromA;
    // a's update of row 2 blocks on b, so it runs on its own thread; the main thread waits until a
    // is seen waiting for a lock, so that b's request for row 1 is the one that closes the cycle.
    std::thread t([&] { fromA = faultOf(a, "UPDATE dead_t SET v = 2 WHERE k = 2"); });
    ASSERT_TRUE(waitUntil([&] { return waiting(watch, "deadlock a") == 1; }));
    const std::optional<pg::Error> fromB = faultOf(b, "UPDATE dead_t SET v = 2 WHERE k = 1");
    t.join();
    // The server ends one of the two with 40P01, and the other then gets the lock and succeeds;
    // which one is ended is not fixed, hence the exclusive or.
    ASSERT_TRUE(bool(fromA) != bool(fromB)) << "exactly one of the two is given up";
    const pg::Error &e = fromA ? *fromA : *fromB;
    EXPECT_EQ(e.sqlState(), "40P01") << e.what();
    EXPECT_EQ(e.fault(), pg::Fault::Retryable);
    EXPECT_TRUE(a.ok());
    EXPECT_TRUE(b.ok());
}

TEST_F(Pg, AStatementAnotherSessionCancelledIsRetryable)
{
    pg::Connection watch(info());
    pg::Connection c(info(), named("cancelled elsewhere"));
    std::optional<pg::Error> e;
    std::thread t([&] { e = faultOf(c, "SELECT pg_sleep(3600)"); });
    // The cancel is sent only once the sleep is active; sent to an idle session, it would find no
    // statement to cancel.
    EXPECT_TRUE(waitUntil([&] { return running(watch, "cancelled elsewhere") == 1; }));
    // The server cancels that session's running statement, and the client sees the same 57014
    // Retryable as a statement_timeout, with its connection kept.
    watch.exec("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE application_name = 'cancelled elsewhere'");
    t.join();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sqlState(), "57014") << e->what();
    EXPECT_EQ(e->fault(), pg::Fault::Retryable);
    EXPECT_TRUE(c.ok());
}

// This program's own time limit and stop are no server's cancel: the statement is cancelled in the
// server (never left to run its hour), the connection given up, the fault Connection or Cancelled.
TEST_F(Pg, ATimeLimitOrAStopCancelsTheStatementAndGivesTheConnectionUp)
{
    // Two time limits of 300 ms, one for the call and one for the connection, are expected to give
    // Connection; two stops, the connection's Options::stop and a stop passed to the call, are
    // expected to give Cancelled.
    enum class End { CallLimit, ConnectionLimit, ConnectionStop, CallStop };
    struct Case {
        const char *name;
        End end;
        pg::Fault fault;
    } cases[] = {
        {"the call's time limit", End::CallLimit, pg::Fault::Connection},
        {"the connection's time limit", End::ConnectionLimit, pg::Fault::Connection},
        {"the connection's stop", End::ConnectionStop, pg::Fault::Cancelled},
        {"the call's stop", End::CallStop, pg::Fault::Cancelled},
    };
    pg::Connection watch(info());
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Putting the case name into the application name lets running() count each case's session
        // apart from those of earlier cases.
        const std::string app = std::string("ended by ") + k.name;
        // Only the stopper thread sets stop to true, and only in the two stop cases, so the limit
        // cases never see a stop.
        std::atomic<bool> stop {false};
        pg::Options o = named(app);
        if (k.end == End::ConnectionLimit)
            o.statementTimeoutMs = 300;
        if (k.end == End::ConnectionStop)
            o.stop = [&] { return stop.load(); };
        pg::Connection c(info(), o);
        // exec receives this function only in the CallStop case; every other case passes an empty
        // std::function.
        const std::function<bool()> callStop = [&] { return stop.load(); };
        // The stop comes once the statement runs in the server.
        std::thread stopper([&] {
            if (k.end == End::ConnectionStop || k.end == End::CallStop) {
                // Waiting until the sleep is active in the server makes the stop land on a running
                // statement, not on the login or the sending.
                EXPECT_TRUE(waitUntil([&] { return running(watch, app) == 1; }));
                stop = true;
            }
        });
        std::optional<pg::Error> e;
        try {
            // The call gets a 300 ms limit only in CallLimit and -1 in every other case.
            c.exec("SELECT pg_sleep(3600)", {}, k.end == End::CallLimit ? 300 : -1,
                   k.end == End::CallStop ? callStop : std::function<bool()>());
        } catch (const pg::Error &error) {
            e = error;
        }
        // The thread is joined before any assertion can return, so it never outlives stop, app and
        // k, which it captures by reference.
        stopper.join();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->fault(), k.fault) << e->what();
        // These ends come from the client, not from the server, so no SQLSTATE comes with them,
        // and the connection counts as lost.
        EXPECT_TRUE(e->sqlState().empty());
        EXPECT_TRUE(e->connectionLost());
        EXPECT_FALSE(c.ok());
        if (k.fault == pg::Fault::Connection) {
            // The same text is expected whether the call's limit or the connection's limit ran
            // out.
            EXPECT_STREQ(e->what(), "no answer from the database within 1 s");
        }
        // Seeing the active count fall to 0 proves that the sleep was cancelled in the server and
        // not left to run for its full 3600 s.
        EXPECT_TRUE(waitUntil([&] { return running(watch, app) == 0; })) << "the statement runs on in the server";
        // A connection that was given up refuses any further statement.
        EXPECT_THROW(c.exec("SELECT 1"), pg::Error);
    }
}

TEST_F(Pg, AServerThatNeverAnswersTheLoginRunsOutOfTimeOrIsStopped)
{
    // It listens, never accepts: the kernel finishes the handshake, nothing answers.
    net::TcpListener mute;
    std::string why;
    // Port 0 lets the kernel pick a free port, and mute.port() reports the one it picked.
    ASSERT_TRUE(mute.listen("127.0.0.1", 0, &why)) << why;
    const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(mute.port()) + " dbname=chain user=x";
    pg::Options o;
    // The 300 ms connect limit is expected to end the wait for a login answer that never comes,
    // with Connection.
    o.connectTimeoutMs = 300;
    try {
        pg::Connection c(conninfo, o);
        ADD_FAILURE() << "connected to a server that never answered";
    } catch (const pg::Error &e) {
        EXPECT_EQ(e.fault(), pg::Fault::Connection) << e.what();
    }
    o.connectTimeoutMs = 0;
    // With the limit set to 0 and a stop that is already true, the test expects Cancelled, so the
    // stop must also be asked while the login waits.
    o.stop = [] { return true; };
    try {
        pg::Connection c(conninfo, o);
        ADD_FAILURE() << "connected to a server that never answered";
    } catch (const pg::Error &e) {
        EXPECT_EQ(e.fault(), pg::Fault::Cancelled) << e.what();
    }
}

TEST_F(Pg, TheAccessorsRefuseWhatTheyCannotGiveNamingRowColumnAndValue)
{
    pg::Connection c(info());
    // One row of ten columns, each built to fail as a whole number in a different way, next to two
    // that succeed.
    const pg::Result r = c.exec("SELECT 42 AS answer, -7 AS negative, 'abc' AS word, NULL::int AS nothing, '12x' AS tail, "
                                "'99999999999999999999' AS big, '' AS empty, ' 5' AS spaced, '1.5' AS fraction, "
                                "'a' || repeat('я', 100) AS long");
    ASSERT_EQ(r.rows(), 1);
    ASSERT_EQ(r.columns(), 10);
    EXPECT_EQ(r.number(0, 0), 42);
    EXPECT_EQ(r.number(0, 1), -7);
    EXPECT_TRUE(r.isNull(0, 3));
    // A NULL reads as empty text and as true from isNull, but number refuses it, as the case for
    // column 3 checks.
    EXPECT_EQ(r.text(0, 3), "");

    // For column 9, "a" takes 1 byte and each "я" takes 2, so 1 + 31 × 2 = 63 bytes; a 32nd letter
    // would make 65, over the 64-byte limit, so the cut stops at 63 rather than split a letter.
    struct Case {
        int col;
        std::string words; // in the message
    } cases[] = {
        {2, "the value \"abc\" in row 0, column 2 (word) is not a whole number"},
        {3, "NULL in row 0, column 3 (nothing)"},
        {4, "the value \"12x\" in row 0, column 4 (tail) is not a whole number"},
        {5, "the value \"99999999999999999999\" in row 0, column 5 (big) is out of the range of a whole number"},
        {6, "the value \"\" in row 0, column 6 (empty)"},
        {7, "the value \" 5\" in row 0, column 7 (spaced)"},
        {8, "the value \"1.5\" in row 0, column 8 (fraction)"},
        // 64 bytes at most of a long value, and no half character: "a" and 31 of the 2-byte letter
        {9, "the value \"a" + [] { std::string s; for (int i = 0; i < 31; ++i) s += "я"; return s; }() + "...\" in row 0, column 9 (long)"},
    };
    for (const Case &k : cases) {
        try {
            r.number(0, k.col);
            ADD_FAILURE() << "column " << k.col << " read as a number";
        } catch (const pg::Error &e) {
            // find, not equality, so the expected words need only appear somewhere in the message.
            EXPECT_NE(std::string(e.what()).find(k.words), std::string::npos) << e.what();
            // Refusals by number are Other and carry no server code.
            EXPECT_EQ(e.fault(), pg::Fault::Other);
        }
    }

    // A row or column the result lacks, of a result and of none.
    const pg::Result none;
    struct Outside {
        const pg::Result *result;
        int row, col;
        const char *words;
    } outside[] = {
        {&r, 1, 0, "no row 1, column 0 in a result of 1 rows and 10 columns"},
        {&r, 0, 10, "no row 0, column 10 in a result of 1 rows and 10 columns"},
        {&r, -1, 0, "no row -1, column 0"},
        {&r, 0, -1, "no row 0, column -1"},
        {&none, 0, 0, "no row 0, column 0 in a result of 0 rows and 0 columns"},
    };
    for (const Outside &k : outside) {
        SCOPED_TRACE(k.words);
        // value, text, number and isNull must all refuse the same position with the same words;
        // isNull throws rather than answer false.
        for (int accessor = 0; accessor < 4; ++accessor) {
            try {
                switch (accessor) {
                case 0: k.result->value(k.row, k.col); break;
                case 1: k.result->text(k.row, k.col); break;
                case 2: k.result->number(k.row, k.col); break;
                default: k.result->isNull(k.row, k.col);
                }
                ADD_FAILURE() << "accessor " << accessor << " gave a value";
            } catch (const pg::Error &e) {
                EXPECT_NE(std::string(e.what()).find(k.words), std::string::npos) << e.what();
            }
        }
    }

    c.execScript("CREATE TEMP TABLE a (v int); INSERT INTO a SELECT generate_series(1, 5)");
    // Of the values 1 to 5, three are above 2, so three rows change; a SELECT reports its one row,
    // and an empty Result reports 0.
    EXPECT_EQ(c.exec("UPDATE a SET v = v + 1 WHERE v > 2").affected(), 3);
    EXPECT_EQ(c.exec("SELECT 1").affected(), 1);
    EXPECT_EQ(none.affected(), 0);
}
