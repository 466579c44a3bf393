// Headquarters' occupancy reports over sites on clocks of their own, and the clean ends of a
// command-line run. Four sites shipped to a PostgreSQL of the test's own: Berlin and New York
// (summer time of the north, changing on other days), Yekaterinburg (none), Sydney (summer time of
// the south), each with minutes of the days of every change and of the months' ends; read from
// zones none of them has (Chatham, this process's zone; Kolkata, the program's in another
// process). Each site's rows in the report of several sites, in any order of the sites, are those
// of its own folder's report on its own clock, the present ending at its own now. A signal while
// any statement waits on a lock ends the run with 128 plus the signal; a run that crashed while
// writing leaves no temporary file or folder past the next run.

#include "reports/engine/chainsource.h"
#include "reports/engine/occupancy.h"

#include "platform/db/dbf.h"
#include "platform/ini/inifile.h"
#include "reports/app/commandline.h"
#include "reports/app/reportfile.h"
#include "reports/export/occupancyexport.h"
#include "server/chain/chainfixture.h"
#include "installedprogram.h"
#include "support/heldtemporary.h"
#include "support/sanitizer.h"
#include "support/tempdir.h"

#include <QDeadlineTimer>
#include <QDir>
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
#include <random>

#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace reports;
using reporttest::InstalledProgram;

