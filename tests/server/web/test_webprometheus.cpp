// Debian's prometheus scrapes the server's /metrics with the key, and its query interface gives
// the count the server has; the README's scrape configuration and rules work as printed against
// a site whose certificate the test made; and a Stop is seen by the first scrape after it and on
// an open page at once. Prometheus binds a port of its own choosing (127.0.0.1:0) and says which
// in its log, so no port is guessed.

#include "devtools.h"
#include "livesite.h"
#include "server/service/hallregistry.h"
#include "server/web/webservice.h"
#include "support/pump.h"
#include "support/sanitizer.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.flush();
}

// A prometheus of the test's own on 127.0.0.1, with its query interface.
class Prometheus {
public:
    ~Prometheus()
    {
        process_.terminate();
        process_.waitForFinished(eventLimitMs);
    }
    // Starts it on config (written into dir as prometheus.yml); false with its log when it did not listen.
    bool Start(const QString &dir, const QByteArray &config)
    {
        const QString file = dir + QStringLiteral("/prometheus.yml");
        if (!writeFile(file, config))
            return false;
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QStringLiteral("prometheus"),
                       {QStringLiteral("--config.file=") + file, QStringLiteral("--storage.tsdb.path=") + dir + "/data",
                        QStringLiteral("--web.listen-address=127.0.0.1:0")});
        static const QRegularExpression listening(QStringLiteral("msg=\"Listening on\" address=127\\.0\\.0\\.1:(\\d+)"));
        pumpUntil([&] {
            log += process_.readAll();
            const QRegularExpressionMatch m = listening.match(QString::fromUtf8(log));
            port_ = m.hasMatch() ? quint16(m.captured(1).toUInt()) : 0;
            return port_ != 0 || process_.state() == QProcess::NotRunning;
        }, eventLimitMs);
        net_.setProxy(QNetworkProxy::NoProxy);
        return port_ != 0;
    }
    QJsonObject Get(const QString &path, const QString &query = {})
    {
        QUrl url(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path));
        if (!query.isEmpty()) {
            QUrlQuery q;
            q.addQueryItem(QStringLiteral("query"), query);
            url.setQuery(q);
        }
        QNetworkReply *reply = net_.get(QNetworkRequest(url));
        pumpUntil([&] { return reply->isFinished(); }, eventLimitMs);
        const QJsonObject data = QJsonDocument::fromJson(reply->readAll()).object()["data"].toObject();
        reply->deleteLater();
        return data;
    }
    QJsonArray Query(const QString &query) { return Get(QStringLiteral("/api/v1/query"), query)["result"].toArray(); }
    // The value of the query's first sample as text; empty while there is none.
    QString Value(const QString &query)
    {
        const QJsonArray result = Query(query);
        return result.isEmpty() ? QString() : result[0].toObject()["value"].toArray()[1].toString();
    }
    // The alert's state ("pending", "firing"); empty while it is not active.
    QString AlertState(const QString &name)
    {
        for (const QJsonValue &a : Get(QStringLiteral("/api/v1/alerts"))["alerts"].toArray())
            if (a.toObject()["labels"].toObject()["alertname"].toString() == name)
                return a.toObject()["state"].toString();
        return {};
    }
    QByteArray log;

private:
    QProcess process_;
    QNetworkAccessManager net_;
    quint16 port_ = 0;
};

