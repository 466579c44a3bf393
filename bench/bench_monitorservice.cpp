// Monitor service under load: N monitors on loopback, each asking for the hall list of 98
// halls once a second with two keep-alives in between. Prints the median and 99th-percentile
// answer time, the server's CPU use, and the ratio of the median to the floor: the round trip
// of the same bytes through a server that only copies a ready answer.
// Then a crowded service: 256 keep-alive-only connections from 16 addresses hold every place,
// and 30 monitors from other addresses come one after another; the slowest of them from connect
// to hall list, minimum and median of 5 runs, against the same 30 into an empty service.
// Then hostile blocks: the CPU one block costs the service (the costliest a client can send
// among several kinds) against one normal hall-list request with 99 halls, and an honest
// monitor's answer time while 16 clients send such blocks without pause, against the same
// monitor alone.
//
//   bench_monitorservice [clients=200] [seconds=10]

#include "common/monitorlink.h"
#include "platform/net/socket.h"
#include "platform/net/tcpserver.h"
#include "server/service/ovmettcpserver.h"

#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kHalls = 98;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

bool readAnswer(net::TcpSocket &s, QByteArray &frame)
{
    quint8 head[3];
    if (!s.readExact(head, 3, 5000) || head[0] != ovlink::kByteBlock)
        return false;
    frame.resize(head[1] | (head[2] << 8));
    return s.readExact(frame.data(), size_t(frame.size()), 5000);
}

// The rest of a block whose first byte was read.
bool readRest(net::TcpSocket &s)
{
    quint8 len[2];
    if (!s.readExact(len, 2, 5000))
        return false;
    QByteArray frame(len[0] | (len[1] << 8), '\0');
    return s.readExact(frame.data(), size_t(frame.size()), 5000);
}

// Runs the service in a child process so that its CPU time is its own; gives the port.
pid_t startServiceProcess(quint16 &port, int &stopFd)
{
    int portPipe[2], stopPipe[2];
    if (pipe(portPipe) != 0 || pipe(stopPipe) != 0)
        std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        close(portPipe[0]);
        close(stopPipe[1]);
        server::ServiceOptions o;
        o.bindAddress = "127.0.0.1";
        o.anyFreePort = true;
        o.maxConnections = 1024;
        o.maxConnectionsPerPeer = 0;   // every monitor comes from the loopback address
        server::TOvmetTCPServer service(1024, true, o);
        service.AddAllowedIP("127.0.0.1");
        for (int h = 1; h <= kHalls; ++h)
            service.Halls().AddOrUpdateMonitor(QString::number(h), QStringLiteral("Зал номер %1 главного корпуса").arg(h), h * 7, 0);
        service.OnEditCheck = [](int, const QString &, int &code) { code = 0; };
        service.StartServer(0);
        const quint16 p = service.ListeningPort();
        if (write(portPipe[1], &p, sizeof p) != sizeof p)
            _exit(1);
        char b;
        while (read(stopPipe[0], &b, 1) > 0) {
        }
        service.StopServer();
        _exit(0);
    }
    close(portPipe[1]);
    close(stopPipe[0]);
    if (read(portPipe[0], &port, sizeof port) != sizeof port)
        std::exit(1);
    close(portPipe[0]);
    stopFd = stopPipe[1];
    return pid;
}

