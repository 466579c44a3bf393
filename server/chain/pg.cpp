/*
 * Wraps libpq as a connection that throws PgError when a connect, statement or COPY fails, results
 * that free themselves, and a transaction guard. Every failing statement goes through fail, which
 * takes the SQLSTATE and primary message from the result, frees it, and judges from the state and
 * the connection's status whether the link is lost. libpq's own error text is collapsed to one
 * line by oneLine.
 */
#include "server/chain/pg.h"

namespace chain {

namespace {

// libpq's words on one line (a log line each).
std::string oneLine(std::string m)
{
    // Runs of spaces, tabs and line breaks become one space. A space is written only before a
    // following character and only once out is non-empty, so leading and trailing runs vanish:
    // "ERROR:  bad\n" becomes "ERROR: bad".
    std::string out;
    bool space = false;
    for (char ch : m) {
        if (ch == '\n' || ch == '\t' || ch == '\r' || ch == ' ') {
            space = !out.empty();
            continue;
        }
        if (space)
            out += ' ';
        space = false;
        out += ch;
    }
    return out;
}

} // namespace

long long PgResult::affected() const
{
    // PQcmdTuples gives an empty string for commands that report no count, and a missing result is
    // treated the same way, so both give 0 instead of making stoll throw.
    const char *n = r_ ? PQcmdTuples(r_.get()) : "";
    return *n ? std::stoll(n) : 0;
}

PgConnection::PgConnection(const std::string &conninfo)
{
    c_ = PQconnectdb(conninfo.c_str());
    if (!c_)
        throw PgError("out of memory", {}, true);
    if (PQstatus(c_) != CONNECTION_OK) {
        // The message is copied before PQfinish frees the connection that holds it, and the error
        // is flagged as connection lost.
        const std::string message = oneLine(PQerrorMessage(c_));
        PQfinish(c_);
        c_ = nullptr;
        throw PgError(message, {}, true);
    }
    PQsetClientEncoding(c_, "UTF8");
    // The server's notices ("already exists, skipping") are not the program's to print.
    PQsetNoticeProcessor(c_, [](void *, const char *) {}, nullptr);
}

PgConnection::~PgConnection()
{
    if (c_)
        PQfinish(c_);
}

bool PgConnection::ok() const { return c_ && PQstatus(c_) == CONNECTION_OK; }

std::string PgConnection::where() const
{
    if (!c_)
        return {};
    return std::string(PQhost(c_)) + ":" + PQport(c_) + "/" + PQdb(c_);
}

void PgConnection::fail(PGresult *r, const std::string &what)
{
    std::string state;
    std::string message;
    if (r) {
        if (const char *s = PQresultErrorField(r, PG_DIAG_SQLSTATE))
            state = s;
        if (const char *m = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY))
            message = m;
        PQclear(r);
    }
    // With no primary message in the result, or no result at all (as after a failed COPY send),
    // the connection's last error text is used.
    if (message.empty())
        message = oneLine(PQerrorMessage(c_));
    // Class 08 (connection exception), 57P01..57P03 (terminated, shut down): the link is gone.
    const bool lost = PQstatus(c_) != CONNECTION_OK || state.rfind("08", 0) == 0 || state.rfind("57P", 0) == 0;
    throw PgError(what.empty() ? message : what + ": " + message, state, lost);
}

PgResult PgConnection::exec(const std::string &sql, const std::vector<Param> &params)
{
    std::vector<const char *> values;
    values.reserve(params.size());
    for (const Param &p : params)
        values.push_back(p ? p->c_str() : nullptr);
    PGresult *r = PQexecParams(c_, sql.c_str(), int(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
    const ExecStatusType s = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK)
        fail(r, {});
    // PgResult takes ownership and clears the result; on a failed status fail has already cleared
    // it and thrown.
    return PgResult(r);
}

void PgConnection::execScript(const std::string &sql)
{
    PGresult *r = PQexec(c_, sql.c_str());
    const ExecStatusType s = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK)
        fail(r, {});
    PQclear(r);
}

void PgConnection::copyIn(const std::string &sql, const std::string &data)
{
    PGresult *r = PQexec(c_, sql.c_str());
    // The COPY must first reach the COPY_IN state; any other status, a plain error included, goes
    // to fail.
    if (!r || PQresultStatus(r) != PGRES_COPY_IN)
        fail(r, {});
    PQclear(r);
    if (PQputCopyData(c_, data.data(), int(data.size())) != 1 || PQputCopyEnd(c_, nullptr) != 1)
        fail(nullptr, {});
    // The server's verdict arrives as a result after PQputCopyEnd. On both paths results are read
    // until PQgetResult returns null, because the connection takes no new command before that.
    r = PQgetResult(c_);
    const bool good = r && PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!good) {
        // Drain whatever follows before the error is raised.
        while (PGresult *more = PQgetResult(c_))
            PQclear(more);
        fail(r, {});
    }
    PQclear(r);
    while (PGresult *more = PQgetResult(c_))
        PQclear(more);
}

void PgConnection::appendCopyText(std::string &out, const std::string &value)
{
    for (char ch : value) {
        switch (ch) {
        // Only these four characters are escaped. A tab inside a value is written as a backslash
        // and t, so COPY does not read it as a column separator.
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += ch;
        }
    }
}

PgTransaction::~PgTransaction()
{
    // A rollback is tried only when commit was not reached and the link still works. Its error is
    // swallowed, because a destructor that throws during stack unwinding ends the program.
    if (!done_ && c_.ok()) {
        try {
            c_.exec("ROLLBACK");
        } catch (const PgError &) {
        }
    }
}

void PgTransaction::commit()
{
    // done_ is set before COMMIT, so a failing COMMIT draws no second ROLLBACK from the
    // destructor; its error still reaches the caller.
    done_ = true;
    c_.exec("COMMIT");
}

} // namespace chain