// The text of the README's fenced block that starts with the line first.
QByteArray readmeBlock(const QByteArray &first)
{
    QFile f(QStringLiteral(OVI_SOURCE_DIR "/README.md"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = f.readAll();
    const qsizetype start = text.indexOf("\n" + first + "\n");
    const qsizetype end = text.indexOf("\n```", start + 1);
    return start < 0 || end < 0 ? QByteArray() : text.mid(start + 1, end - start);
}

// A self-signed certificate for 127.0.0.1 and its key, made by openssl.
bool makeCertificate(const QString &certificate, const QString &key)
{
    QProcess o;
    o.start(QStringLiteral("openssl"), {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                                        "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2", "-keyout", key, "-out",
                                        certificate});
    return o.waitForFinished(eventLimitMs) && o.exitCode() == 0;
}

} // namespace

TEST(WebPrometheus, ScrapesTheCounts)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts prometheus: the thread checker cannot follow QProcess's clone()";
    server::HallRegistry halls;
    halls.AddOrUpdateMonitor("01", QStringLiteral("Главный зал"), 42, 0);
    halls.AddOrUpdateMonitor("02", "Small", 0, 2512);
    halls.SetMonitorCapacity("01", 50);
    server::web::WebLimits limits;
    limits.anyFreePort = true;
    limits.refreshMs = 50;
    server::web::WebService web(halls, limits);
    server::web::WebSettings settings;
    settings.Port = 1;
    settings.Address = QStringLiteral("127.0.0.1");
    settings.Key = "scrape-key";
    ASSERT_EQ(web.Start(settings).kind, server::web::WebFailure::None);

    QTemporaryDir dir;
    Prometheus prometheus;
    ASSERT_TRUE(prometheus.Start(dir.path(), QStringLiteral("global:\n  scrape_interval: 1s\n"
                                                            "scrape_configs:\n"
                                                            "  - job_name: ovimetra\n"
                                                            "    authorization:\n      credentials: scrape-key\n"
                                                            "    static_configs:\n"
                                                            "      - targets: ['127.0.0.1:%1']\n        labels:\n          site: test\n")
                                                 .arg(web.Port())
                                                 .toUtf8()))
        << prometheus.log.toStdString();

    EXPECT_TRUE(pumpUntil([&] { return prometheus.Value(QStringLiteral("ovimetra_hall_visitors{hall=\"01\"}")) == "42"; },
                          eventLimitMs));
    EXPECT_EQ(prometheus.Value(QStringLiteral("ovimetra_hall_capacity{hall=\"01\",site=\"test\"}")), "50");
    EXPECT_EQ(prometheus.Value(QStringLiteral("ovimetra_hall_valid{hall=\"02\"}")), "0");
    EXPECT_EQ(prometheus.Value(QStringLiteral("up{job=\"ovimetra\"}")), "1");
    // A new count at the server is what the next scrape gives.
    halls.SetMonitorValue("01", 51);
    EXPECT_TRUE(pumpUntil([&] { return prometheus.Value(QStringLiteral("ovimetra_hall_visitors{hall=\"01\"}")) == "51"; },
                          eventLimitMs));
    EXPECT_EQ(prometheus.Value(QStringLiteral("ovimetra_hall_full{hall=\"01\"}")), "1");
}

