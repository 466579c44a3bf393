// The web side beside polling and monitors. A site of 10 halls on simulated controllers, polled
// every second by the real loop; a monitor asks for the hall list every 100 ms; a count changes at
// a controller every round. Run once without web clients and once with 500 clients on /events and
// 50 requests a second on /api/halls (each on a connection of its own), the clients on a thread of
// their own; and once more with those clients beside 1,100 hostile holders (connections without
// a word, each renewed every 20 s). Prints, minimum of 5 runs with the median
// beside it:
//   the polling round and the monitor's answer time with the web clients (and with the holders
//   too), as a ratio to the run without them (floor 1.00: the web side costs the polling and the
//   monitors nothing);
//   the time from a round's totals to the 500th client holding the new count, against the floor
//   of the same event written to and read from 500 bare socket pairs.
// The crowd case: the same site over HTTPS, with and without 1,000 clients asking with a wrong key
// (each on a new TLS connection every 2.7 s, about 370 a second, from 16 loopback addresses), a
// client with the key asking every 50 ms on a new connection of its own from 127.0.0.1, and the
// monitor: the p95 of the keyed answers (goal: under 50 ms) against the same without the crowd
// (the floor: one TLS handshake and answer on an idle server), and the time from a round's totals
// to the monitor's seeing the new count, with the crowd against without.
// The combined crowd: at a soft limit of 1024 open files, from 16 loopback addresses, 20
// half-sent heads, 20 silent connections, 40 wrong-key askers and 50 live streams each (as the
// web thread's test has them), the same keyed client: its answers and their p95 (goal: at least
// 99 %, under 200 ms) against the same at that limit without the crowd.
//
// The holders' crowd: at 1024 open files, from each of 16 loopback addresses 40 silent
// connections, 20 half TLS hellos, 20 half-sent heads, one wrong-key client asking as fast as it
// is answered and one wrong-key stream, each back at once when cut, beside the keyed client asking
// every 100 ms: its share answered and p95 (goal: at least 99 %, under 200 ms), the process's
// descriptors at most and the samples at the limit, and the listen queue.
//
// The same through nginx as the README prints it (TLS in nginx, the server on plain HTTP).
//
// Beside each crowd's run, the server's side: accepts a second and at a turn of the listener, the
// listen queue over time (its most in each second, from /proc/net/tcp) and the system's drops at a
// full queue, the time from a connection's acceptance to its TLS handshake done, and the CPU share
// of the handshake threads and of the web thread. The door's alternatives are tried by arguments:
// the listen queue's size, the connections taken at one turn, the handshake threads.
//
//   bench_web [seconds=20] [runs=5] [all|web|crowd|combined|holders|nginx] [backlog=N] [batch=N] [threads=N]

#include "common/monitorlink.h"
#include "platform/net/socket.h"
#include "server/service/ovmettcpserver.h"
#include "server/web/livesite.h"
#include "server/web/selfsigned.h"
#include "server/web/webthread.h"
#include "support/openfiles.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <array>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <map>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStreams = 500;
constexpr int kHolders = 1100;
constexpr int kHalls = 10;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