namespace {

// This process reads from the Chatham Islands (UTC+12:45, +13:45 in their summer): no site's
// midnight, hour or clock change is the reader's.
const bool kZoneSet = [] {
    ::setenv("TZ", "Pacific/Chatham", 1);
    ::setenv("PGTZ", "UTC", 1);
    ::setenv("PGOPTIONS", "-c client_min_messages=warning", 1);
    ::tzset();
    return true;
}();

struct Site {
    QString name;
    QByteArray zone;
};
const Site kSites[] = {{QStringLiteral("berlin"), "Europe/Berlin"},
                       {QStringLiteral("newyork"), "America/New_York"},
                       {QStringLiteral("sydney"), "Australia/Sydney"},
                       {QStringLiteral("yekat"), "Asia/Yekaterinburg"}};
const QByteArray kReaders[] = {"Pacific/Chatham", "Asia/Kolkata"};

// The days with minutes: every change of the four zones in the months read, the months' first
// and last days, and the days around the moments read at.
const QDate kDays[] = {{2025, 10, 1},  {2025, 10, 5}, {2025, 10, 26}, {2025, 10, 31}, {2025, 11, 1},
                       {2025, 11, 2},  {2025, 11, 3}, {2025, 11, 30}, {2026, 3, 1},   {2026, 3, 8},
                       {2026, 3, 29},  {2026, 3, 30}, {2026, 3, 31},  {2026, 4, 1},   {2026, 4, 3},
                       {2026, 4, 4},   {2026, 4, 5},  {2026, 4, 30}};

// The moments read at: Berlin's and New York's 31 March with Yekaterinburg's and Sydney's 1 April;
// New York in its doubled hour; Sydney in its doubled hour.
const QDateTime kMoments[] = {QDateTime(QDate(2026, 3, 31), QTime(20, 30), QTimeZone::utc()),
                              QDateTime(QDate(2025, 11, 2), QTime(5, 30), QTimeZone::utc()),
                              QDateTime(QDate(2026, 4, 4), QTime(16, 20), QTimeZone::utc())};
// A moment after every month read: whole months.
const QDateTime kLater(QDate(2026, 6, 1), QTime(12, 0), QTimeZone::utc());

QString hhmm(int m)
{
    return QStringLiteral("%1:%2").arg(m / 60, 2, 10, QLatin1Char('0')).arg(m % 60, 2, 10, QLatin1Char('0'));
}

// Each wall-clock minute a local day passed through with its offset: the doubled hour's twice,
// the skipped hour's none.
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

// A site's folder: two halls; about a third of the minutes of each day of kDays, its first and
// last minute always, 31 March's last the peak of its hour (33); a few passages.
void makeSite(const QString &dir, const Site &site, std::mt19937 &g)
{
    const QTimeZone zone(site.zone);
    tables::createTable(dir, tables::spArea());
    {
        db::Table a = db::Table::open(dir, tables::spArea().fileName);
        for (int h = 1; h <= 2; ++h)
            a.appendRow({db::Value(QStringLiteral("0%1").arg(h)), db::Value(site.name + QStringLiteral(" hall %1").arg(h)),
                         db::Value("00:00"), db::Value(false), db::Value(false), db::Value(qint64(20))});
        a.sync();
    }
    for (const QDate &d : kDays) {
        std::vector<chaintest::Minute> rows;
        for (const auto &[m, offset] : minutesOfDay(zone, d)) {
            for (const char *hall : {"01", "02"}) {
                const bool edge = m == 0 || m == 1439;
                if (!edge && g() % 3 != 0)
                    continue;
                qint64 level = qint64(g() % 25);
                if (d == QDate(2026, 3, 31) && m == 1439 && hall[1] == '1')
                    level = 33;
                rows.push_back({QString::fromLatin1(hall), hhmm(m), std::max<qint64>(level - qint64(g() % 3), 0), level, level, 20, 90, offset});
            }
        }
        chaintest::writeMinutes(dir, d, rows, true);
    }
    for (const QDate &d : {QDate(2026, 3, 30), QDate(2026, 3, 31)})
        chaintest::appendPassages(dir, d, chaintest::passages(20));
}

// The table's rows, each a line of its cells; a site's halls named with it.
QStringList rowsOf(const OccupancyTable &t, const QString &site = QString())
{
    QStringList out;
    for (size_t i = 0; i < t.rowCount(); ++i) {
        QStringList row = t.row(i);
        if (!site.isEmpty())
            row[0] = site + QStringLiteral(": ") + row[0];
        out << row.join(u'|');
    }
    return out;
}

OccupancyTexts plainTexts()
{
    OccupancyTexts texts;
    texts.period = QStringLiteral("%1 - %2");
    texts.damaged = texts.unknownNote = QStringLiteral("%1");
    texts.none = QStringLiteral("-");
    return texts;
}

OccupancyRun fixedMonths(const QDate &first, const QDate &last, Slot slot)
{
    OccupancyRun run;
    run.period = Period::FixedMonths;
    run.firstMonth = first;
    run.lastMonth = last;
    run.slot = slot;
    return run;
}

OccupancyRun last(Period period, int count, bool current, Slot slot)
{
    OccupancyRun run;
    run.period = period;
    run.count = count;
    run.current = current;
    run.slot = slot;
    return run;
}

class ChainClocks : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pg_ = new testsupport::Postgres();
        ASSERT_TRUE(pg_->ok()) << pg_->error();
        {
            pg::Connection root(pg_->conninfo());
            root.exec("CREATE DATABASE chain");
        }
        pg::Connection admin(pg_->conninfo("chain"));
        chain::ApplySchema(admin);
        folders_ = new std::vector<std::unique_ptr<QTemporaryDir>>();
        std::mt19937 g(20260331);
        for (const Site &site : kSites) {
            chain::AddRole(admin, chain::RoleKind::Site, site.name);
            auto &dir = folders_->emplace_back(std::make_unique<QTemporaryDir>());
            ASSERT_TRUE(dir->isValid());
            makeSite(dir->path(), site, g);
            chain::Shipper ship(dir->path(), site.name, pg_->conninfo("chain"));
            ship.SetTimeZone(QTimeZone(site.zone));
            QString error;
            ASSERT_TRUE(ship.ShipAll(&error)) << error.toStdString();
            chain::FoldAll(*std::make_unique<pg::Connection>(pg_->conninfo("chain"))); // as the fold service does
            ASSERT_TRUE(ship.Complete());
        }
        passfile_ = new QTemporaryDir();
        const chain::NewRole reader = chain::AddRole(admin, chain::RoleKind::Reader, QStringLiteral("hq"));
        QFile pass(passfile_->filePath(QStringLiteral("pgpass")));
        ASSERT_TRUE(pass.open(QIODevice::WriteOnly));
        pass.write(QByteArray::fromStdString(
            chain::PassfileLine("127.0.0.1", std::to_string(pg_->port()), "chain", reader.role, reader.password) + "\n"));
        pass.close();
        pass.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        reader_ = new QString(QString::fromStdString(pg_->tcpConninfo("chain") + " user=" + reader.role + " passfile=")
                              + pass.fileName());
    }
    static void TearDownTestSuite()
    {
        delete reader_;
        delete passfile_;
        delete folders_;
        delete pg_;
    }
    static int indexOf(const QString &site)
    {
        for (size_t i = 0; i < std::size(kSites); ++i)
            if (kSites[i].name == site)
                return int(i);
        return -1;
    }
    // The site's own report: its folder read on its own clock at the moment now.
    static OccupancyTable ownTable(const QString &site, const OccupancyRun &run, const QDateTime &now)
    {
        const int i = indexOf(site);
        const QTimeZone zone(kSites[i].zone);
        const OccupancyResult r = runOccupancy((*folders_)[size_t(i)]->path(), run, now.toTimeZone(zone), {}, zone);
        EXPECT_EQ(r.end, OccupancyResult::End::Completed) << r.message.toStdString();
        return occupancyTable(r, run, plainTexts());
    }
    // What the report of the sites (none: every site, by name) shows: each site's own rows in turn.
    static QStringList expectedRows(const QStringList &sites, const OccupancyRun &run, const QDateTime &now)
    {
        QStringList names = sites;
        if (names.isEmpty()) {
            for (const Site &s : kSites)
                names << s.name;
            names.sort();
        }
        QStringList out;
        for (const QString &site : names)
            out << rowsOf(ownTable(site, run, now), site);
        return out;
    }

    static testsupport::Postgres *pg_;
    static std::vector<std::unique_ptr<QTemporaryDir>> *folders_;
    static QTemporaryDir *passfile_;
    static QString *reader_;
};

