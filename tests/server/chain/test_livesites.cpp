// Several sites, each a line of simulated controllers polled by the server's real loop, which
// downloads their transactions into day tables and records their halls' minutes; each site's
// shipper runs beside its loop. At the end every site's transactions and minutes in the chain
// database equal its own tables, row for row.

#include "chainfixture.h"
#include "server/base/texts.h"
#include "server/chain/shipper.h"
#include "server/loop/directorydata.h"
#include "server/loop/mainloop.h"
#include "server/service/hallregistry.h"
#include "server/service/halltotals.h"
#include "support/onedoorsite.h"
#include "support/pump.h"
#include "tools/controller-sim/controllersim.h"

#include <QTimeZone>
#include <QTimer>

#include <atomic>
#include <mutex>

using namespace chaintest;

namespace {

// Builds a one-door site with the given number of halls in its own temporary folder and drives the
// server's real loop over it. The simulated controllers in line feed the loop, and each counters
// pass records hall counts at a minute one step later than the last. Start and Stop keep stopped_
// in step with the loop.
class LoopSite {
public:
    explicit LoopSite(int halls)
    {
        testsupport::OneDoorSite site;
        site.count = halls;
        db_ = testsupport::makeOneDoorSite(dir_.path(), line, site);
        server::LoopContext c;
        // The context holds pointers to this object's members; loop is declared after them, so it
        // is destroyed before anything it points at.
        c.log = &log_;
        c.stopped = &stopped_;
        c.areaList = &areaList_;
        c.configPath = dir_.filePath(QStringLiteral("config_srv.ini"));
        loop = std::make_unique<server::ServerLoop>(c, &countersTimer_, &transTimer_);
        loop->DatabaseDir = db_;
        loop->GETCOUNTS = true;
        loop->LoadAreas([this](const QString &id, const QString &name) {
            registry_.AddOrUpdateMonitor(id, name, 0, ovlink::code::NoData);
        });
        loop->BuildPortList();
        loop->LoadCounterCache();
        // Counters pass every 60 ms and transactions every 150 ms, so twelve rounds take at least
        // about 0.72 s.
        countersTimer_.setInterval(60);
        transTimer_.setInterval(150);
        // Each round is a minute later on the record's clock, so that minutes close quickly.
        loop->OnCountersPass = [this] {
            const server::HallDoorQuery query = [this](const QString &hall) -> std::optional<std::vector<server::DoorRow>> {
                return server::directory::HallDoors(loop->Database(), hall);
            };
            std::vector<std::pair<QString, qint64>> valid;
            // valid receives the (hall, count) pairs that passed, and only those are recorded
            // under minute_. The first round records 09:00, the next 09:01, and round 12 records
            // 09:12.
            server::UpdateAreaCounts(areaList_, loop->ControllerCounterList.Snapshot(), query, registry_, log_, texts_, &valid);
            loop->RecordCounts(valid, minute_);
            minute_ = minute_.addSecs(60);
            ++rounds;
        };
    }
    bool Start()
    {
        // Cleared before the loop starts and set only after it stops, so the loop never sees
        // itself stopped while running.
        stopped_ = false;
        return loop->Start();
    }
    void Stop()
    {
        loop->Stop();
        stopped_ = true;
    }
    QString folder() const { return db_; }

private:
    QTemporaryDir dir_;
    QString db_;
    server::HallRegistry registry_;
    testsupport::NullLog log_;
    common::InterfaceTexts texts_ {server::serverLanguageKeys()};
    // Starts true, so the site counts as stopped until Start.
    std::atomic<bool> stopped_ {true};
    QStringList areaList_;
    QTimer countersTimer_, transTimer_;
    // The same day as the transactions the test loads, so minutes and passages land in that day's
    // tables.
    QDateTime minute_ = QDateTime(QDate(2026, 6, 1), QTime(9, 0));

public:
    // Public, so the test can load transactions, set counters and read what each controller still
    // holds.
    sim::ControllerSim line;
    std::unique_ptr<server::ServerLoop> loop;
    // Incremented by each counters pass and read by the test's wait condition.
    int rounds = 0;
};

// A table's live rows as text, in file order.
std::vector<std::string> rowsOf(const QString &dir, const QString &table, int fields)
{
    std::vector<std::string> out;
    // Deleted records are skipped. Each live row becomes its first fields trimmed, each followed
    // by "|", for example "01|1|10:00:00|...|". This matches the string the chain queries build.
    db::Table t = db::Table::open(dir, table);
    for (quint32 r = 0; r < t.recordCount(); ++r) {
        if (t.isDeleted(r))
            continue;
        std::string line;
        for (int f = 0; f < fields; ++f)
            line += t.value(r, f).text().trimmed().toStdString() + "|";
        out.push_back(line);
    }
    return out;
}

} // namespace

class LiveSites : public ChainTest {};

