#pragma once
// A thin owner of libpq's connection and results: every value is bound as a parameter, every
// failure is a PgError carrying the server's SQLSTATE and message.
//
//     chain::PgConnection c("host=... dbname=...");       // throws PgError when refused
//     chain::PgResult r = c.exec("SELECT site FROM ovimetra.sites WHERE site = $1", {"north"});
//     r.rows(); r.text(0, 0);
//     c.copyIn("COPY ovimetra.passages (...) FROM STDIN", data);   // text format

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace chain {

class PgError : public std::runtime_error {
public:
    PgError(const std::string &message, std::string sqlState = {}, bool connectionLost = false)
        : std::runtime_error(message), sqlState_(std::move(sqlState)), connectionLost_(connectionLost)
    {
    }
    const std::string &sqlState() const { return sqlState_; }
    // The connection is gone (a backend ended, the server stopped): connect again.
    bool connectionLost() const { return connectionLost_; }

private:
    std::string sqlState_;
    bool connectionLost_;
};

class PgResult {
public:
    explicit PgResult(PGresult *r = nullptr) : r_(r, &PQclear) {}
    int rows() const { return r_ ? PQntuples(r_.get()) : 0; }
    bool isNull(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }
    std::string text(int row, int col) const { return PQgetvalue(r_.get(), row, col); }
    long long number(int row, int col) const { return std::stoll(text(row, col)); }
    // Rows an UPDATE or INSERT touched.
    long long affected() const;

private:
    std::unique_ptr<PGresult, void (*)(PGresult *)> r_;
};

using Param = std::optional<std::string>; // nullopt: NULL

class PgConnection {
public:
    // Connects; PgError (with the server's words) when refused. UTF-8 client encoding.
    explicit PgConnection(const std::string &conninfo);
    ~PgConnection();
    PgConnection(const PgConnection &) = delete;
    PgConnection &operator=(const PgConnection &) = delete;

    PgResult exec(const std::string &sql, const std::vector<Param> &params = {});
    // Several statements without parameters (a schema file).
    void execScript(const std::string &sql);
    // COPY ... FROM STDIN with the data in text format.
    void copyIn(const std::string &sql, const std::string &data);
    // Sends what a COPY's text format needs escaped.
    static void appendCopyText(std::string &out, const std::string &value);
    bool ok() const;
    PGconn *raw() { return c_; }
    // Server host, port and database, for lines naming where it ships (never the password).
    std::string where() const;

private:
    [[noreturn]] void fail(PGresult *r, const std::string &what);
    PGconn *c_ = nullptr;
};

// A transaction that rolls back unless committed.
class PgTransaction {
public:
    explicit PgTransaction(PgConnection &c) : c_(c) { c_.exec("BEGIN"); }
    ~PgTransaction();
    void commit();

private:
    PgConnection &c_;
    bool done_ = false;
};

} // namespace chain
