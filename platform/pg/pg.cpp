/*
 * Wraps libpq for synchronous use over a non-blocking connection: each statement is sent, flushed
 * and awaited through poll() in steps of at most 100 ms, checking a deadline and stop callbacks
 * throughout. Each Connection call builds a Wait, runs its work inside guarded(), and turns
 * failures into Error with a Fault chosen from the SQLSTATE. After a lost connection, the handle
 * is finished and later calls fail at once. Result owns a PGresult and checks each cell access.
 * Free functions build array and COPY text and read connection strings.
 */
#include "platform/pg/pg.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

namespace pg {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStepMs = 100;       // how often a wait asks its stop

void clearResult(pg_result *r)
{
    PQclear(r);
}

} // namespace

// Each run of spaces, tabs and line breaks becomes one space, with leading and trailing runs
// dropped: "  a", newline, tab, "b " becomes "a b".
std::string OneLine(const std::string &text)
{
    std::string out;
    bool space = false;
    for (char ch : text) {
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

// Checks go by class prefix or full code, in this order; an empty state counts as a connection
// fault.
Fault FaultOf(const std::string &s)
{
    auto cls = [&](const char *c) { return s.rfind(c, 0) == 0; };
    if (s.empty() || cls("08") || cls("57P") || cls("53"))
        return Fault::Connection;
    if (cls("28") || s == "3D000")
        return Fault::Login;
    if (cls("22") || cls("23"))
        return Fault::Data;
    // 57014 is query_canceled, not the 57P class of a server going away.
    if (s == "40001" || s == "40P01" || s == "57014")
        return Fault::Retryable;
    return Fault::Other;
}

// A null result is allowed: rows() and columns() give 0, so check() rejects every cell.
Result::Result(pg_result *r) : r_(r, &clearResult) {}
int Result::rows() const { return r_ ? PQntuples(r_.get()) : 0; }
int Result::columns() const { return r_ ? PQnfields(r_.get()) : 0; }

std::string Result::where(int row, int col) const
{
    const char *name = r_ ? PQfname(r_.get(), col) : nullptr;
    return "row " + std::to_string(row) + ", column " + std::to_string(col) + (name ? std::string(" (") + name + ")" : "");
}

void Result::check(int row, int col) const
{
    if (row < 0 || row >= rows() || col < 0 || col >= columns())
        throw Error("no row " + std::to_string(row) + ", column " + std::to_string(col) + " in a result of "
                        + std::to_string(rows()) + " rows and " + std::to_string(columns()) + " columns",
                    Fault::Other);
}

bool Result::isNull(int row, int col) const
{
    check(row, col);
    return PQgetisnull(r_.get(), row, col) != 0;
}

const char *Result::value(int row, int col) const
{
    check(row, col);
    return PQgetvalue(r_.get(), row, col);
}

long long Result::number(int row, int col) const
{
    if (isNull(row, col))
        throw Error("NULL in " + where(row, col) + " where a whole number was wanted", Fault::Other);
    const std::string_view text = value(row, col);
    long long n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Only a full parse is accepted: "12" gives 12, while "12a" and "" are not whole numbers; a
    // value beyond long long is out of range.
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty())
        return n;
    // A value of any length: the message keeps its start.
    constexpr size_t kShown = 64;
    std::string shown(text);
    if (text.size() > kShown) {
        size_t cut = kShown;
        // Steps back over UTF-8 continuation bytes, so the cut falls on the start of a character:
        // if byte 64 continues one that began at 63, 63 bytes are kept.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut; // not half a character
        shown = std::string(text.substr(0, cut)) + "...";
    }
    throw Error("the value \"" + shown + "\" in " + where(row, col)
                    + (ec == std::errc::result_out_of_range ? " is out of the range of a whole number"
                                                            : " is not a whole number"),
                Fault::Other);
}

long long Result::affected() const
{
    // A command without a row count gives an empty string, which leaves out at 0.
    const std::string_view n = r_ ? PQcmdTuples(r_.get()) : "";
    long long out = 0;
    std::from_chars(n.data(), n.data() + n.size(), out);
    return out;
}

// A deadline of max means no limit; limitMs serves only the timeout message; stop points at a
// callback that must outlive the wait.
struct Connection::Wait {
    Clock::time_point deadline = Clock::time_point::max();
    int limitMs = 0;
    const std::function<bool()> *stop = nullptr;
};

Connection::Connection(const std::string &conninfo, Options options) : options_(std::move(options)), conninfo_(conninfo)
{
    // Ours first: the connection string's own keywords, expanded from dbname, win.
    std::string app = options_.applicationName.substr(0, 63);
    // Keepalives and a TCP user timeout let a dead link show up as an error instead of an endless
    // wait.
    const char *keys[] = {"application_name", "keepalives", "keepalives_idle", "keepalives_interval",
                          "keepalives_count", "tcp_user_timeout", "client_encoding", "dbname", nullptr};
    const char *values[] = {app.c_str(), "1", "10", "5", "3", "30000", "UTF8", conninfo.c_str(), nullptr};
    c_ = PQconnectStartParams(keys, values, 1);
    if (!c_)
        throw Error("out of memory", Fault::Connection);
    Wait w;
    w.limitMs = options_.connectTimeoutMs;
    if (w.limitMs > 0)
        w.deadline = Clock::now() + std::chrono::milliseconds(w.limitMs);
    // The first wait is for a writable socket; each PQconnectPoll then says which way to wait
    // next.
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    try {
        while (PQstatus(c_) != CONNECTION_BAD && st != PGRES_POLLING_OK && st != PGRES_POLLING_FAILED) {
            waitFor(st == PGRES_POLLING_READING ? POLLIN : POLLOUT, w);
            st = PQconnectPoll(c_);
        }
    } catch (...) {
        PQfinish(c_);
        c_ = nullptr;
        throw;
    }
    if (st != PGRES_POLLING_OK || PQstatus(c_) != CONNECTION_OK) {
        const std::string message = OneLine(PQerrorMessage(c_));
        // Asked for a password it lacked, or refused the one it had: the settings are wrong.
        const bool login = PQconnectionNeedsPassword(c_) || PQconnectionUsedPassword(c_);
        PQfinish(c_);
        c_ = nullptr;
        throw Error(message, login ? Fault::Login : Fault::Connection);
    }
    // From here on, sends never block; flushAll waits for the socket instead.
    PQsetnonblocking(c_, 1);
    // The server's notices ("already exists, skipping") are not the program's to print.
    PQsetNoticeProcessor(c_, [](void *, const char *) {}, nullptr);
}

Connection::~Connection()
{
    if (c_)
        PQfinish(c_);
}

bool Connection::ok() const { return c_ && PQstatus(c_) == CONNECTION_OK; }

std::string Connection::host() const
{
    const char *h = c_ ? PQhost(c_) : nullptr;
    // A host starting with '/' is a socket directory and is reported as no host.
    return h && *h != '/' ? h : "";
}
std::string Connection::port() const { return c_ ? PQport(c_) : ""; }
std::string Connection::database() const { return c_ ? PQdb(c_) : ""; }

std::string Connection::scramVerifier(const std::string &role, const std::string &password)
{
    char *v = PQencryptPasswordConn(c_, password.c_str(), role.c_str(), "scram-sha-256");
    if (!v)
        throw Error("cannot make the password's verifier: " + OneLine(PQerrorMessage(c_)), Fault::Other);
    std::string out = v;
    PQfreemem(v);
    return out;
}

void Connection::cancelRunning()
{
    // Without a cancel object, nothing is sent.
    PGcancel *k = PQgetCancel(c_);
    if (!k)
        return;
    // The request goes on its own connection, which a dead link may hold: the caller waits for
    // it a moment only.
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    // The state lives on the heap because the detached thread may finish after this call stops
    // waiting; the thread frees k itself.
    auto shared = std::make_shared<Shared>();
    std::thread([k, shared] {
        char why[256];
        PQcancel(k, why, int(sizeof why));
        PQfreeCancel(k);
        std::lock_guard lock(shared->m);
        shared->done = true;
        shared->cv.notify_all();
    }).detach();
    std::unique_lock lock(shared->m);
    shared->cv.wait_for(lock, std::chrono::milliseconds(options_.cancelWaitMs), [&] { return shared->done; });
}

void Connection::waitFor(short events, const Wait &w)
{
    for (;;) {
        // Both the connection's stop option and the call's stop are asked on every step, so a stop
        // is seen within about 100 ms.
        if ((options_.stop && options_.stop()) || (w.stop && *w.stop && (*w.stop)()))
            throw Error("stopped", Fault::Cancelled);
        int step = kStepMs;
        if (w.deadline != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(w.deadline - Clock::now()).count();
            // The message rounds up: a limit of 1500 ms reads "within 2 s".
            if (left <= 0)
                throw Error("no answer from the database within " + std::to_string((w.limitMs + 999) / 1000) + " s",
                            Fault::Connection);
            step = int(std::min<long long>(step, left));
        }
        pollfd fd {PQsocket(c_), events, 0};
        if (fd.fd < 0)
            throw Error(OneLine(PQerrorMessage(c_)), Fault::Connection);
        const int n = ::poll(&fd, 1, step);
        // Any event returns, error or hang-up included; the next libpq call tells which.
        if (n > 0)
            return;
        if (n < 0 && errno != EINTR)
            throw Error("cannot wait for the database", Fault::Connection);
    }
}

void Connection::flushAll(const Wait &w)
{
    for (;;) {
        const int f = PQflush(c_);
        if (f == 0)
            return;
        if (f < 0)
            throw Error(OneLine(PQerrorMessage(c_)), Fault::Connection);
        // While output is pending, the server may be waiting for its own output to be read, so
        // input is consumed too.
        waitFor(POLLOUT | POLLIN, w);
        if (!PQconsumeInput(c_))
            throw Error(OneLine(PQerrorMessage(c_)), Fault::Connection);
    }
}

void Connection::fail(pg_result *r)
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
    if (message.empty())
        message = OneLine(PQerrorMessage(c_));
    // A broken link outranks the SQLSTATE and always makes a connection fault; fail() always
    // throws.
    const Fault fault = PQstatus(c_) != CONNECTION_OK ? Fault::Connection : FaultOf(state);
    throw Error(message, fault, state);
}

