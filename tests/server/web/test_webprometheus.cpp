// Debian's prometheus scrapes the server's /metrics with the key, and its query interface gives
// the count the server has. Prometheus binds a port of its own choosing (127.0.0.1:0) and says
// which in its log, so no port is guessed.

#include "server/service/hallregistry.h"
#include "server/web/webservice.h"
#include "support/pump.h"
#include "support/sanitizer.h"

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

// The value of the query's first sample as text; empty while there is none.
QString queryValue(QNetworkAccessManager &net, quint16 port, const QString &query)
{
    QUrl url(QStringLiteral("http://127.0.0.1:%1/api/v1/query").arg(port));
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("query"), query);
    url.setQuery(q);
    QNetworkReply *reply = net.get(QNetworkRequest(url));
    pumpUntil([&] { return reply->isFinished(); }, eventLimitMs);
    const QJsonArray result =
        QJsonDocument::fromJson(reply->readAll()).object()["data"].toObject()["result"].toArray();
    reply->deleteLater();
    return result.isEmpty() ? QString() : result[0].toObject()["value"].toArray()[1].toString();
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
    const QString config = dir.filePath(QStringLiteral("prometheus.yml"));
    {
        QFile f(config);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("global:\n  scrape_interval: 1s\n"
                               "scrape_configs:\n"
                               "  - job_name: ovimetra\n"
                               "    authorization:\n      credentials: scrape-key\n"
                               "    static_configs:\n"
                               "      - targets: ['127.0.0.1:%1']\n        labels:\n          site: test\n")
                    .arg(web.Port())
                    .toUtf8());
    }
    QProcess prometheus;
    prometheus.setProcessChannelMode(QProcess::MergedChannels);
    prometheus.start(QStringLiteral("prometheus"),
                     {QStringLiteral("--config.file=") + config, QStringLiteral("--storage.tsdb.path=") + dir.filePath("data"),
                      QStringLiteral("--web.listen-address=127.0.0.1:0")});
    QByteArray log;
    quint16 port = 0;
    static const QRegularExpression listening(QStringLiteral("msg=\"Listening on\" address=127\\.0\\.0\\.1:(\\d+)"));
    ASSERT_TRUE(pumpUntil([&] {
        log += prometheus.readAll();
        const QRegularExpressionMatch m = listening.match(QString::fromUtf8(log));
        port = m.hasMatch() ? quint16(m.captured(1).toUInt()) : 0;
        return port != 0 || prometheus.state() == QProcess::NotRunning;
    }, eventLimitMs)) << log.toStdString();
    ASSERT_NE(port, 0) << log.toStdString();

    QNetworkAccessManager net;
    net.setProxy(QNetworkProxy::NoProxy);
    EXPECT_TRUE(pumpUntil([&] { return queryValue(net, port, QStringLiteral("ovimetra_hall_visitors{hall=\"01\"}")) == "42"; },
                          eventLimitMs));
    EXPECT_EQ(queryValue(net, port, QStringLiteral("ovimetra_hall_capacity{hall=\"01\",site=\"test\"}")), "50");
    EXPECT_EQ(queryValue(net, port, QStringLiteral("ovimetra_hall_valid{hall=\"02\"}")), "0");
    EXPECT_EQ(queryValue(net, port, QStringLiteral("up{job=\"ovimetra\"}")), "1");
    // A new count at the server is what the next scrape gives.
    halls.SetMonitorValue("01", 51);
    EXPECT_TRUE(pumpUntil([&] { return queryValue(net, port, QStringLiteral("ovimetra_hall_visitors{hall=\"01\"}")) == "51"; },
                          eventLimitMs));
    EXPECT_EQ(queryValue(net, port, QStringLiteral("ovimetra_hall_full{hall=\"01\"}")), "1");
    prometheus.terminate();
    prometheus.waitForFinished(eventLimitMs);
}