// The README's [WEB] block read as the server reads its settings, and its prometheus.yml and rules
// as printed: only the targets, the port, the file paths and (to be quick) the intervals differ.
TEST(WebPrometheus, TheReadmeSnippetsWorkAsPrinted)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts prometheus: the thread checker cannot follow QProcess's clone()";
    QTemporaryDir dir;
    const QString certificate = dir.filePath("web.crt"), key = dir.filePath("web.key");
    ASSERT_TRUE(makeCertificate(certificate, key));

    QByteArray web = readmeBlock("[WEB]");
    ASSERT_FALSE(web.isEmpty());
    web.replace("\nADDRESS=\n", "\nADDRESS=127.0.0.1\n");
    web.replace("/etc/ovimetra/web.crt", certificate.toUtf8());
    web.replace("/etc/ovimetra/web.key", key.toUtf8());
    ASSERT_TRUE(writeFile(dir.filePath("config_srv.ini"), web));
    const server::web::WebConfig config = server::web::ReadWebSettings(dir.filePath("config_srv.ini"));
    EXPECT_EQ(config.settings.Port, 8080);
    EXPECT_EQ(config.settings.Key, "a-long-random-text");
    EXPECT_EQ(config.settings.Certificate, certificate);

    server::HallRegistry halls;
    halls.AddOrUpdateMonitor("01", QStringLiteral("Главный зал"), 12, 0);
    halls.SetMonitorCapacity("01", 10);
    server::web::WebLimits limits;
    limits.anyFreePort = true; // not the README's 8080, which another program may hold
    server::web::WebService service(halls, limits);
    const server::web::WebFailure failure = service.Start(config.settings);
    ASSERT_EQ(failure.kind, server::web::WebFailure::None) << failure.key.toStdString() << failure.reason.toStdString();
    ASSERT_TRUE(service.Secure());

    QByteArray yml = readmeBlock("# prometheus.yml");
    QByteArray rules = readmeBlock("# ovimetra-rules.yml");
    ASSERT_FALSE(yml.isEmpty());
    ASSERT_FALSE(rules.isEmpty());
    const QByteArray target = "127.0.0.1:" + QByteArray::number(service.Port());
    ASSERT_TRUE(yml.contains("museum-north.example:8080") && yml.contains("ca_file: /etc/prometheus/ovimetra-sites.crt"));
    yml.replace("museum-north.example:8080", target).replace("museum-south.example:8080", target);
    yml.replace("/etc/prometheus/ovimetra-sites.crt", certificate.toUtf8());
    // The README's intervals, shortened for the test.
    ASSERT_TRUE(yml.contains("  scrape_interval: 10s\n") && yml.contains("  scrape_timeout: 5s\n")
                && yml.contains("  evaluation_interval: 10s\n"));
    yml.replace("  scrape_interval: 10s\n", "  scrape_interval: 1s\n").replace("  scrape_timeout: 5s\n", "  scrape_timeout: 1s\n");
    yml.replace("  evaluation_interval: 10s\n", "  evaluation_interval: 1s\n");
    ASSERT_TRUE(writeFile(dir.filePath("ovimetra-rules.yml"), rules));
    Prometheus prometheus;
    ASSERT_TRUE(prometheus.Start(dir.path(), yml)) << prometheus.log.toStdString();

    EXPECT_TRUE(pumpUntil([&] { return prometheus.Value(QStringLiteral("up{site=\"north\"}")) == "1"; }, eventLimitMs))
        << prometheus.log.toStdString();
    // Each target is scraped on its own time: the second may come a little later.
    EXPECT_TRUE(pumpUntil([&] { return prometheus.Value(QStringLiteral("ovimetra_hall_full{hall=\"01\",site=\"south\"}")) == "1"; },
                          eventLimitMs));
    EXPECT_TRUE(pumpUntil([&] { return prometheus.AlertState(QStringLiteral("HallFull")) == "pending"; }, eventLimitMs));
    EXPECT_EQ(prometheus.AlertState(QStringLiteral("HallCountNotValid")), "");
}