pg_result *Connection::finish(const Wait &w)
{
    for (;;) {
        if (!PQconsumeInput(c_))
            throw Error(OneLine(PQerrorMessage(c_)), Fault::Connection);
        // Once PQisBusy is false, PQgetResult returns without blocking.
        if (!PQisBusy(c_))
            break;
        waitFor(POLLIN, w);
    }
    // The first error, or the last result, answers for the statement; the rest is drained.
    pg_result *answer = nullptr;
    bool answerIsError = false;
    while (pg_result *r = PQgetResult(c_)) {
        const ExecStatusType s = PQresultStatus(r);
        const bool error = s == PGRES_FATAL_ERROR || s == PGRES_BAD_RESPONSE || s == PGRES_NONFATAL_ERROR;
        // Example: for "SELECT 1; SELECT 2" the answer is the second result; once an error is
        // kept, later results are only cleared.
        if (answerIsError) {
            PQclear(r);
        } else {
            PQclear(answer);
            answer = r;
            answerIsError = error;
        }
        // PQgetResult would keep returning a COPY result until the copy ends, so it is handed back
        // at once.
        if (s == PGRES_COPY_IN || s == PGRES_COPY_OUT)
            break;
        // Waits until the next result has arrived, so the next PQgetResult does not block.
        while (PQisBusy(c_)) {
            waitFor(POLLIN, w);
            if (!PQconsumeInput(c_))
                throw Error(OneLine(PQerrorMessage(c_)), Fault::Connection);
        }
    }
    return answer;
}