template <class T>
T median(std::vector<T> v)
{
    if (v.empty())
        return T();
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class T>
T least(const std::vector<T> &v)
{
    return v.empty() ? T() : *std::min_element(v.begin(), v.end());
}

struct Run {
    double roundMs = 0;     // median polling round
    double monitorMs = 0;   // median answer time of the hall list
    double fanoutMs = 0;    // median time from totals to the 500th client
    int updates = 0;
};

// The count of hall 01 in an event, or -1.
int countOf(const QByteArray &event)
{
    const qsizetype at = event.indexOf("\"id\":\"01\"");
    if (at < 0)
        return -1;
    // The keys of an object come in name order: its count stands before its id.
    const qsizetype c = event.indexOf("\"count\":", event.lastIndexOf('{', at));
    if (c < 0)
        return -1;
    return event.mid(c + 8, 12).split(',').value(0).toInt();
}

// A monitor asking for the hall list every 100 ms until ending; each answer's frame and the time
// it took go to answered.
void monitorLoop(quint16 port, const std::atomic<bool> &ending,
                 const std::function<void(const QByteArray &frame, Clock::duration took)> &answered)
{
    std::string error;
    auto c = net::connectTcp("127.0.0.1", port, 5000, &error);
    const QByteArray request = ovlink::HallListRequest();
    // Greeting, anonymous identification, acceptance.
    quint8 b = 0;
    const quint8 ok = ovlink::kByteOk;
    if (!c || !c->readExact(&b, 1, 5000) || !c->writeAll(&ok, 1) || !c->readExact(&b, 1, 5000))
        return;
    while (!ending) {
        const auto t0 = Clock::now();
        quint8 head[3];
        if (!c->writeAll(request.constData(), size_t(request.size())) || !c->readExact(head, 3, 5000))
            break;
        QByteArray frame(head[1] | (head[2] << 8), '\0');
        if (!c->readExact(frame.data(), size_t(frame.size()), 5000))
            break;
        answered(frame, Clock::now() - t0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Starts the web side, or ends the benchmark.
void startWeb(server::web::WebThread &web, const server::web::WebSettings &settings)
{
    if (web.Start(settings).kind != server::web::WebFailure::None) {
        std::fprintf(stderr, "the web side did not start\n");
        std::exit(1);
    }
}

// After a round's totals: tells the web side, and notes when hall 01's count was first there.
void noteTotals(server::web::WebThread &web, server::HallRegistry &halls, std::mutex &lock,
                std::map<int, Clock::time_point> &published)
{
    web.Refresh();
    QString name;
    qint32 count = 0, state = 0;
    halls.GetMonitorEntry("01", name, count, state);
    std::lock_guard hold(lock);
    if (state == 0 && !published.count(count))
        published[count] = Clock::now();
}

Run runSite(bool crowd, bool hostile, int seconds)
{
    server::ServiceOptions options;
    options.bindAddress = "127.0.0.1";
    options.anyFreePort = true;
    server::TOvmetTCPServer service(1024, true, options);
    service.AddAllowedIP("127.0.0.1");
    service.StartServer(0);
    testsupport::LiveSite site(kHalls, 1000, service.Halls());
    server::web::WebLimits limits;
    limits.anyFreePort = true;
    limits.maxStreamsPerAddress = kStreams; // every client comes from 127.0.0.1
    // As the program runs it: on a thread of its own.
    server::web::WebThread web(service.Halls(), limits);
    server::web::WebSettings settings;
    settings.Port = 1;
    settings.Address = QStringLiteral("127.0.0.1");
    startWeb(web, settings);
    const quint16 webPort = web.Port(), monitorPort = service.ListeningPort();

    std::mutex lock;
    std::map<int, Clock::time_point> published;              // count -> totals
    std::map<int, std::vector<Clock::time_point>> arrived;   // count -> each client's arrival
    std::vector<double> rounds;
    int next = 1;
    site.AfterTotals = [&] {
        noteTotals(web, service.Halls(), lock, published);
        if (const qint64 r = site.loop->LastRoundMs; r >= 0)
            rounds.push_back(double(r));
        site.SetCount(1, ++next);
    };
    site.SetCount(1, next);

    std::atomic<bool> ending{false};
    std::vector<double> answers;
    std::thread monitor([&] {
        monitorLoop(monitorPort, ending, [&](const QByteArray &, Clock::duration took) { answers.push_back(ms(took)); });
    });

    std::thread clients;
    if (crowd) {
        clients = std::thread([&] {
            QEventLoop loop;
            std::vector<std::unique_ptr<QTcpSocket>> streams;
            for (int i = 0; i < kStreams; ++i) {
                auto s = std::make_unique<QTcpSocket>();
                QTcpSocket *raw = s.get();
                auto buffer = std::make_shared<QByteArray>();
                auto seen = std::make_shared<int>(-1);
                QObject::connect(raw, &QTcpSocket::connected, raw, [raw] {
                    raw->write("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
                });
                QObject::connect(raw, &QTcpSocket::readyRead, raw, [raw, buffer, seen, &lock, &arrived] {
                    *buffer += raw->readAll();
                    qsizetype end;
                    while ((end = buffer->indexOf("\n\n")) >= 0) {
                        const int count = countOf(buffer->left(end));
                        buffer->remove(0, end + 2);
                        // Each client's first sight of a count.
                        if (count >= 0 && count != *seen) {
                            *seen = count;
                            std::lock_guard hold(lock);
                            arrived[count].push_back(Clock::now());
                        }
                    }
                });
                // As a page's live events do: a stream that was closed comes back after 2 s.
                QObject::connect(raw, &QTcpSocket::disconnected, raw, [raw, buffer, webPort] {
                    buffer->clear();
                    QTimer::singleShot(2000, raw, [raw, webPort] { raw->connectToHost(QHostAddress::LocalHost, webPort); });
                });
                raw->connectToHost(QHostAddress::LocalHost, webPort);
                streams.push_back(std::move(s));
            }
            QTimer requests;
            requests.setInterval(20);
            QObject::connect(&requests, &QTimer::timeout, &loop, [&] {
                auto *s = new QTcpSocket(&loop);
                QObject::connect(s, &QTcpSocket::connected, s,
                                 [s] { s->write("GET /api/halls HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"); });
                QObject::connect(s, &QTcpSocket::readyRead, s, [s] { s->readAll(); });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
                s->connectToHost(QHostAddress::LocalHost, webPort);
            });
            requests.start();
            // Holders: connect and say nothing, each renewed every 20 s (the server cuts them sooner).
            std::vector<std::unique_ptr<QTcpSocket>> holders;
            for (int i = 0; hostile && i < kHolders; ++i) {
                holders.push_back(std::make_unique<QTcpSocket>());
                QTcpSocket *h = holders.back().get();
                const auto hold = [h, webPort] {
                    h->abort();
                    h->connectToHost(QHostAddress::LocalHost, webPort);
                };
                auto *renew = new QTimer(h);
                QObject::connect(renew, &QTimer::timeout, h, hold);
                renew->start(20000);
                hold();
            }
            QTimer check;
            QObject::connect(&check, &QTimer::timeout, &loop, [&] {
                if (ending)
                    loop.quit();
            });
            check.start(50);
            loop.exec();
        });
    }

    site.Start();
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ending = true;
    monitor.join();
    if (clients.joinable())
        clients.join();
    site.Stop();

    Run run;
    run.roundMs = median(rounds);
    run.monitorMs = median(answers);
    std::vector<double> fanout;
    for (const auto &[count, at] : published) {
        const auto a = arrived.find(count);
        if (a == arrived.end() || int(a->second.size()) < kStreams)
            continue;
        fanout.push_back(ms(*std::max_element(a->second.begin(), a->second.end()) - at));
    }
    run.fanoutMs = median(fanout);
    run.updates = int(fanout.size());
    return run;
}

// The same event written to 500 bare socket pairs and read from each: the kernel's fan-out alone.
double floorFanoutMs(const QByteArray &event)
{
    std::vector<std::array<int, 2>> pairs(kStreams);
    for (auto &p : pairs)
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, p.data()) != 0)
            return 0;
    std::vector<double> times;
    std::vector<char> buffer(std::size_t(event.size()));
    for (int r = 0; r < 5; ++r) {
        const auto t0 = Clock::now();
        for (auto &p : pairs)
            if (write(p[0], event.constData(), std::size_t(event.size())) != event.size())
                return 0;
        for (auto &p : pairs) {
            qsizetype got = 0;
            while (got < event.size()) {
                const ssize_t n = read(p[1], buffer.data(), buffer.size());
                if (n <= 0)
                    return 0;
                got += n;
            }
        }
        times.push_back(ms(Clock::now() - t0));
    }
    for (auto &p : pairs) {
        close(p[0]);
        close(p[1]);
    }
    return least(times);
}

constexpr int kWrongKey = 1008;   // 63 from each of 16 addresses
constexpr int kAddresses = 16;
constexpr int kWrongKeyPauseMs = 2700;

// Who the crowd is: per address, as crowd_clients.py takes them.
struct Crowd {
    const char *name;
    int half = 0, idle = 0, wrong = 0, streams = 0;
    double pauseS = 0;
    rlim_t openFiles = 0;   // the soft limit it runs at; 0: the hard limit
    double goalMs = 0;
    int handshakes = 0, wrongStreams = 0;
    double backS = 0.2;     // a held connection's return after the server closed it
    int keyedPauseMs = 50;  // between the keyed client's requests
    bool nginx = false;     // behind nginx with the README's block, the server on plain HTTP
};
constexpr Crowd kWrongKeyCrowd{"1008 wrong-key TLS clients", 0, 0, kWrongKey / kAddresses, 0, kWrongKeyPauseMs / 1000.0, 0, 50};
constexpr Crowd kCombinedCrowd{"the combined crowd from 16 addresses at 1024 open files", 20, 20, 40, 50, 0, 1024, 200};
// Per address 40 silent, 20 half TLS hellos, 20 half heads, one fast wrong-key asker and one
// wrong-key stream, all back at once when cut; the keyed client every 100 ms.
constexpr Crowd kHoldersCrowd{"the holders' crowd from 16 addresses at 1024 open files", 20, 40, 1, 0, 0, 1024, 200, 20, 1, 0,
                              100};
constexpr Crowd kNginxCrowd{"the holders' crowd through nginx as the README prints it", 20, 40, 1, 0, 0, 1024, 200, 20, 1, 0,
                            100, true};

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

// nginx with the README's block in Debian's defaults, on a socket the bench bound to
// 127.0.0.1:0 and handed over (nginx cannot listen on port 0); ends the benchmark when it fails.
class Front {
public:
    Front(quint16 upstream, const testsupport::Pem &pem)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd_, 511) != 0
            || ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &size) != 0)
            fail("no socket for nginx");
        port = ntohs(a.sin_port);
        QByteArray block = readmeBlock("# /etc/nginx/conf.d/ovimetra.conf");
        block.replace("listen 443 ssl;", "listen 127.0.0.1:" + QByteArray::number(port) + " ssl;");
        block.replace("http://127.0.0.1:8080;", "http://127.0.0.1:" + QByteArray::number(upstream) + ';');
        block.replace("/etc/ssl/certs/counts.example.crt;", pem.certificate.toUtf8() + ';');
        block.replace("/etc/ssl/private/counts.example.key;", pem.key.toUtf8() + ';');
        const QByteArray d = dir_.path().toUtf8();
        const QByteArray conf = "daemon off;\nworker_processes auto;\npid " + d + "/nginx.pid;\nerror_log " + d
                                + "/error.log;\nevents { worker_connections 768; }\nhttp {\naccess_log off;\n"
                                  "client_body_temp_path " + d + "/body;\nproxy_temp_path " + d + "/proxy;\n"
                                  "fastcgi_temp_path " + d + "/fastcgi;\nuwsgi_temp_path " + d + "/uwsgi;\n"
                                  "scgi_temp_path " + d + "/scgi;\n" + block + "}\n";
        QFile f(dir_.filePath(QStringLiteral("nginx.conf")));
        if (!f.open(QIODevice::WriteOnly) || f.write(conf) != conf.size())
            fail("no nginx.conf");
        f.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NGINX"), QString::number(fd_) + u';');
        nginx_.setProcessEnvironment(env);
        nginx_.start(QStringLiteral("/usr/sbin/nginx"), {QStringLiteral("-p"), dir_.path(), QStringLiteral("-e"),
                                                        dir_.filePath(QStringLiteral("error.log")), QStringLiteral("-c"),
                                                        dir_.filePath(QStringLiteral("nginx.conf"))});
        if (!nginx_.waitForStarted(10000))
            fail("nginx did not start");
    }
    ~Front()
    {
        nginx_.terminate();
        nginx_.waitForFinished(30000);
        ::close(fd_);
    }
    quint16 port = 0;

