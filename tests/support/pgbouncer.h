#pragma once
// A pgbouncer of the test's own in front of a PostgreSQL of the test's own: its settings, users
// and log in a temporary folder, listening on 127.0.0.1 only, logins checked with SCRAM against
// the server's own verifiers (which pgbouncer then passes on to the server), stopped when the
// object goes.
//
//     testsupport::PgBouncer bouncer(pg, "transaction", {"ovimetra_site_north"});
//     ASSERT_TRUE(bouncer.ok()) << bouncer.error();
//     bouncer.conninfo("chain") + " user=... password=..."
//
// Or with settings of the caller's own (a README's, as printed): Whole's text with @SERVER_PORT@,
// @PORT@ and @ROOT@ (its folder, users.txt there) replaced, the log, pid file and console after.
//
// The port: as Postgres does, one of 127.0.0.1 free a moment ago, and another when pgbouncer
// finds it taken meanwhile (its log says so). Run as root, pgbouncer runs as "nobody".

#include "support/postgres.h"

#include "platform/pg/pg.h"

#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <signal.h>

#include <string>
#include <vector>

namespace testsupport {

class PgBouncer {
public:
    // mode: pgbouncer's pool_mode. roles: the logins it lets through (their verifiers are read
    // from the server as they are now). extraConf: more settings (max_client_conn there replaces
    // the 1,000 clients allowed by default).
    PgBouncer(Postgres &server, const std::string &mode, const std::vector<std::string> &roles,
              const std::string &extraConf = {})
        : PgBouncer(server.conninfo(), server.port(), mode, roles, extraConf)
    {
    }
    struct Whole {
        std::string text;
    };
    PgBouncer(Postgres &server, const std::vector<std::string> &roles, Whole conf)
        : PgBouncer(server.conninfo(), server.port(), {}, roles, {}, std::move(conf.text))
    {
    }
    // In front of the server on serverPort of 127.0.0.1; the verifiers read over superuser.
    PgBouncer(const std::string &superuser, int serverPort, const std::string &mode, const std::vector<std::string> &roles,
              const std::string &extraConf = {}, std::string wholeConf = {})
        : mode_(mode), extraConf_(extraConf), whole_(std::move(wholeConf))
    {
        root_ = dir_.path().toStdString();
        if (!dir_.isValid() || (::geteuid() == 0 && ::chown(root_.c_str(), 65534, 65534) != 0)) {
            error_ = "no folder for pgbouncer";
            return;
        }
        std::string users;
        try {
            pg::Connection su(superuser);
            for (const std::string &role : roles) {
                const pg::Result r = su.exec("SELECT rolpassword FROM pg_authid WHERE rolname = $1", {role});
                if (r.rows() != 1 || r.isNull(0, 0)) {
                    error_ = "no verifier for " + role;
                    return;
                }
                users += "\"" + role + "\" \"" + r.text(0, 0) + "\"\n";
            }
        } catch (const pg::Error &e) {
            error_ = std::string("cannot read the verifiers: ") + e.what();
            return;
        }
        // the admin console's login, in plain text (pgbouncer does SCRAM with it)
        adminPassword_ = QUuid::createUuid().toString(QUuid::Id128).toStdString();
        users += "\"" + std::string(kAdmin) + "\" \"" + adminPassword_ + "\"\n";
        write(root_ + "/users.txt", users);
        for (int attempt = 0; attempt < 50; ++attempt) {
            net::TcpListener probe;
            std::string why;
            if (!probe.listen("127.0.0.1", 0, &why)) {
                error_ = "no port: " + why;
                return;
            }
            port_ = probe.port();
            probe.close();
            writeIni(serverPort);
            QFile::remove(QString::fromStdString(root_ + "/pgbouncer.log"));
            // -d: the parent ends once the settings are read; the daemon listens a moment later.
            if (Postgres::run({"/usr/sbin/pgbouncer", "-d", root_ + "/pgbouncer.ini"}, root_ + "/start.log") == 0) {
                running_ = true;
                if (waitListening())
                    return;
                stop();
            }
            if (!error_.empty())
                return;
            const std::string text = log() + slurp(root_ + "/start.log");
            if (text.find("Address already in use") == std::string::npos) {
                error_ = "pgbouncer did not start: " + text;
                return;
            }
        }
        error_ = "no free port for pgbouncer";
    }
    ~PgBouncer() { stop(); }
    PgBouncer(const PgBouncer &) = delete;
    PgBouncer &operator=(const PgBouncer &) = delete;