Connection::Wait Connection::waitOf(int timeoutMs, const std::function<bool()> *stop) const
{
    Wait w;
    // A negative timeout takes the configured statement timeout; a limit of 0 means no deadline.
    w.limitMs = timeoutMs < 0 ? options_.statementTimeoutMs : timeoutMs;
    if (w.limitMs > 0)
        w.deadline = Clock::now() + std::chrono::milliseconds(w.limitMs);
    w.stop = stop;
    return w;
}

template <class F>
auto Connection::guarded(F &&body) -> decltype(body())
{
    if (!ok())
        throw Error("the connection to the database is closed", Fault::Connection);
    try {
        return body();
    } catch (const Error &e) {
        // Only errors that report a lost connection close the handle; other faults leave it ready
        // for the next statement.
        if (e.connectionLost() && c_) {
            // A statement stopped or out of time is cancelled in the server; what was half sent
            // or half read cannot be taken up again.
            if (PQstatus(c_) == CONNECTION_OK && PQtransactionStatus(c_) == PQTRANS_ACTIVE)
                cancelRunning();
            PQfinish(c_);
            c_ = nullptr;
        }
        throw;
    }
}

pg_result *Connection::answered(const Wait &w)
{
    flushAll(w);
    pg_result *r = finish(w);
    // No result at all counts as a failure, reported from the connection's message.
    const ExecStatusType s = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK)
        fail(r);
    return r;
}

