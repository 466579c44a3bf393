/*
 * Tests the hall-monitor registry and the address and user lists of TOvmetTCPServer, using only
 * its public calls. The fixture builds a fresh server for each test, and ids() reads the current
 * monitor ids. The tests check that ids come back sorted, that malformed hall numbers are rejected
 * without any effect, and that unregistered halls are quietly ignored. They also check address
 * validation, the empty starting lists, and concurrent readers against one writer. The last test
 * covers how the age of the last marked round changes the state reported to monitors.
 */
#include "server/service/ovmettcpserver.h"

#include <QSet>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using server::TOvmetTCPServer;
namespace code = ovlink::code;

namespace {

class RegistryTest : public ::testing::Test {
protected:
    // Seeds the list with "stale" so that equality checks prove GetMonitorIds clears the list
    // before filling it; a nonzero return also fails the calling test.
    QStringList ids()
    {
        QStringList list{"stale"};
        EXPECT_EQ(s.Halls().GetMonitorIds(list), 0);
        return list;
    }
    // A new server for every test, so the registry and all lists start empty in each case.
    TOvmetTCPServer s{1024, true};
};

} // namespace

TEST_F(RegistryTest, SortedInsertAndUpdate)
{
    EXPECT_EQ(ids(), QStringList());
    // The ids are inserted out of order and in mixed spellings, yet they come back as sorted
    // two-digit texts: "5" is reported as "05", so string order matches numeric order.
    EXPECT_EQ(s.Halls().AddOrUpdateMonitor("5", "Five", 1, 0), 0);
    EXPECT_EQ(s.Halls().AddOrUpdateMonitor("12", "Twelve", 2, 0), 0);
    EXPECT_EQ(s.Halls().AddOrUpdateMonitor("3", "Three", 3, 0), 0);
    EXPECT_EQ(s.Halls().AddOrUpdateMonitor("98", "Last", 4, 0), 0);
    EXPECT_EQ(s.Halls().AddOrUpdateMonitor("01", "First", 5, 0), 0);
    EXPECT_EQ(ids(), QStringList({"01", "03", "05", "12", "98"}));

    // "05" and "5" name the same hall, so this updates the entry instead of adding one; the size
    // stays 5, and a lookup by "5" sees the new name, count and state.
    EXPECT_EQ(s.Halls().AddOrUpdateMonitor("05", "Renamed", 40, 2511), 0);   // same hall as 5
    EXPECT_EQ(ids().size(), 5);
    QString name;
    qint32 count = -1, state = -1;
    EXPECT_EQ(s.Halls().GetMonitorEntry("5", name, count, state), 0);
    EXPECT_EQ(name, "Renamed");
    EXPECT_EQ(count, 40);
    EXPECT_EQ(state, 2511);
}

