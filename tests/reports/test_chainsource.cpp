// The chain database as a report's source against each site's own folder: three sites' folders
// generated (each in a zone of its own with summer time, none the reading process's, its tables
// holding stamps in the hours its clock skipped and passed twice and minutes over both clock-change
// days), shipped by the real shipper into a PostgreSQL of the test's own, then random
// definitions of the door, hall and occupancy reports run for one site on the chain and on the
// site's folder (the figures equal to the unit), and for every site at once (the sum of the
// sites); split by site, each site's rows its folder's, named with it. The faults: a database out of reach, a login refused, no schema or another version, a
// statement cancelled while it waits; none of them writes a result table.
//
// The seed is printed; OVI_CHAIN_SEED=N runs the same definitions again.

#include "reports/engine/chainsource.h"
#include "reports/engine/foldersource.h"
#include "reports/engine/occupancy.h"
#include "reports/engine/run.h"

#include "platform/clock/clock.h"
#include "platform/db/dbf.h"
#include "platform/ini/inifile.h"
#include "reports/app/chainsetting.h"
#include "reports/app/commandline.h"
#include "reports/app/places.h"
#include "reports/app/reportfile.h"
#include "reports/app/texts.h"
#include "installedprogram.h"
#include "server/chain/chainfixture.h"
#include "support/sanitizer.h"
#include "server/chain/admin.h"
#include "server/chain/shipper.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QRegularExpression>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QThread>
#include <QTimeZone>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>

#include <signal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace reports;
using reporttest::InstalledProgram;

namespace {

// The reading process in a zone ahead of UTC without summer time, the reports' sessions in UTC:
// no site's local midnight or clock change is the reader's.
const bool kZoneSet = [] {
    ::setenv("TZ", "Asia/Yekaterinburg", 1);
    ::setenv("PGTZ", "UTC", 1);
    ::setenv("PGOPTIONS", "-c client_min_messages=warning", 1);
    ::tzset();
    return true;
}();

const QStringList kSites = {QStringLiteral("north"), QStringLiteral("south"), QStringLiteral("east")};
const QStringList kZones = {QStringLiteral("Europe/Berlin"), QStringLiteral("America/New_York"),
                            QStringLiteral("Australia/Sydney")};
const QDate kFirstDay(2025, 10, 1), kLastDay(2026, 4, 7);
const QDateTime kNow(QDate(2026, 4, 6), QTime(14, 37), Qt::UTC);

QTimeZone zoneOf(int site)
{
    return QTimeZone(kZones[site].toLatin1());
}

// The moment kNow on the site's own clock: where its own folder's report ends the present.
QDateTime siteNow(int site)
{
    return kNow.toTimeZone(zoneOf(site));
}

// A clock change of a zone in the test's days: its local day and the seconds of that day from lo
// to hi that the clock skipped (spring) or passed twice (autumn).
struct Change {
    QDate day;
    int lo = 0, hi = 0;
    bool skipped = false;
};

std::vector<Change> changesOf(const QTimeZone &z)
{
    std::vector<Change> out;
    const QDateTime a(kFirstDay.addDays(-1), QTime(0, 0), QTimeZone::utc()), b(kLastDay.addDays(1), QTime(0, 0), QTimeZone::utc());
    for (const QTimeZone::OffsetData &t : z.transitions(a, b)) {
        const QDateTime at = t.atUtc.toUTC();
        const int before = z.offsetFromUtc(at.addSecs(-1)), after = t.offsetFromUtc;
        if (before == after)
            continue;
        // wall clocks as UTC-labelled times
        const QDateTime lo = at.addSecs(std::min(before, after)), hi = at.addSecs(std::max(before, after));
        out.push_back({lo.date(), lo.time().msecsSinceStartOfDay() / 1000, hi.time().msecsSinceStartOfDay() / 1000, after > before});
    }
    return out;
}

// The minutes a local day passed through, in order: each wall-clock minute of the day with the
// offset (minutes) it had then; the doubled hour's minutes twice, the skipped hour's none.
std::vector<std::pair<int, int>> minutesOfDay(const QTimeZone &z, const QDate &d)
{
    std::vector<std::pair<int, int>> out;
    const qint64 start = QDateTime(d, QTime(0, 0), z).toSecsSinceEpoch(), end = QDateTime(d.addDays(1), QTime(0, 0), z).toSecsSinceEpoch();
    for (qint64 s = start; s < end; s += 60) {
        const int offset = z.offsetFromUtc(QDateTime::fromSecsSinceEpoch(s, QTimeZone::utc())) / 60;
        out.push_back({int(((s / 60 + offset) % 1440 + 1440) % 1440), offset});
    }
    return out;
}

QString hhmmss(int s)
{
    return QStringLiteral("%1:%2:%3").arg(s / 3600, 2, 10, QLatin1Char('0')).arg(s / 60 % 60, 2, 10, QLatin1Char('0')).arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString hhmm(int m)
{
    return QStringLiteral("%1:%2").arg(m / 60, 2, 10, QLatin1Char('0')).arg(m % 60, 2, 10, QLatin1Char('0'));
}

// Each hour's minute 7, as time entries: an edge quarter in every hour.
QStringList sevenPast()
{
    QStringList out;
    for (int h = 0; h < 24; ++h)
        out << hhmm(h * 60 + 7);
    return out;
}

// Every minute of an hour as a time entry of its own.
QStringList minutesOf(int hour)
{
    QStringList out;
    for (int m = hour * 60; m < hour * 60 + 60; ++m)
        out << hhmm(m);
    return out;
}

// A site's folder: day tables on about half of the days (the last three and the clock-change days
// always), with passages at any second of the day (midnight and whole minutes among them, and the
// clock-change hours); the hall table; minute records of the last ten days, some minutes written
// twice, of three days before them with capacities (0: none), and of the clock-change days.
void makeSite(const QString &dir, std::mt19937 &g, int siteIndex)
{
    std::uniform_int_distribution<int> pct(0, 99);
    const QTimeZone zone = zoneOf(siteIndex);
    const std::vector<Change> changes = changesOf(zone);
    const auto changeOn = [&](const QDate &d) {
        const auto it = std::find_if(changes.begin(), changes.end(), [&](const Change &c) { return c.day == d; });
        return it == changes.end() ? nullptr : &*it;
    };
    const auto passage = [&](int second) {
        const int direction = pct(g) < 4 ? 2 : pct(g) % 2;
        return chaintest::Passage{QStringLiteral("0%1").arg(1 + pct(g) % 3), QString::number(1 + pct(g) % 2), hhmmss(second),
                                  pct(g) % 5, pct(g) % 4, direction, QStringLiteral("0%1").arg(1 + pct(g) % 4),
                                  QStringLiteral("0%1").arg(1 + pct(g) % 4)};
    };
    for (QDate d = kFirstDay; d <= kLastDay; d = d.addDays(1)) {
        const Change *change = changeOn(d);
        if (!change && pct(g) >= 50 && d < kLastDay.addDays(-3))
            continue;
        std::vector<chaintest::Passage> rows;
        const int n = 20 + pct(g);
        for (int i = 0; i < n; ++i) {
            const int r = pct(g);
            rows.push_back(passage(r < 5 ? 0 : r < 10 ? 86399 : r < 20 ? (pct(g) * 864 / 60) * 60 + 59 : int(g() % 86400)));
        }
        // a clock-change day: stamps in the hour skipped (a controller's clock behind the change)
        // or passed twice, its first and last second among them
        for (int i = 0; change && i < 10 + pct(g) % 20; ++i)
            rows.push_back(passage(i == 0 ? change->lo : i == 1 ? change->hi - 1 : change->lo + int(g() % unsigned(change->hi - change->lo))));
        chaintest::appendPassages(dir, d, rows);
    }
    tables::createTable(dir, tables::spArea());
    {
        db::Table a = db::Table::open(dir, tables::spArea().fileName);
        for (int h = 1; h <= 4; ++h) {
            a.appendRow({db::Value(QStringLiteral("0%1").arg(h)), db::Value(kSites[siteIndex] + QStringLiteral(" зал %1").arg(h)),
                         db::Value("00:00"), db::Value(false), db::Value(false), db::Value(qint64(h == 4 ? 0 : 5 + pct(g) % 20))});
        }
        a.sync();
    }
    // The minutes as the clock passed them (the doubled hour's twice, the skipped one's never).
    const auto olderLayout = [&](const QDate &d) {
        std::vector<chaintest::Minute> rows;
        for (const auto &[m, offset] : minutesOfDay(zone, d)) {
            for (const char *hall : {"01", "02", "03", "05"}) {
                if (pct(g) >= 25)
                    continue;
                const qint64 level = pct(g) % 25, low = level - pct(g) % 3, high = level + pct(g) % 4;
                for (int k = pct(g) < 3 ? 2 : 1; k > 0; --k)
                    rows.push_back({QString::fromLatin1(hall), hhmm(m), low - k, high + k, level, {}, {}, {}});
            }
        }
        chaintest::writeMinutes(dir, d, rows, false);
    };
    // the newer layout (each minute's offset kept): a capacity, none (0), and none until noon, then one
    const auto newerLayout = [&](const QDate &d) {
        std::vector<chaintest::Minute> rows;
        for (const auto &[m, offset] : minutesOfDay(zone, d)) {
            for (const char *hall : {"01", "02", "04"}) {
                if (pct(g) >= 25)
                    continue;
                const qint64 level = pct(g) % 25, capacity = hall[1] == '1' ? 20 : hall[1] == '2' || m < 720 ? 0 : 10;
                rows.push_back({QString::fromLatin1(hall), hhmm(m), level - pct(g) % 3, level + pct(g) % 4, level, capacity,
                                80 + pct(g) % 20, offset});
            }
        }
        chaintest::writeMinutes(dir, d, rows, true);
    };
    // the last ten days in the older layout, three days before them in the newer one
    for (QDate d = kLastDay.addDays(-10); d <= kLastDay; d = d.addDays(1))
        olderLayout(d);
    for (QDate d = kLastDay.addDays(-13); d < kLastDay.addDays(-10); d = d.addDays(1))
        newerLayout(d);
    // each clock-change day before them: one of the zones' in each layout
    for (const Change &c : changes) {
        if (c.day >= kLastDay.addDays(-13))
            continue;
        if ((siteIndex + int(c.skipped)) % 2)
            newerLayout(c.day);
        else
            olderLayout(c.day);
    }
}

QStringList rowsOf(const RunResult &r)
{
    QStringList out;
    for (const Row &row : r.rows)
        out << row.label + u'|' + QString::number(row.value);
    return out;
}

QString describe(const RunDescription &d)
{
    QString s = QStringLiteral("type %1 period %2 count %3 current %4 months %5..%6 split %7 entries [%8] weekdays [%9]")
                    .arg(d.type)
                    .arg(int(d.period))
                    .arg(d.count)
                    .arg(d.current)
                    .arg(d.firstMonth.toString(Qt::ISODate), d.lastMonth.toString(Qt::ISODate))
                    .arg(int(d.split))
                    .arg(d.doorArea.join(u';'), d.weekdays.join(u';'));
    return s + QStringLiteral(" days [%1] times [%2]").arg(d.days.join(u';'), d.times.join(u';'));
}

QStringList some(std::mt19937 &g, int percent, int most, const std::function<QString()> &one)
{
    QStringList out;
    if (int(g() % 100) >= percent)
        return out;
    for (int i = 1 + int(g() % unsigned(most)); i > 0; --i)
        out << one();
    return out;
}

// A definition of a door (doors true) or hall report that the engine runs.
RunDescription randomRun(std::mt19937 &g, bool doors)
{
    while (true) {
        RunDescription d;
        const bool fixed = g() % 2;
        d.type = doors ? (fixed ? 1 : 3) : (fixed ? 2 : 4);
        const auto month = [&] { return kFirstDay.addMonths(int(g() % 7)); };
        if (fixed) {
            d.period = Period::FixedMonths;
            d.firstMonth = month();
            d.lastMonth = d.firstMonth.addMonths(int(g() % 3));
        } else {
            d.period = std::array{Period::LastMonths, Period::LastDays, Period::LastHours}[g() % 3];
            d.count = 1 + int(g() % (d.period == Period::LastMonths ? 4 : d.period == Period::LastDays ? 60 : 48));
            d.current = g() % 2;
        }
        d.doorArea = some(g, 100, 3, [&] {
            const QString side = g() % 2 ? QStringLiteral(" >") : QStringLiteral(" <");
            return doors ? QStringLiteral("0%1:%2: Дверь").arg(1 + g() % 3).arg(1 + g() % 2) + side
                         : QStringLiteral("0%1: Зал").arg(1 + g() % 5) + side;
        });
        d.weekdays = some(g, 30, 2, [&] {
            const int a = 1 + int(g() % 7), b = 1 + int(g() % 7);
            return g() % 2 ? QString::number(a) : QStringLiteral("%1-%2").arg(a).arg(b);
        });
        d.days = some(g, 30, 2, [&] {
            const int a = 1 + int(g() % 31), b = 1 + int(g() % 31);
            return g() % 2 ? QString::number(a) : QStringLiteral("%1-%2").arg(a).arg(b);
        });
        // any minutes, or on the quarter hours (ending on one, or on its minute before) the day
        // sums answer
        const bool quarters = g() % 2;
        d.times = some(g, 60, 3, [&] {
            if (quarters) {
                const int a = 15 * int(g() % 96), b = std::min(1439, a + 15 * int(1 + g() % 40) - int(g() % 2));
                return g() % 8 == 0 ? hhmm(a) : hhmm(a) + u'-' + hhmm(b);
            }
            const int a = int(g() % 1440), b = std::min(1439, a + int(g() % 300)) - (g() % 10 == 0 ? 400 : 0);
            return g() % 4 == 0 ? hhmm(a) : hhmm(a) + u'-' + hhmm(std::max(0, b));
        });
        std::vector<Split> splits{Split::None, Split::DoorArea, Split::Weekday, Split::DayOfMonth, Split::Time};
        splits.push_back(d.period == Period::LastDays ? Split::Day : d.period == Period::LastHours ? Split::Hour : Split::Month);
        d.split = splits[g() % splits.size()];
        d.showZeroRows = g() % 2;
        if (checkRun(d, EngineTexts()).isEmpty())
            return d;
    }
}

OccupancyRun randomOccupancy(std::mt19937 &g)
{
    OccupancyRun run;
    run.period = std::array{Period::FixedMonths, Period::LastMonths, Period::LastDays, Period::LastHours}[g() % 4];
    if (run.period == Period::FixedMonths) {
        // any of the months: those of the clock changes among them
        run.firstMonth = kFirstDay.addMonths(int(g() % 7));
        run.lastMonth = run.firstMonth.addMonths(int(g() % 2));
    }
    run.count = 1 + int(g() % (run.period == Period::LastMonths ? 2 : run.period == Period::LastDays ? 14 : 48));
    run.current = g() % 2;
    run.slot = g() % 3 ? Slot::Hour : Slot::Day;
    for (const char *hall : {"01", "02", "03", "04", "05"}) {
        if (g() % 3 == 0)
            run.halls << QString::fromLatin1(hall);
    }
    return run;
}

QStringList figuresOf(const OccupancyResult &r)
{
    QStringList out;
    QStringList damaged;
    for (const DamagedTable &d : r.damaged)
        damaged << d.file;
    out << QStringLiteral("end %1 damaged [%2] %3..%4 unknown %5")
               .arg(int(r.end))
               .arg(damaged.join(u','), r.from.toString(Qt::ISODate), r.to.toString(Qt::ISODate))
               .arg(r.capacityUnknown);
    const auto opt = [](const auto &v) { return v ? QString::number(*v) : QStringLiteral("-"); };
    for (const OccupancyHall &h : r.halls) {
        out << h.number + u' ' + h.name + u' ' + opt(h.capacity);
        for (const OccupancySlot &s : h.slotRows) {
            if (!s.peak && s.withoutData == s.minutes)
                continue;   // a slot without data: its start and length are the period's
            out << QStringLiteral("%1 %2 %3@%4 %5 %6 %7 cap %8 unknown %9")
                       .arg(s.start.toString(Qt::ISODate))
                       .arg(s.minutes)
                       .arg(opt(s.peak), s.peakAt.toString(Qt::ISODate), opt(s.lowest), opt(s.atOrAbove))
                       .arg(s.withoutData)
                       .arg(opt(s.capacity))
                       .arg(s.capacityUnknown);
        }
    }
    return out;
}

// The sites' folders, shipped once for the whole program, and a reader's login from a password
// file of its own.
class ChainReports : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pg_ = new testsupport::Postgres();
        ASSERT_TRUE(pg_->ok()) << pg_->error();
        const char *fixed = std::getenv("OVI_CHAIN_SEED");
        seed_ = fixed ? unsigned(std::strtoul(fixed, nullptr, 10)) : std::random_device()();
        std::cout << "seed " << seed_ << " (OVI_CHAIN_SEED=" << seed_ << " repeats it)" << std::endl;
        std::mt19937 g(seed_);
        {
            pg::Connection root(pg_->conninfo());
            root.exec("CREATE DATABASE chain");
        }
        pg::Connection admin(pg_->conninfo("chain"));
        chain::ApplySchema(admin);
        folders_ = new std::vector<std::unique_ptr<QTemporaryDir>>();
        for (qsizetype s = 0; s < kSites.size(); ++s) {
            chain::AddRole(admin, chain::RoleKind::Site, kSites[s]);
            auto &dir = folders_->emplace_back(std::make_unique<QTemporaryDir>());
            ASSERT_TRUE(dir->isValid());
            makeSite(dir->path(), g, int(s));
            chain::Shipper ship(dir->path(), kSites[s], pg_->conninfo("chain"));
            ship.SetTimeZone(zoneOf(int(s)));
            QString error;
            ASSERT_TRUE(ship.ShipAll(&error)) << error.toStdString();
            chain::FoldAll(*std::make_unique<pg::Connection>(pg_->conninfo("chain"))); // as the fold service does
            ASSERT_TRUE(ship.Complete());
        }
        passfile_ = new QTemporaryDir();
        reader_ = new std::string(readerLogin(admin, QStringLiteral("hq"), "chain", *passfile_));
        ASSERT_FALSE(reader_->empty());
        clock_seam::setNow([] { return kNow; });
    }
    static void TearDownTestSuite()
    {
        clock_seam::setNow({});
        delete reader_;
        delete passfile_;
        delete folders_;
        delete pg_;
    }
    // A new reader's login to db over TCP, its password in a password file of dir ("" failed).
    static std::string readerLogin(pg::Connection &admin, const QString &name, const std::string &db, const QTemporaryDir &dir)
    {
        const chain::NewRole reader = chain::AddRole(admin, chain::RoleKind::Reader, name);
        QFile pass(dir.filePath(QStringLiteral("pgpass_") + name));
        if (!pass.open(QIODevice::WriteOnly)
            || !pass.write(QByteArray::fromStdString(
                chain::PassfileLine("127.0.0.1", std::to_string(pg_->port()), db, reader.role, reader.password) + "\n"))
            || !pass.flush() || !pass.setPermissions(QFile::ReadOwner | QFile::WriteOwner))
            return {};
        return pg_->tcpConninfo(db) + " user=" + reader.role + " passfile=" + pass.fileName().toStdString();
    }
    static QString folder(int site) { return (*folders_)[size_t(site)]->path(); }
    static QString reader() { return QString::fromStdString(*reader_); }

