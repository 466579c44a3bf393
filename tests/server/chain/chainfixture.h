#pragma once
// A chain database of the test's own (one PostgreSQL per test program, a database per test) and a
// site's folder made through the table layer.

#include "common/tables.h"
#include "platform/db/dbf.h"
#include "server/chain/admin.h"
#include "server/chain/shipper.h"
#include "platform/pg/pg.h"
#include "common/chain/schema.h"
#include "support/postgres.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace chaintest {

struct Passage {
    QString controller, door, time;
    int c1 = 0, c2 = 0, direction = 0;
    QString hall1, hall2;
};

inline void appendPassages(const QString &dir, const QDate &day, const std::vector<Passage> &rows)
{
    tables::ensureDayTable(dir, day);
    db::Table t = db::Table::open(dir, tables::dayTableName(day));
    for (const Passage &p : rows)
        t.appendRow({db::Value(p.controller), db::Value(p.door), db::Value(p.time), db::Value(qint64(p.c1)),
                     db::Value(qint64(p.c2)), db::Value(qint64(p.direction)), db::Value(p.hall1), db::Value(p.hall2)});
    t.sync();
}

// n passages of one day, times a second apart from 08:00:00.
inline std::vector<Passage> passages(int n, int from = 0)
{
    std::vector<Passage> out;
    for (int i = from; i < from + n; ++i) {
        const int s = 8 * 3600 + i;
        out.push_back({QStringLiteral("0%1").arg(i % 3 + 1), QString::number(i % 2 + 1),
                       QStringLiteral("%1:%2:%3").arg(s / 3600, 2, 10, QLatin1Char('0')).arg(s / 60 % 60, 2, 10, QLatin1Char('0')).arg(s % 60, 2, 10, QLatin1Char('0')),
                       i, i + 1, i % 2, QStringLiteral("01"), QStringLiteral("02")});
    }
    return out;
}

struct Minute {
    QString area, time;
    qint64 low, high, last;
    std::optional<qint64> capacity, nearFull, utcOff; // the newer layout when utcOff is set
};

// The occupancy table of day in the newer layout (CAPACITY, NEARFULL, UTCOFF) when newLayout.
inline void writeMinutes(const QString &dir, const QDate &day, const std::vector<Minute> &rows, bool newLayout)
{
    const QString name = tables::occupancyTableName(day);
    if (db::Table::find(dir, name).isEmpty()) {
        std::vector<db::FieldDef> fields = {{QStringLiteral("AREA"), 'C', 2, 0},   {QStringLiteral("TIME"), 'C', 5, 0},
                                            {QStringLiteral("CNT_MIN"), 'N', 8, 0}, {QStringLiteral("CNT_MAX"), 'N', 8, 0},
                                            {QStringLiteral("CNT_LAST"), 'N', 8, 0}};
        if (newLayout) {
            fields.push_back({QStringLiteral("CAPACITY"), 'N', 8, 0});
            fields.push_back({QStringLiteral("NEARFULL"), 'N', 3, 0});
            fields.push_back({QStringLiteral("UTCOFF"), 'N', 5, 0});
        }
        db::Table::create(dir, name, fields);
    }
    db::Table t = db::Table::open(dir, name);
    for (const Minute &m : rows) {
        std::vector<db::Value> v = {db::Value(m.area), db::Value(m.time), db::Value(m.low), db::Value(m.high), db::Value(m.last)};
        if (newLayout) {
            v.push_back(db::Value(m.capacity.value_or(0)));
            v.push_back(db::Value(m.nearFull.value_or(90)));
            v.push_back(db::Value(m.utcOff.value_or(0)));
        }
        t.appendRow(v);
    }
    t.sync();
}

// The site's live rows of a day table as "controller|door|epoch|c1|c2|dir|h1|h2", in order.
inline std::vector<std::string> siteRows(const QString &dir, const QDate &day)
{
    std::vector<std::string> out;
    db::Table t = db::Table::open(dir, tables::dayTableName(day));
    for (quint32 r = 0; r < t.recordCount(); ++r) {
        if (t.isDeleted(r))
            continue;
        const auto v = t.values(r);
        const QDateTime at(day, QTime::fromString(v[2].text().trimmed(), QStringLiteral("HH:mm:ss")));
        out.push_back(QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8")
                          .arg(v[0].text().trimmed(), v[1].text().trimmed())
                          .arg(at.toSecsSinceEpoch())
                          .arg(v[3].toInteger())
                          .arg(v[4].toInteger())
                          .arg(v[5].toInteger())
                          .arg(v[6].text().trimmed(), v[7].text().trimmed())
                          .toStdString());
    }
    return out;
}

// What the sites shipped moved from the inbox into the passages, minutes and sums, as the fold
// service does (as the owner; a database before the inbox has none to fold).
inline void fold(pg::Connection &owner)
{
    if (owner.exec("SELECT to_regprocedure('ovimetra.fold(integer)') IS NOT NULL").text(0, 0) == "t")
        chain::FoldAll(owner);
}

