// A stored transaction turned into its day-table row: every record type, the time and date
// checks with their fall-backs, and the hundred-year window of the two-digit year.

#include "../link/recordinglog.h"
#include "server/link/transactions.h"

#include <gtest/gtest.h>

using server::ControllerDoors;
using server::parseTransaction;
using server::TransRow;

namespace {

// Holds the controller's door rows: index 0 is door 1 with halls 01 and 02, and index 1 is door 2
// with halls 03 and 04, as the expected rows show.
const ControllerDoors kDoors{{{0, "01", "02"}, {1, "03", "04"}}};
// Reference day whose year places two-digit years in a century; the last test varies it.
const QDate kToday(2026, 12, 14);

// Builds an 11-byte record: the type, both counts low byte first, then the stamp bytes seconds,
// minutes, hours, day, month and year, each read as two hex digits shown as decimals. The default
// stamp gives 10:15:00.
std::array<std::uint8_t, 11> record(std::uint8_t type, std::uint16_t c1, std::uint16_t c2,
                                    std::array<std::uint8_t, 6> when = {0x00, 0x15, 0x10, 0x17, 0x05, 0x24})
{
    return {type, std::uint8_t(c1), std::uint8_t(c1 >> 8), std::uint8_t(c2), std::uint8_t(c2 >> 8),
            when[0], when[1], when[2], when[3], when[4], when[5]};
}

QString rowText(const TransRow &r)
{
    // Joins the row's fields with ';' so a whole row is compared as one string, and a mismatch
    // prints every field.
    return QStringList{r.NUM_COUNT, r.NUM_DOOR, r.EVENT_TIME, QString::number(r.COUNT_1), QString::number(r.COUNT_2),
                       QString::number(r.DIRECTION), r.NUM_AREA_1, r.NUM_AREA_2}
        .join(';');
}

} // namespace

TEST(Transactions, EveryRecordTypeBecomesItsRow)
{
    struct Case {
        std::uint8_t type;
        const char *row;
    } cases[] = {
        {0x00, "12;1;10:15:00;5;65535;0;01;02"},
        {0x05, "12;1;10:15:00;5;65535;0;01;02"},  // any other type: counts of door 1
        {0x01, "12;2;10:15:00;5;65535;1;03;04"},
        {0xF0, "12;1;10:15:00;0;0;8;01;02"},       // door 1 blocked
        {0xF1, "12;2;10:15:00;0;0;8;03;04"},       // door 2 blocked
        {0xF2, "12;1;10:15:00;0;0;7;01;02"},       // door 1 unblocked
        {0xF3, "12;2;10:15:00;0;0;7;03;04"},       // door 2 unblocked
        {0xFF, "12;0;10:15:00;0;0;9;99;99"},       // controller start, count bytes ignored
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        // Counts 5 and 65535 show the low-byte-first order and the full 16-bit range; block and
        // start records zero them.
        const auto r = record(c.type, 5, 65535);
        const TransRow row = parseTransaction(r.data(), "12", kDoors, kToday);
        EXPECT_EQ(rowText(row), c.row);
        // Every type keeps the stamp's date, the start record included.
        EXPECT_EQ(row.Date, QDate(2024, 5, 17));
        EXPECT_FALSE(row.BadTime || row.BadDate);
    }
}

TEST(Transactions, LogTextShowsDateAndTimeAsReceived)
{
    const auto r = record(0x00, 5, 3);
    // Text puts the date as dd.mm.yy between the door and the time, which the row's own fields do
    // not.
    EXPECT_EQ(parseTransaction(r.data(), "12", kDoors, kToday).Text, "12;1;17.05.24;10:15:00;5;3;0;01;02");
    const ControllerDoors none {};
    EXPECT_EQ(parseTransaction(r.data(), "12", none, kToday).Text, "12;1;17.05.24;10:15:00;5;3;0;;")
        << "a controller without door rows: direction 0, empty halls";
}

