// The window rules of the monitor as tables: snapping, clamping, tiling, stored positions,
// display texts, hall keys and the transparency range.

#include "monitor/placement.h"

#include <gtest/gtest.h>

using namespace monitor;

namespace {
const QRect kArea(0, 0, 1024, 768);   // right edge 1024, bottom edge 768
}

// By these expectations a big window is 165 wide and 30 high, so its lowest top is 768 - 30 = 738
// and its rightmost left is 1024 - 165 = 859. A drop within 14 pixels of an edge goes flush to it,
// judged on the dropped value: 724 is 14 above 738 and goes flush, while 723 is 15 above and takes
// the grid, 720. Otherwise each coordinate rounds to a multiple of 10, with a remainder of 5 going
// down and 6 going up.
TEST(Placement, ADroppedWindowSnapsToTheGridAndTheEdges)
{
    struct Case { const char *what; QPoint dropped; QSize size; QPoint expected; };
    const Case cases[] = {
        {"27 goes to 30", {100, 27}, kBigMonitor, {100, 30}},
        {"25 goes down to 20", {100, 25}, kBigMonitor, {100, 20}},
        {"24 goes to 20", {100, 24}, kBigMonitor, {100, 20}},
        {"12 goes to 10, then to the edge", {100, 12}, kBigMonitor, {100, 0}},
        {"15 stays off the edge", {100, 16}, kBigMonitor, {100, 20}},
        {"10 above the bottom: flush", {100, 768 - 30 - 10}, kBigMonitor, {100, 738}},
        {"14 above the bottom: flush", {100, 768 - 30 - 14}, kBigMonitor, {100, 738}},
        {"15 above the bottom: grid", {100, 768 - 30 - 15}, kBigMonitor, {100, 720}},
        {"below the bottom: pulled up", {100, 900}, kBigMonitor, {100, 738}},
        {"small window at the bottom", {100, 740}, kSmallMonitor, {100, 748}},
        {"right edge the same way", {1024 - 165 - 10, 100}, kBigMonitor, {859, 100}},
        {"past the right edge", {2000, 100}, kBigMonitor, {859, 100}},
        {"left grid, remainder 5 goes left", {335, 100}, kBigMonitor, {330, 100}},
        {"left grid, remainder 6 goes right", {336, 100}, kBigMonitor, {340, 100}},
        {"negative: to the edge", {-40, -7}, kBigMonitor, {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The label from SCOPED_TRACE names the failing row, because a loop line alone would not.
        EXPECT_EQ(snapPosition(c.dropped, c.size, kArea), c.expected);
    }
}

// Each coordinate is kept between 0 and the work area's far edge minus the window's size. By these
// rows a small window is 115 by 20: 1000 becomes 1024 - 115 = 909, and 760 becomes 768 - 20 = 748.
// Values near the int limits must clamp and not wrap around.
TEST(Placement, AStoredPositionIsPulledInsideTheWorkArea)
{
    struct Case { QPoint stored; QSize size; QPoint expected; };
    const Case cases[] = {
        {{100, 200}, kBigMonitor, {100, 200}},
        {{1000, 760}, kBigMonitor, {859, 738}},
        {{1000, 760}, kSmallMonitor, {909, 748}},
        {{-5, -1}, kBigMonitor, {0, 0}},
        {{999999999, 999999999}, kBigMonitor, {859, 738}},
        {{-999999999, 999999999}, kSmallMonitor, {0, 748}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(clampPosition(c.stored, c.size, kArea), c.expected);
}

// The stored text puts top first, but QPoint takes left first, so "130;200" gives x 200, y 130.
// Text with one number, an empty side or a trailing third part gives no position.
TEST(Placement, StoredHallPositionIsTopSemicolonLeft)
{
    struct Case { const char *value; std::optional<QPoint> expected; };
    const Case cases[] = {
        {"130;200", QPoint(200, 130)},
        {"-10;5", QPoint(5, -10)},
        {"130", std::nullopt},
        {"", std::nullopt},
        {"a;200", std::nullopt},
        {"130;", std::nullopt},
        {"130;200;7", std::nullopt},   // the rest after the first ";" is not a number
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parseStoredPosition(c.value), c.expected);
    }
    // The writer gives the same order back, so a stored text survives a round trip.
    EXPECT_EQ(positionText(QPoint(200, 130)), "130;200");
}

// Each side is read on its own. A top past the work area becomes bottom - 20 and a left past it
// becomes right - 20, a negative value becomes 0, and a part that is not a number counts as 0.
TEST(Placement, MainWindowPositionReadsUpToTwoNumbers)
{
    struct Case { const char *value; std::optional<int> top, left; };
    const Case cases[] = {
        {"100;200", 100, 200},
        {"100", 100, std::nullopt},
        {"5000;-3", 748, 0},       // below the work area: bottom - 20; negative: 0
        {"x;2000", 0, 1004},       // not a number counts 0; right - 20
        {"999999999;-999999999", 748, 0},
        {"", std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        const MainPosition p = parseMainPosition(c.value, kArea);
        EXPECT_EQ(p.top, c.top);
        EXPECT_EQ(p.left, c.left);
    }
}

// Rows are the area's height divided by the window's height, rounded down: 768 / 30 = 25. Columns
// are the halls divided by the rows, rounded up: 30 / 25 = 2. The first column starts two window
// widths from the right, at 1024 - 330 = 694, and each column fills from the top in steps of one
// window height.
TEST(Placement, NewWindowsTileInColumnsFromTheRight)
{
    // 30 big windows, work area 768 high: 25 to a column, two columns 330 pixels from the right.
    Tiler big(30, kBigMonitor, kArea);
    EXPECT_EQ(big.rows(), 25);
    EXPECT_EQ(big.columns(), 2);
    std::vector<QPoint> at;
    for (int i = 0; i < 30; ++i)
        at.push_back(big.next());
    EXPECT_EQ(at[0], QPoint(1024 - 330, 0));
    EXPECT_EQ(at[1], QPoint(1024 - 330, 30));
    EXPECT_EQ(at[24], QPoint(1024 - 330, 720));
    EXPECT_EQ(at[25], QPoint(1024 - 165, 0));
    EXPECT_EQ(at[29], QPoint(1024 - 165, 120));

    // Past the right edge the tiling goes on from the screen's left edge.
    Tiler wrap(2, kSmallMonitor, QRect(0, 0, 300, 40));
    EXPECT_EQ(wrap.rows(), 2);
    // Forty pixels give 2 rows of 20, and 2 halls give one column, starting at 300 - 115 = 185.
    // The third place no longer fits in that column.
    EXPECT_EQ(wrap.next(), QPoint(185, 0));
    EXPECT_EQ(wrap.next(), QPoint(185, 20));
    EXPECT_EQ(wrap.next(), QPoint(0, 0));

    // A work area lower than a window, and no halls at all, still give one place.
    Tiler low(0, kBigMonitor, QRect(0, 0, 200, 10));
    EXPECT_EQ(low.rows(), 1);
    EXPECT_EQ(low.columns(), 1);
    // Rows and columns are at least 1 each, so the start is 200 - 165 = 35.
    EXPECT_EQ(low.next(), QPoint(35, 0));

    // More columns than fit: the start is the screen's left edge.
    Tiler many(100, kBigMonitor, QRect(0, 0, 300, 60));
    // Sixty pixels give 2 rows, so 100 halls need 50 columns. Their width is far over 300, so the
    // start is clamped to 0.
    EXPECT_EQ(many.next(), QPoint(0, 0));
}

// A count is right-aligned in six places after "id:". A wider number, such as the int minimum, is
// written whole.
TEST(Placement, DisplayTextsAndHallKeys)
{
    struct Text { const char *id; qint32 count; const char *expected; };
    const Text texts[] = {
        {"05", 37, "05:    37"},
        {"05", -5, "05:    -5"},
        {"12", 1234567, "12:1234567"},
        {"12", 0, "12:     0"},
        {"99", -2147483647 - 1, "99:-2147483648"},
    };
    for (const Text &t : texts)
        EXPECT_EQ(countText(t.id, t.count), t.expected);
    EXPECT_EQ(errorDisplayText("07"), "07: Error");

    struct Key { const char *id; std::optional<QString> key; };
    const Key keys[] = {
        {"05", QString("05")}, {"5", QString("05")}, {"10", QString("10")}, {"00", QString("00")},
        {"", std::nullopt},    {"123", std::nullopt}, {"a1", std::nullopt},  {"-5", std::nullopt},
        {"..", std::nullopt},  {"5]", std::nullopt},  {" 5", std::nullopt},
    };
    for (const Key &k : keys) {
        SCOPED_TRACE(k.id);
        EXPECT_EQ(hallKey(k.id), k.key);
        // A key of the settings file only as it stands: "5" is not "05".
        EXPECT_EQ(isHallKey(k.id), k.key == QString(k.id));
    }

    // The ampersand, wherever it stands, is dropped from the id before the "-".
    EXPECT_EQ(hallIdFromCaption("&05-Hall"), "05");
    EXPECT_EQ(hallIdFromCaption("0&5-Hall"), "05");
    EXPECT_EQ(hallNameFromCaption("05-Большой зал"), QString::fromUtf8("Большой зал"));
}

// Alpha is held between 25 and 255, so a window never goes fully transparent.
TEST(Placement, TransparencyStaysVisible)
{
    const std::pair<int, int> cases[] = {{-1, 25}, {0, 25}, {24, 25}, {25, 25}, {100, 100}, {255, 255}, {256, 255},
                                         {100000, 255}};
    for (auto [in, out] : cases)
        EXPECT_EQ(clampAlpha(in), out) << in;
}