Result Connection::exec(const std::string &sql, const std::vector<Param> &params, int timeoutMs,
                        const std::function<bool()> &stop)
{
    const Wait w = waitOf(timeoutMs, &stop);
    return guarded([&] {
        std::vector<const char *> values;
        values.reserve(params.size());
        for (const Param &p : params)
            values.push_back(p ? p->c_str() : nullptr);
        if (!PQsendQueryParams(c_, sql.c_str(), int(values.size()), nullptr, values.data(), nullptr, nullptr, 0))
            throw Error(OneLine(PQerrorMessage(c_)), Fault::Connection);
        return Result(answered(w));
    });
}

void Connection::execScript(const std::string &sql, int timeoutMs)
{
    const Wait w = waitOf(timeoutMs, nullptr);
    guarded([&] {
        // PQsendQuery takes several statements in one string, but no parameters.
        if (!PQsendQuery(c_, sql.c_str()))
            throw Error(OneLine(PQerrorMessage(c_)), Fault::Connection);
        PQclear(answered(w));
        return 0;
    });
}

void Connection::copyIn(const std::string &sql, const std::string &data, int timeoutMs)
{
    const Wait w = waitOf(timeoutMs, nullptr);
    guarded([&] {
        if (!PQsendQuery(c_, sql.c_str()))
            throw Error(OneLine(PQerrorMessage(c_)), Fault::Connection);
        flushAll(w);
        pg_result *r = finish(w);
        // The first answer must be COPY IN; anything else, an error included, ends here through
        // fail().
        if (!r || PQresultStatus(r) != PGRES_COPY_IN)
            fail(r);
        PQclear(r);
        // Pieces of 64 KiB: a full send buffer is waited for, never blocked on.
        constexpr size_t kPiece = 65536;
        for (size_t at = 0; at < data.size();) {
            const size_t n = std::min(kPiece, data.size() - at);
            const int put = PQputCopyData(c_, data.data() + at, int(n));
            if (put < 0)
                throw Error(OneLine(PQerrorMessage(c_)), Fault::Connection);
            // 0 means libpq could not queue the piece yet; the same piece is retried once the
            // socket is writable.
            if (put == 0) {
                waitFor(POLLOUT, w);
                continue;
            }
            at += n;
            flushAll(w);
        }
        for (;;) {
            const int end = PQputCopyEnd(c_, nullptr);
            if (end < 0)
                throw Error(OneLine(PQerrorMessage(c_)), Fault::Connection);
            // 0 means the end marker could not be queued yet, so it is retried after a wait.
            if (end == 1)
                break;
            waitFor(POLLOUT, w);
        }
        flushAll(w);
        r = finish(w);
        if (!r || PQresultStatus(r) != PGRES_COMMAND_OK)
            fail(r);
        PQclear(r);
        return 0;
    });
}

