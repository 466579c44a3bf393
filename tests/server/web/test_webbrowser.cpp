// The pages in a real headless chromium over a real polling loop with simulated controllers: a
// count changed at a controller reaches the open pages without a reload, the entrance display
// turns amber and red at the lines and back, a hall whose controller falls silent never looks
// valid, and the pages come back by themselves after the server restarts. Screenshots go to
// $OVI_WEB_SCREENSHOTS when it names a folder.

#include "devtools.h"
#include "support/sanitizer.h"
#include "livesite.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

void keep(const QByteArray &png, const QString &name)
{
    const QString dir = qEnvironmentVariable("OVI_WEB_SCREENSHOTS");
    if (dir.isEmpty())
        return;
    QFile f(dir + u'/' + name);
    if (f.open(QIODevice::WriteOnly))
        f.write(png);
}

// The page's text of an element.
QString shown(Chromium &c, const QString &session, const char *id)
{
    return c.Eval(session, QStringLiteral("document.getElementById('%1').textContent").arg(QLatin1String(id))).toString();
}

} // namespace

TEST(WebBrowser, PagesFollowTheControllers)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts chromium: the thread checker cannot follow QProcess's clone()";
    server::HallRegistry halls;
    LiveSite site(3, 1000, halls);
    halls.SetMonitorCapacity("01", 10);
    halls.SetNearFull(80);
    server::web::WebLimits limits;
    limits.anyFreePort = true;
    auto web = std::make_unique<server::web::WebService>(halls, limits);
    server::web::WebSettings settings;
    settings.Port = 1;
    settings.Address = QStringLiteral("127.0.0.1");
    ASSERT_EQ(web->Start(settings).kind, server::web::WebFailure::None);
    const quint16 port = web->Port();
    // When the totals of each round were published; the page's delay is counted from there.
    QElapsedTimer clock;
    clock.start();
    qint64 publishedAt = 0;
    qint32 published = -1;
    quint64 publishedRound = 0;
    site.AfterTotals = [&] {
        QString name;
        qint32 count = 0, state = 0;
        halls.GetMonitorEntry("01", name, count, state);
        if (count != published) {
            published = count;
            publishedAt = clock.elapsed();
            publishedRound = site.loop->RoundsDone;
        }
        if (web)
            web->Refresh();
    };
    site.SetCount(1, 2);
    ASSERT_TRUE(site.Start());

    Chromium chromium;
    ASSERT_TRUE(chromium.Start());
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    const QString door = chromium.Open(base + "/hall/01?lang=en", 390, 844);
    const QString list = chromium.Open(base + "/?lang=ru", 1920, 1080);
    ASSERT_TRUE(chromium.WaitFor(door, "document.getElementById('count').textContent === '2'"));
    EXPECT_EQ(shown(chromium, door, "word"), "Come in");
    EXPECT_EQ(chromium.Eval(door, "document.body.dataset.fill").toString(), "below");

    // Each line crossed at the controller shows on the open page within the round after it.
    struct Step {
        int count;
        const char *fill;
        const char *word;
    } steps[] = {{8, "near", "Come in"}, {10, "full", "Please wait"}, {12, "full", "Please wait"},
                 {3, "below", "Come in"}, {7, "below", "Come in"}};
    const double navigated = chromium.Eval(door, "performance.timeOrigin").toDouble();
    for (const Step &s : steps) {
        const quint64 roundsBefore = site.loop->RoundsDone;
        site.SetCount(1, s.count);
        ASSERT_TRUE(chromium.WaitFor(door, QStringLiteral("document.getElementById('count').textContent === '%1'").arg(s.count)));
        const qint64 seenAt = clock.elapsed();
        // The round under way when the count changed may have read it already; the next one has.
        // Counted when the totals were published, not when the page was looked at: a busy browser
        // is slow to answer the test, not to show the count.
        EXPECT_LE(publishedRound - roundsBefore, 2u) << s.count;
        std::printf("count %d: on the page %lld ms after the round's totals\n", s.count,
                    static_cast<long long>(seenAt - publishedAt));
        EXPECT_EQ(chromium.Eval(door, "document.body.dataset.fill").toString(), QString::fromLatin1(s.fill));
        EXPECT_EQ(shown(chromium, door, "word"), QString::fromLatin1(s.word));
        EXPECT_EQ(shown(chromium, door, "capacity"), " / 10");
    }
    // Never reloaded.
    EXPECT_EQ(chromium.Eval(door, "performance.timeOrigin").toDouble(), navigated);
    ASSERT_TRUE(chromium.WaitFor(list, "document.querySelector('#hall-01 .count').textContent === '7'"));
    EXPECT_EQ(chromium.Eval(list, "document.querySelector('#hall-01').dataset.fill").toString(), "below");
    EXPECT_EQ(chromium.Eval(list, "document.querySelector('#hall-01 .of').textContent").toString(), QStringLiteral(" из 10"));

    // The entrance display fills any screen without scrolling, upright and on its side.
    const QString fits = QStringLiteral("document.documentElement.scrollHeight <= window.innerHeight"
                                        " && document.documentElement.scrollWidth <= window.innerWidth");
    site.SetCount(1, 9);
    ASSERT_TRUE(chromium.WaitFor(door, "document.body.dataset.fill === 'near'"));
    for (const auto &[w, h] : {std::pair{390, 844}, std::pair{844, 390}, std::pair{1920, 1080}, std::pair{768, 1024}}) {
        chromium.Resize(door, w, h);
        EXPECT_TRUE(chromium.WaitFor(door, fits)) << w << "x" << h;
        keep(chromium.Screenshot(door), QStringLiteral("hall-near-%1x%2.png").arg(w).arg(h));
    }
    chromium.Resize(door, 390, 844);
    site.SetCount(1, 10);
    ASSERT_TRUE(chromium.WaitFor(door, "document.body.dataset.fill === 'full'"));
    keep(chromium.Screenshot(door), QStringLiteral("hall-full-390x844.png"));
    chromium.Resize(door, 1920, 1080);
    keep(chromium.Screenshot(door), QStringLiteral("hall-full-1920x1080.png"));

    // A controller that stops answering: its hall is marked, never shown as a valid count.
    site.line.setFault(LiveSite::number(2), sim::AnyCommand, {sim::Fault::Silent, 0, {}});
    ASSERT_TRUE(chromium.WaitFor(list, "document.querySelector('#hall-02').dataset.valid === 'false'"));
    EXPECT_TRUE(chromium.Eval(list, "document.querySelector('#hall-02 .state').textContent").toString().startsWith(
        QStringLiteral("Счёт не действителен с ")));
    // The halls page uses the whole of a TV's screen; a hall's number never wraps, at any size.
    const QString usesScreen = QStringLiteral(
        "(() => { const r = [...document.querySelectorAll('.hall')].map(e => e.getBoundingClientRect());"
        " return Math.max(...r.map(b => b.right)) > 0.9 * innerWidth && Math.max(...r.map(b => b.bottom)) > 0.8 * innerHeight; })()");
    const QString numbersOnOneLine = QStringLiteral(
        "[...document.querySelectorAll('.hall .num')].every(e => { const r = document.createRange();"
        " r.selectNodeContents(e); return r.getClientRects().length === 1; })");
    halls.RenameMonitor("03", QStringLiteral("Большой выставочный зал современного искусства"));
    web->Refresh();
    ASSERT_TRUE(chromium.WaitFor(list, "document.querySelector('#hall-03 .hname').textContent.startsWith('Большой')"));
    EXPECT_TRUE(chromium.WaitFor(list, usesScreen));
    EXPECT_TRUE(chromium.Eval(list, numbersOnOneLine).toBool());
    keep(chromium.Screenshot(list), QStringLiteral("halls-1920x1080.png"));
    chromium.Resize(list, 390, 844);
    EXPECT_TRUE(chromium.WaitFor(list, numbersOnOneLine));
    chromium.Resize(list, 280, 600);
    EXPECT_TRUE(chromium.WaitFor(list, numbersOnOneLine));
    chromium.Resize(list, 390, 844);
    keep(chromium.Screenshot(list), QStringLiteral("halls-390x844.png"));
    const QString silentDoor = chromium.Open(base + "/hall/02?lang=ru", 390, 844);
    ASSERT_TRUE(chromium.WaitFor(silentDoor, "document.body.dataset.fill === 'invalid'"));
    EXPECT_EQ(shown(chromium, silentDoor, "word"), QStringLiteral("Нет данных"));
    EXPECT_EQ(shown(chromium, silentDoor, "count"), QStringLiteral("—"));
    keep(chromium.Screenshot(silentDoor), QStringLiteral("hall-invalid-390x844.png"));

    // The server restarts: the pages say they lost it, then come back by themselves. While the
    // link stays lost a door shows one wording, whichever way the page heard of the loss (a
    // stream that failed, one gone silent, a new stream): every text shown then is recorded, and
    // every stream the page opens counted.
    const QString record = QStringLiteral(
        "window.shownWhileLost = new Set(); window.streamsOpened = 0;"
        "const Opened = EventSource; window.EventSource = Object.assign(function (url) { ++streamsOpened; return new Opened(url); },"
        " {CONNECTING: 0, OPEN: 1, CLOSED: 2});"
        "new MutationObserver(() => { if (document.body.dataset.link === 'lost') shownWhileLost.add("
        "['word', 'note', 'count', 'capacity', 'link'].map(id => document.getElementById(id).textContent).join('|')); })"
        ".observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true}); true");
    ASSERT_TRUE(chromium.Eval(door, record).toBool());
    ASSERT_TRUE(chromium.Eval(silentDoor, record).toBool());
    web.reset();
    ASSERT_TRUE(chromium.WaitFor(door, "document.body.dataset.fill === 'invalid'"));
    // The cards say since when, until the page gives up on the stream.
    ASSERT_TRUE(chromium.WaitFor(list, "document.querySelector('#hall-01').dataset.valid === 'false'"));
    EXPECT_TRUE(chromium.Eval(list, "document.querySelector('#hall-01 .state').textContent").toString().startsWith(
        QStringLiteral("Счёт не действителен с ")));
    // Two new streams: the first stream failed, then the page gave up on it and tried again.
    for (const QString &d : {door, silentDoor})
        ASSERT_TRUE(chromium.WaitFor(d, "streamsOpened >= 2 && document.body.dataset.link === 'lost'"));
    // Nothing of the last state stays on the door ("full", its figures); one wording throughout.
    EXPECT_EQ(chromium.Eval(door, "[...shownWhileLost].join('\\n')").toString(),
              QStringLiteral("No connection||—||No connection to the server, waiting…"));
    EXPECT_EQ(chromium.Eval(silentDoor, "[...shownWhileLost].join('\\n')").toString(),
              QStringLiteral("Нет связи||—||Нет связи с сервером, ждём…"));
    site.SetCount(1, 4);
    limits.anyFreePort = false;
    web = std::make_unique<server::web::WebService>(halls, limits);
    settings.Port = port;
    ASSERT_EQ(web->Start(settings).kind, server::web::WebFailure::None);
    ASSERT_TRUE(chromium.WaitFor(door, "document.getElementById('count').textContent === '4'"));
    EXPECT_EQ(chromium.Eval(door, "document.body.dataset.fill").toString(), "below");
    EXPECT_EQ(chromium.Eval(door, "performance.timeOrigin").toDouble(), navigated);
    site.Stop();
}
