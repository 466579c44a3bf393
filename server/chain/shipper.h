#pragma once
// The shipper of a site to the chain database: what is already on disk in the site's folder (the
// day tables, the occupancy tables, the hall, controller and door directories) goes to the
// schema ovimetra, oldest first, in batches. Each batch is one database transaction together
// with the site's mark of how far it has shipped, so after any fault a row is there once.
//
//     chain::Shipper s(folder, "north", "service=chain", events);
//     s.Start();               // a thread of its own; polling never waits for it
//     s.Figures();             // backlog, last shipped time, batches shipped and failed
//     s.Stop();
//
//     chain::Shipper h(folder, "north", conninfo, events);
//     h.ShipAll(&error);       // ship-history: everything there now, on the calling thread
//
// Marks: a day table's mark is the count of its live rows shipped (a pack keeps their order);
// each row carries its place among them (day, seq), the key that refuses a batch sent twice.
// Rows of an answer being stored (the day tables' note says "storing") wait for the next pass.
// A minute table is shipped again whole after it changed (a minute merged at the site is an
// update of its row: site, hall, minute). One site is shipped by one program at a time: a
// session lock in the database, and the other program's name in ovimetra.sites.

#include <QByteArray>
#include <QByteArrayView>
#include <QDate>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace chain {

class PgConnection;

// The site name rule: 1 to 32 of letters, digits, '-', '_'.
bool ValidSiteName(const QString &site);
// "HH:MM:SS" or "HH:MM" (blanks allowed) as seconds of the day; -1 when it is not a time.
int SecondsOfDay(QByteArrayView text);
// A month (year * 12 + month - 1, UTC) the database makes a partition for as of todayUtc: from
// 2000-01 to the month after next (the schema's ensure_month has the same window). The rows of
// other months go to the default partition.
bool PartitionMonth(int month, const QDate &todayUtc);
// The day tables' note of a controller's answer: while it says "storing", each table it names
// (lower case) with the records that table held before the answer; empty otherwise.
std::map<QString, quint32> StoringTables(const QByteArray &note);

struct ShipperEvents {
    // Shipping stopped (the database cannot be reached, refused the login, another schema...).
    std::function<void(const QString &reason)> stopped;
    // Everything on disk is shipped after a stop (or at start).
    std::function<void()> caughtUp;
    // Another program ships this site: its own words (host, pid, since).
    std::function<void(const QString &other)> refused;
    // ship-history: rows and tables so far.
    std::function<void(const QString &table, qint64 rowsShipped)> progress;
};

struct ShipperFigures {
    qint64 backlogRows = 0;        // rows on disk not yet shipped (as far as the site knows)
    qint64 lastShippedUnix = 0;    // when the last batch was committed, 0 never
    qint64 batchesShipped = 0;
    qint64 batchesFailed = 0;
    qint64 passes = 0;             // passes of the thread so far
    bool running = false;
};

class Shipper {
public:
    Shipper(QString folder, QString site, std::string conninfo, ShipperEvents events = {});
    ~Shipper();
    Shipper(const Shipper &) = delete;
    Shipper &operator=(const Shipper &) = delete;

    // Passes on a thread of its own every interval (and at Wake) until Stop.
    void Start(int intervalMs = 2000);
    void Stop();
    void Wake();

    // One pass on this thread: connects, claims the site, ships everything there. false with
    // *error when the database failed; Complete() says whether nothing was left behind (rows of
    // an answer being stored, a table a pack holds).
    bool ShipAll(QString *error);
    bool Complete() const { return complete_; }
    // The last pass found another program shipping the site: its words.
    bool Refused() const { return refused_; }
    const QString &RefusedBy() const { return refusedBy_; }

    // Lets the database go (and the site with it); the next pass connects again.
    void Disconnect() { disconnect(); }

    ShipperFigures Figures() const;

    // Rows per passages batch (tests make it small).
    void SetBatchRows(int rows) { batchRows_ = rows; }

private:
    struct DayState;
    struct MinuteState;
    void run(int intervalMs);
    void connect();
    void disconnect();
    void shipDirectories();
    bool shipDay(const QDate &day, const QString &file);
    void shipMinutes(const QDate &day, const QString &file);
    // The monthly partitions of the months (year*12 + month-1) made where not yet.
    void ensureMonths(const std::set<int> &months);
    // One batch in one transaction: its statements, then the site's newest shipped time when
    // newest is set; counted as shipped or failed.
    void inBatch(const std::function<void()> &statements, std::optional<qint64> newest);
    void loadMarks();
    qint64 measureBacklog();
    void report(bool ok, const QString &reason);

    QString folder_;
    QString site_;
    std::string conninfo_;
    ShipperEvents events_;
    int batchRows_ = 20000;

    std::unique_ptr<PgConnection> db_;
    std::map<QDate, std::unique_ptr<DayState>> days_;
    std::map<QDate, std::unique_ptr<MinuteState>> minutes_;
    std::vector<int> monthsReady_;   // year*12+month with partitions made
    std::string directoryState_;     // the directories' files when last shipped
    bool stoppedLogged_ = false;
    bool refusedLogged_ = false;
    bool caughtUpOnce_ = false;
    bool complete_ = false;
    bool refused_ = false;
    QString refusedBy_;
    QString lastReason_;

    std::atomic<qint64> backlog_ {0};
    std::atomic<qint64> lastShipped_ {0};
    std::atomic<qint64> shipped_ {0};
    std::atomic<qint64> failed_ {0};
    std::atomic<qint64> passes_ {0};
    std::atomic<bool> running_ {false};

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool woken_ = false;
    std::thread thread_;
};

} // namespace chain
