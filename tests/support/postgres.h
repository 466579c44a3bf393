#pragma once
// A PostgreSQL server of the test's own: a cluster made by initdb in a temporary folder, started
// by pg_ctl, listening on a unix socket in that folder and on 127.0.0.1, stopped and removed when
// the object goes.
//
//     testsupport::Postgres pg;
//     ASSERT_TRUE(pg.ok()) << pg.error();
//     PGconn *c = PQconnectdb(pg.conninfo().c_str());      // superuser "postgres", socket
//     pg.tcpConninfo("ovimetra")                            // host=127.0.0.1 port=... dbname=...
//
// Postgres(Postgres::StandbyOf{pg}) makes a streaming standby of pg.
//
// The port: the server binds it itself. A port of 127.0.0.1 that was free a moment ago is chosen
// and postgres started on it; when postgres finds it taken meanwhile (its log says so) it is
// started again on a fresh one. Once it listens nothing can take the port from it, and a stop and
// start keeps it (clients that must not notice a restart use the socket, whose path is the
// folder's own).
//
// initdb refuses root: run as root, every program of the cluster runs as "nobody" (setpriv), the
// folder is given to it. Programs are started with posix_spawn (no fork of the test process,
// which ThreadSanitizer cannot follow).

#include "platform/net/socket.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace testsupport {

class Postgres {
public:
    static constexpr const char *kBin = "/usr/lib/postgresql/15/bin";

    // extraConf: lines added to postgresql.conf before the first start (ssl settings).
    explicit Postgres(const std::string &extraConf = {}, bool start = true)
    {
        if (!takeFolder())
            return;
        if (run({bin("initdb"), "-D", data(), "-U", "postgres", "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync", "-E", "UTF8",
                 "--locale=C"}, root_ + "/initdb.log")
            != 0) {
            error_ = "initdb failed: " + slurp(root_ + "/initdb.log");
            return;
        }
        appendConf("fsync = off\nmax_connections = 60\nunix_socket_directories = '" + root_ + "'\n" + extraConf);
        initialised_ = true;
        if (start)
            this->start();
    }
    // A hot standby of primary, streaming from it over its socket: its data copied by
    // pg_basebackup, started on a port of its own.
    struct StandbyOf {
        const Postgres &primary;
    };
    explicit Postgres(StandbyOf of)
    {
        if (!takeFolder())
            return;
        if (run({bin("pg_basebackup"), "-D", data(), "-h", of.primary.folder(), "-p", std::to_string(of.primary.port()), "-U",
                 "postgres", "-R", "-X", "stream", "--checkpoint=fast", "--no-sync"},
                root_ + "/basebackup.log")
            != 0) {
            error_ = "pg_basebackup failed: " + slurp(root_ + "/basebackup.log");
            return;
        }
        // the primary's settings came with the copy: the socket here is this folder's
        appendConf("unix_socket_directories = '" + root_ + "'\nhot_standby = on");
        initialised_ = true;
        start();
    }
    ~Postgres()
    {
        if (running_)
            stop();
    }
    Postgres(const Postgres &) = delete;
    Postgres &operator=(const Postgres &) = delete;

    bool ok() const { return error_.empty() && running_; }
    const std::string &error() const { return error_; }
    const std::string &folder() const { return root_; }
    std::string data() const { return root_ + "/data"; }
    int port() const { return port_; }

    // The superuser over the socket.
    std::string conninfo(const std::string &db = "postgres") const
    {
        return "host=" + root_ + " port=" + std::to_string(port_) + " user=postgres dbname=" + db;
    }
    // Over TCP on 127.0.0.1 (passwords asked), without a user (the caller adds it).
    std::string tcpConninfo(const std::string &db = "postgres") const
    {
        return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + db;
    }

    void appendConf(const std::string &text)
    {
        QFile f(QString::fromStdString(data() + "/postgresql.conf"));
        if (f.open(QIODevice::Append))
            f.write(QByteArray::fromStdString("\n" + text + "\n"));
    }
    // Replaces pg_hba.conf (TLS tests ask for certificates).
    void writeHba(const std::string &text)
    {
        QFile f(QString::fromStdString(data() + "/pg_hba.conf"));
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(QByteArray::fromStdString(text));
    }
    // Hands a file the test made to the server's user (keys must be its own and 0600).
    void giveToServer(const std::string &path, mode_t mode) const
    {
        if (::geteuid() == 0 && ::chown(path.c_str(), 65534, 65534) != 0)
            return;
        ::chmod(path.c_str(), mode);
    }

    // Starts the server; on the first start picks the port (see above), later starts keep it.
    bool start()
    {
        if (!initialised_ || running_)
            return running_;
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (port_ == 0 || attempt > 0) {
                if (fixedPort_)
                    break;
                net::TcpListener probe;
                std::string why;
                if (!probe.listen("127.0.0.1", 0, &why)) {
                    error_ = "no port: " + why;
                    return false;
                }
                port_ = probe.port();
            }
            const std::string log = root_ + "/server.log";
            QFile::remove(QString::fromStdString(log));
            const int rc = run({bin("pg_ctl"), "-D", data(), "-l", log, "-w", "-t", "120", "-o",
                                "-p " + std::to_string(port_) + " -h 127.0.0.1", "start"},
                               root_ + "/pg_ctl.log");
            if (rc == 0) {
                running_ = true;
                fixedPort_ = true;
                error_.clear();
                return true;
            }
            const std::string text = slurp(log);
            if (text.find("Address already in use") == std::string::npos) {
                error_ = "pg_ctl start failed: " + slurp(root_ + "/pg_ctl.log") + text;
                return false;
            }
        }
        error_ = "no free port for postgres";
        return false;
    }
    // mode: "fast" or "immediate".
    bool stop(const std::string &mode = "fast")
    {
        if (!running_)
            return true;
        const int rc = run({bin("pg_ctl"), "-D", data(), "-m", mode, "-w", "stop"}, root_ + "/pg_ctl.log");
        running_ = rc != 0;
        return rc == 0;
    }
    // The server's log so far.
    std::string log() const { return slurp(root_ + "/server.log"); }

    // Runs a program (as nobody when root); its output into outFile. Its exit status, -1.
    static int run(std::vector<std::string> argv, const std::string &outFile)
    {
        if (::geteuid() == 0)
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
        std::vector<char *> args;
        for (std::string &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        pid_t pid = 0;
        const int err = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (err != 0)
            return -1;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    // The temporary folder as the cluster's root, given to nobody when root; false: error_ says why.
    bool takeFolder()
    {
        if (!dir_.isValid()) {
            error_ = "no temporary folder";
            return false;
        }
        root_ = dir_.path().toStdString();
        if (::geteuid() == 0 && ::chown(root_.c_str(), 65534, 65534) != 0) {
            error_ = "cannot give the folder to nobody";
            return false;
        }
        return true;
    }
    static std::string bin(const char *name) { return std::string(kBin) + "/" + name; }
    static std::string slurp(const std::string &path)
    {
        QFile f(QString::fromStdString(path));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    }

    QTemporaryDir dir_;
    std::string root_;
    std::string error_;
    int port_ = 0;
    bool initialised_ = false;
    bool running_ = false;
    bool fixedPort_ = false;
};

} // namespace testsupport