    bool ok() const { return running_; }
    const std::string &error() const { return error_; }
    int port() const { return port_; }
    // Over TCP on 127.0.0.1, without a user (the caller adds it).
    std::string conninfo(const std::string &db) const
    {
        return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + db;
    }
    std::string log() const { return slurp(root_ + "/pgbouncer.log"); }
    // The connections pgbouncer holds to the server now, from its admin console (SHOW SERVERS:
    // a session it closed is gone from it at once, while its backend may linger on the server a
    // moment); -1 when the console does not answer. The console speaks the simple protocol only:
    // asked through psql.
    long long serverConnections() const
    {
        // spawned as the helper starts pgbouncer: a process of threads forks badly under the sanitizer
        const std::string out = root_ + "/servers.txt";
        QFile::remove(QString::fromStdString(out));
        if (Postgres::run({std::string(Postgres::kBin) + "/psql", "-X", "-A", "-t", "-c", "SHOW SERVERS",
                           conninfo("pgbouncer") + " user=" + kAdmin + " password=" + adminPassword_},
                          out)
            != 0)
            return -1;
        long long lines = 0;
        for (const QByteArray &line : QByteArray::fromStdString(slurp(out)).split('\n'))
            lines += line.trimmed().isEmpty() ? 0 : 1;
        return lines;
    }
    std::string pidPath() const { return root_ + "/pgbouncer.pid"; }

    // Pointed at the server on serverPort from now on (a promoted standby): the settings
    // rewritten and read again; sessions to the old server are not reused.
    bool repoint(int serverPort)
    {
        const pid_t pid = pid_t(std::atoi(slurp(root_ + "/pgbouncer.pid").c_str()));
        return running_ && writeIni(serverPort) && pid > 0 && ::kill(pid, SIGHUP) == 0;
    }

    void stop()
    {
        if (!running_)
            return;
        const pid_t pid = pid_t(std::atoi(slurp(root_ + "/pgbouncer.pid").c_str()));
        if (pid > 0 && ::kill(pid, SIGTERM) == 0) {
            // Gone once the signal finds nobody; the limit only ends a hang.
            for (int i = 0; i < 1200 && ::kill(pid, 0) == 0; ++i)
                ::usleep(25000);
        }
        running_ = false;
    }

private:
    static void replaceAll(std::string &text, const std::string &from, const std::string &to)
    {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }
    bool writeIni(int serverPort)
    {
        if (!whole_.empty()) {
            std::string text = whole_;
            replaceAll(text, "@SERVER_PORT@", std::to_string(serverPort));
            replaceAll(text, "@PORT@", std::to_string(port_));
            replaceAll(text, "@ROOT@", root_);
            return write(root_ + "/pgbouncer.ini", text + "\nunix_socket_dir =\nlogfile = " + root_ + "/pgbouncer.log\npidfile = "
                                                       + root_ + "/pgbouncer.pid\nadmin_users = " + kAdmin + "\n");
        }
        return write(root_ + "/pgbouncer.ini",
                     "[databases]\n* = host=127.0.0.1 port=" + std::to_string(serverPort) + "\n"
                     "[pgbouncer]\n"
                     "listen_addr = 127.0.0.1\nlisten_port = " + std::to_string(port_) + "\nunix_socket_dir =\n"
                     "auth_type = scram-sha-256\nauth_file = " + root_ + "/users.txt\n"
                     "pool_mode = " + mode_ + "\n"
                     + (extraConf_.find("max_client_conn") == std::string::npos ? "max_client_conn = 1000\n" : "")
                     + "default_pool_size = 20\n"
                     "logfile = " + root_ + "/pgbouncer.log\npidfile = " + root_ + "/pgbouncer.pid\n"
                     "admin_users = " + kAdmin + "\n" + extraConf_);
    }
    // Until a connect is taken or the log says the port is taken; the limit only ends a hang.
    bool waitListening()
    {
        for (int i = 0; i < 3000; ++i) {
            std::string why;
            if (net::connectTcp("127.0.0.1", quint16(port_), 1000, &why))
                return true;
            if (log().find("Address already in use") != std::string::npos)
                return false;
            ::usleep(20000);
        }
        error_ = "pgbouncer does not listen: " + log();
        return false;
    }
    static std::string slurp(const std::string &path)
    {
        QFile f(QString::fromStdString(path));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    }
    bool write(const std::string &path, const std::string &text)
    {
        QFile f(QString::fromStdString(path));
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(QByteArray::fromStdString(text)) != qint64(text.size())
            || !f.flush()) {
            error_ = "cannot write " + path;
            return false;
        }
        return true;
    }

    static constexpr const char *kAdmin = "pooler_admin";
    QTemporaryDir dir_;
    std::string mode_;
    std::string extraConf_;
    std::string whole_;
    std::string adminPassword_;
    std::string root_;
    std::string error_;
    int port_ = 0;
    bool running_ = false;
};

} // namespace testsupport