    static testsupport::Postgres *pg_;
    static unsigned seed_;
    static std::vector<std::unique_ptr<QTemporaryDir>> *folders_;
    static QTemporaryDir *passfile_;
    static std::string *reader_;
};

testsupport::Postgres *ChainReports::pg_ = nullptr;
unsigned ChainReports::seed_ = 0;
std::vector<std::unique_ptr<QTemporaryDir>> *ChainReports::folders_ = nullptr;
QTemporaryDir *ChainReports::passfile_ = nullptr;
std::string *ChainReports::reader_ = nullptr;

} // namespace

// Each definition for one site: the chain's rows equal the site folder's; every tenth also for
// every site at once: each row the sum of the sites' rows.
TEST_F(ChainReports, DoorAndHallReportsEqualEachSitesOwn)
{
    // each engine's Report.dbf in a folder of its own (an engine holds it until its next run)
    std::vector<std::unique_ptr<QTemporaryDir>> outs;
    const auto out = [&] { return outs.emplace_back(std::make_unique<QTemporaryDir>())->path(); };
    std::vector<std::unique_ptr<ReportEngine>> folderRuns;
    std::vector<ChainSource *> chainSources;
    std::vector<std::unique_ptr<ReportEngine>> chainRuns;
    for (int s = 0; s < int(kSites.size()); ++s) {
        folderRuns.push_back(std::make_unique<ReportEngine>(folder(s), std::make_unique<FolderSource>(folder(s))));
        auto source = std::make_unique<ChainSource>(reader(), QStringList{kSites[s]});
        chainSources.push_back(source.get());
        chainRuns.push_back(std::make_unique<ReportEngine>(out(), std::move(source)));
    }
    ReportEngine everySite(out(), std::make_unique<ChainSource>(reader()));
    std::mt19937 g(seed_ + 1);
    int nonZero = 0;
    std::map<ChainSource::Reads, int> reads;
    int edged = 0;   // beside the sums or alone, the passages of edge quarters
    for (int i = 0; i < 600; ++i) {
        const RunDescription d = randomRun(g, i % 2 == 0);
        SCOPED_TRACE(QStringLiteral("definition %1: %2").arg(i).arg(describe(d)).toStdString());
        const int site = int(g() % unsigned(kSites.size()));
        const RunResult mine = folderRuns[size_t(site)]->run(d);
        const RunResult chained = chainRuns[size_t(site)]->run(d);
        ASSERT_EQ(mine.end, RunResult::End::Completed) << mine.message.toStdString();
        ASSERT_EQ(chained.end, RunResult::End::Completed) << chained.message.toStdString();
        ASSERT_EQ(rowsOf(chained), rowsOf(mine)) << "site " << kSites[site].toStdString();
        EXPECT_TRUE(mine.unreadable.isEmpty());
        EXPECT_EQ(chained.written, mine.written);
        for (const Row &r : mine.rows)
            nonZero += r.value != 0;
        const ChainSource::Statement &statement = chainSources[size_t(site)]->lastStatement();
        ++reads[statement.reads];
        edged += statement.edges > 0;
        if (i % 10 != 0)
            continue;
        const RunResult all = everySite.run(d);
        ASSERT_EQ(all.end, RunResult::End::Completed) << all.message.toStdString();
        std::vector<Row> sum;
        for (int s = 0; s < int(kSites.size()); ++s) {
            const RunResult one = folderRuns[size_t(s)]->run(d);
            ASSERT_EQ(one.rows.size(), all.rows.size());
            sum.resize(one.rows.size());
            for (size_t k = 0; k < one.rows.size(); ++k) {
                sum[k].label = one.rows[k].label;
                sum[k].value += one.rows[k].value;
            }
        }
        ASSERT_EQ(all.rows.size(), sum.size());
        for (size_t k = 0; k < sum.size(); ++k) {
            EXPECT_EQ(all.rows[k].label, sum[k].label);
            EXPECT_EQ(all.rows[k].value, sum[k].value) << "row " << k;
        }
    }
    // the definitions found passages, not only empty periods; every sums table answered some,
    // the passages the rest (few: edges read beside sums, a pass over every passage rare in these
    // definitions, the shapes below have one), and many read edge quarters' passages
    EXPECT_GT(nonZero, 300);
    using R = ChainSource::Reads;
    for (R r : {R::MonthHours, R::DayTotals, R::WeekdayHours, R::MonthQuarters, R::DaySlots, R::Passages})
        EXPECT_GT(reads[r], r == R::MonthHours ? 40 : r == R::WeekdayHours ? 8 : r == R::Passages ? 5 : 30) << ChainSource::nameOf(r);
    EXPECT_GT(edged, 60);
}