// Stop and Start with an entrance display open and Prometheus scraping: the first scrape after
// Stop has every hall not valid, the page at once shows nothing of the last state, and after the
// start no hall shows a count until its first round.
TEST(WebPrometheus, StopAndStartWithAPageOpen)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts prometheus and chromium: the thread checker cannot follow QProcess's clone()";
    server::HallRegistry halls;
    LiveSite site(2, 300, halls);
    halls.SetMonitorCapacity("01", 10);
    server::web::WebLimits limits;
    limits.anyFreePort = true;
    limits.refreshMs = 50;
    server::web::WebService web(halls, limits);
    server::web::WebSettings settings;
    settings.Port = 1;
    settings.Address = QStringLiteral("127.0.0.1");
    ASSERT_EQ(web.Start(settings).kind, server::web::WebFailure::None);
    site.AfterTotals = [&] { web.Refresh(); };
    site.SetCount(1, 12);
    site.SetCount(2, 3);

    QTemporaryDir dir;
    Prometheus prometheus;
    ASSERT_TRUE(prometheus.Start(dir.path(), QStringLiteral("global:\n  scrape_interval: 1s\n"
                                                            "scrape_configs:\n"
                                                            "  - job_name: ovimetra\n"
                                                            "    static_configs:\n"
                                                            "      - targets: ['127.0.0.1:%1']\n")
                                                 .arg(web.Port())
                                                 .toUtf8()))
        << prometheus.log.toStdString();
    Chromium chromium;
    ASSERT_TRUE(chromium.Start());
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(web.Port());
    const QString door = chromium.Open(base + "/hall/01?lang=en", 390, 844);
    const QString list = chromium.Open(base + "/?lang=en", 1920, 1080);

    ASSERT_TRUE(site.Start());
    ASSERT_TRUE(chromium.WaitFor(door, "document.body.dataset.fill === 'full'"));
    ASSERT_TRUE(pumpUntil([&] { return prometheus.Value(QStringLiteral("ovimetra_hall_valid{hall=\"01\"}")) == "1"; },
                          eventLimitMs));

    // Stop: the first scrape that began after it has every hall not valid.
    const double stoppedAt = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    site.Stop();
    const auto samplesAfterStop = [&](const QString &metric) {
        std::vector<QString> values;
        for (const QJsonValue &series : prometheus.Query(metric + QStringLiteral("[30s]")))
            for (const QJsonValue &v : series.toObject()["values"].toArray())
                if (v.toArray()[0].toDouble() > stoppedAt)
                    values.push_back(v.toArray()[1].toString());
        return values;
    };
    ASSERT_TRUE(pumpUntil([&] { return !samplesAfterStop(QStringLiteral("ovimetra_hall_valid{hall=\"01\"}")).empty(); },
                          eventLimitMs));
    for (const char *hall : {"01", "02"})
        EXPECT_EQ(samplesAfterStop(QStringLiteral("ovimetra_hall_valid{hall=\"%1\"}").arg(hall)).at(0), "0") << hall;
    // The README's HallCountNotValid expression holds for both halls.
    EXPECT_EQ(prometheus.Query(QStringLiteral("ovimetra_hall_valid == 0")).size(), 2);
    // The door display: grey, "No data", nothing left of "full" or its figures.
    ASSERT_TRUE(chromium.WaitFor(door, "document.body.dataset.fill === 'invalid'"));
    for (const auto &[id, text] : {std::pair{"word", "No data"}, std::pair{"count", "—"}, std::pair{"capacity", ""}})
        EXPECT_EQ(chromium.Eval(door, QStringLiteral("document.getElementById('%1').textContent").arg(id)).toString(),
                  QString::fromUtf8(text))
            << id;
    EXPECT_TRUE(chromium.Eval(door, "document.getElementById('note').textContent").toString().startsWith("Count not valid since "));
    ASSERT_TRUE(chromium.WaitFor(list, "document.querySelector('#hall-02').dataset.valid === 'false'"));
    EXPECT_EQ(chromium.Eval(list, "document.querySelector('#hall-01 .count').textContent").toString(), "12")
        << "the last count, struck through";

    // A start's first seconds, as Start leaves them before its first round: no count, nothing green.
    site.SetCount(1, 4);
    halls.EndCounts(true);
    web.Refresh();
    ASSERT_TRUE(chromium.WaitFor(list, "document.querySelector('#hall-01 .count').textContent === '—'"));
    EXPECT_EQ(chromium.Eval(door, "document.body.dataset.fill").toString(), "invalid");
    EXPECT_TRUE(pumpUntil([&] { return prometheus.Query(QStringLiteral("ovimetra_hall_visitors")).isEmpty(); }, eventLimitMs));
    // The first round of the new run gives the count.
    ASSERT_TRUE(site.Start());
    ASSERT_TRUE(chromium.WaitFor(door, "document.getElementById('count').textContent === '4'"));
    EXPECT_EQ(chromium.Eval(door, "document.body.dataset.fill").toString(), "below");
    site.Stop();
}

