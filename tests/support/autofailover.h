#pragma once
// A pg_auto_failover formation of the test's own: a monitor and two PostgreSQL nodes (a primary
// and its synchronous standby), each kept by a pg_autoctl process, all in a temporary folder,
// listening on 127.0.0.1 (and sockets in the folder), stopped when the object goes.
//
//     testsupport::AutoFailover f;
//     ASSERT_TRUE(f.ok()) << f.error();
//     pg::Connection su(f.superuser(0, "postgres"));        // the primary over its socket
//     f.hosts("chain")      // "host=127.0.0.1,127.0.0.1 port=P0,P1 dbname=chain"
//     f.kill(0);            // the primary's machine gone: its keeper and postgres killed at once
//     f.waitPrimary(1);     // the monitor has promoted the standby
//
// pg_autoctl's settings live under the folder (HOME, XDG_*). Its nodes' ports are given to it: a
// port of 127.0.0.1 free a moment ago (pg_autoctl cannot be handed a bound socket); a monitor
// that finds its port taken is made again on another. Run as root, everything runs as "nobody".

#include "platform/net/socket.h"
#include "platform/pg/pg.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace testsupport {

class AutoFailover {
public:
    static constexpr const char *kBin = "/usr/lib/postgresql/15/bin";

    // nodeConf: settings of the two nodes' own (after the formation's), e.g. max_connections.
    explicit AutoFailover(const std::string &nodeConf = {}) : nodeConf_(nodeConf)
    {
        root_ = dir_.path().toStdString();
        if (!dir_.isValid() || (::geteuid() == 0 && ::chown(root_.c_str(), 65534, 65534) != 0)) {
            error_ = "no folder";
            return;
        }
        for (const char *sub : {"/config", "/share", "/run"}) {
            ::mkdir((root_ + sub).c_str(), 0700);
            if (::geteuid() == 0 && ::chown((root_ + sub).c_str(), 65534, 65534) != 0) {
                error_ = "cannot give the folder to nobody";
                return;
            }
        }
        env_ = {"HOME=" + root_, "XDG_CONFIG_HOME=" + root_ + "/config", "XDG_DATA_HOME=" + root_ + "/share",
                "XDG_RUNTIME_DIR=" + root_ + "/run", "PGHOST=" + root_, "PGUSER=postgres",
                "PG_CONFIG=" + std::string(kBin) + "/pg_config", "PATH=" + std::string(kBin) + ":/usr/bin:/bin", "LANG=C"};
        if (makeMonitor() && makeNode(0) && makeNode(1))
            waitStates();
    }
    ~AutoFailover()
    {
        // Keepers stop their postgres on SIGTERM; a hang ends with SIGKILL of the group.
        for (pid_t g : keepers_)
            ::kill(-g, SIGTERM);
        for (pid_t g : keepers_) {
            for (int i = 0; i < 1200 && ::waitpid(g, nullptr, WNOHANG) == 0; ++i)
                ::usleep(25000);
            ::kill(-g, SIGKILL);
            ::waitpid(g, nullptr, WNOHANG);
        }
    }
    AutoFailover(const AutoFailover &) = delete;
    AutoFailover &operator=(const AutoFailover &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    int port(int node) const { return ports_[node + 1]; }
    std::string data(int node) const { return root_ + "/node" + std::to_string(node); }
    std::string superuser(int node, const std::string &db) const
    {
        return "host=" + root_ + " port=" + std::to_string(port(node)) + " user=postgres dbname=" + db;
    }
    // Both nodes, for libpq to choose from (without a user).
    std::string hosts(const std::string &db) const
    {
        return "host=127.0.0.1,127.0.0.1 port=" + std::to_string(port(0)) + "," + std::to_string(port(1)) + " dbname=" + db;
    }
    // The machine of node gone: its keeper, its postgres and whatever they started, at once.
    void kill(int node)
    {
        const pid_t g = keepers_[node + 1];
        ::kill(-g, SIGKILL);
        ::waitpid(g, nullptr, 0);
    }
    // What the monitor says of the nodes now (for messages).
    std::string states() const
    {
        try {
            pg::Connection m(monitorInfo());
            const pg::Result r = m.exec("SELECT string_agg(nodename || ' ' || reportedstate || '/' || goalstate, ', ' "
                                        "ORDER BY nodeid) FROM pgautofailover.node");
            return r.text(0, 0);
        } catch (const pg::Error &e) {
            return e.what();
        }
    }
    // Whether node takes writes (and the monitor has made it primary), within a limit that only
    // ends a hang.
    bool waitPrimary(int node, int limitMs = 300000) const
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < limitMs) {
            try {
                pg::Connection c(superuser(node, "postgres"));
                if (c.exec("SELECT pg_is_in_recovery()").text(0, 0) == "f")
                    return true;
            } catch (const pg::Error &) {
            }
            QThread::msleep(200);
        }
        return false;
    }