private:
    [[noreturn]] static void fail(const char *why)
    {
        std::fprintf(stderr, "%s\n", why);
        std::exit(1);
    }
    QTemporaryDir dir_;
    int fd_ = -1;
    QProcess nginx_;
};

struct CrowdRun {
    double keyedP95Ms = 0;      // answers to the key, each on a new TLS connection
    double keyedP50Ms = 0;
    int keyedAsked = 0, keyedAnswered = 0;
    int keyedNoHandshake = 0;   // of the rest: no TLS within the time
    int keyedNoAnswer = 0;      //   encrypted and asked, nothing or a part back
    int mostDescriptors = 0;    // the process's open descriptors, at most (of samples every 10 ms)
    int fullSamples = 0, samples = 0;  // samples at the open-files limit
    int mostQueued = 0;         // the listen queue, at most
    double monitorLagMs = 0;    // median time from a round's totals to the monitor's seeing them
    double monitorLagMaxMs = 0;
    int wrongAnswers = 0;       // 401s the crowd got
    int crowdConnections = 0;   // connections the crowd made
    // The server's side.
    int backlog = 0;            // the listen queue's size
    double acceptsPerS = 0, refusedPerS = 0, perBatch = 0;
    double queueMean = 0;
    std::vector<int> queueBySecond;
    double handshakeP50Ms = 0, handshakeP95Ms = 0;  // the crowd's, from acceptance to handshake done
    double keyedAcceptedP95Ms = 0;                   // the same for the keyed client
    double keyedConnectP95Ms = 0;                    // the keyed client: SYN to connected
    int keyedConnectSlow = 0;                        //   of them a second or more (a dropped SYN)
    double keyedEncryptP95Ms = 0;                    //   connected to encrypted: the queue, the accept, the handshake
    int tlsThreads = 0;
    double tlsBusy = 0;         // percent of the handshake threads' time on a core
    double webBusy = 0;         // percent of the web thread's
    long long overflows = -1;   // connections the system dropped at a full listen queue (all of it)
};

