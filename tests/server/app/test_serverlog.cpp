/*
 * Tests ServerLog, which builds log lines, sends them by mode and level to a queue of memo
 * operations and to a CP1251 log file, moves a full file aside under a minute-stamped name, and
 * takes writes from several threads. The fixture pins the clock seam to kNow so that times, dates
 * and moved-aside names are fixed. It rebuilds the memo the way a reader thread would, by draining
 * queued Add and Clear operations into its own list. Each test builds a ServerLog over a temporary
 * directory; the threading test puts the clock seam back first.
 */
#include "platform/clock/clock.h"
#include "platform/text/cp1251.h"
#include "server/app/serverlog.h"
#include "support/tempdir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

using server::ServerLog;
using testsupport::readAll;
using testsupport::writeAll;

namespace {

// The fixed moment behind every time prefix, file date prefix and moved-aside name expected below.
const QDateTime kNow(QDate(2026, 12, 12), QTime(14, 3, 27));

class ServerLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before any test builds its log, so the fixture's SetUp runs first; TearDown passes
        // an empty function, the same call the threading test makes before it runs.
        clock_seam::setNow([] { return kNow; });
    }
    void TearDown() override { clock_seam::setNow({}); }

    // The memo as the interface thread would show it after draining.
    QStringList applyMemo(ServerLog &log)
    {
        // The memo list persists across calls within a test, so each call adds only the newly
        // queued operations to what earlier calls built; a Clear drops everything gathered so far.
        for (const auto &op : log.takeMemoOps()) {
            if (op.kind == ServerLog::MemoOp::Clear)
                memo.clear();
            else
                memo.append(op.line);
        }
        return memo;
    }
    // The file is read as raw bytes and decoded from CP1251, so tests can compare it with ordinary
    // QString text.
    QString fileText(const ServerLog &log) { return text::fromCp1251(readAll(log.filePath())); }

    QTemporaryDir dir;
    QStringList memo;
};

} // namespace

TEST_F(ServerLogTest, LinesAreBuiltFromTheirPieces)
{
    const ServerLog::Labels builtIn;
    const ServerLog::Labels english{"Port", "Ctl", "Error"};
    // Labels are held by reference; both Labels objects outlive the loop.
    struct Case {
        const ServerLog::Labels &labels;
        bool isError;
        QString text, port, controller, expected;
    } cases[] = {
        {builtIn, true, "Контроллер не отвечает.", "3", "05",
         "14:03:27>Порт[3]>Ovimetra[05]>----ОШИБКА!!! Контроллер не отвечает."},
        {builtIn, true, "x", "", "", "14:03:27>----ОШИБКА!!! x"},
        {builtIn, false, "x", "0", "0", "14:03:27>x"},
        {builtIn, false, "x", "00", "00", "14:03:27>Порт[00]>Ovimetra[00]>x"},
        {builtIn, false, "x", "", "12", "14:03:27>Ovimetra[12]>x"},
        {english, true, "No answer.", "1", "", "14:03:27>Port[1]>----ERROR!!! No answer."},
        {builtIn, true, "", "3", "05", ""},
    };
    // The cases show that a port or controller of "0", or an empty one, gets no bracket piece
    // while "00" does. An error adds the marker in the labels' language, and empty text gives an
    // empty line whatever the other pieces are.
    for (const Case &c : cases) {
        EXPECT_EQ(ServerLog::buildLine(kNow, c.labels, c.isError, c.text, c.port, c.controller), c.expected)
            << c.expected.toStdString();
    }
}

TEST_F(ServerLogTest, LevelsAndModesRouteLines)
{
    struct Case {
        int mode, level;
        bool inMemo, inFile;
    } cases[] = {
        {0, 1, true, false}, {0, 2, false, false}, {1, 1, true, true},
        {1, 2, false, false}, {2, 1, true, true},  {2, 2, false, true},
        {7, 1, true, true},  {7, 2, false, false},
    };
    // A fresh directory per case means the file's existence shows only this case's write. The
    // table shows that level 1 always reaches the memo and level 2 never does. Mode 0 writes no
    // file, and level 2 reaches the file only in mode 2.
    for (const Case &c : cases) {
        QTemporaryDir d;
        ServerLog log(d.path());
        log.setMode(c.mode);
        memo.clear();
        log.write(false, "line", false, "", "", c.level);
        const QString where = QString("LOG %1 level %2").arg(c.mode).arg(c.level);
        EXPECT_EQ(applyMemo(log).size(), c.inMemo ? 1 : 0) << where.toStdString();
        EXPECT_EQ(QFile::exists(log.filePath()), c.inFile) << where.toStdString();
        if (c.inFile) {
            // The file line is the memo line with a date piece put in front and CRLF at the end.
            EXPECT_EQ(fileText(log), "12.12.26>14:03:27>line\r\n");
        }
    }
}

