// The web side's pure parts: the hall book's times, the JSON fields, the metrics text, the key
// check and the page language.

#include "server/web/hallview.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace server::web;
using ovlink::HallCapacity;
using ovlink::OvmetMonitor;

namespace {

// A fixed +03:00 offset, so expected times such as t0 plus 10 s print with a +03:00 suffix,
// whatever the machine's zone.
const QDateTime t0 = QDateTime(QDate(2026, 3, 1), QTime(10, 0), QTimeZone(3 * 3600));

} // namespace

TEST(HallBook, FillFollowsTheMonitorsRule)
{
    // nearFull is a percent of capacity. At 100 and 90, counts 0 to 89 are below, 90 to 99 near,
    // and 100 or more full. Capacity 0 means unlimited and a null capacity in the JSON. A negative
    // count stays below, and at 1 of 1 with the line at 100, full wins over near.
    struct Case {
        qint32 count;
        qint32 capacity;
        int nearFull;
        const char *fill;
    } cases[] = {
        {5, 0, 90, "unlimited"}, {0, 100, 90, "below"}, {89, 100, 90, "below"}, {90, 100, 90, "near"},
        {99, 100, 90, "near"},   {100, 100, 90, "full"}, {150, 100, 90, "full"}, {-3, 100, 90, "below"},
        {1, 1, 100, "full"},     {50, 100, 50, "near"},
    };
    for (const Case &c : cases) {
        HallBook book;
        // The same nearFull goes both into the hall's capacity entry and in as the general value.
        book.Update({{"01", "A", c.count, 0}}, {{"01", c.capacity, quint8(c.nearFull)}}, c.nearFull, t0);
        const QJsonObject o = HallJson(book.Halls().at(0));
        EXPECT_EQ(o["fill"].toString(), QString::fromLatin1(c.fill)) << c.count << "/" << c.capacity;
        EXPECT_EQ(o["capacity"].isNull(), c.capacity == 0);
    }
}

TEST(HallBook, TimesMoveOnlyWithTheirHall)
{
    HallBook book;
    // The first call adds both halls, so it reports a change; an unchanged second call reports
    // none.
    EXPECT_TRUE(book.Update({{"01", "A", 5, 0}, {"02", "B", 7, 0}}, {}, 90, t0));
    const QDateTime t1 = t0.addSecs(5), t2 = t0.addSecs(10), t3 = t0.addSecs(20);
    // Nothing changed: no update, the times stay.
    EXPECT_FALSE(book.Update({{"01", "A", 5, 0}, {"02", "B", 7, 0}}, {}, 90, t1));
    EXPECT_EQ(book.LastChange(), t0);
    // Hall 02 goes invalid: its count stays the last valid one, since t2.
    EXPECT_TRUE(book.Update({{"01", "A", 6, 0}, {"02", "B", 0, 2512}}, {}, 90, t2));
    // Hall 01's count moved from 5 to 6, so its Updated moves to t2.
    EXPECT_EQ(book.Halls()[0].Updated, t2);
    EXPECT_EQ(book.Halls()[1].Count, 7);
    EXPECT_FALSE(book.Halls()[1].Valid);
    EXPECT_EQ(book.Halls()[1].InvalidSince, t2);
    // Still invalid later: the same "since".
    book.Update({{"01", "A", 6, 0}, {"02", "B", 0, 2512}}, {}, 90, t3);
    EXPECT_EQ(book.Halls()[1].InvalidSince, t2);
    const QJsonObject o = HallJson(book.Halls()[1]);
    EXPECT_FALSE(o["valid"].toBool());
    EXPECT_EQ(o["invalidSince"].toString(), QStringLiteral("2026-03-01T10:00:10+03:00"));
    // Going invalid counts as an update of hall 02: updated and invalidSince are both t2, t0 plus
    // 10 s.
    EXPECT_EQ(o["updated"].toString(), QStringLiteral("2026-03-01T10:00:10+03:00"));
    // Valid again: no "since".
    book.Update({{"01", "A", 6, 0}, {"02", "B", 9, 0}}, {}, 90, t3);
    EXPECT_FALSE(HallJson(book.Halls()[1]).contains("invalidSince"));
    EXPECT_EQ(book.Halls()[1].Count, 9);
}

