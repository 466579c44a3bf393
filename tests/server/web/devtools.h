/*
 * Runs a headless chromium for the web tests and speaks its DevTools protocol over one websocket.
 * Start launches the browser on a temporary profile, reads the port and browser path it writes,
 * and connects. Every later method goes through Call, which sends one numbered command and waits
 * for the reply with that number, filed in replies_ by the socket's message handler. Open makes a
 * page target and attaches a flattened session, whose id then addresses Resize, Eval, WaitFor and
 * Screenshot to that page. Start must succeed before any other call.
 */
#pragma once
// Debian's chromium, headless, driven through its DevTools protocol: it picks its own debugging
// port (0) and writes it into the profile's DevToolsActivePort, so no port is guessed. Each page
// is a target of its own, attached in one session.

#include "support/pump.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QWebSocket>

#include <map>

namespace testsupport {

class Chromium {
public:
    // Closes the socket before killing the browser, then waits up to eventLimitMs for it to end,
    // before profile_ removes its folder.
    ~Chromium()
    {
        socket_.close();
        process_.kill();
        process_.waitForFinished(eventLimitMs);
    }

    bool Start()
    {
        process_.setProgram(QStringLiteral("chromium"));
        process_.setArguments({QStringLiteral("--headless=new"), QStringLiteral("--no-sandbox"),
                               QStringLiteral("--disable-gpu"), QStringLiteral("--no-first-run"),
                               QStringLiteral("--no-default-browser-check"), QStringLiteral("--disable-extensions"),
                               // Pages in the background get their events and frames as the front one does.
                               QStringLiteral("--disable-background-timer-throttling"),
                               QStringLiteral("--disable-renderer-backgrounding"),
                               QStringLiteral("--disable-backgrounding-occluded-windows"),
                               QStringLiteral("--remote-debugging-port=0"), QStringLiteral("--remote-allow-origins=*"),
                               QStringLiteral("--user-data-dir=") + profile_.path(), QStringLiteral("about:blank")});
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start();
        const QString portFile = profile_.filePath(QStringLiteral("DevToolsActivePort"));
        QList<QByteArray> lines;
        if (!pumpUntil([&] {
                QFile f(portFile);
                if (!f.open(QIODevice::ReadOnly))
                    return false;
                lines = f.readAll().split('\n');
                return lines.size() >= 2 && !lines[1].isEmpty();
            }, eventLimitMs))
            return false;
        // Connected before the socket is opened, so no reply is missed. Every message with an id
        // is a reply and is filed under that id for Call; events carry no id and are dropped.
        QObject::connect(&socket_, &QWebSocket::textMessageReceived, &socket_, [this](const QString &text) {
            if (qEnvironmentVariableIsSet("DEBUG62"))
                std::fprintf(stderr, "CDP< %s\n", qPrintable(text.left(300)));
            const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
            if (o.contains(QStringLiteral("id")))
                replies_[o[QStringLiteral("id")].toInt()] = o;
        });
        socket_.open(QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(QString::fromLatin1(lines[0]), QString::fromLatin1(lines[1]))));
        // Start's result is whether the socket connected within eventLimitMs; a browser that never
        // wrote its port file has already made it return false.
        const bool up = pumpUntil([&] { return socket_.state() == QAbstractSocket::ConnectedState; }, eventLimitMs);
        if (qEnvironmentVariableIsSet("DEBUG62"))
            std::fprintf(stderr, "CDP up %d %s\n", up, qPrintable(socket_.errorString()));
        return up;
    }

    // A new page at url; its session.
    QString Open(const QString &url, int width, int height)
    {
        // Each page starts blank in a target of its own. Its session is attached with flatten, so
        // its commands travel on this same socket, tagged with the sessionId.
        const QString target = Call({}, QStringLiteral("Target.createTarget"),
                                    {{"url", QStringLiteral("about:blank")}})
                                   [QStringLiteral("targetId")].toString();
        const QString session = Call({}, QStringLiteral("Target.attachToTarget"), {{"targetId", target}, {"flatten", true}})
                                    [QStringLiteral("sessionId")].toString();
        // Resized before navigating, so the page loads at the emulated size.
        Resize(session, width, height);
        Call(session, QStringLiteral("Page.navigate"), {{"url", url}});
        return session;
    }

    void Resize(const QString &session, int width, int height)
    {
        // mobile is set only for widths under 600: 390 emulates a phone, while 844 or 1920 do not.
        Call(session, QStringLiteral("Emulation.setDeviceMetricsOverride"),
             {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", width < 600}});
    }

    // The value of a script's expression in the page.
    QJsonValue Eval(const QString &session, const QString &expression)
    {
        // returnByValue asks for the value itself as JSON rather than a handle. A missing result
        // yields an undefined QJsonValue, which WaitFor reads as false.
        const QJsonObject r = Call(session, QStringLiteral("Runtime.evaluate"),
                                   {{"expression", expression}, {"returnByValue", true}});
        return r[QStringLiteral("result")].toObject()[QStringLiteral("value")];
    }

    // Waits until the expression is true in the page.
    bool WaitFor(const QString &session, const QString &expression)
    {
        // Every poll is a new Runtime.evaluate, each waiting for its own reply; anything but true
        // counts as not yet.
        return pumpUntil([&] { return Eval(session, expression).toBool(); }, eventLimitMs);
    }

    QByteArray Screenshot(const QString &session)
    {
        Call(session, QStringLiteral("Page.bringToFront"), {});
        // The PNG comes base64-encoded in data; an empty reply decodes to an empty array.
        const QJsonObject r = Call(session, QStringLiteral("Page.captureScreenshot"), {{"format", "png"}});
        return QByteArray::fromBase64(r[QStringLiteral("data")].toString().toLatin1());
    }

    QJsonObject Call(const QString &session, const QString &method, const QJsonObject &params)
    {
        // Ids start at 1 and only grow, so each waiting Call finds its own reply, even while Calls
        // nested inside the wait are running.
        const int id = nextId_++;
        QJsonObject message{{"id", id}, {"method", method}, {"params", params}};
        // An empty session sends a browser-level command, as the Target calls in Open do.
        if (!session.isEmpty())
            message.insert(QStringLiteral("sessionId"), session);
        socket_.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
        QElapsedTimer took;
        took.start();
        // If no reply arrives within eventLimitMs, the lookup below finds none and the result is
        // an empty object.
        pumpUntil([&] { return replies_.count(id) > 0; }, eventLimitMs);
        if (qEnvironmentVariableIsSet("DEBUG62") && took.elapsed() > 1000)
            std::fprintf(stderr, "CDP slow %s %lld ms\n", qPrintable(method), static_cast<long long>(took.elapsed()));
        const QJsonObject reply = replies_[id];
        // Erased once read, so replies_ holds only replies not yet collected.
        replies_.erase(id);
        return reply[QStringLiteral("result")].toObject();
    }

private:
    // Declared first, so it is destroyed last, after the browser process.
    QTemporaryDir profile_;
    QProcess process_;
    QWebSocket socket_;
    int nextId_ = 1;
    // Replies by id, filled by the message handler and emptied by Call.
    std::map<int, QJsonObject> replies_;
};

} // namespace testsupport
