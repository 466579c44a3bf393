// The report's sums answered from the per-table aggregates against the same texts run by SQLite:
// the same value, type, NULL, column name and failure, on day tables with damaged rows.

#include "platform/db/sql.h"
#include "platform/db/sqlsums.h"

#include "sumsfixture.h"

#include <QThread>

#include <thread>

#include <gtest/gtest.h>

TEST_F(SqlSumsTest, ReportTextsGiveWhatSqliteGives)
{
    struct Case { const char *table; bool answered1, answered2; }; // texts summing COUNT_1, COUNT_2
    const Case cases[] = {
        {"'20261214.dbf'", true, true},   // clean
        {"'20261215.dbf'", true, true},   // damaged: blank and garbage read NULL
        {"'20261216.dbf'", false, true},  // a fraction in COUNT_1: summed as a real by SQLite
        {"'20261213.dbf'", false, false}, // missing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table);
        const QStringList texts = reportTexts(c.table);
        for (qsizetype i = 0; i < texts.size(); ++i)
            EXPECT_EQ(same(texts[i]), i % 2 == 0 ? c.answered1 : c.answered2) << texts[i].toStdString();
    }
    EXPECT_TRUE(same("SELECT SUM(COUNT_2) as Summa FROM '20261215.dbf' WHERE EVENT_TIME < '09' OR EVENT_TIME > '13'"));
}

TEST_F(SqlSumsTest, VariantsOfTheTextGiveWhatSqliteGives)
{
    struct Case { const char *sql; bool answered; };
    const Case cases[] = {
        {"select sum(count_1) as summa from '20261214.dbf' where num_count='01' and direction=0", true},
        {"SELECT SUM(COUNT_1) Summa FROM '20261214.dbf' WHERE NUM_COUNT=='01'", true},
        {"SELECT SUM(COUNT_1) FROM '20261214.dbf' WHERE NUM_COUNT='01'", true},
        {"SELECT Sum( Count_1 )  FROM '20261214.dbf' WHERE NUM_COUNT='01'", true},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.DBF' WHERE NUM_COUNT <> '01'", true},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214' WHERE NUM_COUNT != '01' AND DIRECTION <> 1 ;", true},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.dbf' WHERE EVENT_TIME < '08:00:00';;", true},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.dbf' WHERE EVENT_TIME > '12:00:59' AND DIRECTION < 2", true},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.dbf' WHERE DIRECTION > 0 OR NUM_DOOR = '1'", true},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.dbf' WHERE NUM_COUNT='01' AND NUM_COUNT='02'", true},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.dbf' WHERE (NUM_COUNT='01' OR NUM_COUNT='02') AND DIRECTION=08", true},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.dbf' WHERE EVENT_TIME = '08:00:00'", true},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.dbf' WHERE EVENT_TIME = '08:00:00 '", true},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.dbf'", true},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.dbf' WHERE NUM_COUNT='07'", true},  // NULL
        {"SELECT SUM(DIRECTION) AS S FROM '20261214.dbf' WHERE NUM_AREA_2 = 'it''s'", true},
        // mismatched literal types: SQLite converts one side
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.dbf' WHERE NUM_COUNT=1", false},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.dbf' WHERE DIRECTION='1'", false},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.dbf' WHERE DIRECTION='x'", false},
        {"SELECT SUM(COUNT_1) AS S FROM '20261214.dbf' WHERE DIRECTION=1.0", false},
        {"SELECT SUM(NUM_COUNT) AS S FROM '20261214.dbf'", false},
        // missing tables and fields: SQLite's own messages
        {"SELECT SUM(COUNT_1) as Summa FROM '20261299.dbf' WHERE NUM_COUNT='01'", false},
        {"SELECT SUM(COUNT_3) as Summa FROM '20261214.dbf' WHERE NUM_COUNT='01'", false},
        {"SELECT SUM(COUNT_1) as Summa FROM '20261214.dbf' WHERE NUM_COUNTER='01'", false},
        {"SELECT SUM(COUNT_1) as Summa FROM '../20261214.dbf'", false},
        // other shapes
        {"SELECT SUM(COUNT_1) as Summa FROM '20261214.dbf' WHERE NOT NUM_COUNT='01'", false},
        {"SELECT SUM(COUNT_1) as Summa FROM '20261214.dbf' WHERE NUM_COUNT IN ('01')", false},
        {"SELECT SUM(COUNT_1) as Summa FROM '20261214.dbf' WHERE NUM_COUNT='01' -- a comment", false},
        {"SELECT SUM(COUNT_1) as Summa FROM '20261214.dbf' WHERE NUM_COUNT='01'; SELECT 1", false},
        {"SELECT SUM(COUNT_1) as Summa FROM '20261214.dbf' WHERE (NUM_COUNT='01'", false},
        {"SELECT SUM(COUNT_1) as Summa FROM '20261214.dbf' WHERE NUM_COUNT='Зал'", false},
        {"SELECT SUM(COUNT_1) as Summa, 1 FROM '20261214.dbf'", false},
        {"SELECT SUM(COUNT_1) as FROM '20261214.dbf'", false},
        {"SELECT SUM(COUNT_1) as order FROM '20261214.dbf'", false},
        {"SELECT SUM(COUNT_1) as Summa FROM '20261217.dbf'", false}, // overflows
        {"SELECT SUM(COUNT_1) as Summa FROM '20261217.dbf' WHERE NUM_COUNT='02'", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(same(QString::fromUtf8(c.sql)), c.answered) << c.sql;
}