TEST(HallBook, ACountIsShownOnlyWhenCountedInThisRun)
{
    // The registry's entries as a stop and a start leave them: state 2512, the old figure kept.
    struct Step {
        // run is the run number passed to Update; shown is the count the book should expose,
        // nullopt when there is none.
        qint32 count, state, capacity;
        quint64 run;
        std::optional<qint32> shown;
        bool valid;
        int invalidSince; // seconds after t0; -1: none
        const char *fill; // "" for null
    } steps[] = {
        {0, 2512, 12, 0, std::nullopt, false, 0, ""},  // the program's start, before its first round
        {17, 0, 12, 0, 17, true, -1, "full"},           // the first round
        {17, 2512, 12, 0, 17, false, 2, ""},            // Stop: the last count, not valid
        {17, 2512, 30, 0, 17, false, 2, ""},            // a capacity edited meanwhile
        {17, 2512, 30, 1, std::nullopt, false, 2, ""},  // Start: no count until a round gives one
        {4, 0, 30, 1, 4, true, -1, "below"},
    };
    HallBook book;
    // Steps run at t0, t0+1 s and so on. Stop, the third step, makes invalidSince t0+2 s, and it
    // stays there through the capacity edit and the new run.
    int second = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(second);
        // On the fifth step the registry still holds 17, but run 1 has not counted it, so no count
        // is shown.
        book.Update({{"01", "A", s.count, s.state}}, {{"01", s.capacity, 90}}, 90, t0.addSecs(second), s.run);
        const HallView &h = book.Halls().at(0);
        EXPECT_EQ(h.Count, s.shown);
        EXPECT_EQ(h.Valid, s.valid);
        const QJsonObject o = HallJson(h);
        EXPECT_EQ(o["count"].isNull(), !s.shown);
        if (s.valid) {
            // 17 against capacity 12 is full; 4 against 30 is below.
            EXPECT_EQ(o["fill"].toString(), QString::fromLatin1(s.fill));
        } else {
            EXPECT_FALSE(o["invalidSince"].toString().isEmpty());
        }
        if (s.invalidSince >= 0) {
            EXPECT_EQ(h.InvalidSince, t0.addSecs(s.invalidSince));
        }
        const QByteArray metrics = MetricsText(book.Halls(), {}, {});
        // The visitors metric appears only with a shown count; the valid metric is written every
        // time, as 1 or 0.
        EXPECT_EQ(metrics.contains("ovimetra_hall_visitors{"), bool(s.shown));
        EXPECT_TRUE(metrics.contains(s.valid ? "ovimetra_hall_valid{hall=\"01\",name=\"A\"} 1\n"
                                             : "ovimetra_hall_valid{hall=\"01\",name=\"A\"} 0\n"));
        ++second;
    }
}

TEST(HallBook, JsonHasEveryField)
{
    HallBook book;
    // The quoted name must come back unchanged from the JSON. nearFull 80 comes from the hall's
    // entry, and 12 of 40, which is 30 %, is below it.
    book.Update({{"03", QStringLiteral("Зал \"Б\""), 12, 0}}, {{"03", 40, 80}}, 80, t0);
    const QJsonArray a = QJsonDocument::fromJson(HallsJson(book.Halls())).array();
    ASSERT_EQ(a.size(), 1);
    const QJsonObject o = a[0].toObject();
    EXPECT_EQ(o["id"].toString(), "03");
    EXPECT_EQ(o["name"].toString(), QStringLiteral("Зал \"Б\""));
    EXPECT_EQ(o["count"].toInt(), 12);
    EXPECT_EQ(o["capacity"].toInt(), 40);
    EXPECT_EQ(o["nearFull"].toInt(), 80);
    EXPECT_EQ(o["fill"].toString(), "below");
    EXPECT_TRUE(o["valid"].toBool());
    EXPECT_EQ(o["updated"].toString(), "2026-03-01T10:00:00+03:00");
}