TEST(Transactions, InvalidTimesAndDatesFallBack)
{
    struct Case {
        std::array<std::uint8_t, 6> when;  // s m h d mo y
        bool badTime, badDate;
        const char *time;
        QDate date;
        const char *text;
    } cases[] = {
        {{0x09, 0x05, 0x07, 0x17, 0x05, 0x24}, false, false, "07:05:09", QDate(2024, 5, 17), "17.05.24;07:05:09"},
        {{0x00, 0x00, 0x24, 0x17, 0x05, 0x24}, true, false, "00:00:00", QDate(2024, 5, 17), "17.05.24;24:00:00"},
        {{0x60, 0x00, 0x10, 0x17, 0x05, 0x24}, true, false, "00:00:00", QDate(2024, 5, 17), "17.05.24;10:00:60"},
        {{0x0A, 0x00, 0x10, 0x17, 0x05, 0x24}, true, false, "00:00:00", QDate(2024, 5, 17), "17.05.24;10:00:010"},
        {{0x59, 0x59, 0x23, 0x31, 0x02, 0x24}, false, true, "23:59:59", QDate(2001, 1, 1), "31.02.24;23:59:59"},
        {{0x00, 0x00, 0x00, 0x29, 0x02, 0x24}, false, false, "00:00:00", QDate(2024, 2, 29), "29.02.24;00:00:00"},
        {{0x00, 0x00, 0x00, 0x29, 0x02, 0x23}, false, true, "00:00:00", QDate(2001, 1, 1), "29.02.23;00:00:00"},
        {{0x00, 0x00, 0x00, 0x01, 0x13, 0x24}, false, true, "00:00:00", QDate(2001, 1, 1), "01.13.24;00:00:00"},
        {{0x00, 0x00, 0x00, 0x00, 0x01, 0x24}, false, true, "00:00:00", QDate(2001, 1, 1), "00.01.24;00:00:00"},
        {{0x00, 0x00, 0x00, 0x1A, 0x01, 0x24}, false, true, "00:00:00", QDate(2001, 1, 1), "110.01.24;00:00:00"},
        {{0x99, 0x99, 0x99, 0x99, 0x99, 0x99}, true, true, "00:00:00", QDate(2001, 1, 1), "99.99.99;99:99:99"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = record(0x00, 1, 2, c.when);
        const TransRow row = parseTransaction(r.data(), "05", kDoors, kToday);
        // A bad time falls back to 00:00:00 and a bad date to a fixed day, each on its own, while
        // Text keeps the bytes as received: hour 0x24 shows 24:00:00, and second 0x0A shows 010
        // because each half-byte prints as its own number.
        EXPECT_EQ(row.BadTime, c.badTime);
        EXPECT_EQ(row.BadDate, c.badDate);
        EXPECT_EQ(row.EVENT_TIME, c.time);
        EXPECT_EQ(row.Date, c.date);
        // Uses contains because Text also carries the controller, door and counts around the
        // stamp.
        EXPECT_TRUE(row.Text.contains(c.text)) << row.Text.toStdString();
    }
}

TEST(Transactions, TwoDigitYearLiesInTheHundredYearsFromFiftyYearsBack)
{
    struct Case {
        int today;
        std::uint8_t year;
        int expected;
    } cases[] = {
        {2026, 0x00, 2000}, {2026, 0x75, 2075}, {2026, 0x76, 1976}, {2026, 0x99, 1999},
        {2026, 0x26, 2026}, {2050, 0x00, 2000}, {2050, 0x99, 2099}, {2051, 0x00, 2100},
    };
    // The window runs from fifty years before today's year to forty-nine after: with today in
    // 2026, 75 gives 2075 and 76 gives 1976; with today in 2051, 00 gives 2100.
    for (const Case &c : cases) {
        // Prints the year byte in hex so the trace shows the stamp's digits, 0x75 as 75.
        SCOPED_TRACE(QString("%1 / %2").arg(c.today).arg(c.year, 2, 16).toStdString());
        // Day 1 of month 3 exists in every year of the window, so only the century varies.
        const auto r = record(0x00, 0, 0, {0x00, 0x00, 0x12, 0x01, 0x03, c.year});
        const TransRow row = parseTransaction(r.data(), "05", kDoors, QDate(c.today, 6, 1));
        EXPECT_EQ(row.Date, QDate(c.expected, 3, 1));
        EXPECT_FALSE(row.BadDate);
    }
}