testsupport::Postgres *ChainClocks::pg_ = nullptr;
std::vector<std::unique_ptr<QTemporaryDir>> *ChainClocks::folders_ = nullptr;
QTemporaryDir *ChainClocks::passfile_ = nullptr;
QString *ChainClocks::reader_ = nullptr;

} // namespace

// Every row of every site's own report in the report of several sites, equal, in any order of the
// sites and read from either zone: months of 743, 744 and 744 hours beside each other (both
// changes, north and south), and the present cut at each site's own now, a day ahead of or behind
// the reader's.
TEST_F(ChainClocks, EverySitesRowsOnItsOwnClockInAnyOrder)
{
    const OccupancyRun runs[] = {
        fixedMonths(QDate(2026, 3, 1), QDate(2026, 3, 1), Slot::Hour),
        fixedMonths(QDate(2025, 10, 1), QDate(2025, 11, 1), Slot::Hour),
        fixedMonths(QDate(2026, 3, 1), QDate(2026, 4, 1), Slot::Day),
        last(Period::LastDays, 1, true, Slot::Hour),
        last(Period::LastDays, 2, true, Slot::Hour),
        last(Period::LastDays, 1, false, Slot::Hour),
        last(Period::LastHours, 30, true, Slot::Hour),
        last(Period::LastMonths, 1, true, Slot::Day),
    };
    const QStringList orders[] = {{}, {QStringLiteral("yekat"), QStringLiteral("berlin")},
                                  {QStringLiteral("berlin"), QStringLiteral("yekat")},
                                  {QStringLiteral("sydney"), QStringLiteral("newyork")}};
    ChainSource chain(*reader_);
    qsizetype compared = 0;
    for (const QDateTime &moment : kMoments) {
        for (size_t r = 0; r < std::size(runs); ++r) {
            for (const QStringList &order : orders) {
                OccupancyRun run = runs[r];
                run.sites = order;
                // a month after the moment has no rows on either
                const QStringList expected = expectedRows(order, run, moment);
                compared += expected.size();
                for (const QByteArray &reader : kReaders) {
                    SCOPED_TRACE(QStringLiteral("at %1 from %2, run %3, sites [%4]")
                                     .arg(moment.toString(Qt::ISODate), QString::fromLatin1(reader))
                                     .arg(r)
                                     .arg(order.join(u','))
                                     .toStdString());
                    const OccupancyResult all = runOccupancy(chain, run, moment.toTimeZone(QTimeZone(reader)));
                    ASSERT_EQ(all.end, OccupancyResult::End::Completed) << all.message.toStdString();
                    const QStringList shown = rowsOf(occupancyTable(all, run, plainTexts()));
                    ASSERT_EQ(shown.size(), expected.size());
                    ASSERT_EQ(shown.join(u'\n').toStdString(), expected.join(u'\n').toStdString());
                }
            }
        }
    }
    EXPECT_GT(compared, 30000);
    // the data holds what the report must not lose: Yekaterinburg's last hour of March beside
    // Berlin's month of 743 hours
    const OccupancyRun march = fixedMonths(QDate(2026, 3, 1), QDate(2026, 3, 1), Slot::Hour);
    EXPECT_EQ(ownTable(QStringLiteral("berlin"), march, kLater).rowCount(), 2u * 743);
    const QStringList yekat = rowsOf(ownTable(QStringLiteral("yekat"), march, kLater));
    ASSERT_EQ(yekat.size(), 2 * 744);
    EXPECT_TRUE(yekat[743].startsWith(QStringLiteral("01: yekat hall 1|31.03.2026 23:00|20|33|23:59|"))) << yekat[743].toStdString();
}

