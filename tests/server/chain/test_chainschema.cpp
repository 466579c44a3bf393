// The schema's steps and the programs that work with them: the rule on its own; against a real
// PostgreSQL a step that adds a table and a column with a default while a shipper of this
// version ships (it ships on row for row, the tool's commands work), a step that does not
// (refused by the shipper, the tool and init, naming both versions, and no row set aside), a
// step changed after it was applied (refused by init), and a database of the steps before the
// checks were kept (its rows get them).

#include "chainfixture.h"
#include "releasedsteps.h"
#include "common/chain/sitename.h"
#include "server/chain/admin.h"
#include "server/chain/shipper.h"

using namespace chaintest;

namespace {

const QDate kDay1(2026, 3, 1);
const QDate kDay2(2026, 3, 2);

// The passages as written, "day|controller|door|HH:MM:SS|c1|c2|direction|hall1|hall2" in order.
std::vector<std::string> written(const std::vector<std::pair<QDate, std::vector<Passage>>> &days)
{
    std::vector<std::string> out;
    for (const auto &[day, rows] : days)
        for (const Passage &p : rows)
            out.push_back(QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8|%9")
                              .arg(day.toString(Qt::ISODate), p.controller, p.door, p.time)
                              .arg(p.c1)
                              .arg(p.c2)
                              .arg(p.direction)
                              .arg(p.hall1, p.hall2)
                              .toStdString());
    return out;
}

// The chain's passages likewise, at the site's local time.
std::vector<std::string> shipped(pg::Connection &c)
{
    fold(c);
    pg::Result r = c.exec("SELECT concat_ws('|', p.day, p.controller, p.door, to_char(p.event_time AT TIME ZONE s.time_zone, "
                          "'HH24:MI:SS'), p.count_1, p.count_2, p.direction, p.hall_1, p.hall_2) "
                          "FROM ovimetra.passages p JOIN ovimetra.sites s USING (site) ORDER BY p.day, p.seq");
    std::vector<std::string> out;
    for (int i = 0; i < r.rows(); ++i)
        out.push_back(r.text(i, 0));
    return out;
}

// The steps as kept: "version:works_from:checksum" each.
std::string kept(pg::Connection &c)
{
    return c.exec("SELECT string_agg(concat_ws(':', version, to_jsonb(v) ->> 'works_from', to_jsonb(v) ->> 'checksum'), ' ' "
                  "ORDER BY version) FROM ovimetra.schema_version v")
        .text(0, 0);
}

std::string keptAs(const std::vector<chain::SchemaStep> &steps)
{
    std::string s;
    for (const chain::SchemaStep &step : steps)
        s += (s.empty() ? "" : " ") + std::to_string(step.version) + ":" + std::to_string(step.worksFrom) + ":"
             + chain::StepChecksum(step);
    return s;
}

} // namespace