TEST_F(ServerLogTest, FileLinesCarryTheDateAndCp1251)
{
    ServerLog log(dir.path());
    log.setMode(1);
    log.write(true, "Контроллер не отвечает.", false, "3", "05", 1);
    // Going by the expected bytes, empty text with the blank-line flag writes two CRLFs, while
    // non-empty text with the flag writes one CRLF before its line.
    log.write(false, "", true, "", "", 1);
    log.write(false, "после", true, "", "", 1);
    const QByteArray expected = text::toCp1251(
        QStringLiteral("12.12.26>14:03:27>Порт[3]>Ovimetra[05]>----ОШИБКА!!! Контроллер не отвечает.\r\n"
                       "\r\n\r\n"
                       "\r\n12.12.26>14:03:27>после\r\n"));
    EXPECT_EQ(readAll(log.filePath()), expected);
}

// A character 1251 lacks is written as its code, never as '?'.
TEST_F(ServerLogTest, ACharacter1251LacksIsWrittenAsItsCode)
{
    ServerLog log(dir.path());
    log.setMode(1);
    // The expected text shows a character outside CP1251 written as <U+hex> of its code point, the
    // emoji as one code point, while the literal '?' stays as it is.
    log.write(false, QString::fromUtf8("Неизвестное имя базы данных: 'Straße' 日 😀?"), false, "", "", 1);
    EXPECT_EQ(readAll(log.filePath()),
              text::toCp1251(QString::fromUtf8("12.12.26>14:03:27>Неизвестное имя базы данных: 'Stra<U+00DF>e' "
                                               "<U+65E5> <U+1F600>?\r\n")));
}

TEST_F(ServerLogTest, MemoIsEmptiedAboveItsLimitAndKeepsBlankLinesRight)
{
    ServerLog log(dir.path());
    log.setMode(0);
    // The first three writes show that an empty memo gets no blank line, and that the blank-line
    // flag adds one only once lines exist.
    log.write(false, "", true, "", "", 1);
    EXPECT_TRUE(applyMemo(log).isEmpty()) << "an empty memo gets no empty line";

    log.write(false, "first", true, "", "", 1);
    EXPECT_EQ(applyMemo(log), QStringList{"14:03:27>first"}) << "no blank line before the first line";

    log.write(false, "", true, "", "", 1);
    EXPECT_EQ(applyMemo(log).size(), 3) << "empty text with a blank line: two empty lines";

    for (int i = 3; i < 500; ++i)
        log.write(false, QString::number(i), false, "", "", 1);
    EXPECT_EQ(applyMemo(log).size(), 500) << "the 500th line joins a memo of 499";
    // A 501st line would pass the limit, so the memo is cleared first and then holds only the new
    // line.
    log.write(false, "next", false, "", "", 1);
    EXPECT_EQ(applyMemo(log), QStringList{"14:03:27>next"});
}

TEST_F(ServerLogTest, FullFileIsMovedAsideUnderTheMinutesName)
{
    ServerLog log(dir.path());
    log.setMode(1);
    const QDir d(dir.path());

    // One byte below kMaxFileSize does not move the file aside, so the check is against the size
    // before the new line is added.
    writeAll(log.filePath(), QByteArray(ServerLog::kMaxFileSize - 1, 'a'));
    log.write(false, "x", false, "", "", 1);
    EXPECT_FALSE(d.exists("2612121403.log")) << "524287 bytes stay";

    writeAll(log.filePath(), QByteArray(ServerLog::kMaxFileSize, 'a'));
    log.write(false, "x", false, "", "", 1);
    // The moved file keeps its full old size, and the new log starts with just the new line.
    EXPECT_EQ(QFileInfo(d.filePath("2612121403.log")).size(), ServerLog::kMaxFileSize);
    EXPECT_EQ(fileText(log), "12.12.26>14:03:27>x\r\n");

    writeAll(log.filePath(), QByteArray(ServerLog::kMaxFileSize, 'b'));
    log.write(false, "x", false, "", "", 1);
    // With the base name taken the next file gets _1, then _2.
    EXPECT_EQ(readAll(d.filePath("2612121403_1.log")), QByteArray(ServerLog::kMaxFileSize, 'b'));
    writeAll(log.filePath(), QByteArray(ServerLog::kMaxFileSize, 'c'));
    log.write(false, "x", false, "", "", 1);
    EXPECT_EQ(readAll(d.filePath("2612121403_2.log")), QByteArray(ServerLog::kMaxFileSize, 'c'));
}