// The shapes people ask, each read from the sums it names (or the passages) and equal to every
// site's folder: chosen days, weekdays, periods starting or ending within a month, quarter-hour
// times, half-hour cells, the last hours; both the door and the hall reports.
TEST_F(ChainReports, EveryShapeReadsItsSumsAndEqualsEachSitesOwn)
{
    using Read = ChainSource::Reads;
    QStringList halfHours, quarters;
    for (int m = 0; m < 1440; m += 30)
        halfHours << hhmm(m) + u'-' + hhmm(m + 29);
    for (int m = 0; m < 1440; m += 15)
        quarters << hhmm(m) + u'-' + hhmm(m + 14);
    const struct {
        const char *what;
        Period period;
        int count;          // the last days or hours
        QStringList days, weekdays, times;
        Split split;
        Read read;
        bool edged = false;   // beside the sums (or alone), the passages of its edge quarters
        // or these sums, where the days each site shipped decide whether its weekdays are whole
        std::optional<Read> orRead = std::nullopt;
    } shapes[] = {
        {"whole months by hour", Period::FixedMonths, 0, {}, {}, {QStringLiteral("08:00-08:59"), QStringLiteral("09:00-17:59")},
         Split::Time, Read::MonthHours},
        {"chosen days", Period::FixedMonths, 0, {QStringLiteral("1"), QStringLiteral("15-20"), QStringLiteral("26")}, {}, {},
         Split::DayOfMonth, Read::DayTotals},
        {"weekends", Period::FixedMonths, 0, {}, {QStringLiteral("6-7")}, {}, Split::Weekday, Read::DayTotals},
        {"chosen days by hour", Period::FixedMonths, 0, {QStringLiteral("1"), QStringLiteral("15-20")}, {},
         {QStringLiteral("07:00-07:59"), QStringLiteral("13:00-13:59")}, Split::Time, Read::DaySlots},
        {"Monday to Friday by hour", Period::FixedMonths, 0, {}, {QStringLiteral("1-5")},
         {QStringLiteral("07:00-07:59"), QStringLiteral("13:00-13:59")}, Split::Weekday, Read::WeekdayHours},
        {"Monday to Friday, 09:30-17:45", Period::FixedMonths, 0, {}, {QStringLiteral("1-5")}, {QStringLiteral("09:30-17:45")},
         Split::Month, Read::WeekdayQuarters},
        {"weekends, 09:32-17:45", Period::FixedMonths, 0, {}, {QStringLiteral("6-7")}, {QStringLiteral("09:32-17:45")},
         Split::Weekday, Read::WeekdayQuarters, true},
        {"09:30-17:45 by month", Period::FixedMonths, 0, {}, {}, {QStringLiteral("09:30-17:45")}, Split::Month,
         Read::MonthQuarters},
        {"overlapping quarter hours", Period::FixedMonths, 0, {}, {},
         {QStringLiteral("00:00-02:15"), QStringLiteral("02:15-02:45"), QStringLiteral("02:30"), QStringLiteral("02:45-03:00")},
         Split::Time, Read::MonthQuarters},
        {"half hours", Period::FixedMonths, 0, {}, {}, halfHours, Split::Time, Read::MonthQuarters},
        {"quarter hours", Period::FixedMonths, 0, {QStringLiteral("25-31")}, {}, quarters, Split::Time, Read::DaySlots},
        {"the last 40 days by door", Period::LastDays, 40, {}, {}, {}, Split::DoorArea, Read::DayTotals},
        {"the last 12 days by day, 02:00-03:29", Period::LastDays, 12, {}, {}, {QStringLiteral("02:00-03:29")}, Split::Day,
         Read::DaySlots, false, Read::WeekdayQuarters},
        // 5 and 6 April: the only Sunday and Monday the sites shipped in April, each a bucket of its own
        {"the last 30 hours by hour", Period::LastHours, 30, {}, {}, {}, Split::Hour, Read::WeekdayHours},
        {"a time off the quarters", Period::LastDays, 40, {}, {}, {QStringLiteral("09:32-17:50")}, Split::None, Read::DaySlots,
         true, Read::WeekdayQuarters},
        {"off the quarters by month", Period::FixedMonths, 0, {}, {}, {QStringLiteral("09:32-17:50")}, Split::Month,
         Read::MonthQuarters, true},
        // a quarter's first minute from the sums, the others from their edges' passages
        {"single minutes", Period::FixedMonths, 0, {}, {},
         {QStringLiteral("00:00"), QStringLiteral("02:37"), QStringLiteral("12:07"), QStringLiteral("23:59")}, Split::Time,
         Read::MonthQuarters, true},
        {"chosen days, ends off the quarter", Period::FixedMonths, 0, {QStringLiteral("1"), QStringLiteral("26-31")}, {},
         {QStringLiteral("02:00-02:20"), QStringLiteral("13:05-13:59"), QStringLiteral("23:50-23:59")}, Split::Time,
         Read::DaySlots, true},
        {"the last 30 hours off the quarters", Period::LastHours, 30, {}, {}, {QStringLiteral("01:05-22:55")}, Split::Hour,
         Read::DaySlots, true, Read::WeekdayQuarters},
        {"every minute of an hour", Period::LastDays, 12, {}, {}, minutesOf(2), Split::Time, Read::DaySlots, true,
         Read::WeekdayQuarters},
        {"a minute in every hour: every passage", Period::LastDays, 12, {}, {}, sevenPast(), Split::Time, Read::Passages},
    };
    std::vector<std::unique_ptr<QTemporaryDir>> outs;
    for (int kind = 1; kind <= 4; ++kind) {
        for (const auto &shape : shapes) {
            const bool fixed = shape.period == Period::FixedMonths;
            if (fixed != (kind <= 2))
                continue;
            RunDescription d;
            d.type = kind;
            d.period = shape.period;
            d.count = std::max(1, shape.count);
            // the months of both clock changes
            d.firstMonth = QDate(2025, 10, 1);
            d.lastMonth = QDate(2026, 4, 1);
            d.days = shape.days;
            d.weekdays = shape.weekdays;
            d.times = shape.times;
            d.split = shape.split;
            d.doorArea = kind % 2 ? QStringList{QStringLiteral("01:1: Дверь >"), QStringLiteral("02:2: Дверь <"),
                                                QStringLiteral("03:1: Дверь <")}
                                  : QStringList{QStringLiteral("01: Зал >"), QStringLiteral("02: Зал <"), QStringLiteral("04: Зал >")};
            SCOPED_TRACE(QStringLiteral("%1, kind %2: %3").arg(QLatin1String(shape.what)).arg(kind).arg(describe(d)).toStdString());
            ASSERT_EQ(checkRun(d, EngineTexts()), QString());
            for (int s = 0; s < int(kSites.size()); ++s) {
                auto source = std::make_unique<ChainSource>(reader(), QStringList{kSites[s]});
                ChainSource *chain = source.get();
                ReportEngine chained(outs.emplace_back(std::make_unique<QTemporaryDir>())->path(), std::move(source));
                const RunResult mine = ReportEngine(folder(s), std::make_unique<FolderSource>(folder(s))).run(d);
                const RunResult theirs = chained.run(d);
                ASSERT_EQ(mine.end, RunResult::End::Completed) << mine.message.toStdString();
                ASSERT_EQ(theirs.end, RunResult::End::Completed) << theirs.message.toStdString();
                EXPECT_EQ(rowsOf(theirs), rowsOf(mine)) << kSites[s].toStdString();
                const ChainSource::Statement &read = chain->lastStatement();
                if (read.reads != shape.orRead.value_or(shape.read)) {
                    EXPECT_STREQ(ChainSource::nameOf(read.reads), ChainSource::nameOf(shape.read));
                }
                EXPECT_EQ(read.edges > 0, shape.edged);
            }
        }
    }
}

// The month sums are the passages' own, by site, month, the local hour the site wrote and door (the
// day sums by day table and quarter hour),
// whatever writes or takes away passages through ovimetra.passages; a site's zone changed moves
// none of them (they are made anew by hand, after a partition was changed on its own).
TEST_F(ChainReports, TheMonthSumsFollowThePassages)
{
    pg::Connection admin(pg_->conninfo("chain"));
    const auto differences = [&] {
        return admin
            .exec("WITH p AS (SELECT p.site, date_trunc('month', p.day)::date AS month,"
                  " extract(hour FROM p.local_time)::smallint AS hour,"
                  " p.controller, p.door, p.direction, p.hall_1, p.hall_2, sum(p.count_1) AS count_1, sum(p.count_2) AS count_2,"
                  " count(*) AS passages FROM ovimetra.passages p JOIN ovimetra.sites s ON s.site = p.site"
                  " GROUP BY 1, 2, 3, 4, 5, 6, 7, 8),"
                  " h AS (SELECT site, month, hour, controller, door, direction, hall_1, hall_2, count_1, count_2, passages"
                  " FROM ovimetra.month_hours)"
                  " SELECT (SELECT count(*) FROM (SELECT * FROM p EXCEPT SELECT * FROM h) a)"
                  " + (SELECT count(*) FROM (SELECT * FROM h EXCEPT SELECT * FROM p) b), (SELECT count(*) FROM h)")
            .number(0, 0);
    };
    // the day sums alike, by day table and quarter hour of the local time, its first minute apart;
    // and the coarser sums, each by its keys (the rows that differ, in all four)
    const auto mismatch = [&](size_t keyCount, const std::string &keys, const std::string &firsts, const std::string &table) {
        const std::string slot = "(extract(hour FROM p.local_time) * 4 + floor(extract(minute FROM p.local_time) / 15))::smallint";
        const std::string first = "FILTER (WHERE extract(minute FROM p.local_time)::int % 15 = 0), 0)";
        std::string fromPassages = "SELECT " + keys + ", p.controller, p.door, p.direction, p.hall_1, p.hall_2,"
                                   " sum(p.count_1), sum(p.count_2), count(*)";
        if (!firsts.empty())
            fromPassages += ", coalesce(sum(p.count_1) " + first + ", coalesce(sum(p.count_2) " + first;
        const size_t groups = keyCount + 5;
        fromPassages += " FROM ovimetra.passages p JOIN ovimetra.sites s ON s.site = p.site GROUP BY ";
        for (size_t g = 1; g <= groups; ++g)
            fromPassages += (g > 1 ? ", " : "") + std::to_string(g);
        const auto replaceSlot = [&](std::string text) {
            for (size_t at; (at = text.find("SLOT")) != std::string::npos;)
                text.replace(at, 4, slot);
            return text;
        };
        fromPassages = replaceSlot(fromPassages);
        const std::string kept = "SELECT * FROM ovimetra." + table;
        return admin
            .exec("WITH p AS (" + fromPassages + "), h AS (" + kept + ")"
                  " SELECT (SELECT count(*) FROM (SELECT * FROM p EXCEPT SELECT * FROM h) a)"
                  " + (SELECT count(*) FROM (SELECT * FROM h EXCEPT SELECT * FROM p) b)")
            .number(0, 0);
    };
    const auto dayDifferences = [&] {
        return mismatch(3, "p.site, p.day, SLOT", "first", "day_slots") + mismatch(2, "p.site, p.day", "", "day_totals")
               + mismatch(4, "p.site, date_trunc('month', p.day)::date, extract(isodow FROM p.day)::smallint, (SLOT / 4)::smallint",
                          "", "weekday_hours")
               + mismatch(3, "p.site, date_trunc('month', p.day)::date, SLOT", "first", "month_quarters")
               + mismatch(4, "p.site, date_trunc('month', p.day)::date, extract(isodow FROM p.day)::smallint, SLOT", "first",
                          "weekday_quarters");
    };
    EXPECT_EQ(differences(), 0);
    EXPECT_EQ(dayDifferences(), 0);
    EXPECT_GT(admin.exec("SELECT count(*) FROM ovimetra.day_slots WHERE first_1 + first_2 > 0").number(0, 0), 0);
    admin.exec("BEGIN");
    // the shipped rows above came through the sites' roles; these through any statement
    admin.exec("INSERT INTO ovimetra.passages SELECT site, controller, door, event_time + interval '7 hours', count_1 + 1,"
               " count_2, direction, hall_1, hall_2, day, seq + 100000 FROM ovimetra.passages WHERE site = $1 AND seq % 3 = 0",
               {kSites[0].toStdString()});
    EXPECT_EQ(differences(), 0);
    EXPECT_EQ(dayDifferences(), 0);
    admin.exec("DELETE FROM ovimetra.passages WHERE site = $1 AND seq % 2 = 0", {kSites[1].toStdString()});
    EXPECT_EQ(differences(), 0);
    EXPECT_EQ(dayDifferences(), 0);
    admin.exec("UPDATE ovimetra.passages SET count_1 = count_1 + 5, hall_2 = '09' WHERE site = $1 AND seq % 5 = 1",
               {kSites[2].toStdString()});
    EXPECT_EQ(differences(), 0);
    EXPECT_EQ(dayDifferences(), 0);
    const auto sumsOf = [&](const QString &site) {
        return admin
            .exec("SELECT string_agg(concat_ws('|', month, hour, controller, door, direction, hall_1, hall_2, count_1, count_2,"
                  " passages), ',' ORDER BY month, hour, controller, door, direction, hall_1, hall_2)"
                  " FROM ovimetra.month_hours WHERE site = $1",
                  {site.toStdString()})
            .text(0, 0);
    };
    const std::string before = sumsOf(kSites[0]);
    admin.exec("UPDATE ovimetra.sites SET time_zone = 'Asia/Tokyo' WHERE site = $1", {kSites[0].toStdString()});
    EXPECT_EQ(differences(), 0);
    EXPECT_EQ(dayDifferences(), 0);
    EXPECT_EQ(sumsOf(kSites[0]), before);
    admin.exec("DELETE FROM ovimetra.passages WHERE site = $1", {kSites[1].toStdString()});
    EXPECT_EQ(differences(), 0);
    EXPECT_EQ(dayDifferences(), 0);
    EXPECT_EQ(admin.exec("SELECT count(*) FROM ovimetra.month_hours WHERE site = $1", {kSites[1].toStdString()}).number(0, 0), 0);
    for (const char *table : {"day_slots", "day_totals", "weekday_hours", "month_quarters", "weekday_quarters"})
        EXPECT_EQ(admin.exec(std::string("SELECT count(*) FROM ovimetra.") + table + " WHERE site = $1", {kSites[1].toStdString()})
                      .number(0, 0),
                  0)
            << table;
    // a site removed before its passages, then added again
    admin.exec("DELETE FROM ovimetra.sites WHERE site = $1", {kSites[2].toStdString()});
    EXPECT_EQ(differences(), 0);
    EXPECT_EQ(dayDifferences(), 0);
    admin.exec("INSERT INTO ovimetra.sites (site, role_name, time_zone) VALUES ($1, 'somebody', 'Asia/Tokyo')", {kSites[2].toStdString()});
    EXPECT_EQ(differences(), 0);
    EXPECT_EQ(dayDifferences(), 0);
    // a partition emptied on its own, then the sums made anew; every passage at once
    admin.exec("DELETE FROM ovimetra.passages_y2026m01");
    EXPECT_NE(differences(), 0);
    EXPECT_NE(dayDifferences(), 0);
    admin.exec("SELECT ovimetra.remake_month_hours(array_agg(site)) FROM ovimetra.sites");
    EXPECT_EQ(differences(), 0);
    EXPECT_NE(dayDifferences(), 0);
    admin.exec("SELECT ovimetra.remake_day_slots(array_agg(site)) FROM ovimetra.sites");
    EXPECT_EQ(dayDifferences(), 0);
    admin.exec("TRUNCATE ovimetra.passages");
    EXPECT_EQ(differences(), 0);
    EXPECT_EQ(dayDifferences(), 0);
    admin.exec("ROLLBACK");
    EXPECT_EQ(differences(), 0);
    EXPECT_EQ(dayDifferences(), 0);
}

// A row of a run split by site as the engine names it: the site, then the split's own label; a
// door or hall as the site's own directory names it (the sites ship halls 01..04, no doors).
QString siteRow(const QString &site, const RunDescription &d, const QString &label)
{
    if (d.split == Split::DoorArea) {
        const bool doors = d.type == 1 || d.type == 3;
        const QString key = label.left(doors ? 4 : 2);
        const int hall = key.toInt();
        const QString own = doors || hall < 1 || hall > 4 ? QString() : QStringLiteral(": %1 зал %2").arg(site).arg(hall);
        return site + QStringLiteral(": ") + key + own + label.right(2);
    }
    return (d.split == Split::None ? site : site + QStringLiteral(": ") + label).left(50);
}