// The table's rows follow each hall's own slots, its workbook's charts too: a hall of a month of
// 743 hours before one of 744 loses none of the second's.
TEST_F(ChainClocks, TheTableIndexesEachHallByItsOwnSlots)
{
    OccupancyRun run = fixedMonths(QDate(2026, 3, 1), QDate(2026, 3, 1), Slot::Hour);
    run.sites = {QStringLiteral("berlin"), QStringLiteral("yekat")};
    ChainSource chain(*reader_);
    const OccupancyTable t = occupancyTable(runOccupancy(chain, run, kLater), run, plainTexts());
    ASSERT_EQ(t.result->halls.size(), 4u);
    EXPECT_EQ(t.rowCount(), 2u * 743 + 2u * 744);
    const size_t firsts[] = {0, 743, 1486, 1486 + 744};
    for (size_t h = 0; h < 4; ++h) {
        EXPECT_EQ(t.firstRowOf(h), firsts[h]);
        EXPECT_EQ(&t.hallOf(firsts[h]), &t.result->halls[h]);
        EXPECT_EQ(t.slotOf(firsts[h]).start, t.result->halls[h].slotRows.front().start);
        if (h > 0) {
            EXPECT_EQ(t.slotOf(firsts[h] - 1).start, t.result->halls[h - 1].slotRows.back().start);
        }
    }
    // Streamed, each site's lines after the one before's: the same table line for line.
    const OccupancyTable streamed = occupancyTable(runOccupancyStreamed(chain, run, kLater), run, plainTexts());
    ASSERT_TRUE(streamed.result->stored);
    EXPECT_EQ(streamed.firstRows, t.firstRows);
    for (size_t i = 0; i < t.rowCount(); ++i)
        ASSERT_EQ(streamed.row(i).join(u'|').toStdString(), t.row(i).join(u'|').toStdString()) << i;
    EXPECT_EQ(t.row(t.rowCount() - 1)[1], QStringLiteral("31.03.2026 23:00"));
    // the workbook: a chart per hall over its own rows
    QTemporaryDir out;
    const QString book = out.filePath(QStringLiteral("march.xlsx"));
    exporting::Failure why;
    ASSERT_TRUE(exporting::writeOccupancy(book, exporting::Format::Xlsx, t, u';', &why)) << why.reason.toStdString();
    if (testsupport::underThreadSanitizer)
        return; // the workbook's reader is another program
    QProcess read;
    read.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(OVI_SOURCE_DIR "/tests/reports/readoccupancy.py"), book});
    ASSERT_TRUE(read.waitForFinished(120000));
    ASSERT_EQ(read.exitCode(), 0) << read.readAllStandardError().toStdString();
    const QJsonArray charts = QJsonDocument::fromJson(read.readAllStandardOutput()).object()["charts"].toArray();
    ASSERT_EQ(charts.size(), 4);
    // the first hall's first row in the sheet, then each hall's rows from its own first
    const QString firstValues = charts[0].toObject()["series"][0]["val"].toString();
    const int top = firstValues.section(u'$', 2, 2).section(u':', 0, 0).toInt();
    ASSERT_GT(top, 0) << firstValues.toStdString();
    for (size_t h = 0; h < 4; ++h) {
        const int first = top + int(firsts[h]), lastRow = first + int(t.result->halls[h].slotRows.size()) - 1;
        const QString values = charts[qsizetype(h)].toObject()["series"][0]["val"].toString();
        EXPECT_TRUE(values.endsWith(QStringLiteral("$D$%1:$D$%2").arg(first).arg(lastRow))) << h << " " << values.toStdString();
        // "hall · report · period"
        EXPECT_TRUE(charts[qsizetype(h)].toObject()["title"].toString().startsWith(hallLabel(t.result->halls[h]) + u' '))
            << charts[qsizetype(h)].toObject()["title"].toString().toStdString();
    }
}