TEST_F(ServerLogTest, FullFileKeepsItsLinesWhenNoNameIsFree)
{
    ServerLog log(dir.path());
    log.setMode(1);
    const QDir d(dir.path());
    writeAll(d.filePath("2612121403.log"), "old");
    // Every free name is taken, so movedAsideName gives an empty result.
    for (int n = 1; n <= ServerLog::kMaxSuffix; ++n)
        writeAll(d.filePath(QString("2612121403_%1.log").arg(n)), "old");
    EXPECT_EQ(ServerLog::movedAsideName(dir.path(), kNow), "");

    writeAll(log.filePath(), QByteArray(ServerLog::kMaxFileSize, 'a'));
    // With nowhere to move it, the write adds to the full file instead of losing its contents or
    // replacing an old file.
    log.write(false, "x", false, "", "", 1);
    EXPECT_EQ(readAll(log.filePath()), QByteArray(ServerLog::kMaxFileSize, 'a') + "12.12.26>14:03:27>x\r\n");
    EXPECT_EQ(readAll(d.filePath("2612121403_99.log")), "old");
}

TEST_F(ServerLogTest, UnwritableFileLeavesTheMemoLine)
{
    // The directory is never created, so the file write fails, yet the memo still gets the line.
    ServerLog log(dir.filePath("missing/dir"));
    log.setMode(1);
    log.write(false, "x", false, "", "", 1);
    EXPECT_EQ(applyMemo(log), QStringList{"14:03:27>x"});
}

TEST_F(ServerLogTest, ConcurrentWritersKeepLinesWholeAndInOrder)
{
    // The real clock is used, so checks below look only at the text after the time pieces.
    clock_seam::setNow({});
    ServerLog log(dir.path());
    log.setMode(2);
    int notified = 0;
    log.setMemoNotifier([&notified] { ++notified; });   // called inside the log's lock
    constexpr int kThreads = 4, kLines = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kLines; ++i)
                log.write(false, QString("t%1-%2").arg(t).arg(i, 4, 10, QChar('0')), false, "", "", 1 + (i % 2));
        });
    }
    std::vector<ServerLog::MemoOp> ops;
    // Draining while the writers run tests that takeMemoOps works alongside write; the loop stops
    // once 800 operations have arrived, the number of level-1 lines.
    while (ops.size() < kThreads * kLines / 2) {
        auto more = log.takeMemoOps();
        ops.insert(ops.end(), more.begin(), more.end());
        std::this_thread::yield();
    }
    for (auto &th : threads)
        th.join();
    auto rest = log.takeMemoOps();
    ops.insert(ops.end(), rest.begin(), rest.end());
    EXPECT_GE(notified, 1);

    // Mode 2 writes both levels to the file, so all 1600 lines must be there.
    const QStringList lines = fileText(log).split("\r\n", Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), kThreads * kLines);
    std::vector<int> next(kThreads, 0);
    for (const QString &line : lines) {
        // Dropping the date and time pieces leaves "tT-NNNN": index 1 holds the thread number and
        // the counter starts at index 3.
        const QString text = line.section('>', 2);
        ASSERT_EQ(text.size(), 7) << line.toStdString();
        const int t = text.mid(1, 1).toInt();
        EXPECT_EQ(text.mid(3).toInt(), next[t]++) << "lines of one thread keep their order";
    }

    std::vector<int> memoNext(kThreads, 0);
    int adds = 0, clears = 0;
    for (const auto &op : ops) {
        if (op.kind != ServerLog::MemoOp::Add) {
            ++clears;
            continue;
        }
        ++adds;
        // Memo lines have no date piece, so only one '>' section is dropped.
        const QString text = op.line.section('>', 1);
        const int t = text.mid(1, 1).toInt();
        EXPECT_EQ(text.mid(3).toInt(), memoNext[t]) << "memo lines come in the order written";
        memoNext[t] += 2;   // debug lines never reach the memo
    }
    EXPECT_EQ(adds, kThreads * kLines / 2);
    // 800 memo lines pass the 500-line limit once, giving one Clear.
    EXPECT_EQ(clears, 1) << "the memo is emptied once its 500 lines are full";
}