// Split by site: each site's rows (named with it, the sites in their order) equal that site's
// folder run, and added up they equal the run of every site at once; limited to chosen sites,
// a run equals the sum of those sites. On a folder the sites and the split change nothing.
TEST_F(ChainReports, TheSplitBySiteEqualsEachSitesOwnAndAddsUp)
{
    std::vector<std::unique_ptr<QTemporaryDir>> outs;
    const auto out = [&] { return outs.emplace_back(std::make_unique<QTemporaryDir>())->path(); };
    std::vector<std::unique_ptr<ReportEngine>> folderRuns;
    for (int s = 0; s < int(kSites.size()); ++s)
        folderRuns.push_back(std::make_unique<ReportEngine>(folder(s), std::make_unique<FolderSource>(folder(s))));
    // one source for every run: each run's sites are its own, whatever the last one chose
    ReportEngine chained(out(), std::make_unique<ChainSource>(reader()));
    ReportEngine whole(out(), std::make_unique<ChainSource>(reader()));
    QStringList byName = kSites;
    byName.sort();
    std::mt19937 g(seed_ + 3);
    int nonZero = 0;
    for (int i = 0; i < 90; ++i) {
        RunDescription d = randomRun(g, i % 2 == 0);
        // every site (by name), or some in an order of their own
        QStringList sites;
        if (i % 3 != 0) {
            QStringList pool = kSites;
            std::shuffle(pool.begin(), pool.end(), g);
            sites = pool.mid(0, 1 + int(g() % 3));
        }
        d.sites = sites;
        d.splitSites = i % 4 != 3;
        SCOPED_TRACE(QStringLiteral("definition %1: %2 sites [%3] split %4")
                         .arg(i)
                         .arg(describe(d), sites.join(u','))
                         .arg(d.splitSites)
                         .toStdString());
        const QStringList order = sites.isEmpty() ? byName : sites;
        std::vector<RunResult> own;
        for (const QString &site : order) {
            own.push_back(folderRuns[size_t(kSites.indexOf(site))]->run(d));
            ASSERT_EQ(own.back().end, RunResult::End::Completed) << own.back().message.toStdString();
        }
        const size_t n = own.front().rows.size();
        const RunResult r = chained.run(d);
        ASSERT_EQ(r.end, RunResult::End::Completed) << r.message.toStdString();
        if (!d.splitSites) {
            // the chosen sites added up, under the split's own names
            ASSERT_EQ(r.rows.size(), n);
            for (size_t k = 0; k < n; ++k) {
                qint64 sum = 0;
                for (const RunResult &o : own)
                    sum += o.rows[k].value;
                EXPECT_EQ(r.rows[k].label, own.front().rows[k].label);
                EXPECT_EQ(r.rows[k].value, sum) << "row " << k;
            }
            continue;
        }
        QStringList expected;
        int written = 0;
        for (size_t s = 0; s < own.size(); ++s) {
            ASSERT_EQ(own[s].rows.size(), n);
            for (const Row &row : own[s].rows) {
                expected << siteRow(order[qsizetype(s)], d, row.label) + u'|' + QString::number(row.value);
                nonZero += row.value != 0;
            }
            written += d.split == Split::None ? int(d.showZeroRows || own[s].rows.front().value != 0) : own[s].written;
        }
        ASSERT_EQ(rowsOf(r), expected);
        EXPECT_EQ(r.written, written);
        EXPECT_TRUE(r.preview.totalBand);
        EXPECT_EQ(r.preview.split, d.split) << "a site's dates follow its name";
        EXPECT_TRUE(r.preview.siteNamed);
        if (!sites.isEmpty() || i % 2 != 0)
            continue;
        // every site split: the sites' rows add up to the run of every site at once
        RunDescription together = d;
        together.splitSites = false;
        const RunResult all = whole.run(together);
        ASSERT_EQ(all.end, RunResult::End::Completed) << all.message.toStdString();
        ASSERT_EQ(all.rows.size(), n);
        for (size_t k = 0; k < n; ++k) {
            qint64 sum = 0;
            for (size_t s = 0; s < own.size(); ++s)
                sum += r.rows[s * n + k].value;
            EXPECT_EQ(all.rows[k].value, sum) << "row " << k;
        }
    }
    EXPECT_GT(nonZero, 100);

    // a site's folder is one site: the same rows with the sites and the split as without
    std::mt19937 f(seed_ + 4);
    for (int i = 0; i < 10; ++i) {
        RunDescription d = randomRun(f, i % 2 == 0);
        const RunResult plain = folderRuns[0]->run(d);
        d.sites = {QStringLiteral("west")};
        d.splitSites = true;
        const RunResult sited = folderRuns[0]->run(d);
        ASSERT_EQ(sited.end, RunResult::End::Completed) << sited.message.toStdString();
        EXPECT_EQ(rowsOf(sited), rowsOf(plain));
        EXPECT_EQ(sited.preview.split, plain.preview.split);
        EXPECT_FALSE(sited.preview.siteNamed);
        EXPECT_EQ(sited.preview.totalBand, plain.preview.totalBand);
    }
}

// The names of a split by site: the site alone as the only split, else "SITE: row", cut to the
// width of Report.dbf's NAME; split by door too, each site's own name of the door (none where
// its directory has none), the site, the number and the direction kept whole where the name is
// cut; a site the chain does not know fails the run and writes nothing.
TEST_F(ChainReports, RowsSplitBySiteAreNamedWithTheirSite)
{
    // the sites' directories name doors differently (the folders ship none of their own)
    pg::Connection admin(pg_->conninfo("chain"));
    const auto door = [&](const char *site, const char *controller, const char *number, const QString &name) {
        admin.exec("INSERT INTO ovimetra.doors (site, controller, door, valid_from, name, hall_1, hall_2, direction)"
                   " VALUES ($1, $2, $3, '2000-01-01', $4, '01', '02', 0)",
                   {site, controller, number, name.toStdString()});
    };
    door("south", "01", "1", QStringLiteral("Главный вход"));
    door("south", "02", "2", QStringLiteral("Очень длинное название служебной двери у входа со двора"));
    door("north", "01", "1", QStringLiteral("Front door"));
    const auto removed = qScopeGuard([&] { admin.exec("DELETE FROM ovimetra.doors WHERE valid_from = '2000-01-01'"); });
    QTemporaryDir out;
    ReportEngine engine(out.path(), std::make_unique<ChainSource>(reader()));
    Report r;
    r.type = 3;
    r.lastMEmpty = false;
    r.lastDEmpty = true;
    r.lastDValue = 30;
    r.doorArea = {QStringLiteral("01:1: Главный вход (south); Front door (north) >"), QStringLiteral("01:1: Дверь <"),
                  QStringLiteral("02:2: Очень длинное название двери у входа >")};
    r.sites = {QStringLiteral("south"), QStringLiteral("north")};
    r.razdSites = true;
    QString problem;
    std::optional<RunDescription> d = describeRun(r, EngineTexts(), &problem);
    ASSERT_TRUE(d) << problem.toStdString();
    RunResult run = engine.run(*d);
    ASSERT_EQ(run.end, RunResult::End::Completed) << run.message.toStdString();
    ASSERT_EQ(run.rows.size(), 2u);
    EXPECT_EQ(run.rows[0].label, QStringLiteral("south"));
    EXPECT_EQ(run.rows[1].label, QStringLiteral("north"));

    r.razdDoorArea = true;   // with another split: every site's rows of that split
    d = describeRun(r, EngineTexts(), &problem);
    ASSERT_TRUE(d) << problem.toStdString();
    run = engine.run(*d);
    ASSERT_EQ(run.end, RunResult::End::Completed) << run.message.toStdString();
    QStringList labels;
    for (const Row &row : run.rows)
        labels << row.label;
    EXPECT_EQ(labels, (QStringList{QStringLiteral("south: 01:1: Главный вход >"), QStringLiteral("south: 01:1: Главный вход <"),
                                   QStringLiteral("south: 02:2: Очень длинное название служебной дв >"),
                                   QStringLiteral("north: 01:1: Front door >"), QStringLiteral("north: 01:1: Front door <"),
                                   QStringLiteral("north: 02:2 >")}));
    for (const QString &label : labels)
        EXPECT_LE(label.size(), 50);
    // Report.dbf holds the same names
    {
        const db::Table t = db::Table::open(out.path(), QStringLiteral("Report.dbf"));
        QStringList stored;
        for (db::Cursor c(t); c.next();)
            if (!c.deleted())
                stored << c.value(t.fieldIndex(QStringLiteral("NAME"))).text().trimmed();
        EXPECT_EQ(stored, labels);
    }

    r.sites = {QStringLiteral("north"), QStringLiteral("west")};
    d = describeRun(r, EngineTexts(), &problem);
    ASSERT_TRUE(d) << problem.toStdString();
    QTemporaryDir fresh;
    ReportEngine failing(fresh.path(), std::make_unique<ChainSource>(reader()));
    run = failing.run(*d);
    EXPECT_EQ(run.end, RunResult::End::Failed);
    EXPECT_EQ(run.message, QStringLiteral("В базе сети нет филиала 'west'."));
    EXPECT_EQ(QDir(fresh.path()).entryList(QDir::Files), QStringList());
}

TEST_F(ChainReports, TheSumsSplitBySiteAddUpAndEachEqualsItsSite)
{
    ChainSource chain(reader());
    SumsQuestion q;
    q.type = 4;
    q.entries = {QStringLiteral("01: Зал >"), QStringLiteral("02: Зал <")};
    q.conditions = {{TimeCondition::Shape::Plain, {}, {QStringLiteral("00:00-11:59")}},
                    {TimeCondition::Shape::Plain, {}, {QStringLiteral("12:00-23:59")}}};
    for (const QDate &day : chain.days(kLastDay.addDays(-20), kLastDay))
        q.days.push_back({day, 0, 2});
    ASSERT_FALSE(q.days.empty());
    const auto all = chain.sums(q, {});
    ASSERT_TRUE(all);
    ASSERT_EQ(chain.lastBySite().size(), size_t(kSites.size()));
    for (int s = 0; s < int(kSites.size()); ++s) {
        SCOPED_TRACE(kSites[s].toStdString());
        FolderSource site(folder(s));
        SumsQuestion own = q;
        own.days.clear();
        const std::vector<QDate> days = site.days(kLastDay.addDays(-20), kLastDay);
        const auto &split = chain.lastBySite().at(kSites[s]);
        for (size_t i = 0; i < q.days.size(); ++i) {
            const bool held = std::find(days.begin(), days.end(), q.days[i].date) != days.end();
            if (held)
                own.days.push_back(q.days[i]);
            else
                EXPECT_EQ(split[i].values, std::vector<qint64>(4, 0));
        }
        const auto folderSums = site.sums(own, {});
        ASSERT_TRUE(folderSums);
        for (size_t i = 0, k = 0; i < q.days.size(); ++i) {
            if (k < own.days.size() && own.days[k].date == q.days[i].date) {
                EXPECT_EQ(split[i].values, (*folderSums)[k].values) << q.days[i].date.toString().toStdString();
                ++k;
            }
        }
    }
    for (size_t i = 0; i < q.days.size(); ++i) {
        std::vector<qint64> total(4, 0);
        for (const auto &[site, days] : chain.lastBySite())
            for (size_t k = 0; k < 4; ++k)
                total[k] += days[i].values[k];
        EXPECT_EQ((*all)[i].values, total);
    }
}

TEST_F(ChainReports, OccupancyEqualsEachSitesOwn)
{
    std::mt19937 g(seed_ + 2);
    std::vector<std::unique_ptr<ChainSource>> chains;
    for (const QString &site : kSites)
        chains.push_back(std::make_unique<ChainSource>(reader(), QStringList{site}));
    for (int i = 0; i < 300; ++i) {
        const OccupancyRun run = randomOccupancy(g);
        const int site = int(g() % unsigned(kSites.size()));
        SCOPED_TRACE(QStringLiteral("run %1: period %2 count %3 current %4 slot %5 halls [%6] site %7")
                         .arg(i)
                         .arg(int(run.period))
                         .arg(run.count)
                         .arg(run.current)
                         .arg(int(run.slot))
                         .arg(run.halls.join(u','), kSites[site])
                         .toStdString());
        const OccupancyResult mine = runOccupancy(folder(site), run, siteNow(site), {}, zoneOf(site));
        const OccupancyResult chained = runOccupancy(*chains[size_t(site)], run, kNow);
        ASSERT_EQ(mine.end, OccupancyResult::End::Completed);
        ASSERT_EQ(figuresOf(chained), figuresOf(mine));
    }
}