// The README's rules as printed, through promtool's own rule tests: a server down fires at its
// site, a job without any server fires, neither fires while the servers answer, and the hall rules
// keep their behaviour (full and valid for five minutes; not valid for five minutes).
TEST(WebPrometheus, TheReadmeRulesPassPromtool)
{
    if (testsupport::underThreadSanitizer)
        GTEST_SKIP() << "starts promtool: the thread checker cannot follow QProcess's clone()";
    const QByteArray rules = readmeBlock("# ovimetra-rules.yml");
    ASSERT_FALSE(rules.isEmpty());
    QTemporaryDir dir;
    ASSERT_TRUE(writeFile(dir.filePath("ovimetra-rules.yml"), rules));
    const QByteArray cases = R"(rule_files: [ovimetra-rules.yml]
evaluation_interval: 1m
tests:
  # north stops answering after two minutes; south answers throughout
  - interval: 1m
    input_series:
      - {series: 'up{job="ovimetra",instance="north:8080",site="north"}', values: '1 1 0x8'}
      - {series: 'up{job="ovimetra",instance="south:8080",site="south"}', values: '1x10'}
    alert_rule_test:
      - {eval_time: 1m, alertname: ServerDown, exp_alerts: []}
      - {eval_time: 1m, alertname: ServerAbsent, exp_alerts: []}
      - {eval_time: 2m, alertname: ServerDown, exp_alerts: []}
      - eval_time: 4m
        alertname: ServerDown
        exp_alerts:
          - exp_labels: {severity: critical, job: ovimetra, instance: 'north:8080', site: north}
            exp_annotations: {summary: 'The server at north has not answered for a minute'}
      - {eval_time: 4m, alertname: ServerAbsent, exp_alerts: []}
  # no server in the job at all (another job's targets do not count)
  - interval: 1m
    input_series:
      - {series: 'up{job="node",instance="db:9100"}', values: '1x10'}
    alert_rule_test:
      - {eval_time: 0m, alertname: ServerAbsent, exp_alerts: []}
      - eval_time: 2m
        alertname: ServerAbsent
        exp_alerts:
          - exp_labels: {severity: critical, job: ovimetra}
            exp_annotations: {summary: 'Prometheus scrapes no Ovimetra server'}
      - {eval_time: 2m, alertname: ServerDown, exp_alerts: []}
  # hall 01 full and valid, hall 02 full but not valid, hall 03 valid and below its capacity
  - interval: 1m
    input_series:
      - {series: 'ovimetra_hall_full{hall="01",name="Foyer",site="north"}', values: '1x10'}
      - {series: 'ovimetra_hall_valid{hall="01",name="Foyer",site="north"}', values: '1x10'}
      - {series: 'ovimetra_hall_full{hall="02",name="Hall",site="north"}', values: '1x10'}
      - {series: 'ovimetra_hall_valid{hall="02",name="Hall",site="north"}', values: '0x10'}
      - {series: 'ovimetra_hall_full{hall="03",name="Lecture",site="north"}', values: '0x10'}
      - {series: 'ovimetra_hall_valid{hall="03",name="Lecture",site="north"}', values: '1x10'}
      - {series: 'up{job="ovimetra",instance="north:8080",site="north"}', values: '1x10'}
    alert_rule_test:
      - {eval_time: 4m, alertname: HallFull, exp_alerts: []}
      - {eval_time: 4m, alertname: HallCountNotValid, exp_alerts: []}
      - eval_time: 6m
        alertname: HallFull
        exp_alerts:
          - exp_labels: {severity: warning, hall: '01', name: Foyer, site: north}
            exp_annotations: {summary: 'Hall Foyer at north has been full for 5 minutes'}
      - eval_time: 6m
        alertname: HallCountNotValid
        exp_alerts:
          - exp_labels: {hall: '02', name: Hall, site: north}
      - {eval_time: 6m, alertname: ServerDown, exp_alerts: []}
      - {eval_time: 6m, alertname: ServerAbsent, exp_alerts: []}
)";
    ASSERT_TRUE(writeFile(dir.filePath("cases.yml"), cases));
    // promtool's verdict on the cases and what it said.
    const auto verdict = [&] {
        QProcess promtool;
        promtool.setWorkingDirectory(dir.path());
        promtool.setProcessChannelMode(QProcess::MergedChannels);
        promtool.start(QStringLiteral("promtool"), {QStringLiteral("test"), QStringLiteral("rules"), QStringLiteral("cases.yml")});
        const bool ended = promtool.waitForFinished(eventLimitMs) && promtool.exitStatus() == QProcess::NormalExit;
        return std::pair{ended ? promtool.exitCode() : -1, promtool.readAll()};
    };
    const auto [code, said] = verdict();
    EXPECT_EQ(code, 0) << said.toStdString();

    // The checks fail on a rule that does not behave: a down server that never fires is caught.
    QByteArray broken = rules;
    broken.replace("up{job=\"ovimetra\"} == 0", "up{job=\"ovimetra\"} == 2");
    ASSERT_NE(broken, rules);
    ASSERT_TRUE(writeFile(dir.filePath("ovimetra-rules.yml"), broken));
    EXPECT_EQ(verdict().first, 1);
}