// The passages of a site's day as the chain holds them once folded (c: the owner's).
inline std::vector<std::string> chainRows(pg::Connection &c, const std::string &site, const QDate &day)
{
    fold(c);
    std::vector<std::string> out;
    pg::Result r = c.exec("SELECT controller || '|' || door || '|' || extract(epoch FROM event_time)::bigint || '|' || "
                               "count_1 || '|' || count_2 || '|' || direction || '|' || hall_1 || '|' || hall_2 "
                               "FROM ovimetra.passages WHERE site = $1 AND day = $2 ORDER BY seq",
                               {site, day.toString(Qt::ISODate).toStdString()});
    for (int i = 0; i < r.rows(); ++i)
        out.push_back(r.text(i, 0));
    return out;
}

// What the shipper told the log.
struct Lines {
    std::mutex m;
    std::vector<std::string> lines;
    chain::ShipperEvents events()
    {
        chain::ShipperEvents e;
        e.stopped = [this](const QString &why) { add("stopped: " + why.toStdString()); };
        e.caughtUp = [this](const QString &server) { add("caught up: " + server.toStdString()); };
        e.refused = [this](const QString &other) { add("refused: " + other.toStdString()); };
        e.setAside = [this](const chain::SetAsideRow &r) {
            add("set aside: " + r.file.toStdString() + " " + std::to_string(r.record) + " " + r.reason.toStdString());
        };
        e.slow = [this](const QString &why) { add("slow: " + why.toStdString()); };
        return e;
    }
    void add(const std::string &l)
    {
        std::lock_guard lock(m);
        lines.push_back(l);
    }
    std::string dump()
    {
        std::lock_guard lock(m);
        std::string all;
        for (const std::string &l : lines)
            all += l + "\n";
        return all;
    }
    int countOf(const std::string &prefix)
    {
        std::lock_guard lock(m);
        return int(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; }));
    }
};

// A database of its own on pg for the running test ("<prefix>_<test name>"), with the schema.
inline std::unique_ptr<pg::Connection> makeChainDatabase(testsupport::Postgres &pg, const std::string &prefix, std::string *name)
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    *name = prefix + "_" + std::string(info->name());
    for (char &ch : *name)
        ch = char(std::tolower(static_cast<unsigned char>(ch)));
    pg::Connection root(pg.conninfo());
    root.exec("DROP DATABASE IF EXISTS " + *name);
    root.exec("CREATE DATABASE " + *name);
    auto admin = std::make_unique<pg::Connection>(pg.conninfo(*name));
    chain::ApplySchema(*admin);
    return admin;
}

// This program's schema steps and then more, as a later program would have them.
inline std::vector<chain::SchemaStep> stepsAnd(const std::vector<chain::SchemaStep> &more)
{
    std::vector<chain::SchemaStep> all = chain::SchemaSteps();
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// The next step, additive: a table and a column with a default that this program neither sends
// nor reads; it works with this program and with every older one this program's newest step
// works with.
inline chain::SchemaStep compatibleStep()
{
    const int next = chain::KnownSchemaVersion() + 1;
    return {next, "test_compatible.sql", chain::SchemaSteps().back().worksFrom,
            "CREATE TABLE ovimetra.visit_notes (site text NOT NULL, note text NOT NULL);\n"
            "ALTER TABLE ovimetra.passages ADD COLUMN weather text NOT NULL DEFAULT 'fair';\n"};
}

// The step after it: the column without its default, which this program's rows lack.
inline chain::SchemaStep incompatibleStep()
{
    const int next = chain::KnownSchemaVersion() + 2;
    return {next, "test_incompatible.sql", next, "ALTER TABLE ovimetra.passages ALTER COLUMN weather DROP DEFAULT;\n"};
}

// Waits for cond (checked every 20 ms) up to a limit that only ends a hang.
template <class F>
bool waitUntil(F cond)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > 120000)
            return false;
        QThread::msleep(20);
    }
    return true;
}

// One PostgreSQL for the whole test program, beside whatever the fixture Base gives.
template <class Base>
class WithPostgres : public Base {
protected:
    static void SetUpTestSuite() { pg_ = new testsupport::Postgres(); }
    static void TearDownTestSuite()
    {
        delete pg_;
        pg_ = nullptr;
    }
    static inline testsupport::Postgres *pg_ = nullptr;
};

// Each test its own database.
class ChainTest : public WithPostgres<::testing::Test> {
protected:
    void SetUp() override
    {
        if (!pg_->ok())
            pg_->start(); // a test that failed while it was stopped
        ASSERT_TRUE(pg_->ok()) << pg_->error();
        admin_ = makeChainDatabase(*pg_, "t", &dbName_);
        ASSERT_TRUE(folder_.isValid());
    }
    std::string adminInfo() const { return pg_->conninfo(dbName_); }
    // A site's login over TCP with the password add-site gave.
    std::string siteInfo(const chain::NewRole &role) const
    {
        return pg_->tcpConninfo(dbName_) + " user=" + role.role + " password=" + role.password;
    }
    chain::NewRole addSite(const QString &name) { return chain::AddRole(*admin_, chain::RoleKind::Site, name); }
    // A figure of the chain, read as the owner once what the sites shipped is folded.
    long long count(const std::string &sql, const std::vector<pg::Param> &params = {})
    {
        fold(*admin_);
        return admin_->exec(sql, params).number(0, 0);
    }
    QString dir() const { return folder_.path(); }

    std::string dbName_;
    std::unique_ptr<pg::Connection> admin_;
    QTemporaryDir folder_;
};


} // namespace chaintest