TEST(RoundCurrency, ACountIsCurrentOnlyWhileItsRoundIsYoungEnough)
{
    // Period 1 s, last round 0.5 s: current for 2 * (1000 + 500) + 2000 = 5000 ms after the round.
    EXPECT_EQ(RoundAllowanceMs(1000, 500), 5000);
    // Twice the period plus the round, plus a 2000 ms margin: 2 * (5000 + 0) + 2000 = 12000.
    // Negative inputs add nothing.
    EXPECT_EQ(RoundAllowanceMs(5000, 0), 12000);
    EXPECT_EQ(RoundAllowanceMs(-1, -1), 2000) << "nothing known: the margin alone";
    const qint64 round = 100000;
    // roundAt -1 means no round yet. lastRoundSeconds counts in milliseconds, so 0.5 s becomes
    // 500.
    struct Case {
        const char *what;
        std::optional<int> periodMs;
        bool running;
        std::optional<double> lastRoundSeconds;
        qint64 roundAt;
        qint64 now;
        bool current;
    } cases[] = {
        {"no period: the registry alone", std::nullopt, false, std::nullopt, -1, round, true},
        {"just after the round", 1000, true, 0.5, round, round + 10, true},
        {"at the allowance", 1000, true, 0.5, round, round + 5000, true},
        {"past it: the process was stopped", 1000, true, 0.5, round, round + 5001, false},
        {"a 10 s stop", 1000, true, 0.5, round, round + 10000, false},
        {"a slow line's round stays current longer", 1000, true, 4.0, round, round + 10000, true},
        {"stopped", 1000, false, 0.5, round, round + 10, false},
        {"started, no round yet", 1000, true, 0.5, -1, round, false},
        {"no round length yet", 5000, true, std::nullopt, round, round + 12000, true},
        {"no round length yet, past", 5000, true, std::nullopt, round, round + 12001, false},
    };
    // A 4 s round gives 2 * (1000 + 4000) + 2000 = 12000 ms, so it is still current 10000 ms
    // later. The end is included: 12000 is current, 12001 not. With no period only the registry
    // decides; stopped, or with no round yet, the counts are never current.
    for (const Case &c : cases) {
        ServerFigures f;
        f.PollingPeriodMs = c.periodMs;
        f.Running = c.running;
        f.LastRoundSeconds = c.lastRoundSeconds;
        EXPECT_EQ(CountsCurrent(f, c.roundAt, c.now), c.current) << c.what;
    }
}

TEST(HallBook, ARoundNoLongerCurrentMakesEveryHallNotValid)
{
    HallBook book;
    const std::vector<OvmetMonitor> counted{{"01", "A", 31, 0}, {"02", "B", 7, 2512}};
    const QDateTime t1 = t0.addSecs(40), t2 = t0.addSecs(41);
    // The last two arguments are the run and whether the round is current.
    EXPECT_TRUE(book.Update(counted, {{"01", 100, 90}}, 90, t0, 1, true));
    EXPECT_TRUE(book.Current());
    EXPECT_TRUE(book.Halls()[0].Valid);
    // The registry still says 0, but the round is stale: not valid, the last valid count kept
    // (struck through on the pages), not valid since this update.
    EXPECT_TRUE(book.Update({{"01", "A", 35, 0}, {"02", "B", 7, 2512}}, {{"01", 100, 90}}, 90, t1, 1, false));
    EXPECT_FALSE(book.Current());
    EXPECT_FALSE(book.Halls()[0].Valid);
    // The stale registry value 35 is not taken; 31, the last count from a current round, stays.
    EXPECT_EQ(book.Halls()[0].Count, 31);
    EXPECT_EQ(book.Halls()[0].InvalidSince, t1);
    EXPECT_EQ(book.Halls()[1].InvalidSince, t0) << "not valid already: its own since";
    EXPECT_FALSE(HallJson(book.Halls()[0])["valid"].toBool());
    const QByteArray metrics = MetricsText(book.Halls(), {}, {});
    EXPECT_TRUE(metrics.contains("ovimetra_hall_valid{hall=\"01\",name=\"A\"} 0\n")) << metrics.constData();
    // The kept count still gives a visitors line while valid is 0.
    EXPECT_TRUE(metrics.contains("ovimetra_hall_visitors{hall=\"01\",name=\"A\"} 31\n")) << metrics.constData();
    // A new round: the registry's count again.
    EXPECT_TRUE(book.Update({{"01", "A", 36, 0}, {"02", "B", 7, 2512}}, {{"01", 100, 90}}, 90, t2, 1, true));
    EXPECT_TRUE(book.Halls()[0].Valid);
    EXPECT_EQ(book.Halls()[0].Count, 36);
}