// A site's zone changed after its rows were shipped (its server moved, or set right) moves none
// of its earlier figures: the passages keep the hours and the minutes the days their site wrote,
// its clock-change days the minutes they had.
TEST_F(ChainReports, AZoneChangedLaterLeavesEarlierFiguresAsTheyWere)
{
    pg::Connection admin(pg_->conninfo("chain"));
    const auto shipIn = [&](int site, const QTimeZone &zone) {
        // a zone is changed by the operator; the site's server then ships in it
        chain::SetSiteZone(admin, kSites[site], zone.id().toStdString());
        chain::Shipper ship(folder(site), kSites[site], pg_->conninfo("chain"));
        ship.SetTimeZone(zone);
        QString error;
        ASSERT_TRUE(ship.ShipAll(&error)) << error.toStdString();
        chain::FoldAll(*std::make_unique<pg::Connection>(pg_->conninfo("chain"))); // as the fold service does
        EXPECT_EQ(admin.exec("SELECT time_zone FROM ovimetra.sites WHERE site = $1", {kSites[site].toStdString()}).text(0, 0),
                  zone.id().toStdString());
    };
    std::mt19937 g(seed_ + 9);
    for (int site = 0; site < int(kSites.size()); ++site) {
        SCOPED_TRACE(kSites[site].toStdString());
        // to a zone on the other side of the world, with summer time of its own
        shipIn(site, QTimeZone(site == 2 ? "America/Los_Angeles" : "Australia/Sydney"));
        ReportEngine own(folder(site), std::make_unique<FolderSource>(folder(site)));
        QTemporaryDir out;
        ReportEngine chained(out.path(), std::make_unique<ChainSource>(reader(), QStringList{kSites[site]}));
        for (int i = 0; i < 30; ++i) {
            const RunDescription d = randomRun(g, i % 2 == 0);
            SCOPED_TRACE(QStringLiteral("definition %1: %2").arg(i).arg(describe(d)).toStdString());
            const RunResult r = chained.run(d);
            ASSERT_EQ(r.end, RunResult::End::Completed) << r.message.toStdString();
            ASSERT_EQ(rowsOf(r), rowsOf(own.run(d)));
        }
        ChainSource occupancy(reader(), QStringList{kSites[site]});
        for (int i = 0; i < 15; ++i) {
            const OccupancyRun run = randomOccupancy(g);
            SCOPED_TRACE(QStringLiteral("occupancy run %1").arg(i).toStdString());
            ASSERT_EQ(figuresOf(runOccupancy(occupancy, run, kNow)).join(u'\n').toStdString(),
                      figuresOf(runOccupancy(folder(site), run, siteNow(site), {}, zoneOf(site))).join(u'\n').toStdString());
        }
        shipIn(site, zoneOf(site));
    }
}

TEST_F(ChainReports, FaultsFailTheRunClearlyAndWriteNothing)
{
    const std::string port = std::to_string(pg_->port());
    {
        pg::Connection root(pg_->conninfo());
        root.exec("CREATE DATABASE bare");
        root.exec("CREATE DATABASE newer");
    }
    {
        pg::Connection newer(pg_->conninfo("newer"));
        chain::ApplySchema(newer);
        newer.exec("INSERT INTO ovimetra.schema_version (version) VALUES ($1)", {std::to_string(chain::KnownSchemaVersion() + 1)});
    }
    QTemporaryDir nowhere;   // a socket folder where no server listens
    RunDescription d;
    d.type = 1;
    d.firstMonth = d.lastMonth = kLastDay;
    d.doorArea = {QStringLiteral("01:1: Дверь >")};
    const struct {
        const char *what;
        std::string conninfo;
        QStringList sites;
        QString expected;   // the message's start
    } cases[] = {
        {"out of reach", "host=" + nowhere.path().toStdString() + " port=" + port + " dbname=chain", {}, "Нет связи с базой сети"},
        {"a wrong password", pg_->tcpConninfo("chain") + " user=ovimetra_reader_hq password=wrong", {}, "База сети"},
        {"no password at all", pg_->tcpConninfo("chain") + " user=ovimetra_reader_hq passfile=/nonexistent", {}, "База сети"},
        {"no schema", pg_->conninfo("bare"), {}, "В базе"},
        {"a newer schema", pg_->conninfo("newer"), {}, "Схема базы сети"},
        {"a site the chain lacks", *reader_, {QStringLiteral("west")}, "В базе сети нет филиала 'west'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir out;
        ReportEngine engine(out.path(), std::make_unique<ChainSource>(QString::fromStdString(c.conninfo), c.sites));
        const RunResult r = engine.run(d);
        EXPECT_EQ(r.end, RunResult::End::Failed);
        EXPECT_TRUE(r.message.startsWith(c.expected)) << r.message.toStdString();
        EXPECT_FALSE(r.message.contains(QLatin1String("wrong")));   // the password is never shown
        // libpq's own English stays out of the Russian message
        for (const char *english : {"fe_sendauth", "server running", "password supplied", "connection to server"})
            EXPECT_FALSE(r.message.contains(QLatin1String(english))) << r.message.toStdString();
        EXPECT_EQ(QDir(out.path()).entryList(QDir::Files), QStringList());
        ChainSource occupancySource(QString::fromStdString(c.conninfo), c.sites);
        const OccupancyResult o = runOccupancy(occupancySource, OccupancyRun(), kNow);
        EXPECT_EQ(o.end, OccupancyResult::End::Failed);
        EXPECT_TRUE(o.message.startsWith(c.expected)) << o.message.toStdString();
    }
}

// The settings may name several servers, the first tried here a socket folder where none
// listens: the source line names the one that answered, not the list.
TEST_F(ChainReports, TheSourceLineNamesTheServerThatAnswered)
{
    QTemporaryDir nowhere;
    const std::string port = std::to_string(pg_->port());
    const std::string one = "host=127.0.0.1 port=" + port;
    std::string twoHosts = *reader_;
    ASSERT_EQ(twoHosts.find(one), 0u);
    twoHosts.replace(0, one.size(), "host=" + nowhere.path().toStdString() + ",127.0.0.1 port=" + port + "," + port);
    const QString conninfo = QString::fromStdString(twoHosts);
    auto source = std::make_unique<ChainSource>(conninfo);
    const ReportSource &read = *source;
    EXPECT_EQ(read.answeredBy(), QString()) << "nothing read yet";
    QTemporaryDir out;
    ReportEngine engine(out.path(), std::move(source));
    RunDescription d;
    d.type = 1;
    d.firstMonth = d.lastMonth = kLastDay;
    d.doorArea = {QStringLiteral("01:1: Дверь >")};
    const RunResult r = engine.run(d);
    ASSERT_EQ(r.end, RunResult::End::Completed) << r.message.toStdString();
    const common::InterfaceTexts texts(reportLanguageKeys());
    const QString answered = QStringLiteral("127.0.0.1:%1/chain").arg(pg_->port());
    EXPECT_EQ(read.answeredBy(), answered);
    EXPECT_EQ(sourceLine(texts, QString(), conninfo, {}, read), "Источник: база сети " + answered + ", филиалы: все");
    EXPECT_TRUE(chainPlace(conninfo).contains(u',')) << "the settings name both";
}

// A server that takes the connection and never answers: the reason in the language of the rest
// of the message, never the connection layer's English.
TEST_F(ChainReports, AServerThatNeverAnswersIsToldInTheMessagesLanguage)
{
    // a listener on 127.0.0.1 that never accepts: the system takes the connection into its
    // queue, and nothing is ever read or written
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    const auto closed = qScopeGuard([silent] { ::close(silent); });
    sockaddr_in at {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ASSERT_EQ(::bind(silent, reinterpret_cast<const sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr *>(&at), &size), 0);
    const int port = ntohs(at.sin_port);
    const QString conninfo = QStringLiteral("host=127.0.0.1 port=%1 dbname=chain").arg(port);
    RunDescription d;
    d.type = 1;
    d.firstMonth = d.lastMonth = kLastDay;
    d.doorArea = {QStringLiteral("01:1: Дверь >")};
    QTemporaryDir out;
    ReportEngine engine(out.path(), std::make_unique<ChainSource>(conninfo));
    const RunResult r = engine.run(d);
    EXPECT_EQ(r.end, RunResult::End::Failed);
    // the fault's class in our words; the connection layer's words go to the terminal only
    EXPECT_TRUE(r.message.startsWith(QStringLiteral("Нет связи с базой сети '127.0.0.1:%1/chain'").arg(port)))
        << r.message.toStdString();
    EXPECT_FALSE(r.message.section(u'\'', 2).contains(QRegularExpression(QStringLiteral("[A-Za-z]")))) << r.message.toStdString();
}

// A step that adds a table and a column with a default leaves a reports program of this version
// reporting as before, on a connection made before the step and on one made after; a step that
// does not ends the readers' sessions and is refused with both versions named.
TEST_F(ChainReports, ACompatibleStepKeepsTheReportsAndAnIncompatibleOneIsRefused)
{
    {
        pg::Connection root(pg_->conninfo());
        root.exec("CREATE DATABASE steps");
    }
    pg::Connection admin(pg_->conninfo("steps"));
    chain::ApplySchema(admin);
    admin.exec("INSERT INTO ovimetra.sites (site, role_name) VALUES ($1, $2)", {kSites[0].toStdString(), "ovimetra_site_north"});
    {
        chain::Shipper ship(folder(0), kSites[0], pg_->conninfo("steps"));
        ship.SetTimeZone(zoneOf(0));
        QString error;
        ASSERT_TRUE(ship.ShipAll(&error)) << error.toStdString();
        chain::FoldAll(*std::make_unique<pg::Connection>(pg_->conninfo("steps"))); // as the fold service does
    }
    QTemporaryDir passes;
    const QString reader = QString::fromStdString(readerLogin(admin, QStringLiteral("steps"), "steps", passes));
    ASSERT_FALSE(reader.isEmpty());

    std::mt19937 g(seed_ + 7);
    std::vector<RunDescription> runs;
    for (int i = 0; i < 20; ++i)
        runs.push_back(randomRun(g, i % 2 == 0));
    const OccupancyRun occupancy = randomOccupancy(g);
    ReportEngine own(folder(0), std::make_unique<FolderSource>(folder(0)));
    std::vector<QStringList> expected;
    for (const RunDescription &d : runs) {
        const RunResult r = own.run(d);
        ASSERT_EQ(r.end, RunResult::End::Completed) << r.message.toStdString();
        expected.push_back(rowsOf(r));
    }
    const QStringList expectedOccupancy = figuresOf(runOccupancy(folder(0), occupancy, siteNow(0), {}, zoneOf(0)));
    std::vector<std::unique_ptr<QTemporaryDir>> outs;
    const auto engine = [&] {
        const QString out = outs.emplace_back(std::make_unique<QTemporaryDir>())->path();
        return std::make_unique<ReportEngine>(out, std::make_unique<ChainSource>(reader, QStringList{kSites[0]}));
    };
    const auto reportsAsBefore = [&](ReportEngine &e, ChainSource &occupancySource) {
        for (size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE(describe(runs[i]).toStdString());
            const RunResult r = e.run(runs[i]);
            ASSERT_EQ(r.end, RunResult::End::Completed) << r.message.toStdString();
            ASSERT_EQ(rowsOf(r), expected[i]);
        }
        ASSERT_EQ(figuresOf(runOccupancy(occupancySource, occupancy, kNow)), expectedOccupancy);
    };
    const std::unique_ptr<ReportEngine> before = engine();
    ChainSource occupancyBefore(reader, QStringList{kSites[0]});
    reportsAsBefore(*before, occupancyBefore);

    chain::ApplySchema(admin, chaintest::stepsAnd({chaintest::compatibleStep()}));
    reportsAsBefore(*before, occupancyBefore);
    const std::unique_ptr<ReportEngine> after = engine();
    ChainSource occupancyAfter(reader, QStringList{kSites[0]});
    reportsAsBefore(*after, occupancyAfter);

    chain::ApplySchema(admin, chaintest::stepsAnd({chaintest::compatibleStep(), chaintest::incompatibleStep()}));
    const QString versions[] = {QStringLiteral("версии %1").arg(chain::KnownSchemaVersion() + 2),
                                QStringLiteral("читает версию %1").arg(chain::KnownSchemaVersion())};
    // the engine connected before: its session ended, then refused; a new one refused at once
    const std::unique_ptr<ReportEngine> later = engine();
    for (ReportEngine *e : {before.get(), after.get(), later.get()}) {
        RunResult r = e->run(runs[0]);
        if (!r.message.startsWith(QStringLiteral("Схема базы сети")))
            r = e->run(runs[0]);
        EXPECT_EQ(r.end, RunResult::End::Failed);
        EXPECT_TRUE(r.message.startsWith(QStringLiteral("Схема базы сети"))) << r.message.toStdString();
        for (const QString &v : versions)
            EXPECT_TRUE(r.message.contains(v)) << r.message.toStdString();
    }
    ChainSource occupancyLater(reader, QStringList{kSites[0]});
    const OccupancyResult o = runOccupancy(occupancyLater, occupancy, kNow);
    EXPECT_EQ(o.end, OccupancyResult::End::Failed);
    for (const QString &v : versions)
        EXPECT_TRUE(o.message.contains(v)) << o.message.toStdString();
}

// A damaged minute record (a row that cannot be read; a file cut short) and a day table's broken
// row: the shipper names each once (log, status) and ships none of the damaged records' rows;
// the folder's occupancy report and the chain's name the same days in the same words, and every
// figure is equal.
TEST_F(ChainReports, DamagedRecordsAndBrokenRowsAreNamedAlikeOnBothSources)
{
    QTemporaryDir site;
    for (const QString &name : QDir(folder(0)).entryList(QDir::Files))
        ASSERT_TRUE(QFile::copy(QDir(folder(0)).filePath(name), site.filePath(name)));
    const auto patch = [&](const QString &file, quint32 record, const char *field, const QByteArray &bytes) {
        db::Table t = db::Table::open(site.path(), file);
        const db::Header &h = t.header();
        const int col = t.fieldIndex(QString::fromLatin1(field));
        ASSERT_GE(col, 0);
        QFile f(t.path());
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek(h.headerLength + qint64(record) * h.recordLength + h.offsets[size_t(col)]));
        ASSERT_EQ(f.write(bytes), bytes.size());
    };
    const QDate unreadable = kLastDay.addDays(-6), cut = kLastDay.addDays(-4), broken = kLastDay.addDays(-2);
    const QString unreadableFile = tables::occupancyTableName(unreadable), cutFile = tables::occupancyTableName(cut);
    patch(unreadableFile, 7, "TIME", "xx:30");
    {
        QFile f(site.filePath(cutFile));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.resize(f.size() - 40));
    }
    patch(tables::dayTableName(broken), 3, "EVENT_TIME", "25:61:00");

    {
        pg::Connection root(pg_->conninfo());
        root.exec("CREATE DATABASE damaged");
    }
    pg::Connection admin(pg_->conninfo("damaged"));
    chain::ApplySchema(admin);
    chain::AddRole(admin, chain::RoleKind::Site, kSites[0]);
    chaintest::Lines log;
    {
        chain::Shipper ship(site.path(), kSites[0], pg_->conninfo("damaged"), log.events());
        QString error;
        for (int pass = 0; pass < 2; ++pass)
            ASSERT_TRUE(ship.ShipAll(&error)) << error.toStdString();
        chain::FoldAll(*std::make_unique<pg::Connection>(pg_->conninfo("damaged"))); // as the fold service does
    }
    EXPECT_EQ(log.countOf("set aside: " + unreadableFile.toStdString() + " 8 damaged"), 1) << log.dump();
    EXPECT_EQ(log.countOf("set aside: " + cutFile.toStdString() + " 0 damaged"), 1) << log.dump();
    EXPECT_EQ(log.countOf("set aside: " + tables::dayTableName(broken).toStdString() + " 4 EVENT_TIME"), 1) << log.dump();
    QStringList named;
    for (const chain::SiteStatus &s : chain::Status(admin))
        for (const chain::SiteStatus::Row &r : s.setAside)
            named << QString::fromStdString(r.file);
    named.sort();
    QStringList expectedNamed{unreadableFile, cutFile, tables::dayTableName(broken)};
    expectedNamed.sort();
    EXPECT_EQ(named, expectedNamed);

    QTemporaryDir passes;
    const QString reader = QString::fromStdString(readerLogin(admin, QStringLiteral("damaged"), "damaged", passes));
    ASSERT_FALSE(reader.isEmpty());
    OccupancyRun run;
    run.period = Period::LastDays;
    run.count = 10;
    run.current = true;
    run.slot = Slot::Day;
    // shipped in this process's zone: the site's now is the reader's
    const OccupancyResult mine = runOccupancy(site.path(), run, kNow.toLocalTime());
    ChainSource chained(reader, QStringList{kSites[0]});
    const OccupancyResult theirs = runOccupancy(chained, run, kNow);
    ASSERT_EQ(mine.end, OccupancyResult::End::Completed) << mine.message.toStdString();
    ASSERT_EQ(theirs.end, OccupancyResult::End::Completed) << theirs.message.toStdString();
    EXPECT_EQ(figuresOf(theirs).join(u'\n').toStdString(), figuresOf(mine).join(u'\n').toStdString());
    const auto words = [](const OccupancyResult &r) {
        QStringList out;
        for (const DamagedTable &d : r.damaged)
            out << QStringLiteral("%1 %2 %3 %4 %5").arg(d.file).arg(int(d.why)).arg(d.headerValue).arg(d.fileValue).arg(d.detail);
        return out.join(u'\n').toStdString();
    };
    ASSERT_EQ(mine.damaged.size(), 2u);
    EXPECT_EQ(words(theirs), words(mine));

    // the broken row counts on neither source
    std::mt19937 g(seed_ + 11);
    ReportEngine own(site.path(), std::make_unique<FolderSource>(site.path()));
    QTemporaryDir out;
    ReportEngine onChain(out.path(), std::make_unique<ChainSource>(reader, QStringList{kSites[0]}));
    for (int i = 0; i < 10; ++i) {
        RunDescription d = randomRun(g, i % 2 == 0);
        SCOPED_TRACE(describe(d).toStdString());
        const RunResult a = own.run(d), b = onChain.run(d);
        ASSERT_EQ(a.end, RunResult::End::Completed) << a.message.toStdString();
        ASSERT_EQ(b.end, RunResult::End::Completed) << b.message.toStdString();
        EXPECT_EQ(rowsOf(b), rowsOf(a));
    }
}

