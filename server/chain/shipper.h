#pragma once
// The shipper of a site to the chain database: what is already on disk in the site's folder (the
// day tables, the occupancy tables, the hall, controller and door directories) goes to the
// schema ovimetra, oldest first, in batches. Each batch is one database transaction together
// with the site's marks of how far it has shipped, so after any fault a row is there once.
//
//     chain::Shipper s(folder, "north", "service=chain", events);
//     s.Start();               // a thread of its own; polling never waits for it
//     s.Figures();             // backlog, last shipped time, batches shipped and failed
//     s.Stop();                // within about a second, whatever the database does
//
//     chain::Shipper h(folder, "north", conninfo, events);
//     h.ShipAll(&error);       // ship-history: everything there now, on the calling thread
//
// Each passage and minute goes with its local time exactly as its table holds it and its offset
// from UTC in the site's zone (this system's, or SetTimeZone's), the chain's name for that zone set
// on the site at each claim.
// Marks: a day table's mark is the count of its live rows passed (a pack keeps their order);
// each row carries its place among them (day, seq), the key that refuses a batch sent twice.
// A batch takes rows of as many day tables as fit. Rows of an answer being stored (the day
// tables' note says "storing") wait for the next pass. A minute table is shipped again whole
// after it changed (a minute merged at the site is an update of its row: site, hall, minute).
// A row the database cannot take (a NUL byte, a number past its column, a time that is no
// time, or anything the database refuses as data) is set aside: named in the log, the figures
// and ovimetra.set_aside, and passed over. Other faults are retried with a growing pause from
// where shipping stood. The marks are also kept beside the folder ("chain_SITE.marks"), so
// that the backlog is known while the database is away.
//
// The parts: the claim and the thread here (shipper.cpp), the day tables (shipdays.cpp), the
// minute tables (shipminutes.cpp), the directories (shipdirectories.cpp), and what they share
// (shipperparts.h).
//
// One site is shipped by one program at a time: a lease in ovimetra.sites that its holder
// renews once half of it has run (a batch or a pass) and that is free once silent for a minute; only the site's
// own role takes it. Every wait on the database is bounded (connect 10 s, a statement 30 s).
// A batch that runs out of time is halved (down to one row) and grows again only while one
// takes a third of that time at most; a connect that runs out of time gets twice as long the
// next time (to 40 s).

#include "common/storingnote.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDate>
#include <QString>
#include <QTimeZone>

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

namespace pg {
class Connection;
class ArrayText;
}

namespace chain {

namespace ship {
struct DamagedDay;
}

// "HH:MM:SS" or "HH:MM" (blanks allowed) as seconds of the day; -1 when it is not a time.
int SecondsOfDay(QByteArrayView text);
// The day tables' note of a controller's answer: while it says "storing", each table it names
// (lower case) with the records that table held before the answer; empty otherwise.
using common::StoringTables;

// A row set aside: its file, its record's number (from 1) and why.
struct SetAsideRow {
    QString file;
    qint64 record = 0;
    QString reason;
};

struct ShipperEvents {
    // Shipping stopped (the database cannot be reached, refused the login, another schema...).
    std::function<void(const QString &reason)> stopped;
    // Everything on disk is shipped after a stop (or at start), to server ("host:port": after a
    // failover the new primary that a list of hosts led to).
    std::function<void(const QString &server)> caughtUp;
    // Another program ships this site: its own words (host, pid, since).
    std::function<void(const QString &other)> refused;
    // ship-history: rows and tables so far.
    std::function<void(const QString &table, qint64 rowsShipped)> progress;
    // A row the database cannot take, passed over.
    std::function<void(const SetAsideRow &row)> setAside;
    // The link is too slow for the batches: said once a run, with the rows a batch takes now.
    std::function<void(const QString &why)> slow;
};

// A pg::Error in the words the log uses: by its SQLSTATE where PostgreSQL gave one (a lock
// timeout is not a silence), else libpq's.
QString ReasonOf(const std::exception &e);
// A connection string as the log may show it: host, port, dbname, user (and service), nothing else.
QString LoggedConnection(const QString &conninfo);

struct ShipperFigures {
    qint64 backlogRows = 0;        // rows on disk not yet shipped (as far as the site knows)
    qint64 lastShippedUnix = 0;    // when the last batch was committed, 0 never
    qint64 batchesShipped = 0;
    qint64 batchesFailed = 0;
    qint64 passes = 0;             // passes of the thread so far
    qint64 rowsSetAside = 0;       // this run
    std::vector<SetAsideRow> lastSetAside; // the newest few
    bool running = false;
    bool refused = false;          // another program holds the site
};

class Shipper {
public:
    Shipper(QString folder, QString site, std::string conninfo, ShipperEvents events = {});
    ~Shipper();
    Shipper(const Shipper &) = delete;
    Shipper &operator=(const Shipper &) = delete;

    // Passes on a thread of its own every interval (and at Wake) until Stop; after a failed
    // pass the pause grows up to a limit.
    void Start(int intervalMs = 2000);
    // Ends the thread within about a second, whatever the database does.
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
    void Disconnect() { disconnect(true); }

    ShipperFigures Figures() const;