private:
    std::string monitorInfo() const
    {
        return "host=" + root_ + " port=" + std::to_string(ports_[0]) + " user=postgres dbname=pg_auto_failover";
    }
    static std::string slurp(const std::string &path)
    {
        QFile f(QString::fromStdString(path));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    }
    bool writeFile(const std::string &path, const std::string &text, bool append)
    {
        QFile f(QString::fromStdString(path));
        if (!f.open(append ? QIODevice::Append : (QIODevice::WriteOnly | QIODevice::Truncate))
            || f.write(QByteArray::fromStdString(text)) != qint64(text.size())) {
            error_ = "cannot write " + path;
            return false;
        }
        return true;
    }
    static int freePort()
    {
        net::TcpListener probe;
        std::string why;
        return probe.listen("127.0.0.1", 0, &why) ? probe.port() : 0;
    }
    // Starts argv (as nobody when root) with the formation's environment, output to outFile; in a
    // process group of its own when keep (its pid returned), else waited for (its exit status).
    int spawn(std::vector<std::string> argv, const std::string &outFile, bool keep)
    {
        if (::geteuid() == 0)
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
        std::vector<char *> args, envp;
        for (std::string &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        for (std::string &e : env_)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        if (keep) {
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attr, 0);
        }
        pid_t pid = 0;
        const int err = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (err != 0)
            return -1;
        if (keep) {
            keepers_.push_back(pid);
            return pid;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // A cluster of our own making: listening on 127.0.0.1 and the folder's socket only (the
    // settings pg_autoctl writes come before postgresql.auto.conf); pg_autoctl's users trusted
    // on 127.0.0.1, everyone else with SCRAM.
    bool initCluster(const std::string &data, const std::string &log, const std::string &conf = {})
    {
        if (spawn({std::string(kBin) + "/initdb", "-D", data, "-U", "postgres", "--auth-local=trust", "--auth-host=scram-sha-256",
                   "--no-sync", "-E", "UTF8", "--locale=C"},
                  log, false)
            != 0) {
            error_ = "initdb failed: " + slurp(log);
            return false;
        }
        return writeFile(data + "/postgresql.auto.conf",
                         "listen_addresses = '127.0.0.1'\nunix_socket_directories = '" + root_ + "'\nfsync = off\n" + conf, true)
               && writeFile(data + "/pg_hba.conf",
                            "local all all trust\nlocal replication all trust\n"
                            "host all autoctl_node 127.0.0.1/32 trust\n"
                            "host all pgautofailover_monitor 127.0.0.1/32 trust\n"
                            "host replication pgautofailover_replicator 127.0.0.1/32 trust\n"
                            "host postgres pgautofailover_replicator 127.0.0.1/32 trust\n"
                            "host all postgres 127.0.0.1/32 trust\n"
                            "host all all 127.0.0.1/32 scram-sha-256\n",
                            false);
    }
    bool makeMonitor()
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const std::string data = root_ + "/monitor" + std::to_string(attempt);
            const std::string log = data + ".log";
            if (!initCluster(data, log))
                return false;
            ports_[0] = freePort();
            if (spawn({"/usr/bin/pg_autoctl", "create", "monitor", "--pgdata", data, "--pgport", std::to_string(ports_[0]),
                       "--hostname", "127.0.0.1", "--listen", "127.0.0.1", "--auth", "trust", "--no-ssl", "--pgctl",
                       std::string(kBin) + "/pg_ctl"},
                      log, false)
                == 0) {
                spawn({"/usr/bin/pg_autoctl", "run", "--pgdata", data}, data + "-run.log", true);
                return true;
            }
            if (slurp(log).find("Address already in use") == std::string::npos) {
                error_ = "pg_autoctl create monitor failed: " + slurp(log);
                return false;
            }
        }
        error_ = "no free port for the monitor";
        return false;
    }
    // Node 0 first (it becomes the primary), then node 1 (a copy of it, its standby).
    bool makeNode(int node)
    {
        const std::string name = "node" + std::to_string(node);
        const std::string data = root_ + "/" + name;
        const std::string log = data + ".log";
        if (node == 0 && !initCluster(data, log, nodeConf_)) // node 1 is its copy, settings too
            return false;
        ports_[node + 1] = freePort();
        if (spawn({"/usr/bin/pg_autoctl", "create", "postgres", "--pgdata", data, "--pgport", std::to_string(port(node)),
                   "--hostname", "127.0.0.1", "--listen", "127.0.0.1", "--name", name, "--auth", "trust", "--no-ssl",
                   "--pgctl", std::string(kBin) + "/pg_ctl", "--monitor",
                   "postgres://autoctl_node@127.0.0.1:" + std::to_string(ports_[0]) + "/pg_auto_failover?sslmode=disable"},
                  log, false)
            != 0) {
            error_ = "pg_autoctl create postgres " + name + " failed: " + slurp(log);
            return false;
        }
        spawn({"/usr/bin/pg_autoctl", "run", "--pgdata", data}, data + "-run.log", true);
        return true;
    }
    // Until the monitor sees a primary and a secondary, within a limit that only ends a hang.
    void waitStates()
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 300000) {
            try {
                pg::Connection m(monitorInfo());
                if (m.exec("SELECT count(*) FROM pgautofailover.node WHERE reportedstate = goalstate "
                           "AND reportedstate IN ('primary', 'secondary')")
                        .number(0, 0)
                    == 2)
                    return;
            } catch (const pg::Error &) {
            }
            QThread::msleep(200);
        }
        error_ = "the formation did not come up: " + states();
    }

    QTemporaryDir dir_;
    std::string nodeConf_;
    std::string root_;
    std::string error_;
    std::vector<std::string> env_;
    int ports_[3] = {0, 0, 0}; // monitor, node 0, node 1
    std::vector<pid_t> keepers_; // monitor, node 0, node 1: each its process group
};

} // namespace testsupport
