// A hall's capacity, without a window: how full the hall is and the colour of its count, the
// values the settings file may hold, the text, the bar and the share shown.

#include "monitor/capacity.h"

#include <gtest/gtest.h>

using namespace monitor;

// Each case gives a count, an optional capacity and the near-full percent, and the Fill that
// fillOf must return for them. The colours of the four Fill values are checked after the table.
TEST(Capacity, FillAndColourOfTheCount)
{
    struct Case {
        const char *name;
        qint32 count;
        std::optional<int> capacity;
        int nearPercent;
        Fill fill;
    };
    // Without a capacity, every count is Unlimited, even a negative one. With a capacity, a count
    // at exactly nearPercent of it is Near (90 of 100), and a count at or above the capacity is
    // Full. With NEARFULL 100 the line falls on the capacity, so 99 of 100 stays Below.
    const Case cases[] = {
        {"no capacity", 5000, std::nullopt, 90, Fill::Unlimited},
        {"no capacity, below zero", -3, std::nullopt, 90, Fill::Unlimited},
        {"empty hall", 0, 100, 90, Fill::Below},
        {"below the near line", 89, 100, 90, Fill::Below},
        {"exactly at the near line", 90, 100, 90, Fill::Near},
        {"between the line and the capacity", 99, 100, 90, Fill::Near},
        {"at the capacity", 100, 100, 90, Fill::Full},
        {"above the capacity", 131, 100, 90, Fill::Full},
        {"below zero", -5, 100, 90, Fill::Below},
        // 90 % of 13 is 11.7: 11 is below it, not rounded up to the line; 12 is over it.
        {"a line between whole counts, under it", 11, 13, 90, Fill::Below},
        {"a line between whole counts, over it", 12, 13, 90, Fill::Near},
        {"NEARFULL 100: near and full are one", 99, 100, 100, Fill::Below},
        {"NEARFULL 100, at the capacity", 100, 100, 100, Fill::Full},
        {"NEARFULL 1, empty", 0, 100, 1, Fill::Below},
        {"NEARFULL 1, one visitor", 1, 100, 1, Fill::Near},
        {"capacity 1, empty", 0, 1, 90, Fill::Below},
        {"capacity 1, one visitor", 1, 1, 90, Fill::Full},
        {"the largest capacity, the largest count", 2147483647, kCapacityMax, 90, Fill::Full},
        // 90 % of 9999999 is 8999999.1.
        {"the largest capacity, over the line", 9000000, kCapacityMax, 90, Fill::Near},
        {"the largest capacity, under the line", 8999999, kCapacityMax, 90, Fill::Below},
    };
    // SCOPED_TRACE adds the case name to any failure inside the loop.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fillOf(c.count, c.capacity, c.nearPercent), c.fill);
    }

    // Unlimited and Below share this green. Near must be an exact amber. Full is checked only
    // loosely: its red channel is 0xff and its green channel is under 0x40.
    const QColor green(0x30, 0xff, 0x30);
    EXPECT_EQ(countColour(Fill::Unlimited), green) << "the colour of every window before capacities";
    EXPECT_EQ(countColour(Fill::Below), green);
    const QColor near = countColour(Fill::Near), full = countColour(Fill::Full);
    EXPECT_EQ(near, QColor(0xff, 0xb0, 0x00));
    EXPECT_EQ(full.red(), 0xff);
    EXPECT_LT(full.green(), 0x40);
    // The error display keeps its colour, and it is not the full red.
    EXPECT_EQ(errorColour(), QColor(0xff, 0x40, 0x30));
    // Full and error must differ so that a full hall is not read as an error. Near must also
    // differ from both full and green.
    EXPECT_NE(errorColour(), full);
    EXPECT_NE(near, full);
    EXPECT_NE(near, green);
}

// Both parsers get the same strings. parseCapacity takes whole numbers from 1 to 9999999 and
// allows surrounding spaces. parseNearFull takes only 1 to 100, so "101" and " 120 " give a
// capacity but no near-full value. Both refuse zero, negatives, a leading plus, decimals,
// exponents, hex, the empty string and a percent sign.
TEST(Capacity, ValuesTheFileMayHold)
{
    struct Case {
        const char *value;
        std::optional<int> capacity, nearFull;
    };
    const Case cases[] = {
        {"1", 1, 1},
        {"100", 100, 100},
        {" 120 ", 120, std::nullopt},
        {"9999999", 9999999, std::nullopt},
        {"10000000", std::nullopt, std::nullopt},
        {"99999999999", std::nullopt, std::nullopt},
        {"101", 101, std::nullopt},
        {"0", std::nullopt, std::nullopt},
        {"-5", std::nullopt, std::nullopt},
        {"+5", std::nullopt, std::nullopt},
        {"abc", std::nullopt, std::nullopt},
        {"12.5", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"90%", std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parseCapacity(QString::fromUtf8(c.value)), c.capacity);
        EXPECT_EQ(parseNearFull(QString::fromUtf8(c.value)), c.nearFull);
    }
}

// With a capacity the text is "id: count/capacity". Without one, or for a negative count, the
// count is right-aligned in a fixed-width field after the id.
TEST(Capacity, WhatTheWindowShows)
{
    EXPECT_EQ(capacityCountText("01", 95, 100), "01: 95/100");
    EXPECT_EQ(capacityCountText("01", 1234567, 9999999), "01: 1234567/9999999");
    // As always without a capacity, and for a count below zero.
    EXPECT_EQ(capacityCountText("05", 37, std::nullopt), "05:    37");
    EXPECT_EQ(capacityCountText("05", -5, 100), "05:    -5");

    // The bar is the count in thousandths of the capacity: 95 of 100 gives 950. It is clamped at
    // 1000. It is absent for a negative count or when there is no capacity.
    EXPECT_EQ(barPermille(0, 100), 0);
    EXPECT_EQ(barPermille(95, 100), 950);
    EXPECT_EQ(barPermille(250, 100), 1000) << "no further than the whole bar";
    EXPECT_EQ(barPermille(-5, 100), std::nullopt);
    EXPECT_EQ(barPermille(5, std::nullopt), std::nullopt);

    // 119 * 100 / 120 is 99.17, truncated to 99. 2147483647 * 100 needs more than 32 bits, so the
    // result type is wider than the count's.
    EXPECT_EQ(percentOf(95, 100), 95);
    EXPECT_EQ(percentOf(119, 120), 99) << "cut, not rounded up to a full-looking 100";
    EXPECT_EQ(percentOf(2147483647, 1), 214748364700);
    EXPECT_EQ(percentOf(-5, 100), -5);
}