template <class T>
T percentile95(std::vector<T> v)
{
    if (v.empty())
        return T();
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

// The count of hall 01 in a hall-list answer, or -1.
int monitorCount(const QByteArray &frame)
{
    if (frame.size() < 2)
        return -1;
    for (const ovlink::ReplyView &r : ovlink::DecodeReplyBody(ovlink::FrameBody(frame)).records)
        if (const auto hall = ovlink::DecodeMonitorRecord(r.payload); hall && hall->Id == "01" && hall->State == 0)
            return hall->Count;
    return -1;
}

// A client that verifies nothing and so loads no authorities: its TLS costs the handshake alone.
QSslConfiguration noAuthorities()
{
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    c.setPeerVerifyMode(QSslSocket::VerifyNone);
    c.setCaCertificates({});
    return c;
}

// The door's alternatives tried (key=value after the mode): 0 keeps the server's own.
struct Tuning {
    int backlog = 0;   // the listen queue's size
    int batch = 0;     // connections taken at one turn of the listener
    int threads = 0;   // TLS handshake threads
};
Tuning tuning;

// CPU time (clock ticks) of this process's threads named name, and how many there are.
std::pair<long long, int> threadTicks(const char *name)
{
    long long ticks = 0;
    int threads = 0;
    DIR *tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return {0, 0};
    while (const dirent *e = ::readdir(tasks)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        char comm[64] = {};
        if (FILE *f = std::fopen((dir + "/comm").c_str(), "r")) {
            if (!std::fgets(comm, sizeof comm, f))
                comm[0] = 0;
            std::fclose(f);
        }
        comm[std::strcspn(comm, "\n")] = 0;
        if (std::strcmp(comm, name) != 0)
            continue;
        if (FILE *f = std::fopen((dir + "/stat").c_str(), "r")) {
            char text[1024] = {};
            const size_t n = std::fread(text, 1, sizeof text - 1, f);
            std::fclose(f);
            text[n] = 0;
            // The fields after the name in parentheses: utime and stime are the 12th and 13th.
            const char *rest = std::strrchr(text, ')');
            unsigned long long user = 0, system = 0;
            if (rest && std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) == 2) {
                ticks += (long long)(user + system);
                ++threads;
            }
        }
    }
    ::closedir(tasks);
    return {ticks, threads};
}

