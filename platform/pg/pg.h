#pragma once
// The one owner of libpq: a connection whose every wait is bounded and can be stopped from
// another thread, results, errors sorted by what the caller should do, arrays, COPY and the
// connection string's checks. No other file includes libpq.
//
//     pg::Options o;
//     o.applicationName = "ServerOvimetra north";
//     o.stop = [&] { return stopping.load(); };          // asked every 100 ms of every wait
//     pg::Connection c("host=db dbname=chain", o);        // throws pg::Error
//     pg::Result r = c.exec("SELECT site FROM ovimetra.sites WHERE site = $1", {"north"});
//     c.copyIn("COPY t (a, b) FROM STDIN", data);         // text format
//
// Connecting has a time limit and TCP keepalives (and tcp_user_timeout), so a link that
// swallows traffic is noticed; a statement waits at most its time limit (Options or the call's).
// A wait that is stopped or runs out asks the server to cancel the statement (waiting for that
// request a second at most) and gives the connection up: the caller connects again.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace pg {

// What the caller should do about a failure.
enum class Fault {
    Connection, // unreachable, lost, no answer in time, too many connections: connect again later
    Login,      // the login or the database was refused: the settings are wrong
    Data,       // the database refuses these values (SQLSTATE class 22 or 23): set the row aside
    Retryable,  // a serialization failure, a deadlock, a statement the server cancelled (its own
                // statement_timeout, another session's cancel): the transaction may be run again now
    Cancelled,  // the caller's stop ended the wait
    Other,      // anything else (a right missing, a conflict): try again later
};

class Error : public std::runtime_error {
public:
    Error(const std::string &message, Fault fault, std::string sqlState = {})
        : std::runtime_error(message), fault_(fault), sqlState_(std::move(sqlState))
    {
    }
    Fault fault() const { return fault_; }
    const std::string &sqlState() const { return sqlState_; }
    // The connection is of no more use: connect again.
    bool connectionLost() const { return fault_ == Fault::Connection || fault_ == Fault::Cancelled; }

private:
    Fault fault_;
    std::string sqlState_;
};

// The fault of a SQLSTATE. This program's own time limit and stop never reach it: they give up
// the connection (Connection, Cancelled) before the server's answer to the cancel is read.
Fault FaultOf(const std::string &sqlState);

// The accessors throw Error (Fault::Other) for a row or column the result lacks and for a value
// that is not what was asked, naming the row, the column and the value.
class Result {
public:
    Result() = default;
    explicit Result(pg_result *r);
    // false for a result that never came (a statement stopped).
    explicit operator bool() const { return bool(r_); }
    int rows() const;
    int columns() const;
    bool isNull(int row, int col) const;
    // The value's text (UTF-8), "" for NULL; valid while the result lives.
    const char *value(int row, int col) const;
    std::string text(int row, int col) const { return value(row, col); }
    // A whole number in its full text: NULL, "12x", "1.5" or one out of range throws.
    long long number(int row, int col) const;
    // Rows an UPDATE, INSERT or DELETE touched.
    long long affected() const;

private:
    void check(int row, int col) const;
    std::string where(int row, int col) const;
    std::shared_ptr<pg_result> r_;
};

using Param = std::optional<std::string>; // nullopt: NULL

struct Options {
    std::string applicationName;   // shown in pg_stat_activity (cut to 63 bytes)
    int connectTimeoutMs = 10000;
    int statementTimeoutMs = 0;    // each statement's limit unless the call gives one; 0 none
    std::function<bool()> stop;    // true: end every wait now (Fault::Cancelled)
    int cancelWaitMs = 1000;       // how long a statement given up waits for its cancel request
};

class Connection {
public:
    // Connects within the time limit; Error (Connection or Login) when it cannot. UTF-8.
    explicit Connection(const std::string &conninfo, Options options = {});
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // One statement, its values bound. timeoutMs: -1 the connection's limit, 0 none. stop is
    // asked beside the connection's own.
    Result exec(const std::string &sql, const std::vector<Param> &params = {}, int timeoutMs = -1,
                const std::function<bool()> &stop = {});
    // Several statements without parameters (a schema file).
    void execScript(const std::string &sql, int timeoutMs = -1);
    // COPY ... FROM STDIN with the data in text format.
    void copyIn(const std::string &sql, const std::string &data, int timeoutMs = -1);
    bool ok() const;
    // The server's name as libpq connected to it ("" for a socket's path) and its port.
    std::string host() const;
    std::string port() const;
    std::string database() const;
    // The connection string it was made with (another session of the same login: a watcher).
    const std::string &conninfo() const { return conninfo_; }
    // A SCRAM verifier of password for role, made here (the password never reaches the server).
    std::string scramVerifier(const std::string &role, const std::string &password);

private:
    struct Wait;
    Wait waitOf(int timeoutMs, const std::function<bool()> *stop) const;
    // Runs body; a lost, stopped or timed-out connection is cancelled and closed on the way out.
    template <class F>
    auto guarded(F &&body) -> decltype(body());
    [[noreturn]] void fail(pg_result *r);
    // Waits for the socket (events as poll's) within w: throws when stopped or out of time.
    void waitFor(short events, const Wait &w);
    void flushAll(const Wait &w);
    // The statement's answer (the first error, else the last result); nullptr when none came.
    pg_result *finish(const Wait &w);
    // The statement sent, its answer when it is rows or done; fail() otherwise.
    pg_result *answered(const Wait &w);
    void cancelRunning();
    pg_conn *c_ = nullptr;
    Options options_;
    std::string conninfo_;
};

// A transaction that rolls back unless committed.
class Transaction {
public:
    explicit Transaction(Connection &c) : c_(c) { c_.exec("BEGIN"); }
    ~Transaction();
    void commit();

private:
    Connection &c_;
    bool done_ = false;
};

// A PostgreSQL array literal: elements quoted, '"' and '\' escaped, nullopt as NULL.
class ArrayText {
public:
    void add(const Param &value);
    void add(long long value) { add(Param(std::to_string(value))); }
    std::string done() const { return text_ + "}"; }
    bool empty() const { return text_.size() == 1; }

private:
    std::string text_ = "{";
};
std::string ArrayOf(const std::vector<std::string> &items);
std::string ArrayOf(const std::vector<int> &items);

// Appends value escaped for COPY's text format.
void AppendCopyText(std::string &out, const std::string &value);

// What is wrong with a connection string ("" when nothing): words libpq gives for one it cannot
// read, or "password" for one that holds a password (it belongs in the password file).
std::string ConninfoProblem(const std::string &conninfo);
// What a connection string names, for titles and messages: "host:port/db" or "service=NAME",
// without opening it; "?" when it cannot be read.
std::string Describe(const std::string &conninfo);

// libpq's words on one line.
std::string OneLine(const std::string &text);

} // namespace pg