// A minute begun again after its hall's capacity changed: one row full against 30, the next not
// full against 100, beside a minute of its own against 30. The folder's report and the chain's
// give the same figures: the minute was full, judged against the 30.
TEST_F(ChainReports, AMinuteOfTwoRowsGivesTheSameFiguresOnTheFolderAndTheChain)
{
    const QTimeZone zone = zoneOf(0);
    const QDate day = kNow.date().addDays(-1);
    const qint64 offset = zone.offsetFromUtc(QDateTime(day, QTime(10, 15), zone)) / 60;
    QTemporaryDir site;
    tables::createTable(site.path(), tables::spArea());
    {
        db::Table a = db::Table::open(site.path(), tables::spArea().fileName);
        a.appendRow({db::Value(QStringLiteral("01")), db::Value(QStringLiteral("Hall")), db::Value("00:00"), db::Value(false),
                     db::Value(false), db::Value(qint64(100))});
        a.sync();
    }
    chaintest::writeMinutes(site.path(), day,
                            {{QStringLiteral("01"), QStringLiteral("10:15"), 20, 35, 35, 30, 90, offset},
                             {QStringLiteral("01"), QStringLiteral("10:16"), 10, 12, 12, 30, 90, offset},
                             {QStringLiteral("01"), QStringLiteral("10:15"), 40, 50, 50, 100, 80, offset}},
                            true);
    {
        pg::Connection root(pg_->conninfo());
        root.exec("CREATE DATABASE merged");
    }
    pg::Connection admin(pg_->conninfo("merged"));
    chain::ApplySchema(admin);
    chain::AddRole(admin, chain::RoleKind::Site, kSites[0]);
    {
        chain::Shipper ship(site.path(), kSites[0], pg_->conninfo("merged"));
        ship.SetTimeZone(zone);
        QString error;
        ASSERT_TRUE(ship.ShipAll(&error)) << error.toStdString();
        chain::FoldAll(*std::make_unique<pg::Connection>(pg_->conninfo("merged"))); // as the fold service does
    }
    const pg::Result shipped = admin.exec("SELECT cnt_min, cnt_max, cnt_last, capacity, near_full FROM ovimetra.occupancy"
                                          " WHERE hall = '01' AND local_time = $1::timestamp",
                                          {day.toString(Qt::ISODate).toStdString() + " 10:15:00"});
    ASSERT_EQ(shipped.rows(), 1);
    EXPECT_EQ(QStringLiteral("%1 %2 %3 %4 %5")
                  .arg(shipped.value(0, 0), shipped.value(0, 1), shipped.value(0, 2), shipped.value(0, 3), shipped.value(0, 4))
                  .toStdString(),
              "20 50 50 30 90");

    QTemporaryDir passes;
    const QString reader = QString::fromStdString(readerLogin(admin, QStringLiteral("merged"), "merged", passes));
    ASSERT_FALSE(reader.isEmpty());
    for (const Slot slot : {Slot::Hour, Slot::Day}) {
        OccupancyRun run;
        run.period = Period::LastDays;
        run.count = 2;
        run.slot = slot;
        const OccupancyResult mine = runOccupancy(site.path(), run, siteNow(0), {}, zone);
        ChainSource chained(reader, QStringList{kSites[0]});
        const OccupancyResult theirs = runOccupancy(chained, run, kNow);
        ASSERT_EQ(mine.end, OccupancyResult::End::Completed) << mine.message.toStdString();
        ASSERT_EQ(theirs.end, OccupancyResult::End::Completed) << theirs.message.toStdString();
        EXPECT_EQ(figuresOf(theirs).join(u'\n').toStdString(), figuresOf(mine).join(u'\n').toStdString());
        const auto highest = [](const OccupancyResult &r) {
            QStringList out;
            for (const OccupancyHall &h : r.halls)
                for (const OccupancySlot &s : h.slotRows)
                    out << (s.capacityHighest ? QString::number(*s.capacityHighest) : QStringLiteral("-"));
            return out.join(u' ').toStdString();
        };
        EXPECT_EQ(highest(theirs), highest(mine));
        // the slot of both minutes: full once, against 30, the capacity of both minutes as they
        // were judged (the 100 of the minute's second part is not one of them)
        ASSERT_EQ(mine.halls.size(), 1u);
        const auto it = std::find_if(mine.halls[0].slotRows.begin(), mine.halls[0].slotRows.end(),
                                     [](const OccupancySlot &s) { return s.peak.has_value(); });
        ASSERT_NE(it, mine.halls[0].slotRows.end());
        EXPECT_EQ(it->peak, 50);
        EXPECT_EQ(it->lowest, 10);
        EXPECT_EQ(it->atOrAbove, 1);
        EXPECT_EQ(it->capacity, 30);
        EXPECT_EQ(it->capacityHighest, 30);
        EXPECT_EQ(it->withoutData, it->minutes - 2);
    }
}

// Several sites' occupancy: one site after the other, each site's halls named with it, the
// figures each site's own.
TEST_F(ChainReports, OccupancyOfSeveralSitesIsEachSitesOwnNamedWithIt)
{
    std::mt19937 g(seed_ + 5);
    ChainSource chain(reader());
    QStringList byName = kSites;
    byName.sort();
    for (int i = 0; i < 12; ++i) {
        OccupancyRun run = randomOccupancy(g);
        if (i % 2) {
            QStringList pool = kSites;
            std::shuffle(pool.begin(), pool.end(), g);
            run.sites = pool.mid(0, 2);
        }
        SCOPED_TRACE(QStringLiteral("run %1 sites [%2]").arg(i).arg(run.sites.join(u',')).toStdString());
        const OccupancyResult all = runOccupancy(chain, run, kNow);
        ASSERT_EQ(all.end, OccupancyResult::End::Completed) << all.message.toStdString();
        OccupancyResult expected;
        QStringList names;
        for (const QString &site : run.sites.isEmpty() ? byName : run.sites) {
            const int index = int(kSites.indexOf(site));
            OccupancyResult own = runOccupancy(folder(index), run, siteNow(index), {}, zoneOf(index));
            ASSERT_EQ(own.end, OccupancyResult::End::Completed);
            // each site's window on its own clock: the report's period spans them all
            expected.from = expected.from.isNull() ? own.from : std::min(expected.from, own.from);
            expected.to = expected.to.isNull() ? own.to : std::max(expected.to, own.to);
            expected.capacityUnknown += own.capacityUnknown;
            for (OccupancyHall &h : own.halls) {
                names << site + QStringLiteral(": ") + h.number + (h.name.isEmpty() ? QString() : QStringLiteral(": ") + h.name);
                expected.halls.push_back(std::move(h));
            }
        }
        ASSERT_EQ(figuresOf(all), figuresOf(expected));
        QStringList labels;
        for (const OccupancyHall &h : all.halls)
            labels << hallLabel(h);
        EXPECT_EQ(labels, names);
        OccupancyTexts texts;
        texts.period = QStringLiteral("%1 - %2");
        texts.damaged = texts.unknownNote = QStringLiteral("%1");
        const OccupancyTable table = occupancyTable(all, run, texts);
        ASSERT_GT(table.rowCount(), 0u);
        EXPECT_EQ(table.row(0).front(), names.front());
    }
    // one site chosen: its halls as the site's own report names them
    OccupancyRun one;
    one.sites = {QStringLiteral("south")};
    const OccupancyResult south = runOccupancy(chain, one, kNow);
    ASSERT_EQ(south.end, OccupancyResult::End::Completed);
    ASSERT_FALSE(south.halls.empty());
    EXPECT_TRUE(south.halls.front().site.isEmpty());
    EXPECT_EQ(figuresOf(south), figuresOf(runOccupancy(folder(1), one, siteNow(1), {}, zoneOf(1))));
}

