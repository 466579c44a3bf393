// The real server hung (SIGSTOP): no count it shows is valid before a new round after it; and,
// with an entrance display and the halls page open in a real headless chromium, both pages go
// grey "No connection", with nothing of the last state, once the server's heartbeats stop coming,
// stay so while it is stopped, come back by themselves within moments of SIGCONT, and show counts
// again with the next round.

#include "../service/linkclient.h"
#include "devtools.h"
#include "platform/text/cp1251.h"
#include "support/sanitizer.h"
#include "support/serverfixture.h"
#include "tools/controller-sim/controllersim.h"
#include "tools/sample-db/sampledb.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <map>
#include <memory>
#include <random>

using namespace testsupport;

namespace {

class WebStall : public ServerProgramFixture {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(installServer()); }

    // The server on the sample database polling the simulated line, its page on 127.0.0.1 at a
    // port tried at random: a port another program holds is logged, and another is tried. With
    // monitorPort the monitors' service listens too, at a port tried the same way.
    quint16 launchWithPage(std::unique_ptr<Child> &p, const sim::ControllerSim &line, quint16 *monitorPort = nullptr)
    {
        sample::createSampleDatabase(dir.filePath("sample"));
        ini::IniFile(dir.filePath("aliases.ini")).writeString("ALIASES", "Demo", dir.filePath("sample"));
        std::mt19937 random(std::random_device{}());
        for (int attempt = 0; attempt < 20; ++attempt) {
            const quint16 port = quint16(std::uniform_int_distribution<int>(20000, 60000)(random));
            QFile::remove(dir.filePath("config_srv.ini"));
            QFile::remove(dir.filePath("connect.log"));
            ini::IniFile config(dir.filePath("config_srv.ini"));
            config.writeString("LANGUAGE", "LANG", "Eng_srv.ini");
            if (monitorPort) {
                *monitorPort = quint16(std::uniform_int_distribution<int>(20000, 60000)(random));
                config.writeString("MAIN", "PORT", QString::number(*monitorPort));
            } else {
                config.writeString("MAIN", "PORT", "70000"); // the monitors' service does not listen
            }
            config.writeString("DATABASE", "ALIAS", "Demo");
            config.writeString("MAIN", "RUNNING", "YES");
            config.writeString("MAIN", "GETCOUNTS", "YES");
            config.writeString("TIMEOPT", "TIMETOGETCOUNTERS", "1");
            config.writeString("SERIAL", "COM3", line.devicePath());
            config.writeString("WEB", "PORT", QString::number(port));
            config.writeString("WEB", "ADDRESS", "127.0.0.1");
            p = std::make_unique<Child>();
            launch(*p, {"OVIMETRA_ALIASES=" + dir.filePath("aliases.ini")});
            QString log;
            pumpUntil([&] {
                log = text::fromCp1251(readAll(dir.filePath("connect.log")));
                return log.contains("The halls page is open at") || log.contains("The halls page is off") || !p->running();
            }, eventLimitMs);
            if (log.contains("The halls page is open at"))
                return port;
            p->signal(SIGTERM);
            p->waitForExit(eventLimitMs);
            if (!log.contains("is in use by another program"))
                break;
        }
        return 0;
    }
};

// A GET's body over a connection of its own; empty when the server did not answer.
QByteArray webGet(quint16 port, const char *path)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    if (!s.waitForConnected(eventLimitMs))
        return {};
    s.write(QByteArray("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(eventLimitMs)) {
    }
    const QByteArray all = s.readAll();
    const qsizetype body = all.indexOf("\r\n\r\n");
    return body < 0 ? QByteArray() : all.mid(body + 4);
}

qint64 roundsOf(const QByteArray &metrics)
{
    for (const QByteArray &line : metrics.split('\n'))
        if (line.startsWith("ovimetra_polling_rounds_total "))
            return line.mid(30).toLongLong();
    return -1;
}

// Whether /api/halls or /metrics shows a valid hall.
bool anyHallValid(const QByteArray &answer)
{
    if (answer.contains("\"valid\":true"))
        return true;
    for (const QByteArray &line : answer.split('\n'))
        if (line.startsWith("ovimetra_hall_valid{") && line.endsWith(" 1"))
            return true;
    return false;
}

} // namespace