namespace {

// The zone of the program's runs where the test names none.
const QByteArray kReaderZone = "Asia/Kolkata";

// A saved occupancy definition of March 2026 by hour over the sites.
Report marchOf(const QString &name, const QStringList &sites)
{
    Report r;
    r.name = name;
    r.type = qint16(kOccupancyKind);
    r.lastMEmpty = false;
    r.lastDEmpty = true;
    r.lastDValue = 30;
    r.periods = {QStringLiteral("03.2026-03.2026")};
    r.doorArea = {QStringLiteral("01: Hall >"), QStringLiteral("02: Hall >")};
    r.sites = sites;
    return r;
}

Report doorsOfMarch(const QString &name, const QStringList &sites)
{
    Report r = marchOf(name, sites);
    r.type = 1;
    r.doorArea = {QStringLiteral("01:1: Door >")};
    return r;
}

// The figures' lines of a CSV file (those after the column headings), each with the separator
// as '|'; an empty list when it cannot be read.
QStringList csvRows(const QString &path, const QString &firstHall)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QStringList lines = QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    qsizetype at = 0;
    while (at < lines.size() && !lines[at].startsWith(firstHall))
        ++at;
    if (at == lines.size())
        return {};
    const QChar separator = lines[at][firstHall.size()];
    QStringList out;
    for (; at < lines.size(); ++at)
        out << QString(lines[at]).replace(separator, u'|');
    return out;
}

} // namespace