// The same exchange through a server that answers every request with a ready block.
double floorMedianMs(const QByteArray &answer)
{
    net::TcpServer copier([&](net::TcpSocket &s) {
        char request[10];
        while (s.readExact(request, sizeof request, 5000))
            if (!s.writeAll(answer.constData(), size_t(answer.size())))
                return;
    });
    std::string error;
    if (!copier.start("127.0.0.1", 0, &error))
        return 0;
    auto c = net::connectTcp("127.0.0.1", copier.port(), 2000, &error);
    const QByteArray request = ovlink::HallListRequest();
    std::vector<double> times;
    QByteArray frame;
    for (int i = 0; i < 2000; ++i) {
        const auto t0 = Clock::now();
        c->writeAll(request.constData(), size_t(request.size()));
        readAnswer(*c, frame);
        times.push_back(ms(Clock::now() - t0));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// A connection from a source address of the loopback range, as another host's; identified.
std::unique_ptr<net::TcpSocket> monitorFrom(const std::string &source, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0
        || ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    auto s = std::make_unique<net::TcpSocket>(fd);
    quint8 b = 0;
    const quint8 anonymous = ovlink::kByteOk;
    if (!s->readExact(&b, 1, 5000) || b != ovlink::kByteOk || !s->writeAll(&anonymous, 1) || !s->readExact(&b, 1, 5000)
        || b != ovlink::kByteOk)
        return nullptr;
    return s;
}

// The slowest of 30 new monitors from connect to hall list, with the service's places first
// held by keep-alive-only connections or not; -1 when one was not served.
double slowestNewcomerMs(bool crowded)
{
    server::ServiceOptions o;   // the program's limits
    o.bindAddress = "127.0.0.1";
    o.anyFreePort = true;
    server::TOvmetTCPServer service(1024, true, o);
    for (int h = 1; h <= kHalls; ++h)
        service.Halls().AddOrUpdateMonitor(QString::number(h), QStringLiteral("Зал номер %1 главного корпуса").arg(h), h * 7, 0);
    service.StartServer(0);
    const quint16 port = service.ListeningPort();
    std::vector<std::unique_ptr<net::TcpSocket>> hogs;
    const quint8 keepAlive = ovlink::kByteOk;
    for (int i = 0; crowded && i < o.maxConnections; ++i) {
        hogs.push_back(monitorFrom("127.0.1." + std::to_string(1 + i / o.maxConnectionsPerPeer), port));
        if (hogs.back())
            hogs.back()->writeAll(&keepAlive, 1);
    }
    const QByteArray request = ovlink::HallListRequest();
    QByteArray frame;
    double slowest = 0;
    std::vector<std::unique_ptr<net::TcpSocket>> monitors;
    for (int i = 0; i < 30; ++i) {
        const auto t0 = Clock::now();
        auto m = monitorFrom("127.0.2." + std::to_string(1 + i), port);
        if (!m || !m->writeAll(request.constData(), size_t(request.size())) || !readAnswer(*m, frame))
            return -1;
        slowest = std::max(slowest, ms(Clock::now() - t0));
        monitors.push_back(std::move(m));
    }
    return slowest;
}

void crowdedService()
{
    std::vector<double> crowded, empty;
    for (int run = 0; run < 5; ++run) {
        crowded.push_back(slowestNewcomerMs(true));
        empty.push_back(slowestNewcomerMs(false));
    }
    std::sort(crowded.begin(), crowded.end());
    std::sort(empty.begin(), empty.end());
    if (crowded.front() < 0 || empty.front() < 0) {
        std::printf("crowded service: a new monitor was not served\n");
        return;
    }
    std::printf("crowded service (256 keep-alive-only connections from 16 addresses), slowest of 30 new monitors "
                "to their hall list: min %.3f ms, median %.3f ms\n",
                crowded.front(), crowded[2]);
    std::printf("floor (the same 30 into an empty service): min %.3f ms, median %.3f ms; ratio of the minimums %.1f\n",
                empty.front(), empty[2], crowded.front() / empty.front());
}

// ---- hostile blocks ------------------------------------------------------------------------

constexpr int kHostileHalls = 99;   // every two-digit hall number

double threadCpuUs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

void addHostileHalls(server::TOvmetTCPServer &service)
{
    for (int h = 1; h <= kHostileHalls; ++h)
        service.Halls().AddOrUpdateMonitor(QString::number(h), QStringLiteral("Зал номер %1 главного корпуса").arg(h),
                                           h * 7, 0);
    service.OnEditCheck = [](int, const QString &, int &code) { code = 0; };
    service.AddAllowedIP("127.0.0.1");
}

struct HostileKind {
    const char *name;
    QByteArray block;   // the whole block as sent
};

// The costliest shapes a 65,535-byte block can take: as many records as fit, each asking for
// the hall list or a correction, and one record carrying the largest payload.
std::vector<HostileKind> hostileKinds()
{
    using ovlink::RequestRecord;
    auto block = [](bool reply, const std::vector<RequestRecord> &records) {
        return *ovlink::EncodeBlock(ovlink::EncodeRequestBody(reply, records));
    };
    const int most = (ovlink::kMaxFrameLength - 3) / 4;   // flag byte and CRC aside
    const QByteArray correction = ovlink::EncodeCorrection(u"05", 1);
    return {
        {"16,383 hall-list records, reply block", block(true, std::vector<RequestRecord>(most, {ovlink::CmdHallList, {}}))},
        {"16,383 hall-list records, status byte", block(false, std::vector<RequestRecord>(most, {ovlink::CmdHallList, {}}))},
        {"hall-list records up to the record limit, reply block",
         block(true, std::vector<RequestRecord>(server::TOvmetTCPServer::kMaxRequestRecords, {ovlink::CmdHallList, {}}))},
        {"corrections up to the record limit", block(true, std::vector<RequestRecord>(
                                                               server::TOvmetTCPServer::kMaxRequestRecords,
                                                               {ovlink::CmdCorrect, correction}))},
        {"one hall-list record with the largest payload",
         block(true, {{ovlink::CmdHallList, QByteArray(ovlink::kMaxFrameLength - 7, 'x')}})},
    };
}

// CPU microseconds of one ProcessBlock of frame: min and median over 7 runs of n calls each.
std::pair<double, double> cpuPerBlockUs(server::TOvmetTCPServer &service, const QByteArray &block, int n)
{
    const QByteArrayView frame = QByteArrayView(block).sliced(3);
    const QString peer = QStringLiteral("127.0.0.1");
    std::vector<double> runs;
    for (int run = 0; run < 7; ++run) {
        const double t0 = threadCpuUs();
        for (int i = 0; i < n; ++i)
            service.ProcessBlock(frame, peer);
        runs.push_back((threadCpuUs() - t0) / n);
    }
    std::sort(runs.begin(), runs.end());
    return {runs.front(), runs[runs.size() / 2]};
}

// An honest monitor's hall-list times (ms) over 2 s, with `hostile` clients sending the
// costliest block without pause; the median of them.
double honestMedianMs(int hostile, const QByteArray &hostileBlock)
{
    server::ServiceOptions o;   // the program's limits
    o.bindAddress = "127.0.0.1";
    o.anyFreePort = true;
    server::TOvmetTCPServer service(1024, true, o);
    addHostileHalls(service);
    service.StartServer(0);
    const quint16 port = service.ListeningPort();
    std::atomic<bool> stop{false};
    std::vector<std::thread> attackers;
    for (int i = 0; i < hostile; ++i) {
        attackers.emplace_back([&] {
            auto s = monitorFrom("127.0.3.1", port);
            while (s && !stop.load()) {
                if (!s->writeAll(hostileBlock.constData(), size_t(hostileBlock.size())))
                    return;
                quint8 b = 0;   // the answer: one byte, or a block whose rest is read away
                if (!s->readExact(&b, 1, 5000))
                    return;
                if (b == ovlink::kByteBlock && !readRest(*s))
                    return;
            }
        });
    }
    std::vector<double> times;
    if (auto m = monitorFrom("127.0.2.1", port)) {
        const QByteArray request = ovlink::HallListRequest();
        QByteArray frame;
        const auto end = Clock::now() + std::chrono::seconds(2);
        while (Clock::now() < end) {
            const auto t0 = Clock::now();
            if (!m->writeAll(request.constData(), size_t(request.size())) || !readAnswer(*m, frame))
                break;
            times.push_back(ms(Clock::now() - t0));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    stop = true;
    service.StopServer();
    for (auto &t : attackers)
        t.join();
    if (times.empty())
        return -1;
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void hostileBlocks()
{
    server::TOvmetTCPServer service(1024, true);
    addHostileHalls(service);
    const auto normal = cpuPerBlockUs(service, ovlink::HallListRequest(), 2000);
    std::printf("hostile blocks, %d halls: one normal hall-list request costs %.1f us of CPU (min; median %.1f)\n",
                kHostileHalls, normal.first, normal.second);
    double worst = 0;
    QByteArray worstBlock;
    for (const HostileKind &k : hostileKinds()) {
        const auto cost = cpuPerBlockUs(service, k.block, 50);
        std::printf("  %-55s %8.1f us (median %.1f) = %.1f normal requests\n", k.name, cost.first, cost.second,
                    cost.first / normal.first);
        if (cost.first > worst) {
            worst = cost.first;
            worstBlock = k.block;
        }
    }
    std::printf("costliest block: %.1f normal requests' worth of CPU (goal: under 10)\n", worst / normal.first);

    std::vector<double> attacked, alone;
    for (int run = 0; run < 5; ++run) {
        attacked.push_back(honestMedianMs(16, worstBlock));
        alone.push_back(honestMedianMs(0, worstBlock));
    }
    std::sort(attacked.begin(), attacked.end());
    std::sort(alone.begin(), alone.end());
    if (attacked.front() < 0 || alone.front() < 0) {
        std::printf("honest monitor: not served\n");
        return;
    }
    std::printf("honest monitor's hall list while 16 clients send the costliest block: min %.3f ms, median %.3f ms\n",
                attacked.front(), attacked[2]);
    std::printf("floor (the same monitor alone): min %.3f ms, median %.3f ms; ratio of the minimums %.1f\n",
                alone.front(), alone[2], attacked.front() / alone.front());
}

} // namespace

int main(int argc, char **argv)
{
    const int clients = argc > 1 ? std::atoi(argv[1]) : 200;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;

    quint16 port = 0;
    int stopFd = -1;
    const pid_t child = startServiceProcess(port, stopFd);

    std::mutex mutex;
    std::vector<double> times;
    std::atomic<int> failures{0};
    std::atomic<int> answerSize{0};
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            std::string error;
            auto s = net::connectTcp("127.0.0.1", port, 5000, &error);
            quint8 b = 0;
            const quint8 anonymous = ovlink::kByteOk;
            if (!s || !s->readExact(&b, 1, 5000) || !s->writeAll(&anonymous, 1) || !s->readExact(&b, 1, 5000)) {
                ++failures;
                return;
            }
            std::mt19937 rng{unsigned(i)};
            auto next = Clock::now() + std::chrono::milliseconds(rng() % 1000);   // spread the starts
            const QByteArray request = ovlink::HallListRequest();
            QByteArray frame;
            std::vector<double> mine;
            while (next < end) {
                std::this_thread::sleep_until(next);
                const auto t0 = Clock::now();
                if (!s->writeAll(request.constData(), size_t(request.size())) || !readAnswer(*s, frame)) {
                    ++failures;
                    return;
                }
                mine.push_back(ms(Clock::now() - t0));
                answerSize = int(frame.size()) + 3;
                for (int k = 1; k <= 2; ++k) {
                    std::this_thread::sleep_until(next + std::chrono::milliseconds(333 * k));
                    s->writeAll(&anonymous, 1);
                }
                next += std::chrono::seconds(1);
            }
            std::lock_guard<std::mutex> l(mutex);
            times.insert(times.end(), mine.begin(), mine.end());
        });
    }
    for (auto &t : threads)
        t.join();

    const char stop = 0;
    [[maybe_unused]] ssize_t w = write(stopFd, &stop, 1);
    close(stopFd);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;

    if (times.empty()) {
        std::printf("no answers (%d failures)\n", failures.load());
        return 1;
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    const double p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    QByteArray answer(answerSize.load(), '\0');
    answer[0] = char(ovlink::kByteBlock);
    answer[1] = char((answer.size() - 3) & 0xff);
    answer[2] = char((answer.size() - 3) >> 8);
    const double floor = floorMedianMs(answer);

    std::printf("monitor service: %d clients, %d s, %zu hall lists of %d halls (%d bytes each), %d failures\n",
                clients, seconds, times.size(), kHalls, answerSize.load(), failures.load());
    std::printf("answer time: median %.3f ms, p99 %.3f ms, max %.3f ms\n", median, p99, times.back());
    std::printf("server CPU: %.2f s in %d s = %.1f %% of one core\n", cpu, seconds, 100.0 * cpu / seconds);
    std::printf("floor (ready answer copied over loopback, one client): median %.3f ms; ratio %.1f\n", floor,
                floor > 0 ? median / floor : 0.0);
    crowdedService();
    hostileBlocks();
    return failures.load() == 0 ? 0 : 1;
}