    // Rows per batch (tests make it small).
    void SetBatchRows(int rows) { batchRows_ = limit_ = rows; }
    // The name the database shows for this program (with the site).
    void SetProgramName(const QString &name) { program_ = name; }
    // The site's zone, which its tables' local times are in: this system's unless set (tests
    // ship sites of other zones from one process). The chain keeps its name for the site.
    void SetTimeZone(const QTimeZone &zone) { zone_ = zone; }
    // Whether the first shipping makes this folder the site's (a server's); the history of a
    // folder ships a site that has none yet without taking it.
    void SetSettlesSite(bool settles) { settles_ = settles; }
    // The longest pause between failed passes (tests make it short).
    void SetLongestPause(int ms) { longestPauseMs_ = ms; }

private:
    struct DayState;
    struct MinuteState;
    struct Piece;
    struct Batch;
    void run(int intervalMs);
    void connect();
    void disconnect(bool release);
    void claim(bool first);
    void shipDirectories();
    // Reads a day table's rows past its mark into batch, sending it whenever it is full.
    bool readDay(const QDate &day, const QString &file, Batch &batch);
    void send(Batch &batch);
    // After a batch of rows that took ms: the next ones up to twice as large while they fit
    // well within a statement's limit; after one that ran out of time, halved (shrinkBatches).
    void fitBatches(qint64 rows, qint64 ms);
    void shrinkBatches(qint64 rows);
    void shipMinutes(const QDate &day, const QString &file);
    // A day's table the folder's reports would name damaged: none of its rows ships; it is set
    // aside (log, status) and kept in the chain's damaged days, which the chain's reports name.
    void nameDamaged(const QDate &day, const ship::DamagedDay &d);
    // The offsets of days shipped for the first time, by this program's zone data, as the ship
    // functions take them (the database takes its own only for programs that send none).
    void dayOffsets(const std::vector<QDate> &days, pg::ArrayText *dayOf, pg::ArrayText &since, pg::ArrayText &minutes) const;
    // The site's zone as the chain names it (NULL: none).
    std::optional<std::string> zoneName() const;
    // The newest row shipped so far (after this batch's, when it has rows), as a parameter.
    std::optional<std::string> newestParam(std::optional<qint64> batchNewest);
    // The folder as the site's lease keeps it (its canonical path).
    std::string homeFolder() const;
    // A claim's answer that refuses this folder or zone: thrown as a login fault with its words.
    void refuseClaim(const std::string &answer) const;
    // One batch: one call of a ship function, in a transaction of its own ($1 the lock wait, $2
    // the lease's token, $3 its seconds; params from $4), which checks and renews the lease and
    // writes everything or nothing. A lease run out is claimed again and the call repeated; a
    // retryable fault repeats it too. Counted as shipped or failed.
    void callBatch(const std::string &call, std::vector<std::optional<std::string>> params);
    void setAside(const std::vector<SetAsideRow> &rows);
    void loadMarks();
    void loadLocalMarks();
    void saveLocalMarks();
    qint64 measureBacklog();
    void report(bool ok, const QString &reason);
    bool stopping() const;

    QString folder_;
    QString site_;
    std::string conninfo_;
    ShipperEvents events_;
    QString program_ = QStringLiteral("ServerOvimetra");
    QTimeZone zone_ = QTimeZone::systemTimeZone();
    std::string token_;
    int batchRows_ = 20000;
    int limit_ = 20000;            // rows per batch now: halved while a refused row is sought
    int longestPauseMs_ = 30000;
    int connectMs_ = 0;              // the connect limit now: grows after connects that ran out
    bool slowLogged_ = false;
    bool synchronous_ = false;       // commits wait on a synchronous standby
    bool commitCut_ = false;         // this pass cancelled a commit's wait for the standby
    bool marksUnsure_ = false;       // a batch failed in a way that may have kept it: the marks are read again
    std::string cutCall_;            // the kind of batch last cut on its way: it may still land, moving its marks
    bool shrunk_ = false;            // this pass ran out of time (its batch now smaller or connect longer) or met its cut batch landed late: tried again at once
    bool batchShrunk_ = false;       // this pass's batch ran out of time
    bool afterBatchShrunk_ = false;  // the pass before ran a batch out of time: a connect that does too is a cut link

    std::unique_ptr<pg::Connection> db_;
    std::map<QDate, std::unique_ptr<DayState>> days_;
    std::map<QDate, std::unique_ptr<MinuteState>> minutes_;
    std::map<QString, quint32> storing_; // this pass's notes of answers being stored
    qint64 newestShipped_ = 0;       // the newest row shipped by this run (seconds)
    qint64 leaseAtMs_ = -1;          // when this program last claimed the site (monotonic)
    qint64 statusAtMs_ = -1;         // when the site's backlog was last written (monotonic), -1 this connection never
    int longStatementMs_ = 0;        // the role's statement limit (0: none)
    bool settles_ = true;
    std::string directoryState_;     // the directories' files when last shipped
    bool marksChanged_ = false;
    bool stoppedLogged_ = false;
    bool refusedLogged_ = false;
    bool caughtUpOnce_ = false;
    bool complete_ = false;
    bool refused_ = false;
    QString refusedBy_;

    std::atomic<qint64> backlog_ {0};
    std::atomic<qint64> lastShipped_ {0};
    std::atomic<qint64> shipped_ {0};
    std::atomic<qint64> failed_ {0};
    std::atomic<qint64> passes_ {0};
    std::atomic<qint64> setAside_ {0};
    std::atomic<bool> running_ {false};
    std::atomic<bool> refusedNow_ {false};
    std::atomic<bool> stop_ {false};
    bool releasing_ = false;         // the thread's own: a stop lets the release through

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<SetAsideRow> lastSetAside_; // under mutex_
    bool woken_ = false;
    std::thread thread_;
};

} // namespace chain