TEST_F(LiveSites, EverySitesTransactionsAndMinutesEqualItsOwnTablesRowForRow)
{
    const QStringList names = {"north", "south", "east"};
    std::vector<std::unique_ptr<LoopSite>> sites;
    std::vector<std::unique_ptr<chain::Shipper>> shippers;
    const QDate day(2026, 6, 1);
    std::mutex reasonsLock;
    std::string reasons;
    for (int i = 0; i < names.size(); ++i) {
        const chain::NewRole role = addSite(names[i]);
        auto s = std::make_unique<LoopSite>(2);
        // Transactions alternate between controllers 1 and 2, 150 each, seven seconds apart from
        // 10:00 (k = 299 gives 10:34:53). Record numbers are offset by the site index, so the
        // sites differ.
        for (int k = 0; k < 300; ++k)
            s->line.addTransaction(testsupport::siteNumber(k % 2 + 1),
                                   sim::transactionRecord(0x00, std::uint16_t(k + i), 1, QDateTime(day, QTime(10, 0).addSecs(k * 7))));
        s->line.setCounters("01", {0, 0, 5, 0, 0, 0, 0, 0});
        s->line.setCounters("02", {0, 0, 9, 0, 0, 0, 0, 0});
        chain::ShipperEvents events;
        // Several shippers may report at once, so reasons is guarded by a mutex. It is printed if
        // a shipper fails to catch up.
        events.stopped = [&, i](const QString &why) {
            std::lock_guard lock(reasonsLock);
            reasons += names[i].toStdString() + ": " + why.toStdString() + "\n";
        };
        shippers.push_back(std::make_unique<chain::Shipper>(s->folder(), names[i], siteInfo(role), events));
        shippers.back()->SetBatchRows(64);
        // The shipper starts before its loop, so it ships beside it from the first download.
        shippers.back()->Start(40);
        ASSERT_TRUE(s->Start());
        sites.push_back(std::move(s));
    }
    // Until every store is downloaded and some minutes are recorded, with the counts changing.
    ASSERT_TRUE(testsupport::pumpUntil(
        [&] {
            bool done = true;
            for (auto &s : sites) {
                // Hall 01's counter cycles with the round (round 3 gives 8), so the recorded
                // minutes change.
                s->line.setCounters("01", {0, 0, std::uint32_t(5 + s->rounds % 7), 0, 0, 0, 0, 0});
                // Done once twelve rounds have passed and both controllers' stores are empty,
                // meaning everything has been downloaded.
                done = done && s->rounds >= 12 && s->line.state("01").transactions.empty()
                       && s->line.state("02").transactions.empty();
            }
            return done;
        },
        testsupport::eventLimitMs));
    // Loops stop first so nothing more is written; then the shippers are woken to ship what is
    // left.
    for (auto &s : sites)
        s->Stop();
    for (auto &sh : shippers)
        sh->Wake();
    // Every shipper catches up with what its loop left on disk.
    for (int i = 0; i < names.size(); ++i) {
        const std::string site = names[i].toStdString();
        const QString folder = sites[size_t(i)]->folder();
        ASSERT_TRUE(testsupport::pumpUntil(
            [&] {
                shippers[size_t(i)]->Wake();
                // Caught up means no backlog on disk and all 300 passages for the site in the
                // chain.
                return shippers[size_t(i)]->Figures().backlogRows == 0
                       && count("SELECT count(*) FROM ovimetra.passages WHERE site = $1", {site}) == 300;
            },
            testsupport::eventLimitMs))
            << site << " backlog " << shippers[size_t(i)]->Figures().backlogRows << " shipped "
            << count("SELECT count(*) FROM ovimetra.passages WHERE site = $1", {site}) << " on disk "
            << rowsOf(folder, tables::dayTableName(day), 8).size() << "\n" << reasons;
    }
    for (auto &sh : shippers)
        sh->Stop();
    for (int i = 0; i < names.size(); ++i) {
        const std::string site = names[i].toStdString();
        const QString folder = sites[size_t(i)]->folder();
        // Passages in the day table's order, in the site's time zone.
        std::vector<std::string> chain;
        // Renders event_time in the same local zone the loop used to write the day table, so the
        // times compare as text.
        admin_->exec("SET TimeZone = '" + QString::fromUtf8(QTimeZone::systemTimeZoneId()).toStdString() + "'");
        pg::Result r = admin_->exec(
            "SELECT controller || '|' || door || '|' || to_char(event_time, 'HH24:MI:SS') || '|' || count_1 || '|' || count_2 "
            "|| '|' || direction || '|' || hall_1 || '|' || hall_2 || '|' FROM ovimetra.passages WHERE site = $1 ORDER BY day, seq",
            {site});
        for (int k = 0; k < r.rows(); ++k)
            chain.push_back(r.text(k, 0));
        EXPECT_EQ(chain, rowsOf(folder, tables::dayTableName(day), 8)) << site;

        // Minutes: hall, local "HH:MM", low, high, last.
        std::vector<std::string> minutes;
        r = admin_->exec("SELECT hall || '|' || to_char(minute, 'HH24:MI') || '|' || cnt_min || '|' || cnt_max || '|' || "
                         "cnt_last || '|' FROM ovimetra.occupancy WHERE site = $1 ORDER BY minute, hall",
                         {site});
        for (int k = 0; k < r.rows(); ++k)
            minutes.push_back(r.text(k, 0));
        std::vector<std::string> own = rowsOf(folder, tables::occupancyTableName(day), 5);
        // substr(3, 5) is the "HH:MM" after the two-character hall and its "|". For example,
        // "01|09:03|..." gives "09:03". The result is ordered by minute, then hall, like the
        // query.
        std::sort(own.begin(), own.end(), [](const std::string &a, const std::string &b) {
            return a.substr(3, 5) != b.substr(3, 5) ? a.substr(3, 5) < b.substr(3, 5) : a < b;
        });
        // Ensures minutes were really recorded, so the comparison below cannot pass on empty
        // lists.
        EXPECT_GE(own.size(), 20u) << site;
        EXPECT_EQ(minutes, own) << site;
    }
}