// The run: March 2026 by hour over Yekaterinburg and Berlin, in both orders and over every
// site, from --run in Kolkata and in Chatham: written, no temporary file left, every row of every
// site's own report there.
TEST_F(ChainClocks, TheCommandLineWritesEverySitesRowsFromAnyZone)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts the installed program, which ThreadSanitizer's runtime cannot follow";
    const QStringList yekatBerlin{QStringLiteral("yekat"), QStringLiteral("berlin")};
    const QStringList berlinYekat{QStringLiteral("berlin"), QStringLiteral("yekat")};
    const InstalledProgram program(*reader_, {marchOf(QStringLiteral("YB"), yekatBerlin), marchOf(QStringLiteral("BY"), berlinYekat),
                                              marchOf(QStringLiteral("All"), {})});
    const OccupancyRun march = fixedMonths(QDate(2026, 3, 1), QDate(2026, 3, 1), Slot::Hour);
    const struct {
        const char *definition;
        QStringList sites;
    } cases[] = {{"YB", yekatBerlin}, {"BY", berlinYekat}, {"All", {}}};
    for (const QByteArray &zone : kReaders) {
        for (const auto &c : cases) {
            SCOPED_TRACE(QStringLiteral("%1 from %2").arg(QString::fromLatin1(c.definition), QString::fromLatin1(zone)).toStdString());
            // the CSV's figures: empty ones empty, the slot as a date and time
            QStringList expected;
            OccupancyRun run = march;
            run.sites = c.sites;
            for (const QString &line : expectedRows(c.sites, run, kLater)) {
                QStringList cells = line.split(u'|');
                // "31.03.2026 23:00" as "2026-03-31 23:00"
                cells[1] = cells[1].mid(6, 4) + u'-' + cells[1].mid(3, 2) + u'-' + cells[1].left(2) + cells[1].mid(10);
                for (int k : {2, 3, 4, 5, 6}) {
                    if (cells[k] == QLatin1String("-"))
                        cells[k].clear();
                }
                expected << cells.join(u'|');
            }
            const QString output = program.dir.filePath(QString::fromLatin1(c.definition) + QStringLiteral(".csv"));
            QProcess run2;
            program.start(run2, QString::fromLatin1(c.definition), output, zone);
            ASSERT_TRUE(run2.waitForFinished(120000));
            EXPECT_EQ(run2.exitStatus(), QProcess::NormalExit);
            ASSERT_EQ(run2.exitCode(), exitcode::Written) << run2.readAllStandardError().toStdString();
            EXPECT_EQ(program.temporaries(), QStringList());
            const QStringList shown = csvRows(output, expected.front().section(u'|', 0, 0));
            ASSERT_EQ(shown.size(), expected.size());
            EXPECT_EQ(shown.join(u'\n').toStdString(), expected.join(u'\n').toStdString());
        }
    }
}

// A run that dies while it writes its file (here: past the file size it may write) leaves what it
// was writing: the temporary file beside a CSV file, its private folder in the temporary folder
// for a PDF or a workbook. The next run removes them and writes the file. A temporary file and a
// private folder a live writer holds stay, and so does another file's temporary file.
TEST_F(ChainClocks, ARunKilledWhileWritingLeavesNothingPastTheNextRun)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts the installed program, which ThreadSanitizer's runtime cannot follow";
    const InstalledProgram program(*reader_, {marchOf(QStringLiteral("All"), {})});
    const char *forms[] = {"all.csv", "all.pdf", "all.xlsx"};
    for (const char *form : forms) {
        SCOPED_TRACE(form);
        QProcess crashed;
        crashed.setChildProcessModifier([] {
            const rlimit small{16384, 16384}, none{0, 0};
            ::setrlimit(RLIMIT_FSIZE, &small);
            ::setrlimit(RLIMIT_CORE, &none);
        });
        program.start(crashed, QStringLiteral("All"), program.path(form), kReaderZone);
        ASSERT_TRUE(crashed.waitForFinished(120000));
        ASSERT_EQ(crashed.exitStatus(), QProcess::CrashExit) << crashed.readAllStandardError().toStdString();
        EXPECT_FALSE(QFileInfo::exists(program.path(form)));
        if (QLatin1String(form).endsWith(QLatin1String(".csv"))) {
            ASSERT_EQ(program.temporaries().size(), 1) << "died while writing its temporary file";
            EXPECT_TRUE(program.temporaries().front().startsWith(QStringLiteral(".all.csv.")));
        } else {
            ASSERT_EQ(program.workFolders().size(), 1) << "died while making the file in its private folder";
        }
    }

    const testsupport::HeldTemporary live(program.path(".all.csv.0a1b2c.tmp"));
    ASSERT_TRUE(live.held());
    testsupport::writeAll(program.path(".other.csv.abcdef.tmp"), "another file's");
    const QString inUse = program.path("tmp/ovimetra-export-Held01");
    ASSERT_TRUE(QDir().mkpath(inUse));
    const int held = ::open(QFile::encodeName(inUse).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const auto closed = qScopeGuard([held] { ::close(held); });
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    for (const char *form : forms) {
        SCOPED_TRACE(form);
        QProcess next;
        program.start(next, QStringLiteral("All"), program.path(form), kReaderZone);
        ASSERT_TRUE(next.waitForFinished(120000));
        ASSERT_EQ(next.exitCode(), exitcode::Written) << next.readAllStandardError().toStdString();
        EXPECT_GT(QFileInfo(program.path(form)).size(), 16384);
    }
    EXPECT_EQ(program.temporaries(), (QStringList{QStringLiteral(".all.csv.0a1b2c.tmp"), QStringLiteral(".other.csv.abcdef.tmp")}));
    EXPECT_EQ(program.workFolders(), QStringList{QStringLiteral("ovimetra-export-Held01")});
}