// A statement waiting on a lock is cancelled from the poll hook: the run ends cancelled, writes
// nothing, and the source answers the next run.
TEST_F(ChainReports, APollThatSaysStopCancelsTheWaitingStatement)
{
    pg::Connection admin(pg_->conninfo("chain"));
    pg::Connection watch(pg_->conninfo("chain"));   // outside the locking transaction's snapshot
    admin.exec("BEGIN");
    admin.exec("LOCK TABLE ovimetra.passages, ovimetra.month_hours, ovimetra.day_slots, ovimetra.day_totals, ovimetra.weekday_hours, ovimetra.month_quarters, ovimetra.weekday_quarters IN ACCESS EXCLUSIVE MODE");
    QTemporaryDir out;
    ReportEngine engine(out.path(), std::make_unique<ChainSource>(reader(), QStringList{kSites[0]}));
    RunDescription d;
    d.type = 1;
    d.firstMonth = kFirstDay;
    d.lastMonth = kLastDay;
    d.doorArea = {QStringLiteral("01:1: Дверь >")};
    // the days come from the marks; the sums wait for the lock until the poll says stop
    int polls = 0;
    bool waited = false;
    const RunResult r = engine.run(d, [&] {
        ++polls;
        if (!waited) {
            pg::Result w = watch.exec("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                                           "AND usename = 'ovimetra_reader_hq'");
            waited = w.number(0, 0) > 0;
        }
        return waited;
    });
    EXPECT_EQ(r.end, RunResult::End::Cancelled);
    EXPECT_TRUE(waited);
    EXPECT_EQ(QDir(out.path()).entryList(QDir::Files), QStringList());
    admin.exec("ROLLBACK");
    const RunResult again = engine.run(d);
    EXPECT_EQ(again.end, RunResult::End::Completed) << again.message.toStdString();
    ReportEngine site(folder(0), std::make_unique<FolderSource>(folder(0)));
    EXPECT_EQ(rowsOf(again), rowsOf(site.run(d)));
}

// --run and --list read the chain named by [CHAIN] CONNECTION: the file holds the chain's rows; a
// password in the setting, or a chain out of reach, is one line and the database's exit code,
// and no file.
TEST_F(ChainReports, TheCommandLineRunsOnTheChain)
{
    QTemporaryDir program;
    ASSERT_TRUE(program.isValid());
    QDir(program.path()).mkpath(QStringLiteral("Languages"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(OVI_REPORT_LANGUAGES "/Eng_rpt.ini"), program.filePath(QStringLiteral("Languages/Eng_rpt.ini"))));
    ReportsPlaces places;
    places.settingsDir = places.dataDir = program.path() + u'/';
    places.settingsFile = program.filePath(QStringLiteral("config_rpt.ini"));
    places.reportFile = program.filePath(QStringLiteral("report.xml"));
    Report halls;
    halls.name = QStringLiteral("Halls");
    halls.type = 4;
    halls.lastMEmpty = false;
    halls.lastDEmpty = true;
    halls.lastDValue = 30;
    halls.razdDoorArea = true;
    halls.doorArea = {QStringLiteral("01: Hall <"), QStringLiteral("02: Hall >")};
    {
        ReportFile file(places.reportFile);
        file.open();
        file.append(halls);
        file.save();
    }
    const auto settings = [&](const QString &conninfo) {
        ini::IniFile config(places.settingsFile);
        config.writeString(QStringLiteral("LANGUAGE"), QStringLiteral("LANG"), QStringLiteral("Eng_rpt.ini"));
        config.writeString(QStringLiteral("CHAIN"), QStringLiteral("CONNECTION"), conninfo);
    };
    const auto run = [&](const QStringList &args, QString *err) {
        std::FILE *out = std::tmpfile(), *errors = std::tmpfile();
        const int code = runCommandLine(args, places, out, errors);
        std::rewind(errors);
        char line[2048] = {};
        const size_t n = std::fread(line, 1, sizeof line - 1, errors);
        *err = QString::fromUtf8(line, qsizetype(n));
        std::fclose(out);
        std::fclose(errors);
        return code;
    };
    const QString csv = program.filePath(QStringLiteral("halls.csv"));
    QString err;
    settings(reader());
    ASSERT_EQ(run({QStringLiteral("--run"), QStringLiteral("Halls"), QStringLiteral("--output"), csv}, &err), exitcode::Written)
        << err.toStdString();
    QFile written(csv);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(written.readAll());
    // the same rows as the engine on the chain, every site summed
    QTemporaryDir out;
    ReportEngine engine(out.path(), std::make_unique<ChainSource>(reader()));
    QString problem;
    const RunResult expected = engine.run(*describeRun(halls, EngineTexts(), &problem));
    ASSERT_EQ(expected.end, RunResult::End::Completed);
    for (const Row &r : expected.rows) {
        EXPECT_GT(r.value, 0);
        EXPECT_TRUE(text.contains(QString::number(r.value))) << text.toStdString();
    }

    // a definition's sites: its rows split by them; a site the chain lacks is the database's fault
    {
        ReportFile file(places.reportFile);
        file.open();
        Report bySite = halls;
        bySite.name = QStringLiteral("By site");
        bySite.razdDoorArea = false;
        bySite.razdSites = true;
        bySite.sites = {QStringLiteral("south"), QStringLiteral("east")};
        file.append(bySite);
        bySite.name = QStringLiteral("Unknown site");
        bySite.sites = {QStringLiteral("south"), QStringLiteral("west")};
        file.append(bySite);
        file.save();
    }
    // every file says its source and sites, as the window's preview does
    EXPECT_TRUE(text.contains(QStringLiteral("Source: the chain database %1, sites: all").arg(chainPlace(reader()))))
        << text.toStdString();
    const QString bySiteCsv = program.filePath(QStringLiteral("bysite.csv"));
    ASSERT_EQ(run({QStringLiteral("--run"), QStringLiteral("By site"), QStringLiteral("--output"), bySiteCsv}, &err), exitcode::Written)
        << err.toStdString();
    QFile bySiteFile(bySiteCsv);
    ASSERT_TRUE(bySiteFile.open(QIODevice::ReadOnly));
    const QString bySiteText = QString::fromUtf8(bySiteFile.readAll());
    const QString sourceText = QStringLiteral("Source: the chain database %1, sites: south, east").arg(chainPlace(reader()));
    EXPECT_TRUE(bySiteText.contains(sourceText)) << bySiteText.toStdString();
    EXPECT_LT(bySiteText.indexOf(QLatin1String("\nsouth,")), bySiteText.indexOf(QLatin1String("\neast,"))) << bySiteText.toStdString();
    EXPECT_FALSE(bySiteText.contains(QLatin1String("north")));
    const QString unknown = program.filePath(QStringLiteral("unknown.csv"));
    EXPECT_EQ(run({QStringLiteral("--run"), QStringLiteral("Unknown site"), QStringLiteral("--output"), unknown}, &err), exitcode::Database);
    EXPECT_EQ(err, QStringLiteral("The chain database has no site 'west'.\n"));
    EXPECT_FALSE(QFileInfo::exists(unknown));

    const struct {
        const char *what;
        QString conninfo;
        QString line;
    } faults[] = {
        {"a password in the setting", reader() + QStringLiteral(" password=secret"), QStringLiteral("A password is never kept")},
        {"out of reach", QStringLiteral("host=/nonexistent port=1 dbname=chain"), QStringLiteral("Cannot reach the chain database")},
    };
    for (const auto &f : faults) {
        SCOPED_TRACE(f.what);
        settings(f.conninfo);
        const QString missing = program.filePath(QStringLiteral("fault.csv"));
        EXPECT_EQ(run({QStringLiteral("--run"), QStringLiteral("Halls"), QStringLiteral("--output"), missing}, &err), exitcode::Database);
        EXPECT_TRUE(err.startsWith(f.line)) << err.toStdString();
        EXPECT_FALSE(err.contains(QLatin1String("secret")));
        EXPECT_EQ(err.count(u'\n'), 1);
        EXPECT_FALSE(QFileInfo::exists(missing));
        // the list needs no database
        EXPECT_EQ(run({QStringLiteral("--list")}, &err), exitcode::Written) << err.toStdString();
    }
}

namespace {

// A program folder for --run on the chain: the English language, the settings naming conninfo,
// report.xml with the definitions given.
struct CommandFolder {
    QTemporaryDir dir;
    ReportsPlaces places;

    explicit CommandFolder(const std::vector<Report> &definitions)
    {
        QDir(dir.path()).mkpath(QStringLiteral("Languages"));
        QFile::copy(QStringLiteral(OVI_REPORT_LANGUAGES "/Eng_rpt.ini"), dir.filePath(QStringLiteral("Languages/Eng_rpt.ini")));
        places.settingsDir = places.dataDir = dir.path() + u'/';
        places.settingsFile = dir.filePath(QStringLiteral("config_rpt.ini"));
        places.reportFile = dir.filePath(QStringLiteral("report.xml"));
        ReportFile file(places.reportFile);
        file.open();
        for (const Report &r : definitions)
            file.append(r);
        file.save();
    }
    void useChain(const QString &conninfo) const
    {
        ini::IniFile config(places.settingsFile);
        config.writeString(QStringLiteral("LANGUAGE"), QStringLiteral("LANG"), QStringLiteral("Eng_rpt.ini"));
        config.writeString(QStringLiteral("CHAIN"), QStringLiteral("CONNECTION"), conninfo);
    }
    QString path(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
};

Report doorsOfLastDays(const QString &name, int type)
{
    Report r;
    r.name = name;
    r.type = qint16(type);
    r.lastMEmpty = false;
    r.lastDEmpty = true;
    r.lastDValue = 30;
    r.doorArea = {type == 3 ? QStringLiteral("01:1: Door >") : QStringLiteral("01: Hall >")};
    return r;
}

} // namespace

// Every fault of the chain is exit code 5 with its one line, for the door report and the
// occupancy report alike, and no file: out of reach, the login refused, no schema, another
// version, a site it lacks, a statement that fails (a right revoked) or runs out of time, the
// occupancy's minutes among them (never a damaged day).
TEST_F(ChainReports, EveryChainFaultIsTheDatabasesExitCode)
{
    {
        pg::Connection root(pg_->conninfo());
        root.exec("CREATE DATABASE codes_bare");
        root.exec("CREATE DATABASE codes_newer");
    }
    {
        pg::Connection newer(pg_->conninfo("codes_newer"));
        chain::ApplySchema(newer);
        newer.exec("INSERT INTO ovimetra.schema_version (version) VALUES ($1)", {std::to_string(chain::KnownSchemaVersion() + 1)});
    }
    // what a case does to the chain before its run and undoes after it
    pg::Connection admin(pg_->conninfo("chain"));
    const std::vector<std::string> none;
    const std::vector<std::string> lock{"BEGIN", "LOCK TABLE ovimetra.passages, ovimetra.month_hours, ovimetra.day_slots, ovimetra.day_totals, ovimetra.weekday_hours, ovimetra.month_quarters, ovimetra.weekday_quarters IN ACCESS EXCLUSIVE MODE"};
    const std::vector<std::string> unlock{"ROLLBACK"};
    const std::vector<std::string> revoke{"REVOKE SELECT ON ovimetra.passages, ovimetra.month_hours, ovimetra.day_slots, ovimetra.day_totals, ovimetra.weekday_hours, ovimetra.month_quarters, ovimetra.weekday_quarters FROM ovimetra_readers"};
    const std::vector<std::string> grant{"GRANT SELECT ON ovimetra.passages, ovimetra.month_hours, ovimetra.day_slots, ovimetra.day_totals, ovimetra.weekday_hours, ovimetra.month_quarters, ovimetra.weekday_quarters TO ovimetra_readers"};
    // the minutes alone: the occupancy run is past its halls and offsets when its statement fails
    const std::vector<std::string> lockMinutes{"BEGIN", "LOCK TABLE ovimetra.occupancy IN ACCESS EXCLUSIVE MODE"};
    const std::vector<std::string> revokeMinutes{"REVOKE SELECT ON ovimetra.occupancy FROM ovimetra_readers"};
    const std::vector<std::string> grantMinutes{"GRANT SELECT ON ovimetra.occupancy TO ovimetra_readers"};
    Report occupancy = doorsOfLastDays(QStringLiteral("Occupancy"), kOccupancyKind);
    occupancy.sites = {QStringLiteral("north")};
    Report unknown = doorsOfLastDays(QStringLiteral("Unknown"), 3);
    unknown.sites = {QStringLiteral("west")};
    const CommandFolder folder({doorsOfLastDays(QStringLiteral("Doors"), 3), occupancy, unknown});
    QTemporaryDir nowhere;
    const QString outOfReach =
        QString::fromStdString("host=" + nowhere.path().toStdString() + " port=" + std::to_string(pg_->port()) + " dbname=chain");
    const QString inTime = reader() + QStringLiteral(" options='-c statement_timeout=500'");
    const struct {
        const char *what;
        QString conninfo;
        const char *definition;
        const std::vector<std::string> &before, &after;
        const char *says;
    } cases[] = {
        {"out of reach", outOfReach, "Doors", none, none, "Cannot reach the chain database"},
        {"the login refused", QString::fromStdString(pg_->tcpConninfo("chain") + " user=ovimetra_reader_hq passfile=/nonexistent"),
         "Doors", none, none, "refused the login"},
        {"no schema", QString::fromStdString(pg_->conninfo("codes_bare")), "Doors", none, none, "has no schema ovimetra"},
        {"another version", QString::fromStdString(pg_->conninfo("codes_newer")), "Doors", none, none, "has schema version"},
        {"a site it lacks", reader(), "Unknown", none, none, "has no site 'west'"},
        {"a right revoked", reader(), "Doors", revoke, grant, "A query to the chain database"},
        {"a statement out of time", inTime, "Doors", lock, unlock, "A query to the chain database"},
        {"the occupancy out of reach", outOfReach, "Occupancy", none, none, "Cannot reach the chain database"},
        {"the occupancy's minutes refused", reader(), "Occupancy", revokeMinutes, grantMinutes, "A query to the chain database"},
        {"the occupancy's minutes out of time", inTime, "Occupancy", lockMinutes, unlock, "A query to the chain database"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        folder.useChain(c.conninfo);
        for (const std::string &sql : c.before)
            admin.exec(sql);
        const QString output = folder.path("fault.csv");
        std::FILE *out = std::tmpfile(), *errors = std::tmpfile();
        const int code = runCommandLine({QStringLiteral("--run"), QString::fromLatin1(c.definition), QStringLiteral("--output"), output},
                                        folder.places, out, errors);
        for (const std::string &sql : c.after)
            admin.exec(sql);
        std::rewind(errors);
        char line[4096] = {};
        const QString err = QString::fromUtf8(line, qsizetype(std::fread(line, 1, sizeof line - 1, errors)));
        std::fclose(out);
        std::fclose(errors);
        EXPECT_EQ(code, exitcode::Database) << err.toStdString();
        EXPECT_TRUE(err.contains(QString::fromLatin1(c.says))) << err.toStdString();
        EXPECT_EQ(err.count(u'\n'), 1) << err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(output));
    }
    // the same definition answered once the chain is sound again
    folder.useChain(reader());
    std::FILE *out = std::tmpfile(), *errors = std::tmpfile();
    EXPECT_EQ(runCommandLine({QStringLiteral("--run"), QStringLiteral("Doors"), QStringLiteral("--output"), folder.path("sound.csv")},
                             folder.places, out, errors),
              exitcode::Written);
    std::fclose(out);
    std::fclose(errors);
}

// Reports on a streaming standby of the chain's server: caught up, they say nothing new; its
// replay paused while the primary writes, once what it replayed is older than the lag limit, the
// door report's and the occupancy report's files say "as of" that time (its date too: the
// reader's today is another day); replay resumed and caught up, they say nothing again.
TEST_F(ChainReports, AStandbyThatLagsSaysHowFarItsRowsReach)
{
    pg::Connection admin(pg_->conninfo("chain"));
    const chain::NewRole role = chain::AddRole(admin, chain::RoleKind::Reader, QStringLiteral("standby"));
    testsupport::Postgres standby(testsupport::Postgres::StandbyOf{*pg_});
    ASSERT_TRUE(standby.ok()) << standby.error();
    QTemporaryDir passes;
    QFile pass(passes.filePath(QStringLiteral("pgpass")));
    ASSERT_TRUE(pass.open(QIODevice::WriteOnly));
    ASSERT_TRUE(pass.write(QByteArray::fromStdString(
        chain::PassfileLine("127.0.0.1", std::to_string(standby.port()), "chain", role.role, role.password) + "\n")));
    ASSERT_TRUE(pass.flush());
    ASSERT_TRUE(pass.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    const QString onStandby = QString::fromStdString(standby.tcpConninfo("chain") + " user=" + role.role
                                                     + " passfile=" + pass.fileName().toStdString()
                                                     + " target_session_attrs=prefer-standby");
    pg::Connection primary(pg_->conninfo());
    pg::Connection standbySu(standby.conninfo());
    const auto waitFor = [](const std::function<bool()> &done) {
        for (QDeadlineTimer limit(120000); !limit.hasExpired(); QThread::msleep(50)) {
            if (done())
                return true;
        }
        return false;
    };
    // streaming, and everything the primary has replayed
    const auto caughtUp = [&] {
        const std::string lsn = primary.exec("SELECT pg_current_wal_lsn()::text").text(0, 0);
        return waitFor([&] {
            return standbySu.exec("SELECT EXISTS (SELECT 1 FROM pg_stat_wal_receiver WHERE status = 'streaming')"
                                  " AND pg_last_wal_replay_lsn() >= $1::pg_lsn", {lsn}).text(0, 0) == "t";
        });
    };

    Report occupancy = doorsOfLastDays(QStringLiteral("Occupancy"), kOccupancyKind);
    occupancy.sites = {QStringLiteral("north")};
    const CommandFolder folder({doorsOfLastDays(QStringLiteral("Doors"), 3), occupancy});
    folder.useChain(onStandby);
    // each definition's file: its exit code and its text
    const auto runs = [&] {
        std::vector<QString> texts;
        for (const char *definition : {"Doors", "Occupancy"}) {
            const QString output = folder.path("asof.csv");
            QFile::remove(output);
            std::FILE *out = std::tmpfile(), *errors = std::tmpfile();
            const int code = runCommandLine({QStringLiteral("--run"), QString::fromLatin1(definition), QStringLiteral("--output"), output},
                                            folder.places, out, errors);
            std::fclose(out);
            std::fclose(errors);
            QFile file(output);
            texts.push_back(code == exitcode::Written && file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll())
                                                                                       : QStringLiteral("exit %1").arg(code));
        }
        return texts;
    };
    const QString source = QStringLiteral("Source: the chain database %1, sites: ").arg(chainPlace(onStandby));

    ASSERT_TRUE(caughtUp());
    for (const QString &text : runs()) {
        EXPECT_TRUE(text.contains(source)) << text.toStdString();
        EXPECT_FALSE(text.contains(QLatin1String("as of"))) << text.toStdString();
    }

    // Twice: when the standby has replayed no commit yet (it reaches the checkpoint it started
    // from; unless the primary's autovacuum committed meanwhile), then after one (that commit).
    for (const int round : {0, 1}) {
        SCOPED_TRACE(round);
        if (round == 1) {
            EXPECT_EQ(standbySu.exec("SELECT pg_last_xact_replay_timestamp() IS NOT NULL").text(0, 0), "t");
        }
        standbySu.exec("SELECT pg_wal_replay_pause()");
        ASSERT_TRUE(waitFor([&] { return standbySu.exec("SELECT pg_get_wal_replay_pause_state()").text(0, 0) == "paused"; }));
        primary.exec(round == 0 ? "CREATE TABLE lag_mark (at timestamptz)" : "INSERT INTO lag_mark VALUES (now())");
        // the lag limit passes over what the standby has replayed
        std::vector<QString> lagging;
        ASSERT_TRUE(waitFor([&] {
            lagging = runs();
            return lagging.front().contains(QLatin1String("as of"));
        })) << lagging.front().toStdString();
        const qint64 reached = standbySu
                                   .exec("SELECT floor(extract(epoch FROM coalesce(pg_last_xact_replay_timestamp(),"
                                         " (pg_control_checkpoint()).checkpoint_time)))::bigint")
                                   .number(0, 0);
        const QString asOf =
            QStringLiteral("as of ") + QDateTime::fromSecsSinceEpoch(reached).toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
        lagging = runs();
        EXPECT_TRUE(lagging[0].contains(source + QStringLiteral("all, ") + asOf)) << lagging[0].toStdString();
        EXPECT_TRUE(lagging[1].contains(source + QStringLiteral("north, ") + asOf)) << lagging[1].toStdString();

        standbySu.exec("SELECT pg_wal_replay_resume()");
        ASSERT_TRUE(caughtUp());
        for (const QString &text : runs())
            EXPECT_FALSE(text.contains(QLatin1String("as of"))) << text.toStdString();
    }
    primary.exec("DROP TABLE lag_mark");
}

// Rows shipped that the fold has not moved yet, older than the lag limit: a report says "as of"
// the oldest of them, as on a standby that lags; once they are gone from the inbox, nothing.
TEST_F(ChainReports, AFoldThatLagsSaysHowFarItsRowsReach)
{
    pg::Connection admin(pg_->conninfo("chain"));
    const CommandFolder folder({doorsOfLastDays(QStringLiteral("Doors"), 3)});
    folder.useChain(reader()); // a reader's login: it may ask how far the fold is
    const auto run = [&] {
        const QString output = folder.path("fold.csv");
        QFile::remove(output);
        std::FILE *out = std::tmpfile(), *errors = std::tmpfile();
        const int code = runCommandLine({QStringLiteral("--run"), QStringLiteral("Doors"), QStringLiteral("--output"), output},
                                        folder.places, out, errors);
        std::fclose(out);
        std::fclose(errors);
        QFile file(output);
        return code == exitcode::Written && file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll())
                                                                          : QStringLiteral("exit %1").arg(code);
    };
    EXPECT_FALSE(run().contains(QLatin1String("as of")));
    const qint64 waiting = admin.exec("INSERT INTO ovimetra.inbox_passages (site, controller, door, event_time, count_1, count_2, "
                                      "direction, hall_1, hall_2, day, seq, shipped_at) VALUES ('north', '01', '1', "
                                      "'2026-01-01 10:00+00', 1, 0, 0, '01', '02', '2026-01-01', 999999, now() - interval '1 hour') "
                                      "RETURNING floor(extract(epoch FROM shipped_at))::bigint")
                                .number(0, 0);
    const QString text = run();
    admin.exec("DELETE FROM ovimetra.inbox_passages WHERE seq = 999999");
    EXPECT_TRUE(text.contains(QStringLiteral("as of ")
                              + QDateTime::fromSecsSinceEpoch(waiting).toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"))))
        << text.toStdString();
    EXPECT_FALSE(run().contains(QLatin1String("as of")));
}

// The line itself: a time of the reader's today alone, another day's with its date; the database
// folder's line never says it.
TEST(SourceLine, SaysAsOfWithTheDateWhenNotToday)
{
    const common::InterfaceTexts texts(reportLanguageKeys());
    clock_seam::setNow([] { return QDateTime(QDate(2026, 4, 6), QTime(14, 37)); });
    const auto restore = qScopeGuard([] { clock_seam::setNow({}); });
    const QString chain = QStringLiteral("host=hq dbname=chain");
    const QString base = sourceLine(texts, QString(), chain, {});
    const struct {
        std::optional<QDateTime> asOf;
        QString says;
    } cases[] = {
        {std::nullopt, base},
        {QDateTime(QDate(2026, 4, 6), QTime(14, 30, 5)), base + QStringLiteral(", данные на 14:30:05")},
        {QDateTime(QDate(2026, 4, 5), QTime(23, 59, 59)), base + QStringLiteral(", данные на 05.04.2026 23:59:59")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sourceLine(texts, QString(), chain, {}, c.asOf), c.says);
    EXPECT_EQ(sourceLine(texts, QStringLiteral("/data/site"), QString(), {}, QDateTime(QDate(2026, 4, 5), QTime(1, 0))),
              sourceLine(texts, QStringLiteral("/data/site"), QString(), {}));
}

namespace {

// The text a reader of the file finds: pdftotext for a PDF, openpyxl for a workbook.
QString textOf(const QString &file)
{
    QProcess opened;
    if (file.endsWith(QLatin1String(".pdf")))
        opened.start(QStringLiteral("pdftotext"), {file, QStringLiteral("-")});
    else
        opened.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(OVI_SOURCE_DIR "/tests/reports/readxlsx.py"), file});
    if (!opened.waitForFinished(60000) || opened.exitCode() != 0)
        return QStringLiteral("unread: ") + QString::fromUtf8(opened.readAllStandardError());
    return QString::fromUtf8(opened.readAllStandardOutput()).simplified();
}

} // namespace

// --run's PDF and workbook on the chain say where their rows come from: the chain and the
// definition's sites, as the window's preview does, in the program's language.
TEST_F(ChainReports, TheCommandLinesFilesSayTheChainAndTheSites)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts the installed program, which ThreadSanitizer's runtime cannot follow";
    Report bySite = doorsOfLastDays(QStringLiteral("By site"), 4);
    bySite.razdSites = true;
    bySite.sites = {QStringLiteral("south"), QStringLiteral("east")};
    const InstalledProgram program(reader(), {bySite});
    const QString sourceText = QStringLiteral("Source: the chain database %1, sites: south, east").arg(chainPlace(reader()));
    for (const char *form : {"bysite.pdf", "bysite.xlsx"}) {
        SCOPED_TRACE(form);
        QProcess run;
        program.start(run, QStringLiteral("By site"), program.path(form));
        ASSERT_TRUE(run.waitForFinished(120000));
        ASSERT_EQ(run.exitCode(), exitcode::Written) << run.readAllStandardError().toStdString();
        const QString shown = textOf(program.path(form));
        EXPECT_TRUE(shown.contains(sourceText)) << shown.toStdString();
    }
}

// SIGTERM or SIGINT to a --run whose statement waits on a lock: the statement is cancelled in the
// server before the program ends, nothing of it stays in pg_stat_activity, no file is written,
// and the exit code is 128 plus the signal's number.
TEST_F(ChainReports, ASignalEndsTheRunAndItsStatement)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts the installed program, which ThreadSanitizer's runtime cannot follow";
    // the fixture's months: the sums wait on the passages (the program reads the real clock)
    Report doors = doorsOfLastDays(QStringLiteral("Doors"), 1);
    doors.periods = {QStringLiteral("%1-%2").arg(kFirstDay.toString(QStringLiteral("MM.yyyy")), kLastDay.toString(QStringLiteral("MM.yyyy")))};
    doors.doorArea = {QStringLiteral("01:1: Door >")};
    const InstalledProgram program(reader(), {doors});
    pg::Connection locker(pg_->conninfo("chain"));
    pg::Connection watch(pg_->conninfo("chain"));
    const auto count = [&](const char *condition) {
        return watch.exec(std::string("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'ReportOvimetra' AND ") + condition)
            .number(0, 0);
    };
    const auto until = [](const std::function<bool()> &done) {
        for (QDeadlineTimer limit(60000); !limit.hasExpired(); QThread::msleep(20)) {
            if (done())
                return true;
        }
        return done();
    };
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        locker.exec("BEGIN");
        locker.exec("LOCK TABLE ovimetra.passages, ovimetra.month_hours, ovimetra.day_slots, ovimetra.day_totals, ovimetra.weekday_hours, ovimetra.month_quarters, ovimetra.weekday_quarters IN ACCESS EXCLUSIVE MODE");
        const QString output = program.path("doors.csv");
        QProcess run;
        const auto ended = qScopeGuard([&] {
            if (run.state() != QProcess::NotRunning) {
                run.kill();
                run.waitForFinished(60000);
            }
            locker.exec("ROLLBACK");
        });
        program.start(run, QStringLiteral("Doors"), output);
        ASSERT_TRUE(run.waitForStarted(60000));
        ASSERT_TRUE(until([&] { return count("wait_event_type = 'Lock'") > 0; })) << "the statement waits on the lock";
        ::kill(pid_t(run.processId()), signal);
        ASSERT_TRUE(run.waitForFinished(60000));
        EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(run.exitCode(), exitcode::Signalled + signal);
        const QString err = QString::fromUtf8(run.readAllStandardError());
        EXPECT_EQ(err.count(u'\n'), 1) << err.toStdString();
        // still locked: a statement left behind would wait there
        EXPECT_TRUE(until([&] { return count("true") == 0; })) << "a statement of the run stays in the server";
        EXPECT_FALSE(QFileInfo::exists(output));
    }
}