TEST_F(RegistryTest, HallNumberRules)
{
    s.Halls().AddOrUpdateMonitor("7", "Seven", 70, 0);
    QString name = "untouched";
    qint32 count = 11, state = 12;
    // Only one or two plain digits naming a nonzero hall are accepted; zero, signs, three digits,
    // letters, blanks, padding and symbols are rejected by every call.
    for (const char *bad : {"0", "00", "-1", "123", "ab", "", " 7", "7 ", "+7", "$7"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(s.Halls().AddOrUpdateMonitor(bad, "x", 1, 0), code::BadParameter);
        EXPECT_EQ(s.Halls().DeleteMonitor(bad), code::BadParameter);
        EXPECT_EQ(s.Halls().SetMonitorValue(bad, 1), code::BadParameter);
        EXPECT_EQ(s.Halls().SetMonitorState(bad, 1), code::BadParameter);
        EXPECT_EQ(s.Halls().RenameMonitor(bad, "x"), code::BadParameter);
        // A rejected lookup leaves its out parameters exactly as they were.
        EXPECT_EQ(s.Halls().GetMonitorEntry(bad, name, count, state), code::BadParameter);
        EXPECT_EQ(name, "untouched");
        EXPECT_EQ(count, 11);
    }
    // None of the rejected calls added, removed or changed anything, so only "07" remains.
    EXPECT_EQ(ids(), QStringList({"07"}));
}

TEST_F(RegistryTest, UnregisteredHallsChangeNothing)
{
    s.Halls().AddOrUpdateMonitor("07", "Seven", 70, 0);
    // Calls on an unregistered hall still return 0 and change nothing; only GetMonitorEntry shows
    // the difference, by zeroing its outputs.
    EXPECT_EQ(s.Halls().SetMonitorValue("08", 5), 0);
    EXPECT_EQ(s.Halls().SetMonitorState("08", 2512), 0);
    EXPECT_EQ(s.Halls().RenameMonitor("08", "x"), 0);
    EXPECT_EQ(s.Halls().DeleteMonitor("08"), 0);
    QString name = "x";
    qint32 count = 9, state = 9;
    EXPECT_EQ(s.Halls().GetMonitorEntry("08", name, count, state), 0);
    EXPECT_EQ(name, "");
    EXPECT_EQ(count, 0);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(ids(), QStringList({"07"}));

    // The spellings "7" and "07" reach the same entry, and negative counts are stored as given.
    EXPECT_EQ(s.Halls().SetMonitorValue("7", -3), 0);
    EXPECT_EQ(s.Halls().SetMonitorState("7", 2512), 0);
    EXPECT_EQ(s.Halls().RenameMonitor("7", "Hall"), 0);
    EXPECT_EQ(s.Halls().GetMonitorEntry("07", name, count, state), 0);
    EXPECT_EQ(name, "Hall");
    EXPECT_EQ(count, -3);
    EXPECT_EQ(state, 2512);
    EXPECT_EQ(s.Halls().DeleteMonitor("7"), 0);
    EXPECT_EQ(ids(), QStringList());
}

TEST_F(RegistryTest, AllowedAddresses)
{
    EXPECT_EQ(s.AddAllowedIP("127.0.0.1"), 0);
    EXPECT_EQ(s.AddAllowedIP("192.168.0.10"), 0);
    EXPECT_EQ(s.AddAllowedIP("192.168.0.10"), 0);
    EXPECT_EQ(s.AddAllowedIP("010.0.0.1"), 0);   // texts, not numbers: a separate entry
    EXPECT_EQ(s.AddAllowedIP("10.0.0.1"), 0);
    // Rejected forms include an octet above 255, too few or too many octets, an empty text,
    // letters, and a four-digit octet.
    for (const char *bad : {"192.168.0.256", "1.2.3", "", "a.b.c.d", "1.2.3.4.5", "1.2.3.0004"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(s.AddAllowedIP(bad), code::BadParameter);
        EXPECT_EQ(s.RemoveAllowedIP(bad), code::BadParameter);
        bool flag = true;
        EXPECT_EQ(s.IsAllowedIP(bad, flag), code::BadParameter);
        EXPECT_TRUE(flag);   // not written
    }
    QStringList list{"stale"};
    EXPECT_EQ(s.GetAllowedIPs(list), 0);
    // The list keeps insertion order, and the duplicate appears once, giving a count of 4.
    EXPECT_EQ(list, QStringList({"127.0.0.1", "192.168.0.10", "010.0.0.1", "10.0.0.1"}));
    int n = 0;
    EXPECT_EQ(s.GetAllowedIPCount(n), 0);
    EXPECT_EQ(n, 4);

    // Removing an address that is not present still succeeds.
    EXPECT_EQ(s.RemoveAllowedIP("8.8.8.8"), 0);   // absent: fine
    EXPECT_EQ(s.RemoveAllowedIP("192.168.0.10"), 0);
    bool found = true;
    EXPECT_EQ(s.IsAllowedIP("192.168.0.10", found), 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(s.IsAllowedIP("127.0.0.1", found), 0);
    EXPECT_TRUE(found);
}

TEST_F(RegistryTest, OtherListsStartEmpty)
{
    int n = -1;
    bool found = true;
    EXPECT_EQ(s.GetConnectDenyCount(n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(s.GetConnectAllowCount(n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(s.GetUserCount(n), 0);
    EXPECT_EQ(n, 0);
    // The deny and allow lists begin empty, yet a malformed address is rejected even when checked
    // against an empty list.
    EXPECT_EQ(s.IsInEditDenyList("127.0.0.1", found), 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(s.IsInConnectDenyList("300.0.0.1", found), code::BadParameter);

    QString password = "as set";
    // An empty login is rejected; an unknown login returns 0 and leaves the password unwritten.
    EXPECT_EQ(s.GetUserPassword("", password), code::BadParameter);
    EXPECT_EQ(s.GetUserPassword("anyone", password), 0);
    EXPECT_EQ(password, "as set");
    EXPECT_EQ(s.FindUser("anyone", found), 0);
    EXPECT_FALSE(found);

    s.AddUser("anyone", "secret");
    EXPECT_EQ(s.GetUserPassword("anyone", password), 0);
    EXPECT_EQ(password, "secret");
    // Logins compare case-sensitively.
    EXPECT_EQ(s.FindUser("ANYONE", found), 0);
    EXPECT_FALSE(found);   // logins match exactly
}

// Writers on one thread, readers on others, as the interface thread and the monitor
// connections use the registry; meant to run under ThreadSanitizer as well.
TEST_F(RegistryTest, ConcurrentUse)
{
    std::atomic<bool> stop{false};
    std::atomic<int> badOrder{0};
    std::vector<std::thread> readers;
    // Each reader checks that every id list it receives is strictly ascending, and counts breaks
    // in badOrder, which is read only after the join. Entry lookups may race with deletes, so
    // their results are ignored.
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                QStringList list;
                s.Halls().GetMonitorIds(list);
                for (qsizetype i = 1; i < list.size(); ++i)
                    if (!(list[i - 1] < list[i]))
                        ++badOrder;
                for (const QString &id : list) {
                    QString name;
                    qint32 count, state;
                    s.Halls().GetMonitorEntry(id, name, count, state);
                }
                bool found;
                s.IsAllowedIP("10.0.0.9", found);
                QStringList ips;
                s.GetAllowedIPs(ips);
            }
        });
    }
    for (int round = 0; round < 300; ++round) {
        // Ids cycle through 1 to 98: for example, round 97 gives "98" and round 98 gives "1"
        // again.
        const QString id = QString::number(round % 98 + 1);
        s.Halls().AddOrUpdateMonitor(id, "Hall", round, 0);
        s.Halls().SetMonitorState(id, 2512);
        s.Halls().SetMonitorValue(id, -round);
        s.Halls().RenameMonitor(id, "Renamed");
        if (round % 3 == 0)
            s.Halls().DeleteMonitor(QString::number((round * 7) % 98 + 1));
        // Odd rounds add the address and even rounds remove it, so readers see it come and go.
        if (round % 2)
            s.AddAllowedIP("10.0.0.9");
        else
            s.RemoveAllowedIP("10.0.0.9");
    }
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(badOrder.load(), 0);
    const QStringList list = ids();
    // No duplicate ids survive the concurrent writes.
    EXPECT_EQ(QSet<QString>(list.begin(), list.end()).size(), list.size());
}

// What a monitor is told by the age of the last round: a hall counted in a round older than its
// allowance has no valid count (its count as it was), one already not valid keeps its own state.
TEST_F(RegistryTest, AMonitorIsToldNoCountPastTheRoundsAllowance)
{
    auto &halls = s.Halls();
    ASSERT_EQ(halls.AddOrUpdateMonitor("01", "Main", 7, 0), 0);
    ASSERT_EQ(halls.AddOrUpdateMonitor("02", "Side", 3, code::HallBlocked), 0);
    // Each case gives the round time, its allowance and the asking time, with -1 meaning unset;
    // state01 is the state hall 01 should report. For example, a round at 1000 with a 5000
    // allowance is still valid at 6000, but at 6001 it is past by 1 ms and gives NoData.
    const struct {
        const char *what;
        qint64 roundAt, allowanceMs, now;
        qint32 state01;
    } cases[] = {
        {"no round marked", -1, 5000, 100000, 0},
        {"a round without an allowance", 1000, -1, 100000, 0},
        {"within the allowance", 1000, 5000, 6000, 0},
        {"past it by a millisecond", 1000, 5000, 6001, code::NoData},
        {"long past it (a stopped process)", 1000, 5000, 16000, code::NoData},
    };
    for (const auto &c : cases) {
        halls.MarkRound(c.roundAt, c.allowanceMs);
        std::vector<ovlink::OvmetMonitor> told;
        ASSERT_EQ(halls.GetMonitorsAt(told, c.now), 0) << c.what;
        ASSERT_EQ(told.size(), 2u) << c.what;
        EXPECT_EQ(told[0].State, c.state01) << c.what;
        // The count is reported unchanged even when the state says NoData.
        EXPECT_EQ(told[0].Count, 7) << c.what;
        // Hall 02 is already blocked, so it keeps HallBlocked instead of NoData.
        EXPECT_EQ(told[1].State, code::HallBlocked) << c.what;
        // The entries themselves are left as they are.
        qint32 count = 0, state = -1;
        QString name;
        halls.GetMonitorEntry("01", name, count, state);
        EXPECT_EQ(state, 0) << c.what;
    }
    // A stop ends the mark with the counts: a next start's first round sets both again.
    halls.MarkRound(1000, 5000);
    halls.EndCounts(true);
    halls.AddOrUpdateMonitor("01", "Main", 8, 0);
    std::vector<ovlink::OvmetMonitor> told;
    halls.GetMonitorsAt(told, 100000);
    EXPECT_EQ(told[0].State, 0);
}