// The real server stopped for 10 s and let go on: from the first answer after it, no hall is
// valid until a round queued after the stop has given its totals; then they are again. Each
// /api/halls is fetched before the /metrics that says how many rounds there were, so a valid
// hall beside a count of rounds not past the one before the stop is always a stale count.
TEST_F(WebStall, AfterAStopOfTheProcessNoCountIsValidBeforeANewRound)
{
    sim::ControllerSim line;
    line.addController("01", "000001");
    line.addController("02", "000002");
    std::unique_ptr<Child> server;
    const quint16 port = launchWithPage(server, line);
    ASSERT_NE(port, 0) << text::fromCp1251(readAll(dir.filePath("connect.log"))).toStdString();
    ASSERT_TRUE(pumpUntil([&] { return anyHallValid(webGet(port, "/api/halls")); }, eventLimitMs));

    const qint64 before = roundsOf(webGet(port, "/metrics"));
    ASSERT_GT(before, 0);
    QElapsedTimer stopped;
    server->signal(SIGSTOP);
    stopped.start();
    pumpUntil([&] { return stopped.elapsed() >= 10000; }, 10000);
    server->signal(SIGCONT);

    int stale = 0;
    qint64 rounds = before;
    bool validAgain = false;
    QElapsedTimer resumed;
    resumed.start();
    while (!validAgain && resumed.elapsed() < eventLimitMs) {
        const QByteArray halls = webGet(port, "/api/halls");
        const QByteArray metrics = webGet(port, "/metrics");
        rounds = roundsOf(metrics);
        ASSERT_GE(rounds, before) << metrics.constData();
        if (rounds <= before) {
            ++stale;
            EXPECT_FALSE(anyHallValid(halls)) << "round " << rounds << ": " << halls.constData();
            EXPECT_FALSE(anyHallValid(metrics)) << "round " << rounds << ":\n" << metrics.constData();
        }
        validAgain = anyHallValid(halls) && anyHallValid(metrics);
    }
    std::printf("%d answers before the first round after the stop; valid again after %lld ms, %lld rounds on\n",
                stale, static_cast<long long>(resumed.elapsed()), static_cast<long long>(rounds - before));
    EXPECT_TRUE(validAgain) << "the counts come back with the rounds";

    server->signal(SIGTERM);
    ASSERT_TRUE(server->waitForExit(eventLimitMs));
}

// The same for a monitor connected through the stop: the hall list it asked for while the
// process was stopped, and every one after, has no hall valid (the link's own "no data" state)
// until a round queued after the stop has given its totals; then every hall is valid again.
TEST_F(WebStall, AfterAStopOfTheProcessAMonitorIsToldNoCountBeforeANewRound)
{
    sim::ControllerSim line;
    line.addController("01", "000001");
    line.addController("02", "000002");
    std::unique_ptr<Child> server;
    quint16 monitorPort = 0;
    const quint16 port = launchWithPage(server, line, &monitorPort);
    ASSERT_NE(port, 0) << text::fromCp1251(readAll(dir.filePath("connect.log"))).toStdString();

    LinkClient monitor;
    ASSERT_TRUE(monitor.connectAnonymous(monitorPort));
    using Halls = std::map<QString, std::pair<qint32, qint32>>;   // id -> count, state
    const auto halls = [](const LinkClient::Answer &answer) {
        Halls out;
        for (const auto &r : answer.records)
            if (const auto m = ovlink::DecodeMonitorRecord(r.payload))
                out[m->Id] = {m->Count, m->State};
        return out;
    };
    const auto anyValid = [](const Halls &h) {
        return std::any_of(h.begin(), h.end(), [](const auto &e) { return e.second.second == 0; });
    };
    const auto allValid = [](const Halls &h) {
        return !h.empty() && std::all_of(h.begin(), h.end(), [](const auto &e) { return e.second.second == 0; });
    };
    Halls last;
    ASSERT_TRUE(pumpUntil([&] { return allValid(last = halls(monitor.request(ovlink::HallListRequest()))); }, eventLimitMs));

    const qint64 before = roundsOf(webGet(port, "/metrics"));
    ASSERT_GT(before, 0);
    QElapsedTimer stopped;
    server->signal(SIGSTOP);
    stopped.start();
    pumpUntil([&] { return stopped.elapsed() >= 5000; }, 5000);
    // Asked while stopped: answered as soon as the process goes on, before or beside the round.
    ASSERT_TRUE(monitor.send(ovlink::HallListRequest()));
    pumpUntil([&] { return stopped.elapsed() >= 10000; }, 10000);
    server->signal(SIGCONT);

    int stale = 0;
    qint64 rounds = before;
    bool validAgain = false;
    QElapsedTimer resumed;
    resumed.start();
    LinkClient::Answer answer = monitor.readAnswer();
    while (resumed.elapsed() < eventLimitMs) {
        ASSERT_EQ(answer.byte, ovlink::kByteBlock) << "the monitor's connection lasts through the stop";
        const Halls now = halls(answer);
        ASSERT_EQ(now.size(), last.size());
        // Asked for after the answer: a round count not past the one before the stop means the
        // answer came before any new round.
        rounds = roundsOf(webGet(port, "/metrics"));
        ASSERT_GE(rounds, before);
        if (rounds <= before) {
            ++stale;
            EXPECT_FALSE(anyValid(now)) << "round " << rounds << ": a count from before the stop shown as valid";
            for (const auto &[id, hall] : now)
                EXPECT_EQ(hall.second, ovlink::code::NoData) << id.toStdString();
        }
        if ((validAgain = allValid(now)))
            break;
        answer = monitor.request(ovlink::HallListRequest());
    }
    std::printf("%d monitor answers before the first round after the stop; valid again after %lld ms, %lld rounds on\n",
                stale, static_cast<long long>(resumed.elapsed()), static_cast<long long>(rounds - before));
    EXPECT_TRUE(validAgain) << "the counts come back with the rounds";

    server->signal(SIGTERM);
    ASSERT_TRUE(server->waitForExit(eventLimitMs));
}