// Texts that differ only in their time ranges are answered from each door's rows sorted by time;
// the texts of one shape from one scan.
TEST_F(SqlSumsTest, ScansOncePerShapeAndSortsForRanges)
{
    changedJustNow(dir, "20261214.dbf"); // the test may be slower than a file takes to settle
    const auto &k = fast.sumCounters();
    for (const QString &sql : reportTexts("'20261214.dbf'").mid(0, 2))
        EXPECT_TRUE(same(sql));
    EXPECT_EQ(k.scans, 2); // not kept: the file was changed just now
    for (int h = 0; h < 24; ++h) {
        for (const char *door : {"NUM_DOOR='1'", "NUM_DOOR='2'"}) {
            for (int pass = 1; pass <= 2; ++pass) {
                EXPECT_TRUE(same(QStringLiteral("SELECT SUM(COUNT_%1) as Summa FROM '20261214.dbf' WHERE NUM_COUNT='01' "
                                                "AND %2 AND DIRECTION=%3 AND ( (EVENT_TIME >= '%4:00:00' AND EVENT_TIME "
                                                "<= '%4:59:59') ) ")
                                     .arg(pass)
                                     .arg(door)
                                     .arg(pass - 1)
                                     .arg(h, 2, 10, QChar(u'0'))));
            }
        }
    }
    EXPECT_GE(k.sortedBuilds, 1);
    EXPECT_EQ(k.handedOn, 0);
}

// Aggregates are kept while the file stays as it was; a row added is seen by the next text.
TEST_F(SqlSumsTest, KeptWhileTheFileIsUnchangedAndRebuiltAfterAnAppend)
{
    // A file is kept only once it has been left alone for two seconds; a slow machine only lets
    // it rest longer.
    QThread::msleep(2100);
    const QString sql = "SELECT SUM(COUNT_1) as Summa FROM '20261214.dbf' WHERE NUM_COUNT='01' AND NUM_DOOR='2' AND "
                        "DIRECTION=1 AND ( (EVENT_TIME >= '00:00:00' AND EVENT_TIME <= '23:59:59') ) ";
    const QString other = QString(sql).replace("COUNT_1", "COUNT_2").replace("DIRECTION=1", "DIRECTION=0");
    const auto &k = fast.sumCounters();
    EXPECT_TRUE(same(sql));
    EXPECT_TRUE(same(other));
    EXPECT_TRUE(same(sql));
    EXPECT_EQ(k.scans, 1);
    EXPECT_EQ(run(fast, sql).value, "integer 63");
    {
        Table t = Table::open(dir, "20261214.dbf");
        t.appendRow(day("01", "2", "23:00:00", n(1000), n(0), n(1), "03", "04"));
    }
    changedJustNow(dir, "20261214.dbf"); // not settled again, however slow the next texts are
    EXPECT_TRUE(same(sql));
    EXPECT_EQ(run(fast, sql).value, "integer 1063");
    EXPECT_EQ(k.scans, 3);
}

TEST_F(SqlSumsTest, AConnectionAnswersItsOwnThreadOnly)
{
    const QString sql = "SELECT SUM(COUNT_1) as Summa FROM '20261214.dbf' WHERE NUM_COUNT='01'";
    Outcome a, b;
    std::thread([&] {
        a = run(fast, sql);
        b = run(plain, sql);
    }).join();
    EXPECT_FALSE(a.error.empty());
    EXPECT_EQ(a, b);
}