TEST(SchemaRule, WhichProgramsWorkWithWhichDatabase)
{
    using Kind = chain::SchemaFit::Kind;
    const struct {
        const char *what;
        int database;
        std::map<int, int> worksFrom;
        int program;
        Kind kind;
        std::vector<std::string> said; // in the line
    } cases[] = {
        {"no schema", 0, {}, 5, Kind::NoSchema, {"ovimetra-chain init"}},
        {"its own", 5, {{5, 5}}, 5, Kind::Works, {}},
        {"older", 4, {}, 5, Kind::TooOld, {"version 4", "this program's 5", "ovimetra-chain init"}},
        {"a step for it", 6, {{6, 5}}, 5, Kind::Works, {}},
        {"a step for older ones too", 6, {{6, 3}}, 5, Kind::Works, {}},
        {"two steps for it", 7, {{6, 5}, {7, 4}}, 5, Kind::Works, {}},
        {"a step not for it", 6, {{6, 6}}, 5, Kind::TooNew, {"version 6", "this program's 5", "update the program"}},
        {"the second step not for it", 7, {{6, 5}, {7, 6}}, 5, Kind::TooNew, {"version 7", "this program's 5", "step 7"}},
        {"the program of the first step", 7, {{6, 5}, {7, 6}}, 6, Kind::Works, {}},
        {"a step without its floor", 6, {}, 5, Kind::TooNew, {"version 6", "this program's 5"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        chain::DatabaseSchema db;
        db.version = c.database;
        db.worksFrom = c.worksFrom;
        const chain::SchemaFit fit = chain::JudgeSchema(db, c.program);
        EXPECT_EQ(fit.kind, c.kind);
        EXPECT_EQ(fit.works(), c.said.empty());
        EXPECT_EQ(fit.why.empty(), c.said.empty()) << fit.why;
        for (const std::string &words : c.said)
            EXPECT_NE(fit.why.find(words), std::string::npos) << fit.why;
    }
}

// Steps 1 to 5 each changed what the programs send or read, or came before programs that could
// work with another version: each works with its own version's programs only.
TEST(SchemaRule, TheStepsFloorsAreTheirFilesLines)
{
    ASSERT_GE(chain::SchemaSteps().size(), 5u);
    for (const chain::SchemaStep &step : chain::SchemaSteps()) {
        EXPECT_EQ(step.name.substr(0, 4), QStringLiteral("%1").arg(step.version, 4, 10, QLatin1Char('0')).toStdString());
        if (step.version <= 5) {
            EXPECT_EQ(step.worksFrom, step.version) << step.name;
        }
        EXPECT_GE(step.worksFrom, 1) << step.name;
        EXPECT_LE(step.worksFrom, step.version) << step.name;
    }
    EXPECT_EQ(chain::StepChecksum({1, "x", 1, "abc"}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class SchemaSteps : public ChainTest {};

// Whether a program works with the database as it stood before the step after which sites call
// functions only (which stops every older program).
bool worksBeforeFunctionsOnly(pg::Connection &c, int program)
{
    chain::DatabaseSchema db = chain::ReadSchema(c);
    for (auto *m : {&db.checksums})
        for (auto it = m->begin(); it != m->end();)
            it = it->first >= 14 ? m->erase(it) : std::next(it);
    for (auto it = db.worksFrom.begin(); it != db.worksFrom.end();)
        it = it->first >= 14 ? db.worksFrom.erase(it) : std::next(it);
    db.version = std::min(db.version, 13);
    EXPECT_FALSE(chain::JudgeSchema(chain::ReadSchema(c), program).works()) << program;
    return chain::JudgeSchema(db, program).works();
}

TEST_F(SchemaSteps, ACompatibleStepLeavesAShipperOfThisVersionShippingRowForRow)
{
    const int known = chain::KnownSchemaVersion();
    EXPECT_EQ(kept(*admin_), keptAs(chain::SchemaSteps()));
    const chain::NewRole north = addSite("north");
    std::vector<std::pair<QDate, std::vector<Passage>>> days = {{kDay1, passages(120)}};
    appendPassages(dir(), kDay1, days[0].second);
    Lines log;
    chain::Shipper s(dir(), "north", siteInfo(north), log.events());
    s.SetBatchRows(25);
    s.Start(50);
    ASSERT_TRUE(waitUntil([&] { return count("SELECT count(*) FROM ovimetra.passages") == 120; })) << log.dump();

    const std::vector<chain::SchemaStep> later = stepsAnd({compatibleStep()});
    EXPECT_EQ(chain::ApplySchema(*admin_, later), std::vector<int>{known + 1});
    EXPECT_EQ(kept(*admin_), keptAs(later));
    EXPECT_TRUE(chain::CheckSchema(*admin_).works()) << chain::CheckSchema(*admin_).why;

    // Rows written after the step ship as before, each with the column's default.
    const std::vector<Passage> more = passages(60, 120), nextDay = passages(40);
    appendPassages(dir(), kDay1, more);
    appendPassages(dir(), kDay2, nextDay);
    days[0].second.insert(days[0].second.end(), more.begin(), more.end());
    days.push_back({kDay2, nextDay});
    s.Wake();
    ASSERT_TRUE(waitUntil([&] { return count("SELECT count(*) FROM ovimetra.passages") == 220; })) << log.dump();
    EXPECT_EQ(shipped(*admin_), written(days));
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages WHERE weather = 'fair'"), 220);

    // Started anew, its check of the schema lets it ship on.
    s.Stop();
    const std::vector<Passage> last = passages(10, 40);
    appendPassages(dir(), kDay2, last);
    days[1].second.insert(days[1].second.end(), last.begin(), last.end());
    chain::Shipper again(dir(), "north", siteInfo(north), log.events());
    QString error;
    ASSERT_TRUE(again.ShipAll(&error)) << error.toStdString();
    EXPECT_EQ(shipped(*admin_), written(days));
    EXPECT_EQ(log.countOf("stopped"), 0) << log.dump();
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.set_aside"), 0);

    // The tool of this version: its commands work, init finds nothing to do.
    EXPECT_NO_THROW(chain::Status(*admin_));
    EXPECT_NO_THROW(chain::MakeMonthsAhead(*admin_));
    EXPECT_NO_THROW(addSite("south"));
    EXPECT_TRUE(chain::ApplySchema(*admin_).empty());
    EXPECT_EQ(kept(*admin_), keptAs(later));
}

// The step after the compatible one stops this version: the shipper's session is ended and its
// next connection refused, the tool and init refuse, each naming both versions; the rows wait at
// the site, none set aside under the new step.
TEST_F(SchemaSteps, AnIncompatibleStepIsRefusedNamingBothVersions)
{
    const int known = chain::KnownSchemaVersion();
    const std::string versions[] = {"version " + std::to_string(known + 2), "this program's " + std::to_string(known)};
    const auto namesBoth = [&](const std::string &line) {
        return line.find(versions[0]) != std::string::npos && line.find(versions[1]) != std::string::npos;
    };
    const chain::NewRole north = addSite("north");
    appendPassages(dir(), kDay1, passages(50));
    Lines log;
    chain::Shipper s(dir(), "north", siteInfo(north), log.events());
    s.SetLongestPause(200);
    s.Start(50);
    ASSERT_TRUE(waitUntil([&] { return count("SELECT count(*) FROM ovimetra.passages") == 50; })) << log.dump();
    ASSERT_EQ(chain::ApplySchema(*admin_, stepsAnd({compatibleStep()})), std::vector<int>{known + 1});

    const std::vector<chain::SchemaStep> later = stepsAnd({compatibleStep(), incompatibleStep()});
    EXPECT_EQ(chain::ApplySchema(*admin_, later), std::vector<int>{known + 2});
    EXPECT_EQ(kept(*admin_), keptAs(later));
    appendPassages(dir(), kDay1, passages(30, 50));
    s.Wake();
    ASSERT_TRUE(waitUntil([&] { return log.countOf("stopped") > 0 && s.Figures().backlogRows == 30; })) << log.dump();
    s.Stop();
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.passages"), 50);
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.set_aside"), 0);

    chain::Shipper again(dir(), "north", siteInfo(north));
    QString error;
    EXPECT_FALSE(again.ShipAll(&error));
    EXPECT_TRUE(namesBoth(error.toStdString())) << error.toStdString();
    const chain::SchemaFit fit = chain::CheckSchema(*admin_);
    EXPECT_EQ(fit.kind, chain::SchemaFit::Kind::TooNew);
    EXPECT_TRUE(namesBoth(fit.why)) << fit.why;
    for (const std::function<void()> &command : std::vector<std::function<void()>>{
             [&] { chain::Status(*admin_); }, [&] { chain::MakeMonthsAhead(*admin_); }, [&] { addSite("south"); },
             [&] { chain::ApplySchema(*admin_); }}) {
        try {
            command();
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error &e) {
            EXPECT_TRUE(namesBoth(e.what())) << e.what();
        }
    }
    // The program of the new step ships the rows that waited.
    EXPECT_TRUE(chain::CheckSchema(*admin_, known + 2).works());
}

// A step the database holds with another text than this program's: init refuses, naming it.
TEST_F(SchemaSteps, AStepChangedAfterItWasAppliedIsRefusedByInit)
{
    const int known = chain::KnownSchemaVersion();
    chain::ApplySchema(*admin_, stepsAnd({compatibleStep()}));
    chain::SchemaStep changed = compatibleStep();
    changed.sql += "-- and a word more\n";
    try {
        chain::ApplySchema(*admin_, stepsAnd({changed}));
        ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("step " + std::to_string(known + 1) + " "), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(changed.name), std::string::npos) << e.what();
    }
    admin_->exec("UPDATE ovimetra.schema_version SET checksum = md5(checksum) WHERE version = 2");
    try {
        chain::ApplySchema(*admin_);
        ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("step 2 "), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("0002_"), std::string::npos) << e.what();
    }
}

// A database of the steps before the checks were kept: the step that keeps them fills the rows
// of the steps before it with this program's checksums and floors.
TEST_F(SchemaSteps, ADatabaseOfTheStepsBeforeTheChecksGetsThem)
{
    admin_->exec("DROP SCHEMA ovimetra CASCADE");
    EXPECT_EQ(chain::ApplySchema(*admin_, releasedSteps(4), {}), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(kept(*admin_), "1 2 3 4");
    EXPECT_TRUE(chain::ReadSchema(*admin_).checksums.empty());
    EXPECT_EQ(chain::ApplySchema(*admin_).size(), chain::SchemaSteps().size() - 4);
    EXPECT_EQ(kept(*admin_), keptAs(chain::SchemaSteps()));
}

// The step that keeps the site's local time: the rows shipped before it get theirs from their
// site's zone (the sums as they were) and each shipped day its offsets; programs of version 5 work
// on, their rows without the columns taking them from the site's zone as they arrive; a row sent
// with its local time keeps it (a stamp in the skipped hour counts in its own hour); a zone
// changed afterwards moves no row and no sum.
TEST_F(SchemaSteps, TheLocalTimeStepFillsTheRowsAndOlderProgramsWorkOn)
{
    admin_->exec("DROP SCHEMA ovimetra CASCADE");
    applyReleased(*admin_, 5);
    admin_->exec("INSERT INTO ovimetra.sites (site, role_name, time_zone) VALUES ('north', 'ovimetra_site_north', 'Europe/Berlin')");
    // as a program of version 5 sends them
    const auto older = [&](const char *utc, int seq) {
        admin_->exec("INSERT INTO ovimetra.passages (site, controller, door, event_time, count_1, count_2, direction, hall_1, "
                     "hall_2, day, seq) VALUES ('north', '01', '1', $1, 1, 0, 0, '01', '02', '2026-03-29', $2)",
                     {std::string(utc), std::to_string(seq)});
    };
    older("2026-03-29 00:30+00", 1);
    admin_->exec("INSERT INTO ovimetra.occupancy (site, hall, minute, cnt_min, cnt_max, cnt_last) "
                 "VALUES ('north', '01', '2026-03-29 01:30+00', 1, 2, 1)");
    admin_->exec("INSERT INTO ovimetra.passage_marks (site, day, rows) VALUES ('north', '2026-03-29', 1)");
    const auto rows = [&](const char *sql) {
        pg::Result r = admin_->exec(sql);
        std::string out;
        for (int i = 0; i < r.rows(); ++i)
            out += (out.empty() ? "" : " ") + r.text(i, 0);
        return out;
    };
    const char *passages = "SELECT concat_ws('|', seq, to_char(local_time, 'HH24:MI'), utc_offset) FROM ovimetra.passages ORDER BY seq";
    const char *sums = "SELECT concat_ws('|', hour, passages) FROM ovimetra.month_hours ORDER BY hour";
    const char *offsets = "SELECT concat_ws('|', day, to_char(since AT TIME ZONE 'UTC', 'DD HH24:MI'), utc_offset, time_zone) "
                          "FROM ovimetra.day_offsets ORDER BY since";
    EXPECT_EQ(rows(sums), "1|1");

    chain::ApplySchema(*admin_);
    EXPECT_TRUE(worksBeforeFunctionsOnly(*admin_, 5));
    EXPECT_EQ(rows(passages), "1|01:30|60");
    EXPECT_EQ(rows("SELECT concat_ws('|', to_char(local_time, 'HH24:MI'), utc_offset) FROM ovimetra.occupancy"), "03:30|120");
    EXPECT_EQ(rows(sums), "1|1");
    EXPECT_EQ(rows(offsets), "2026-03-29|28 23:00|60|Europe/Berlin 2026-03-29|29 01:00|120|Europe/Berlin");

    older("2026-03-29 02:30+00", 2);
    // this version's row: a controller's clock behind the change stamped 02:30, shipped as 01:30 UTC
    admin_->exec("INSERT INTO ovimetra.passages (site, controller, door, event_time, count_1, count_2, direction, hall_1, "
                 "hall_2, day, seq, local_time, utc_offset) VALUES ('north', '01', '1', '2026-03-29 01:30+00', 1, 0, 0, "
                 "'01', '02', '2026-03-29', 3, '2026-03-29 02:30', 60)");
    EXPECT_EQ(rows(passages), "1|01:30|60 2|04:30|120 3|02:30|60");
    EXPECT_EQ(rows(sums), "1|1 2|1 4|1");

    admin_->exec("UPDATE ovimetra.sites SET time_zone = 'America/New_York' WHERE site = 'north'");
    admin_->exec("INSERT INTO ovimetra.minute_marks (site, day, records, file_state) VALUES ('north', '2026-03-29', 1, 'x')");
    EXPECT_EQ(rows(passages), "1|01:30|60 2|04:30|120 3|02:30|60");
    EXPECT_EQ(rows(sums), "1|1 2|1 4|1");
    EXPECT_EQ(rows(offsets), "2026-03-29|28 23:00|60|Europe/Berlin 2026-03-29|29 01:00|120|Europe/Berlin");
}

// The step of the day sums: the passages shipped before it summed by site, day table, quarter hour
// of their local time and door, each quarter's first minute apart (a passage of a site no longer
// listed in none); programs of the versions before it work on; the rows written, changed and
// taken away afterwards move the sums in the same statement, and a day's sums without passages go.
// The coarser sums' steps after it: by day, by month, weekday and hour, by month and quarter hour,
// by month, weekday and quarter hour; and the month sums kept by the same statement.
TEST_F(SchemaSteps, TheDaySumsStepFillsTheShippedPassagesAndFollowsThem)
{
    admin_->exec("DROP SCHEMA ovimetra CASCADE");
    applyReleased(*admin_, 7);
    admin_->exec("INSERT INTO ovimetra.sites (site, role_name, time_zone) VALUES ('north', 'ovimetra_site_north', 'Europe/Berlin')");
    const auto passage = [&](const char *local, int seq, int c1, int c2) {
        admin_->exec("INSERT INTO ovimetra.passages (site, controller, door, event_time, count_1, count_2, direction, hall_1, "
                     "hall_2, day, seq, local_time, utc_offset) VALUES ('north', '01', '1', $1::timestamp AT TIME ZONE 'Europe/Berlin', "
                     "$3, $4, 0, '01', '02', $1::date, $2, $1::timestamp, 60)",
                     {std::string(local), std::to_string(seq), std::to_string(c1), std::to_string(c2)});
    };
    // the quarter 09:45 (its first minute, its last second), 09:44:59, the next day's midnight
    passage("2026-02-10 09:45:30", 1, 1, 10);
    passage("2026-02-10 09:59:59", 2, 2, 20);
    passage("2026-02-10 09:44:59", 3, 4, 40);
    passage("2026-02-11 00:00:00", 4, 8, 80);
    admin_->exec("INSERT INTO ovimetra.sites (site, role_name) VALUES ('gone', 'ovimetra_site_gone')");
    admin_->exec("INSERT INTO ovimetra.passages (site, controller, door, event_time, count_1, count_2, direction, hall_1, hall_2, "
                 "day, seq) VALUES ('gone', '01', '1', '2026-02-10 09:00+00', 1, 1, 0, '01', '02', '2026-02-10', 1)");
    admin_->exec("DELETE FROM ovimetra.sites WHERE site = 'gone'");
    const auto daySums = [&] {
        pg::Result r = admin_->exec("SELECT concat_ws('|', site, day, slot, count_1, count_2, passages, first_1, first_2) "
                                    "FROM ovimetra.day_slots ORDER BY site, day, slot");
        std::string out;
        for (int i = 0; i < r.rows(); ++i)
            out += (out.empty() ? "" : " ") + r.text(i, 0);
        return out;
    };
    const auto coarser = [&] {
        pg::Result r = admin_->exec(
            "SELECT concat_ws('|', 'd', site, day, count_1, count_2, passages) FROM ovimetra.day_totals"
            " UNION ALL SELECT concat_ws('|', 'w', site, month, weekday, hour, count_1, count_2, passages) FROM ovimetra.weekday_hours"
            " UNION ALL SELECT concat_ws('|', 'q', site, month, slot, count_1, count_2, passages, first_1, first_2)"
            " FROM ovimetra.month_quarters"
            " UNION ALL SELECT concat_ws('|', 'v', site, month, weekday, slot, count_1, count_2, passages, first_1, first_2)"
            " FROM ovimetra.weekday_quarters ORDER BY 1");
        std::string out;
        for (int i = 0; i < r.rows(); ++i)
            out += (out.empty() ? "" : " ") + r.text(i, 0);
        return out;
    };

    chain::ApplySchema(*admin_);
    for (const int program : {5, 7, 8, 9, 10, 11})
        EXPECT_TRUE(worksBeforeFunctionsOnly(*admin_, program)) << program;
    EXPECT_EQ(daySums(), "north|2026-02-10|38|4|40|1|0|0 north|2026-02-10|39|3|30|2|1|10 north|2026-02-11|0|8|80|1|8|80");
    // 10 February a Tuesday, 11 February a Wednesday
    EXPECT_EQ(coarser(), "d|north|2026-02-10|7|70|3 d|north|2026-02-11|8|80|1 q|north|2026-02-01|0|8|80|1|8|80 "
                         "q|north|2026-02-01|38|4|40|1|0|0 q|north|2026-02-01|39|3|30|2|1|10 "
                         "v|north|2026-02-01|2|38|4|40|1|0|0 v|north|2026-02-01|2|39|3|30|2|1|10 v|north|2026-02-01|3|0|8|80|1|8|80 "
                         "w|north|2026-02-01|2|9|7|70|3 w|north|2026-02-01|3|0|8|80|1");

    pg::Transaction t(*admin_);
    passage("2026-02-10 09:46:00", 5, 16, 160);
    EXPECT_EQ(daySums(), "north|2026-02-10|38|4|40|1|0|0 north|2026-02-10|39|19|190|3|1|10 north|2026-02-11|0|8|80|1|8|80");
    admin_->exec("UPDATE ovimetra.passages SET count_1 = count_1 + 100, local_time = local_time - interval '1 minute' WHERE seq = 5");
    EXPECT_EQ(daySums(), "north|2026-02-10|38|4|40|1|0|0 north|2026-02-10|39|119|190|3|117|170 north|2026-02-11|0|8|80|1|8|80");
    admin_->exec("DELETE FROM ovimetra.passages WHERE seq IN (3, 4)");
    EXPECT_EQ(daySums(), "north|2026-02-10|39|119|190|3|117|170");
    EXPECT_EQ(coarser(), "d|north|2026-02-10|119|190|3 q|north|2026-02-01|39|119|190|3|117|170 "
                         "v|north|2026-02-01|2|39|119|190|3|117|170 w|north|2026-02-01|2|9|119|190|3");
    // the month sums kept by the same statement
    EXPECT_EQ(admin_->exec("SELECT string_agg(concat_ws('|', site, month, hour, count_1, count_2, passages), ' ') "
                           "FROM ovimetra.month_hours").text(0, 0),
              "north|2026-02-01|9|119|190|3");
    admin_->exec("TRUNCATE ovimetra.passages");
    EXPECT_EQ(daySums(), "");
    EXPECT_EQ(coarser(), "");
}

namespace {

// What the schema ovimetra holds, a line per thing, sorted: tables and their options, row-level
// security and rights; columns with type, default, rights and comment; constraints; indexes;
// functions whole with their rights; triggers; policies. A month's partitions are data.
std::vector<std::string> catalogue(pg::Connection &c)
{
    pg::Result r = c.exec(R"sql(
WITH rel AS (
    SELECT c.oid, c.relname, c.relkind, c.reloptions, c.relrowsecurity, c.relacl FROM pg_class c
     WHERE c.relnamespace = 'ovimetra'::regnamespace AND c.relkind IN ('r', 'p', 'v', 'm', 'S', 'f')
       AND c.relname !~ '_y[0-9]{4}m[0-9]{2}$')
SELECT 'table ' || relname || ' ' || relkind::text || ' ' || coalesce(array_to_string(reloptions, ','), '-')
       || ' rls ' || relrowsecurity || ' rights ' || coalesce((SELECT string_agg(a.grantee::regrole || '=' || a.privilege_type, ','
       ORDER BY a.grantee::regrole::text, a.privilege_type) FROM aclexplode(relacl) a), '-')
       || ' comment ' || coalesce(obj_description(oid, 'pg_class'), '-')
  FROM rel
UNION ALL
SELECT 'column ' || rel.relname || '.' || a.attname || ' #' || a.attnum || ' ' || format_type(a.atttypid, a.atttypmod)
       || CASE WHEN a.attnotnull THEN ' not null' ELSE '' END
       || coalesce(' default ' || pg_get_expr(d.adbin, d.adrelid), '')
       || ' rights ' || coalesce((SELECT string_agg(x.grantee::regrole || '=' || x.privilege_type, ','
          ORDER BY x.grantee::regrole::text, x.privilege_type) FROM aclexplode(a.attacl) x), '-')
       || ' comment ' || coalesce(col_description(rel.oid, a.attnum), '-')
  FROM rel JOIN pg_attribute a ON a.attrelid = rel.oid AND a.attnum > 0 AND NOT a.attisdropped
  LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
UNION ALL
SELECT 'constraint ' || rel.relname || '.' || k.conname || ' ' || pg_get_constraintdef(k.oid)
  FROM rel JOIN pg_constraint k ON k.conrelid = rel.oid
UNION ALL
SELECT 'index ' || pg_get_indexdef(i.indexrelid) FROM rel JOIN pg_index i ON i.indrelid = rel.oid
UNION ALL
SELECT 'partition ' || rel.relname || ' of ' || i.inhparent::regclass || ' ' || pg_get_expr(c.relpartbound, c.oid)
  FROM rel JOIN pg_inherits i ON i.inhrelid = rel.oid JOIN pg_class c ON c.oid = rel.oid
UNION ALL
SELECT 'function ' || p.oid::regprocedure || ' rights ' || coalesce((SELECT string_agg(x.grantee::regrole || '=' || x.privilege_type, ','
       ORDER BY x.grantee::regrole::text, x.privilege_type) FROM aclexplode(p.proacl) x), 'default')
       || E'\n' || pg_get_functiondef(p.oid)
  FROM pg_proc p WHERE p.pronamespace = 'ovimetra'::regnamespace
UNION ALL
SELECT 'trigger ' || pg_get_triggerdef(t.oid) || ' ' || t.tgenabled::text FROM rel JOIN pg_trigger t ON t.tgrelid = rel.oid
 WHERE NOT t.tgisinternal
UNION ALL
SELECT 'policy ' || tablename || '.' || policyname || ' ' || permissive || ' ' || array_to_string(roles, ',') || ' ' || cmd
       || ' using ' || coalesce(qual, '-') || ' check ' || coalesce(with_check, '-')
  FROM pg_policies WHERE schemaname = 'ovimetra'
UNION ALL
SELECT 'schema rights ' || coalesce((SELECT string_agg(x.grantee::regrole || '=' || x.privilege_type, ','
       ORDER BY x.grantee::regrole::text, x.privilege_type) FROM aclexplode(n.nspacl) x), '-')
  FROM pg_namespace n WHERE n.nspname = 'ovimetra'
ORDER BY 1)sql");
    std::vector<std::string> out;
    for (int i = 0; i < r.rows(); ++i)
        out.push_back(r.text(i, 0));
    return out;
}

// The lines of a that b lacks ("- ") and of b that a lacks ("+ ").
std::string difference(const std::vector<std::string> &a, const std::vector<std::string> &b)
{
    std::vector<std::string> less, more;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(less));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(more));
    std::string out;
    for (const std::string &l : less)
        out += "- " + l + "\n";
    for (const std::string &l : more)
        out += "+ " + l + "\n";
    return out;
}

// Every sum as kept, a line per row of each sums table.
std::vector<std::string> sums(pg::Connection &c)
{
    std::vector<std::string> out;
    for (const char *table : {"month_hours", "day_slots", "day_totals", "weekday_hours", "month_quarters", "weekday_quarters"}) {
        pg::Result r = c.exec(std::string("SELECT '") + table + " ' || t::text FROM ovimetra." + table + " t ORDER BY 1");
        for (int i = 0; i < r.rows(); ++i)
            out.push_back(r.text(i, 0));
    }
    return out;
}

} // namespace

// A chain made by the programs of every earlier schema version, with rows in it, upgraded by this
// program: its catalogue equals a fresh one's, its sums those made anew from its passages, and
// this program's objects are kept as applied (a second init makes none anew).
TEST_F(SchemaSteps, EveryOlderChainUpgradedEqualsAFreshOne)
{
    const std::vector<std::string> fresh = catalogue(*admin_);
    ASSERT_FALSE(fresh.empty());
    for (const chain::SchemaObject &object : chain::SchemaObjects())
        EXPECT_EQ(count("SELECT count(*) FROM ovimetra.schema_objects WHERE name = $1 AND checksum = $2",
                        {object.name, chain::ObjectChecksum(object)}), 1) << object.name;
    const int released = int(chain::schemaV11Steps().size());
    ASSERT_LT(released, chain::KnownSchemaVersion());
    for (int version = 1; version <= released; ++version) {
        SCOPED_TRACE("made at version " + std::to_string(version));
        admin_->exec("DROP SCHEMA ovimetra CASCADE");
        applyReleased(*admin_, version);
        // rows as programs of that version wrote them: two sites, one in a zone with a clock change
        admin_->execScript(
            "INSERT INTO ovimetra.sites (site, role_name, time_zone) VALUES ('north', 'ovimetra_site_north', 'Europe/Berlin'), "
            " ('south', 'ovimetra_site_south', 'UTC');"
            "INSERT INTO ovimetra.halls VALUES ('north', '01', '2026-01-01 10:00+00', 'A', 100);"
            "SELECT ovimetra.ensure_month('2026-03-15 00:00+00');"
            "INSERT INTO ovimetra.passages SELECT s, '01', '1', timestamptz '2026-03-28 20:00+00' + i * interval '37 minutes', "
            " i % 3, i % 2, 0, '01', '02', (timestamptz '2026-03-28 20:00+00' + i * interval '37 minutes')::date, i "
            " FROM generate_series(1, 60) i, unnest('{north,south}'::text[]) s;"
            "INSERT INTO ovimetra.occupancy SELECT 'north', '01', timestamptz '2026-03-29 00:00+00' + i * interval '1 minute', "
            " 1, 2, 1, 100, 90 FROM generate_series(1, 5) i;"
            "INSERT INTO ovimetra.passage_marks VALUES ('north', '2026-03-29', 30), ('south', '2026-03-29', 30);"
            "INSERT INTO ovimetra.minute_marks VALUES ('north', '2026-03-29', 5, 'x');");
        const std::vector<int> applied = chain::ApplySchema(*admin_);
        ASSERT_EQ(applied.size(), size_t(chain::KnownSchemaVersion() - version));
        EXPECT_EQ(difference(fresh, catalogue(*admin_)), "");
        const std::vector<std::string> kept = sums(*admin_);
        EXPECT_FALSE(kept.empty());
        admin_->exec("SELECT ovimetra.remake_month_hours(array_agg(site)), ovimetra.remake_day_slots(array_agg(site)) "
                     "FROM ovimetra.sites");
        EXPECT_EQ(difference(sums(*admin_), kept), "");
        EXPECT_EQ(count("SELECT count(DISTINCT (site, day)) FROM ovimetra.day_offsets"), 2);
        std::vector<std::string> again;
        EXPECT_TRUE(chain::ApplySchema(*admin_, chain::SchemaSteps(), chain::SchemaObjects(), &again).empty());
        EXPECT_TRUE(again.empty()) << again.front();
    }
}

// An object whose text changed is made anew by the next init, the others are not; an object
// naming one that is not there, or objects in a circle, cannot be ordered.
TEST_F(SchemaSteps, AnObjectIsMadeAnewWhenItsTextChanged)
{
    std::vector<chain::SchemaObject> objects = chain::SchemaObjects();
    const auto site = std::find_if(objects.begin(), objects.end(), [](const chain::SchemaObject &o) {
        return o.name == "functions/my_site";
    });
    ASSERT_NE(site, objects.end());
    site->sql = "-- a word more\n" + site->sql;
    std::vector<std::string> made;
    EXPECT_TRUE(chain::ApplySchema(*admin_, chain::SchemaSteps(), objects, &made).empty());
    EXPECT_EQ(made, std::vector<std::string>{"functions/my_site"});
    EXPECT_EQ(count("SELECT count(*) FROM ovimetra.schema_objects WHERE name = 'functions/my_site' AND checksum = $1",
                    {chain::ObjectChecksum(*site)}), 1);

    // the order: functions, views, triggers, policies by name, behind what "after" names
    const std::vector<chain::SchemaObject> ordered = chain::OrderObjects(
        {{"policies/a", ""}, {"triggers/b", "-- after: functions/z\n"}, {"functions/z", "-- after: functions/y\n"},
         {"functions/y", ""}, {"functions/a", ""}});
    std::vector<std::string> names;
    for (const chain::SchemaObject &o : ordered)
        names.push_back(o.name);
    EXPECT_EQ(names, (std::vector<std::string>{"functions/a", "functions/y", "functions/z", "triggers/b", "policies/a"}));
    EXPECT_THROW(chain::OrderObjects({{"functions/a", "-- after: functions/gone\n"}}), std::logic_error);
    EXPECT_THROW(chain::OrderObjects({{"functions/a", "-- after: functions/b\n"}, {"functions/b", "-- after: functions/a\n"}}),
                 std::logic_error);
}

// No function, trigger or policy of the schema is made by a step: each has a file of its own.
TEST(SchemaRule, StepsMakeNoFunctionTriggerOrPolicy)
{
    for (const chain::SchemaStep &step : chain::SchemaSteps())
        for (const char *made : {"CREATE FUNCTION", "CREATE OR REPLACE FUNCTION", "CREATE TRIGGER", "CREATE POLICY",
                                 "CREATE VIEW", "CREATE OR REPLACE VIEW"})
            EXPECT_EQ(step.sql.find(made), std::string::npos) << step.name << " " << made;
}

// The site roles' time limits come from the schema alone: add-site's role has them, and so has a
// role made before the step that brought them, once upgraded.
TEST_F(SchemaSteps, TheSiteRolesTimeLimitsAreTheSchemas)
{
    const auto limits = [&](const std::string &role) {
        return admin_->exec("SELECT coalesce((SELECT array_to_string(s.setconfig, ',') FROM pg_db_role_setting s "
                            "JOIN pg_roles r ON r.oid = s.setrole WHERE r.rolname = $1 AND s.setdatabase = 0), '')",
                            {role})
            .text(0, 0);
    };
    const std::string stated = "idle_in_transaction_session_timeout=60s,lock_timeout=30s,statement_timeout=300s";
    EXPECT_EQ(limits(addSite("north").role), stated);

    admin_->exec("DROP SCHEMA ovimetra CASCADE");
    applyReleased(*admin_, 2);
    admin_->exec("DROP ROLE IF EXISTS ovimetra_site_older");
    admin_->exec("CREATE ROLE ovimetra_site_older NOLOGIN");
    admin_->exec("INSERT INTO ovimetra.sites (site, role_name) VALUES ('older', 'ovimetra_site_older')");
    EXPECT_EQ(limits("ovimetra_site_older"), "");
    chain::ApplySchema(*admin_);
    EXPECT_EQ(limits("ovimetra_site_older"), stated);
    admin_->exec("DROP SCHEMA ovimetra CASCADE");
    admin_->exec("DROP ROLE ovimetra_site_older");
}
// The schema's CHECK on a site's name and the programs' rule are one rule written twice: the
// pattern the database holds is the program's, and both take and refuse the same names.
TEST_F(SchemaSteps, TheSitesCheckIsTheProgramsSiteNameRule)
{
    const pg::Result r = admin_->exec(R"sql(
        SELECT (regexp_match(pg_get_constraintdef(c.oid), $$\(site ~ '((?:[^']|'')*)'::text\)$$))[1]
        FROM pg_constraint c JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = ANY (c.conkey)
        WHERE c.conrelid = 'ovimetra.sites'::regclass AND c.contype = 'c' AND a.attname = 'site')sql");
    ASSERT_EQ(r.rows(), 1);
    ASSERT_FALSE(r.isNull(0, 0)) << "the CHECK on ovimetra.sites.site is no longer \"site ~ '...'\"";
    const QString pattern = QString::fromStdString(r.text(0, 0)).replace(QStringLiteral("''"), QStringLiteral("'"));
    EXPECT_EQ(pattern.toStdString(), chain::SiteNamePattern());

    const QString names[] = {"a", "north-1_B", QString(32, 'x'), QString(33, 'x'), "", "a b", "a'b", "north\n", "\nnorth",
                             QStringLiteral("зал")};
    for (const QString &name : names) {
        pg::Transaction tx(*admin_);
        bool taken = true;
        try {
            admin_->exec("INSERT INTO ovimetra.sites (site, role_name) VALUES ($1, 'ovimetra_site_check')", {name.toStdString()});
        } catch (const pg::Error &e) {
            EXPECT_EQ(e.sqlState(), "23514") << e.what();
            taken = false;
        }
        EXPECT_EQ(taken, chain::ValidSiteName(name)) << name.toStdString();
    }
}