// The system's count of connections dropped because a listen queue was full.
long long listenOverflows()
{
    QFile f(QStringLiteral("/proc/net/netstat"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (int i = 0; i + 1 < lines.size(); ++i)
        if (lines[i].startsWith("TcpExt:") && lines[i + 1].startsWith("TcpExt:")) {
            const QList<QByteArray> names = lines[i].simplified().split(' '), values = lines[i + 1].simplified().split(' ');
            const qsizetype at = names.indexOf("ListenOverflows");
            return at >= 0 && at < values.size() ? values[at].toLongLong() : -1;
        }
    return -1;
}

CrowdRun runCrowd(const Crowd &who, bool crowd, int seconds, const testsupport::Pem &pem)
{
    std::optional<testsupport::LowerOpenFiles> openFiles;
    if (who.openFiles > 0) {
        openFiles.emplace(who.openFiles);
        if (!openFiles->ok()) {
            std::fprintf(stderr, "the open-files limit could not be lowered to %ld\n", long(who.openFiles));
            std::exit(1);
        }
    }
    server::ServiceOptions options;
    options.bindAddress = "127.0.0.1";
    options.anyFreePort = true;
    server::TOvmetTCPServer service(1024, true, options);
    service.AddAllowedIP("127.0.0.1");
    service.StartServer(0);
    testsupport::LiveSite site(kHalls, 1000, service.Halls());
    server::web::WebLimits limits = server::web::LimitsForOpenFiles(1024);
    limits.anyFreePort = true;
    if (tuning.backlog > 0)
        limits.listenBacklog = tuning.backlog;
    if (tuning.batch > 0)
        limits.acceptBatch = tuning.batch;
    if (tuning.threads > 0)
        limits.handshakeThreads = tuning.threads;
    limits.probe = std::make_shared<server::web::WebProbe>();
    const int backlog = limits.listenBacklog > 0 ? limits.listenBacklog : limits.maxConnections;
    server::web::WebThread web(service.Halls(), limits);
    server::web::WebSettings settings;
    settings.Port = 1;
    settings.Address = QStringLiteral("127.0.0.1");
    settings.Key = "the-key";
    if (!who.nginx) {
        settings.Certificate = pem.certificate;
        settings.PrivateKey = pem.key;
    }
    startWeb(web, settings);
    std::optional<Front> front;
    if (who.nginx)
        front.emplace(web.Port(), pem);
    const quint16 webPort = front ? front->port : web.Port(), monitorPort = service.ListeningPort();

    std::mutex lock;
    std::map<int, Clock::time_point> published;   // count -> totals
    std::map<int, Clock::time_point> seen;        // count -> the monitor's first sight
    int next = 1;
    site.AfterTotals = [&] {
        noteTotals(web, service.Halls(), lock, published);
        site.SetCount(1, ++next);
    };
    site.SetCount(1, next);

    std::atomic<bool> ending{false};
    std::thread monitor([&] {
        monitorLoop(monitorPort, ending, [&](const QByteArray &frame, Clock::duration) {
            if (const int count = monitorCount(frame); count >= 0) {
                std::lock_guard hold(lock);
                seen.try_emplace(count, Clock::now());
            }
        });
    });

    // The crowd in a process of its own, as clients on other computers would be: the server's
    // TLS does not share its process's locks with theirs.
    QProcess crowdProcess;
    if (crowd) {
        crowdProcess.start(QStringLiteral("python3"),
                           {QStringLiteral(OVI_SOURCE_DIR "/tests/server/web/crowd_clients.py"), QString::number(webPort),
                            QStringLiteral("the-key"), QString::number(kAddresses), QString::number(who.half),
                            QString::number(who.idle), QString::number(who.wrong), QString::number(who.streams),
                            QString::number(who.pauseS), QString::number(who.handshakes),
                            QString::number(who.wrongStreams), QString::number(who.backS)});
        QByteArray said;
        while (!said.contains("ready") && crowdProcess.state() != QProcess::NotRunning) {
            crowdProcess.waitForReadyRead(100);
            said += crowdProcess.readAllStandardOutput();
            QCoreApplication::processEvents();
        }
        if (!said.contains("ready")) {
            std::fprintf(stderr, "the crowd did not start: %s\n", crowdProcess.readAllStandardError().constData());
            std::exit(1);
        }
    }

    // The process's descriptors and the listen queue, sampled every 10 ms with what was opened
    // before the crowd came (at the limit nothing more could be opened).
    std::atomic<int> mostDescriptors{0}, fullSamples{0}, samples{0}, mostQueued{0};
    // The listen queue over time: its most in each second, and its sum over the samples.
    std::vector<int> queueBySecond;
    long long queueSum = 0;
    const auto tls0 = threadTicks("web-tls"), web0 = threadTicks("web");
    const long long overflows0 = listenOverflows();
    const quint64 accepted0 = limits.probe->accepted, refused0 = limits.probe->refused, batches0 = limits.probe->batches;
    const auto sampled0 = Clock::now();
    std::thread sampler([&, webPort] {
        const int fds = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY);
        const int tcp = ::open("/proc/net/tcp", O_RDONLY);
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        char port[8];
        std::snprintf(port, sizeof port, ":%04X", unsigned(webPort));
        std::vector<char> buffer(1 << 20);
        while (!ending) {
            int n = 0;
            ::lseek(fds, 0, SEEK_SET);
            for (;;) {
                const long got = ::syscall(SYS_getdents64, fds, buffer.data(), buffer.size());
                if (got <= 0)
                    break;
                for (long at = 0; at < got;) {
                    const auto *entry = reinterpret_cast<const dirent64 *>(buffer.data() + at);
                    n += entry->d_name[0] != '.';
                    at += entry->d_reclen;
                }
            }
            mostDescriptors = std::max(mostDescriptors.load(), n);
            fullSamples += rlim_t(n) >= limit.rlim_cur;
            ++samples;
            // The listening socket's line: state 0A, its receive queue the connections waiting.
            ::lseek(tcp, 0, SEEK_SET);
            std::string text;
            for (long got; (got = ::read(tcp, buffer.data(), buffer.size())) > 0;)
                text.append(buffer.data(), std::size_t(got));
            for (std::size_t at = 0; (at = text.find(port, at)) != std::string::npos; ++at) {
                const std::size_t line = text.find('\n', at);
                const std::string rest = text.substr(at, line - at);
                unsigned st = 0, tx = 0, rx = 0;
                if (std::sscanf(rest.c_str(), ":%*x %*x:%*x %x %x:%x", &st, &tx, &rx) == 3 && st == 0x0A) {
                    mostQueued = std::max(mostQueued.load(), int(rx));
                    queueSum += rx;
                    const std::size_t second = std::size_t(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - sampled0).count());
                    if (queueBySecond.size() <= second)
                        queueBySecond.resize(second + 1, 0);
                    queueBySecond[second] = std::max(queueBySecond[second], int(rx));
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::close(fds);
        ::close(tcp);
    });

    std::vector<double> keyed, keyedConnect, keyedEncrypt;
    int asked = 0, noHandshake = 0, noAnswer = 0;
    std::thread keyedClient([&] {
        // Once the crowd is at full strength.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        while (!ending) {
            const auto t0 = Clock::now();
            QSslSocket s;
            s.setSslConfiguration(noAuthorities());
            s.connectToHostEncrypted(QStringLiteral("127.0.0.1"), webPort);
            ++asked;
            QByteArray got;
            // Connected once the system took the SYN (a full listen queue drops it: a second's
            // retry); encrypted once the server took it from the queue and did the handshake.
            const bool connected = s.waitForConnected(10000);
            const auto t1 = Clock::now();
            if (connected)
                keyedConnect.push_back(ms(t1 - t0));
            if (connected && s.waitForEncrypted(10000)) {
                keyedEncrypt.push_back(ms(Clock::now() - t1));
                s.write("GET /api/halls HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer the-key\r\n"
                        "Connection: close\r\n\r\n");
                QElapsedTimer t;
                t.start();
                while (!got.endsWith("]") && t.elapsed() < 10000 && s.waitForReadyRead(int(10000 - t.elapsed())))
                    got += s.readAll();
                got += s.readAll();
            }
            if (got.startsWith("HTTP/1.1 200") && got.endsWith("]"))
                keyed.push_back(ms(Clock::now() - t0));
            else if (s.isEncrypted())
                ++noAnswer;
            else
                ++noHandshake;
            std::this_thread::sleep_for(std::chrono::milliseconds(who.keyedPauseMs));
        }
    });

    site.Start();
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ending = true;
    monitor.join();
    keyedClient.join();
    sampler.join();
    int wrongAnswers = 0, crowdConnections = 0;
    if (crowd) {
        crowdProcess.closeWriteChannel();
        crowdProcess.waitForFinished(60000);
        const QList<QByteArray> made = crowdProcess.readAllStandardOutput().trimmed().split(' ');
        crowdConnections = made.value(0).toInt();
        wrongAnswers = made.value(1).toInt();
    }
    site.Stop();

    CrowdRun run;
    run.keyedP95Ms = percentile95(keyed);
    run.keyedP50Ms = median(keyed);
    run.keyedNoHandshake = noHandshake;
    run.keyedNoAnswer = noAnswer;
    run.mostDescriptors = mostDescriptors;
    run.fullSamples = fullSamples;
    run.samples = samples;
    run.mostQueued = mostQueued;
    {
        const double wall = std::chrono::duration<double>(Clock::now() - sampled0).count();
        const double hz = double(sysconf(_SC_CLK_TCK));
        const auto tls1 = threadTicks("web-tls"), web1 = threadTicks("web");
        run.backlog = backlog;
        run.acceptsPerS = double(limits.probe->accepted - accepted0) / wall;
        run.refusedPerS = double(limits.probe->refused - refused0) / wall;
        run.perBatch = limits.probe->batches > batches0
                           ? double(limits.probe->accepted - accepted0) / double(limits.probe->batches - batches0) : 0;
        run.queueMean = samples > 0 ? double(queueSum) / samples : 0;
        run.queueBySecond = queueBySecond;
        run.tlsThreads = tls1.second;
        run.tlsBusy = tls1.second > 0 ? 100.0 * double(tls1.first - tls0.first) / hz / wall / tls1.second : 0;
        run.webBusy = 100.0 * double(web1.first - web0.first) / hz / wall;
        const long long overflows1 = listenOverflows();
        run.overflows = overflows0 >= 0 && overflows1 >= 0 ? overflows1 - overflows0 : -1;
        std::lock_guard hold(limits.probe->lock);
        // The keyed client's own (from 127.0.0.1) apart from the crowd's.
        std::vector<double> hs, keyedHs;
        for (const auto &[peer, took] : limits.probe->handshakes)
            (peer == QLatin1String("127.0.0.1") ? keyedHs : hs).push_back(took);
        run.handshakeP50Ms = median(hs);
        run.handshakeP95Ms = percentile95(hs);
        run.keyedAcceptedP95Ms = percentile95(keyedHs);
        run.keyedConnectP95Ms = percentile95(keyedConnect);
        run.keyedConnectSlow = int(std::count_if(keyedConnect.begin(), keyedConnect.end(), [](double t) { return t >= 900; }));
        run.keyedEncryptP95Ms = percentile95(keyedEncrypt);
    }
    run.keyedAsked = asked;
    run.keyedAnswered = int(keyed.size());
    std::vector<double> lags;
    for (const auto &[count, at] : published)
        if (const auto s = seen.find(count); s != seen.end())
            lags.push_back(ms(s->second - at));
    run.monitorLagMs = median(lags);
    run.monitorLagMaxMs = lags.empty() ? 0 : *std::max_element(lags.begin(), lags.end());
    run.wrongAnswers = wrongAnswers;
    run.crowdConnections = crowdConnections;
    return run;
}

void crowdCase(const Crowd &who, int seconds, int runs)
{
    QTemporaryDir dir;
    const testsupport::Pem pem = testsupport::makePem(dir.path());
    if (!pem.error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(pem.error));
        std::exit(1);
    }
    std::vector<double> p95, quietP95, ratio, lagRatio, lag, quietLag, answeredShare, accepts, queueMean, handshakeP95,
        tlsBusy, webBusy;
    std::vector<int> queueMost;
    std::printf("%s: listen queue %d, %d taken at a turn, %d handshake threads (0: the server's own)\n", who.name,
                tuning.backlog, tuning.batch, tuning.threads);
    for (int r = 0; r < runs; ++r) {
        const CrowdRun quiet = runCrowd(who, false, seconds, pem);
        const CrowdRun busy = runCrowd(who, true, seconds, pem);
        p95.push_back(busy.keyedP95Ms);
        quietP95.push_back(quiet.keyedP95Ms);
        ratio.push_back(quiet.keyedP95Ms > 0 ? busy.keyedP95Ms / quiet.keyedP95Ms : 0);
        lag.push_back(busy.monitorLagMs);
        quietLag.push_back(quiet.monitorLagMs);
        lagRatio.push_back(quiet.monitorLagMs > 0 ? busy.monitorLagMs / quiet.monitorLagMs : 0);
        answeredShare.push_back(busy.keyedAsked > 0 ? 100.0 * busy.keyedAnswered / busy.keyedAsked : 0);
        double load[3] = {0, 0, 0};
        getloadavg(load, 3);
        std::printf("%s, run %d: keyed p50 %.1f, p95 %.1f / %.1f ms (without / with), not encrypted %d, encrypted "
                    "without an answer %d; descriptors %d at most, at the limit in %d of %d samples; listen queue %d "
                    "at most; load average %.1f\n",
                    who.name, r + 1, busy.keyedP50Ms, quiet.keyedP95Ms, busy.keyedP95Ms, busy.keyedNoHandshake,
                    busy.keyedNoAnswer, busy.mostDescriptors, busy.fullSamples, busy.samples, busy.mostQueued, load[0]);
        std::printf("%s, run %d: keyed p95 %.1f / %.1f ms (without / with), answered %d of %d; "
                    "%d crowd connections, %d wrong-key answers (%.0f a second); monitor behind the totals %.0f / %.0f ms median, "
                    "%.0f / %.0f ms at most\n",
                    who.name, r + 1, quiet.keyedP95Ms, busy.keyedP95Ms, busy.keyedAnswered, busy.keyedAsked,
                    busy.crowdConnections, busy.wrongAnswers, double(busy.wrongAnswers) / seconds, quiet.monitorLagMs, busy.monitorLagMs,
                    quiet.monitorLagMaxMs, busy.monitorLagMaxMs);
        QByteArray bySecond;
        for (int q : busy.queueBySecond)
            bySecond += ' ' + QByteArray::number(q);
        std::printf("%s, run %d, the server's side: %.0f accepts a second (%.0f closed for want of a place), %.1f at a "
                    "turn; listen queue mean %.0f, at most %d of %d, by second:%s; %lld dropped at a full queue; "
                    "acceptance to handshake done p50 %.1f, p95 %.1f ms (the crowd's), p95 %.1f ms (the key's); the "
                    "key's connect p95 %.1f ms (%d of a second or more), connected to encrypted p95 %.1f ms; handshake "
                    "threads busy %.0f %% (of %d), web thread %.0f %%\n",
                    who.name, r + 1, busy.acceptsPerS, busy.refusedPerS, busy.perBatch, busy.queueMean, busy.mostQueued,
                    busy.backlog, bySecond.constData(), busy.overflows, busy.handshakeP50Ms, busy.handshakeP95Ms,
                    busy.keyedAcceptedP95Ms, busy.keyedConnectP95Ms, busy.keyedConnectSlow, busy.keyedEncryptP95Ms,
                    busy.tlsBusy, busy.tlsThreads, busy.webBusy);
        accepts.push_back(busy.acceptsPerS);
        queueMean.push_back(busy.queueMean);
        queueMost.push_back(busy.mostQueued);
        handshakeP95.push_back(busy.handshakeP95Ms);
        tlsBusy.push_back(busy.tlsBusy);
        webBusy.push_back(busy.webBusy);
    }
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("the server's side beside %s: accepts a second %.0f (min of %d), median %.0f; listen queue mean %.0f "
                "(min), median %.0f, at most %d (median of the runs' most %d); acceptance to handshake p95 %.1f ms (min), "
                "median %.1f; handshake threads busy %.0f %% (median), web thread %.0f %% (median); load average %.1f\n",
                who.name, least(accepts), runs, median(accepts), least(queueMean), median(queueMean),
                *std::max_element(queueMost.begin(), queueMost.end()), median(queueMost), least(handshakeP95),
                median(handshakeP95), median(tlsBusy), median(webBusy), load[0]);
    std::printf("keyed answer p95 beside %s at most %.1f ms of %d runs (goal %.0f ms in every run)\n", who.name,
                *std::max_element(p95.begin(), p95.end()), runs, who.goalMs);
    std::printf("keyed answer p95 beside %s: %.1f ms (min of %d), median %.1f ms; goal %.0f ms; "
                "floor %.1f ms (the same without them, min), ratio %.2f (min), median %.2f; answered %.1f %% (least), "
                "median %.1f %%\n",
                who.name, least(p95), runs, median(p95), who.goalMs, least(quietP95), least(ratio), median(ratio),
                least(answeredShare), median(answeredShare));
    std::printf("monitor behind the totals beside them: %.0f ms (min of %d), median %.0f ms; without them %.0f ms, "
                "ratio %.2f (min), median %.2f; floor 1.00\n",
                least(lag), runs, median(lag), least(quietLag), least(lagRatio), median(lagRatio));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const QByteArray which = argc > 3 ? QByteArray(argv[3]) : QByteArray("all");
    // The door's alternatives: backlog=N batch=N threads=N.
    for (int i = 4; i < argc; ++i) {
        const QByteArray a(argv[i]);
        const int value = a.mid(a.indexOf('=') + 1).toInt();
        if (a.startsWith("backlog="))
            tuning.backlog = value;
        else if (a.startsWith("batch="))
            tuning.batch = value;
        else if (a.startsWith("threads="))
            tuning.threads = value;
    }
    if (which == "all" || which == "crowd")
        crowdCase(kWrongKeyCrowd, seconds, runs);
    if (which == "all" || which == "combined")
        crowdCase(kCombinedCrowd, seconds, runs);
    if (which == "all" || which == "holders")
        crowdCase(kHoldersCrowd, seconds, runs);
    if (which == "all" || which == "nginx")
        crowdCase(kNginxCrowd, seconds, runs);
    if (which == "crowd" || which == "combined" || which == "holders" || which == "nginx")
        return 0;
    std::vector<double> roundRatio, monitorRatio, fanout, quietRound, quietMonitor, hostileRound, hostileMonitor,
        hostileFanout;
    for (int r = 0; r < runs; ++r) {
        const Run quiet = runSite(false, false, seconds);
        const Run busy = runSite(true, false, seconds);
        const Run held = runSite(true, true, seconds);
        hostileRound.push_back(quiet.roundMs > 0 ? held.roundMs / quiet.roundMs : 0);
        hostileMonitor.push_back(quiet.monitorMs > 0 ? held.monitorMs / quiet.monitorMs : 0);
        hostileFanout.push_back(held.fanoutMs);
        std::printf("run %d with %d hostile holders: round %.1f ms, monitor %.3f ms, %d updates to the 500th client, "
                    "median %.2f ms\n",
                    r + 1, kHolders, held.roundMs, held.monitorMs, held.updates, held.fanoutMs);
        quietRound.push_back(quiet.roundMs);
        quietMonitor.push_back(quiet.monitorMs);
        roundRatio.push_back(quiet.roundMs > 0 ? busy.roundMs / quiet.roundMs : 0);
        monitorRatio.push_back(quiet.monitorMs > 0 ? busy.monitorMs / quiet.monitorMs : 0);
        fanout.push_back(busy.fanoutMs);
        std::printf("run %d: round %.1f / %.1f ms, monitor %.3f / %.3f ms (without / with web clients), "
                    "%d updates to the 500th client, median %.2f ms\n",
                    r + 1, quiet.roundMs, busy.roundMs, quiet.monitorMs, busy.monitorMs, busy.updates, busy.fanoutMs);
    }
    const QByteArray event = "data: " + QByteArray(kHalls * 150, 'x') + "\n\n";
    const double floor = floorFanoutMs(event);
    std::printf("polling round with web clients / without: %.3f (min of %d), median %.3f; floor 1.00\n",
                least(roundRatio), runs, median(roundRatio));
    std::printf("monitor answer with web clients / without: %.3f (min of %d), median %.3f; floor 1.00\n",
                least(monitorRatio), runs, median(monitorRatio));
    std::printf("update to the 500th client: %.2f ms (min of %d), median %.2f ms; floor %.2f ms "
                "(the same bytes through 500 bare socket pairs), ratio %.1f\n",
                least(fanout), runs, median(fanout), floor, floor > 0 ? least(fanout) / floor : 0);
    std::printf("with %d hostile holders too: polling round / without web clients %.3f (min of %d), median %.3f; "
                "monitor answer %.3f, median %.3f; floor 1.00\n",
                kHolders, least(hostileRound), runs, median(hostileRound), least(hostileMonitor), median(hostileMonitor));
    std::printf("with %d hostile holders too: update to the 500th client %.2f ms (min of %d), median %.2f ms, ratio %.1f "
                "to the floor\n",
                kHolders, least(hostileFanout), runs, median(hostileFanout),
                floor > 0 ? least(hostileFanout) / floor : 0);
    return 0;
}
