#include "server/core/startup.h"

#include <gtest/gtest.h>

#include <limits>

using namespace server;

TEST(Startup, PlacementFromTheSettingsIsLimited)
{
    const QRect work(0, 0, 1024, 738);   // bottom edge 738, right edge 1024
    struct Case {
        QString value;
        std::optional<int> top, left, height, width;
    } cases[] = {
        {"10;20;300;600", 10, 20, 300, 600},
        {"5000;-7;100;100", 718, 0, 185, 550},
        {"abc;20", 0, 20, std::nullopt, std::nullopt},
        {";;;", 0, 0, 185, 550},
        {"1;2;300;600;77", 1, 2, 300, 600},
        {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"$10;0x20;2000;3000", 16, 32, 738, 1024},
        {"999999999;-999999999;99999999;99999999", 718, 0, 738, 1024},
        {"0;0;738;1024", 0, 0, 738, 1024},
        {"704;1004", 704, 1004, std::nullopt, std::nullopt},
        {"719;1005", 718, 1004, std::nullopt, std::nullopt},
        {"7", 7, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        const Placement p = parsePlacement(c.value, work);
        EXPECT_EQ(p.top, c.top) << c.value.toStdString();
        EXPECT_EQ(p.left, c.left) << c.value.toStdString();
        EXPECT_EQ(p.height, c.height) << c.value.toStdString();
        EXPECT_EQ(p.width, c.width) << c.value.toStdString();
    }
    EXPECT_EQ(placementText(290, 92, 398, 739), "290;92;398;739");
}

TEST(Startup, TimerIntervalsNeverSpin)
{
    constexpr int kMax = std::numeric_limits<int>::max();
    struct Case {
        qint64 value;
        int unit, fallback, expected;
    } cases[] = {
        {10, 60000, 600000, 600000}, {5, 1000, 5000, 5000},      {1440, 60000, 600000, 86400000},
        {0, 60000, 600000, 600000},  {-3, 1000, 5000, 5000},     {kMax, 60000, 600000, 600000},
        {35792, 60000, 600000, 600000}, {35791, 60000, 600000, 2147460000},
    };
    for (const Case &c : cases)
        EXPECT_EQ(timerInterval(c.value, c.unit, c.fallback), c.expected) << c.value;
}

TEST(Startup, AllowedAddressesSkipInvalidAndLocalEntries)
{
    struct Case {
        QString value;
        QStringList expected;
    } cases[] = {
        {"10.0.0.5;127.0.0.1;abc;10.0.0.5;", {"10.0.0.5", "10.0.0.5"}},
        {"", {}},
        {"10.0.0.7", {"10.0.0.7"}},
        {";;10.0.0.8;;", {"10.0.0.8"}},
        {"256.1.1.1;1.2.3.4", {"1.2.3.4"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(allowedAddresses(c.value), c.expected) << c.value.toStdString();
}

TEST(Startup, LanguageNamesStayInsideTheirFolder)
{
    for (const char *bad : {"", ".", "..", "../Ukr_srv.ini", "/etc/passwd", "sub/Eng_srv.ini", "..\\x_srv.ini"})
        EXPECT_FALSE(isBareFileName(bad)) << bad;
    for (const char *good : {"Ukr_srv.ini", "Eng_SRV.INI", "..Eng_srv.ini"})
        EXPECT_TRUE(isBareFileName(good)) << good;
}