TEST(Metrics, TextFormat)
{
    HallBook book;
    // The name holds a quote, a backslash and a newline, which the labels escape as
    // backslash-quote, double backslash and backslash-n. Hall 02 is never valid and has no
    // capacity.
    book.Update({{"01", QStringLiteral("Hall \"A\"\\x\nB"), 100, 0}, {"02", "B", 3, 2512}}, {{"01", 100, 90}}, 90, t0);
    ServerFigures f;
    f.Running = true;
    f.ControllersPolled = 4;
    f.ControllersAnswering = 3;
    f.LastRoundSeconds = 0.25;
    f.Rounds = 12;
    f.TransactionsStored = 40;
    f.MonitorsConnected = 2;
    // {7, 3} are the web clients and streams connected; 100 of 100 gives full 1.
    const QByteArray text = MetricsText(book.Halls(), f, {7, 3});
    for (const char *line : {
             "ovimetra_hall_visitors{hall=\"01\",name=\"Hall \\\"A\\\"\\\\x\\nB\"} 100\n",
             "ovimetra_hall_capacity{hall=\"01\",name=\"Hall \\\"A\\\"\\\\x\\nB\"} 100\n",
             "ovimetra_hall_full{hall=\"01\",name=\"Hall \\\"A\\\"\\\\x\\nB\"} 1\n",
             "ovimetra_hall_valid{hall=\"02\",name=\"B\"} 0\n",
             "ovimetra_controllers_answering 3\n",
             "ovimetra_polling_round_seconds 0.25\n",
             "ovimetra_polling_rounds_total 12\n",
             "ovimetra_transactions_stored_total 40\n",
             "ovimetra_monitors_connected 2\n",
             "ovimetra_web_clients_connected 7\n",
             "ovimetra_web_streams_connected 3\n",
             "# TYPE ovimetra_transactions_stored_total counter\n",
         })
        EXPECT_TRUE(text.contains(line)) << line << "\n" << text.constData();
    // No capacity, no capacity line; never a valid count, no visitors.
    EXPECT_FALSE(text.contains("ovimetra_hall_capacity{hall=\"02\""));
    EXPECT_FALSE(text.contains("ovimetra_hall_visitors{hall=\"02\""));
    // Unknown figures are left out rather than shown as 0.
    EXPECT_FALSE(MetricsText(book.Halls(), {}, {}).contains("ovimetra_polling_round_seconds "));
}

TEST(Key, MatchesExactlyAndNeverEmpty)
{
    // Byte-exact and case-sensitive: a prefix, a longer value, a different case or a trailing NUL
    // (7 bytes against 6) all fail. An empty key matches nothing, not even an empty given.
    struct Case {
        QByteArray given, key;
        bool match;
    } cases[] = {
        {"s3cret", "s3cret", true},   {"s3cre", "s3cret", false}, {"s3cretx", "s3cret", false},
        {"S3cret", "s3cret", false},  {"", "s3cret", false},      {"", "", false},
        {"x", "", false},             {QByteArray("s3cret\0", 7), "s3cret", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(KeyMatches(c.given, c.key), c.match) << c.given.constData() << " / " << c.key.constData();
}

TEST(Language, BrowserAndOverride)
{
    // An override of en or ru wins, while fr is ignored and the header decides. In the header the
    // highest-weighted entry decides, and it must be en or ru, else en: de at weight 1 beats ru at
    // 0.9 and gives en, while en at 0.1 loses to ru at 0.7. en-US counts as en, rus does not count
    // as ru, and a header with nothing usable gives en.
    struct Case {
        const char *lang;
        const char *accept;
        const char *result;
    } cases[] = {
        {"", "", "en"},
        {"", "ru-RU,ru;q=0.9,en;q=0.8", "ru"},
        {"", "ru", "ru"},
        {"", "en-US,ru;q=0.5", "en"},
        {"", "de,ru;q=0.9", "en"},
        {"", "en;q=0.1,ru;q=0.7", "ru"},
        {"", "rus", "en"},
        {"en", "ru", "en"},
        {"ru", "en", "ru"},
        {"fr", "ru", "ru"},
        {"", ";;,,q=,", "en"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PageLanguage(QString::fromLatin1(c.lang), c.accept), QString::fromLatin1(c.result))
            << c.lang << " " << c.accept;
}