Transaction::~Transaction()
{
    // An uncommitted transaction on a live connection is rolled back; errors are swallowed,
    // because a throwing destructor would terminate.
    if (!done_ && c_.ok()) {
        try {
            c_.exec("ROLLBACK");
        } catch (const Error &) {
        }
    }
}

void Transaction::commit()
{
    // done_ is set first, so a failed COMMIT sends no ROLLBACK from the destructor.
    done_ = true;
    c_.exec("COMMIT");
}

void ArrayText::add(const Param &value)
{
    // A comma goes before each element except the one added while text_ holds at most one
    // character.
    if (text_.size() > 1)
        text_ += ',';
    if (!value) {
        text_ += "NULL";
        return;
    }
    // Elements are quoted and backslash-escaped: a"b is added as "a\"b"; an absent value is
    // written as unquoted NULL.
    text_ += '"';
    for (char ch : *value) {
        if (ch == '"' || ch == '\\')
            text_ += '\\';
        text_ += ch;
    }
    text_ += '"';
}

std::string ArrayOf(const std::vector<std::string> &items)
{
    ArrayText a;
    for (const std::string &i : items)
        a.add(Param(i));
    return a.done();
}

std::string ArrayOf(const std::vector<int> &items)
{
    // Numbers need no quotes: {1,2,3}, or {} when empty.
    std::string out = "{";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ',';
        out += std::to_string(items[i]);
    }
    return out + "}";
}

// Escapes the characters that COPY text format treats as special, so a tab inside a value is not
// read as a column separator; separators and line ends are the caller's.
void AppendCopyText(std::string &out, const std::string &value)
{
    for (char ch : value) {
        switch (ch) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += ch;
        }
    }
}

namespace {

// The connection string's keywords and values; nullopt with *why when libpq cannot read it.
std::optional<std::vector<std::pair<std::string, std::string>>> keywordsOf(const std::string &conninfo, std::string *why)
{
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(conninfo.c_str(), &error);
    if (!options) {
        if (why)
            *why = error ? OneLine(error) : "cannot be read";
        PQfreemem(error);
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> out;
    // Only keywords with non-empty values are kept.
    for (PQconninfoOption *o = options; o->keyword; ++o)
        if (o->val && *o->val)
            out.emplace_back(o->keyword, o->val);
    PQconninfoFree(options);
    return out;
}

} // namespace

std::string ConninfoProblem(const std::string &conninfo)
{
    std::string why;
    const auto keys = keywordsOf(conninfo, &why);
    if (!keys)
        return why;
    // A password in the string is reported by the word password.
    for (const auto &[k, v] : *keys)
        if (k == "password")
            return "password";
    return {};
}

std::string Describe(const std::string &conninfo)
{
    const auto keys = keywordsOf(conninfo, nullptr);
    if (!keys)
        return "?";
    std::string service, host, port, db;
    // hostaddr fills host only while host is empty; a host keyword replaces it.
    for (const auto &[k, v] : *keys) {
        if (k == "service")
            service = v;
        else if (k == "host" || (k == "hostaddr" && host.empty()))
            host = v;
        else if (k == "port")
            port = v;
        else if (k == "dbname")
            db = v;
    }
    // A service without a host is shown alone. Otherwise the host defaults to localhost: host=db
    // port=5433 dbname=app gives db:5433/app.
    if (!service.empty() && host.empty())
        return "service=" + service;
    std::string out = host.empty() ? "localhost" : host;
    if (!port.empty())
        out += ":" + port;
    if (!db.empty())
        out += "/" + db;
    return out;
}

} // namespace pg