TEST_F(WebStall, AHungServerGreysThePagesAndTheyComeBack)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts chromium: the thread checker cannot follow QProcess's clone()";
    sim::ControllerSim line;
    line.addController("01", "000001");
    line.addController("02", "000002");
    std::unique_ptr<Child> server;
    const quint16 port = launchWithPage(server, line);
    ASSERT_NE(port, 0) << text::fromCp1251(readAll(dir.filePath("connect.log"))).toStdString();

    Chromium chromium;
    ASSERT_TRUE(chromium.Start());
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    const QString door = chromium.Open(base + "/hall/01?lang=en", 390, 844);
    const QString list = chromium.Open(base + "/?lang=ru", 1280, 800);
    const QString coloured = QStringLiteral("['below', 'unlimited', 'near', 'full'].includes(document.body.dataset.fill)");
    const QString listed = QStringLiteral("document.body.dataset.link === 'live'"
                                          " && document.querySelector('#hall-01')?.dataset.valid === 'true'");
    ASSERT_TRUE(chromium.WaitFor(door, coloured));
    ASSERT_TRUE(chromium.WaitFor(list, listed));
    const double navigated = chromium.Eval(door, "performance.timeOrigin").toDouble();

    const QString doorSilent = QStringLiteral("document.body.dataset.link === 'lost' && document.body.dataset.fill === 'invalid'");
    const QString listSilent = QStringLiteral("document.body.dataset.link === 'lost' && !document.querySelector('.hall')");
    const auto doorShowsNothingOld = [&] {
        for (const auto &[id, text] : {std::pair{"word", "No connection"}, std::pair{"count", "—"},
                                       std::pair{"capacity", ""}, std::pair{"note", ""}})
            EXPECT_EQ(chromium.Eval(door, QStringLiteral("document.getElementById('%1').textContent").arg(id)).toString(),
                      QString::fromUtf8(text))
                << id;
        EXPECT_EQ(chromium.Eval(list, "document.getElementById('notice').textContent").toString(), QStringLiteral("Нет связи"));
        EXPECT_EQ(chromium.Eval(list, "document.getElementById('updated').textContent").toString(), QStringLiteral("—"));
    };

    // How long after since the door and the halls page met their conditions (-1: never).
    const auto reached = [&](const QString &doorCondition, const QString &listCondition, const QElapsedTimer &since) {
        const qint64 doorAt = chromium.WaitFor(door, doorCondition) ? since.elapsed() : -1;
        const qint64 listAt = chromium.WaitFor(list, listCondition) ? since.elapsed() : -1;
        return std::pair{doorAt, listAt};
    };

    QElapsedTimer stopped;
    server->signal(SIGSTOP);
    stopped.start();
    const auto [doorGrey, listGrey] = reached(doorSilent, listSilent, stopped);
    std::printf("grey after %lld ms (door) and %lld ms (halls)\n", static_cast<long long>(doorGrey),
                static_cast<long long>(listGrey));
    EXPECT_TRUE(doorGrey >= 0 && doorGrey <= 10000) << doorGrey;
    EXPECT_TRUE(listGrey >= 0 && listGrey <= 10000) << listGrey;
    doorShowsNothingOld();
    // The stop lasts 20 s: the pages stay grey, trying again, for all of it.
    pumpUntil([&] { return stopped.elapsed() >= 20000; }, 20000);
    EXPECT_TRUE(chromium.Eval(door, doorSilent).toBool());
    EXPECT_TRUE(chromium.Eval(list, listSilent).toBool());
    doorShowsNothingOld();

    QElapsedTimer resumed;
    server->signal(SIGCONT);
    resumed.start();
    // Live again at once with what the server says now; the counts are valid again only once a
    // round after the stop has given its totals (the round's time, not the page's).
    const QString live = QStringLiteral("document.body.dataset.link === 'live'");
    const auto [doorBack, listBack] = reached(live, live + " && !!document.querySelector('#hall-01')", resumed);
    std::printf("back after %lld ms (door) and %lld ms (halls)\n", static_cast<long long>(doorBack),
                static_cast<long long>(listBack));
    EXPECT_TRUE(doorBack >= 0 && doorBack <= 2000) << doorBack;
    EXPECT_TRUE(listBack >= 0 && listBack <= 2000) << listBack;
    EXPECT_NE(chromium.Eval(door, "document.getElementById('word').textContent").toString(), "No connection");
    EXPECT_EQ(chromium.Eval(list, "document.getElementById('notice').textContent").toString(), "");
    const auto [doorCounted, listCounted] = reached(coloured + " && " + live, listed, resumed);
    std::printf("counted again after %lld ms (door) and %lld ms (halls)\n", static_cast<long long>(doorCounted),
                static_cast<long long>(listCounted));
    EXPECT_GE(doorCounted, 0);
    EXPECT_GE(listCounted, 0);
    // By themselves: never reloaded.
    EXPECT_EQ(chromium.Eval(door, "performance.timeOrigin").toDouble(), navigated);

    server->signal(SIGTERM);
    ASSERT_TRUE(server->waitForExit(eventLimitMs));
}