// SIGTERM or SIGINT while any statement of a run waits on a lock (the schema's version, the sites,
// the day marks, the sums, the halls, the offsets, the minutes, the damaged days): exit code 128
// plus the signal, one line, no file, no temporary file, nothing of the run left in the server.
TEST_F(ChainClocks, ASignalAtEveryStatementEndsTheRunCleanly)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts the installed program, which ThreadSanitizer's runtime cannot follow";
    const InstalledProgram program(*reader_, {doorsOfMarch(QStringLiteral("Doors"), {QStringLiteral("berlin")}),
                                              marchOf(QStringLiteral("Occupancy"), {QStringLiteral("yekat"), QStringLiteral("berlin")})});
    const struct {
        const char *definition;
        const char *tables;
    } cases[] = {
        {"Doors", "ovimetra.schema_version"},
        {"Doors", "ovimetra.sites"},
        {"Doors", "ovimetra.passage_marks"},
        {"Doors", "ovimetra.passages, ovimetra.month_hours, ovimetra.day_slots, ovimetra.day_totals, ovimetra.weekday_hours, ovimetra.month_quarters, ovimetra.weekday_quarters"},
        {"Occupancy", "ovimetra.sites"},
        {"Occupancy", "ovimetra.halls"},
        {"Occupancy", "ovimetra.day_offsets"},
        {"Occupancy", "ovimetra.occupancy"},
        {"Occupancy", "ovimetra.damaged_days"},
    };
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
    for (const auto &c : cases) {
        for (const int signal : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(QStringLiteral("%1 waiting on %2, signal %3").arg(QString::fromLatin1(c.definition), QString::fromLatin1(c.tables)).arg(signal).toStdString());
            locker.exec("BEGIN");
            locker.exec(std::string("LOCK TABLE ") + c.tables + " IN ACCESS EXCLUSIVE MODE");
            const QString output = program.path("out.csv");
            QProcess run;
            const auto ended = qScopeGuard([&] {
                if (run.state() != QProcess::NotRunning) {
                    run.kill();
                    run.waitForFinished(60000);
                }
                locker.exec("ROLLBACK");
            });
            program.start(run, QString::fromLatin1(c.definition), output, kReaderZone);
            ASSERT_TRUE(run.waitForStarted(60000));
            ASSERT_TRUE(until([&] { return count("wait_event_type = 'Lock'") > 0; })) << "a statement waits on the lock";
            ::kill(pid_t(run.processId()), signal);
            ASSERT_TRUE(run.waitForFinished(60000));
            EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(run.exitCode(), exitcode::Signalled + signal);
            const QString err = QString::fromUtf8(run.readAllStandardError());
            EXPECT_EQ(err.count(u'\n'), 1) << err.toStdString();
            EXPECT_TRUE(until([&] { return count("true") == 0; })) << "a statement of the run stays in the server";
            EXPECT_FALSE(QFileInfo::exists(output));
            EXPECT_EQ(program.temporaries(), QStringList());
        }
    }
}
