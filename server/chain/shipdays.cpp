#include "server/chain/shipperparts.h"

#include "common/chain/schema.h"
#include "common/rows/localtime.h"
#include "common/rows/passage.h"
#include "platform/pg/pg.h"

#include <QDir>
#include <QElapsedTimer>

#include <algorithm>

namespace chain {

using namespace ship;

namespace {

// The columns a passage is sent in: the COPY statement names them in this order and every row is
// written in the same, from this one list.
enum class Column { Site, Controller, Door, EventTime, Count1, Count2, Direction, Hall1, Hall2, Day, Seq, LocalTime, UtcOffset };
constexpr std::array<std::pair<Column, const char *>, 13> kColumns = {{{Column::Site, "site"},
                                                                       {Column::Controller, "controller"},
                                                                       {Column::Door, "door"},
                                                                       {Column::EventTime, "event_time"},
                                                                       {Column::Count1, "count_1"},
                                                                       {Column::Count2, "count_2"},
                                                                       {Column::Direction, "direction"},
                                                                       {Column::Hall1, "hall_1"},
                                                                       {Column::Hall2, "hall_2"},
                                                                       {Column::Day, "day"},
                                                                       {Column::Seq, "seq"},
                                                                       {Column::LocalTime, "local_time"},
                                                                       {Column::UtcOffset, "utc_offset"}}};

// "(site, controller, ...)" of the COPY statement.
std::string columnList()
{
    std::string out = "(";
    for (const auto &[column, name] : kColumns)
        out += (out.size() > 1 ? ", " : "") + std::string(name);
    return out + ')';
}

} // namespace

bool Shipper::readDay(const QDate &day, const QString &file, Batch &batch)
{
    auto &slot = days_[day];
    if (!slot)
        slot = std::make_unique<DayState>();
    DayState &st = *slot;
    const QString path = QDir(folder_).filePath(file);
    ino_t inode = 0;
    const std::string state = fileState(path, &inode);
    if (!state.empty() && state == st.completeState)
        return true;

    auto table = std::make_shared<db::Table>(db::Table::open(folder_, file));
    db::Table &t = *table;
    quint32 count = t.recordCount();
    bool cut = false;
    if (auto it = storing_.find(file.toLower()); it != storing_.end() && it->second < count) {
        count = it->second;
        cut = true;
    }
    const std::array<int, rowmodel::PassageFields> col = rowmodel::passageColumns(t);

    // Where to read from: the record after the last one passed when this file is the one read
    // before, else the start (after a pack, or in a new run), passing over the live rows shipped.
    auto startPiece = [&] {
        Piece p;
        p.day = day;
        p.file = file;
        p.state = state;
        p.inode = inode;
        p.table = table;
        p.markBefore = p.markAfter = st.shipped;
        p.next = st.recordIndex >= 0 && st.inode == inode ? quint32(st.recordIndex) : 0;
        return p;
    };
    Piece p = startPiece();
    qint64 live = p.next > 0 ? st.shipped : 0;
    const int reclen = t.recordLength();
    const std::string site = site_.toStdString();
    const std::string dayText = day.toString(Qt::ISODate).toStdString();
    rowmodel::LocalOffsets zone(zone_);
    // A row's instant is the day's start in UTC and its seconds from there, within a day either side.
    const qint64 dayStart = QDateTime(day, QTime(0, 0), QTimeZone::utc()).toSecsSinceEpoch();
    const int monthAround[3] = {monthOf(day.addDays(-1)), monthOf(day), monthOf(day.addDays(1))};
    QByteArray buf;
    quint32 rec = p.next;
    while (rec < count) {
        const quint32 got = t.readRaw(rec, std::min<quint32>(count - rec, 4096), buf);
        if (got == 0)
            break;
        for (quint32 i = 0; i < got; ++i) {
            const rowmodel::Record r(t, buf.constData() + qsizetype(i) * reclen);
            const quint32 recno = rec + i;
            if (r.deleted())
                continue;
            ++live;
            if (live <= st.shipped)
                continue; // shipped before
            p.markAfter = live;
            p.next = recno + 1;
            // The row's verdict, the folder's: a row it does not count is set aside and named.
            rowmodel::Passage row;
            if (const std::optional<rowmodel::Broken> broken = rowmodel::readPassage(r, col, row)) {
                p.aside.push_back({file, qint64(recno) + 1, broken->text()});
            } else {
                const int secs = row.seconds;
                const int off = zone.seconds(day, secs);
                batch.months.insert(monthAround[(secs - off + 86400) / 86400]);
                p.newest = std::max(p.newest, dayStart + secs - off);
                std::string &data = p.data;
                for (const auto &[column, name] : kColumns) {
                    if (column != Column::Site)
                        data += '\t';
                    switch (column) {
                    case Column::Site: pg::AppendCopyText(data, site); break;
                    case Column::Controller: pg::AppendCopyText(data, textOf(r, col[rowmodel::NumCount])); break;
                    case Column::Door: pg::AppendCopyText(data, textOf(r, col[rowmodel::NumDoor])); break;
                    case Column::EventTime: appendStamp(data, day, secs, off); break;
                    case Column::Count1: data += std::to_string(row.count1); break;
                    case Column::Count2: data += std::to_string(row.count2); break;
                    case Column::Direction: data += std::to_string(row.direction); break;
                    case Column::Hall1: pg::AppendCopyText(data, textOf(r, col[rowmodel::NumArea1])); break;
                    case Column::Hall2: pg::AppendCopyText(data, textOf(r, col[rowmodel::NumArea2])); break;
                    case Column::Day: data += dayText; break;
                    case Column::Seq: data += std::to_string(live); break;
                    // the wall time as the table holds it
                    case Column::LocalTime: appendStamp(data, day, secs, std::nullopt); break;
                    case Column::UtcOffset: data += std::to_string(off / 60); break;
                    }
                }
                data += '\n';
                p.records.push_back(recno);
                ++batch.rows;
            }
            if (batch.rows >= limit_) {
                // Full: sent, and the table goes on in the next batch from where it stood.
                batch.pieces.push_back(std::move(p));
                send(batch);
                if (batch.dropped.count(file))
                    return false;
                p = startPiece();
                live = st.shipped;
                p.next = recno + 1;
            }
        }
        rec += got;
        if (p.markAfter == p.markBefore)
            p.next = rec; // nothing past the mark yet: the next look starts here
    }
    const bool whole = !cut && t.recordCount() == count;
    p.complete = whole;
    if (p.markAfter == p.markBefore && p.records.empty() && p.aside.empty()) {
        // Nothing new: the database's mark already says so.
        st.recordIndex = p.next;
        st.inode = inode;
        if (whole)
            st.completeState = state;
        return whole;
    }
    batch.pieces.push_back(std::move(p));
    return whole;
}


void Shipper::send(Batch &batch)
{
    if (batch.pieces.empty())
        return;
    // An answer that began storing while this was read waits for the next pass; so does a table
    // whose row was taken back meanwhile (marked deleted).
    const std::map<QString, quint32> after = storingLimits(folder_);
    std::vector<Piece> kept;
    for (Piece &p : batch.pieces) {
        bool waits = false;
        if (auto it = after.find(p.file.toLower()); it != after.end() && it->second < p.next)
            waits = true;
        waits = waits || anyDeleted(*p.table, p.records);
        if (waits)
            batch.dropped.insert(p.file);
        else
            kept.push_back(std::move(p));
    }
    batch.pieces.clear();
    batch.rows = 0;
    if (kept.empty())
        return;

    const std::string site = site_.toStdString();
    qint64 newest = 0;
    for (;;) {
        pg::ArrayText days, before, afterMarks;
        std::string data;
        std::vector<SetAsideRow> aside;
        qint64 rows = 0;
        for (const Piece &p : kept) {
            days.add(p.day.toString(Qt::ISODate).toStdString());
            before.add(p.markBefore);
            afterMarks.add(p.markAfter);
            data += p.data;
            aside.insert(aside.end(), p.aside.begin(), p.aside.end());
            rows += qint64(p.records.size());
            newest = std::max(newest, p.newest);
        }
        ensureMonths(batch.months);
        QElapsedTimer took;
        took.start();
        try {
            inBatch([&] {
                std::vector<QDate> shippedDays;
                for (const Piece &p : kept)
                    if (p.markBefore == 0) // a day's first rows
                        shippedDays.push_back(p.day);
                sendDayOffsets(shippedDays);
                db_->exec("INSERT INTO ovimetra.passage_marks (site, day, rows) SELECT $1, d, 0 FROM unnest($2::date[]) AS d "
                          "ON CONFLICT DO NOTHING",
                          {site, days.done()});
                const pg::Result moved = db_->exec(
                    "UPDATE ovimetra.passage_marks p SET rows = m.a FROM unnest($2::date[], $3::int[], $4::int[]) AS m(d, b, a) "
                    "WHERE p.site = $1 AND p.day = m.d AND p.rows = m.b",
                    {site, days.done(), before.done(), afterMarks.done()});
                if (moved.affected() != qint64(kept.size())) {
                    const pg::Result marks = db_->exec(
                        "SELECT m.d FROM unnest($2::date[], $3::int[]) AS m(d, b) LEFT JOIN ovimetra.passage_marks p "
                        "ON p.site = $1 AND p.day = m.d WHERE p.rows IS DISTINCT FROM m.b",
                        {site, days.done(), afterMarks.done()});
                    throw MarkMoved {marks.rows() ? marks.text(0, 0) : std::string("a day table")};
                }
                if (!data.empty()) {
                    // COPY cannot go through row-level security: the rows go to a temporary table
                    // first (with the defaults of columns a later schema step added, which this
                    // program does not send), and from there through the policies. It is emptied at
                    // commit, not dropped: a table made and dropped in every batch of every site
                    // is catalog writes and invalidations that every session of the database pays
                    // for. Made in the transaction when its session (whichever the pooler lends)
                    // lacks it; named by this program's schema, as a session may outlive a program
                    // of another; one made before the database took a later step lacks only that
                    // step's trailing columns, which take their defaults.
                    const std::string batchTable = "passages_batch_v" + std::to_string(KnownSchemaVersion());
                    db_->exec("CREATE TEMP TABLE IF NOT EXISTS " + batchTable
                              + " (LIKE ovimetra.passages INCLUDING DEFAULTS) ON COMMIT DELETE ROWS");
                    static const std::string columns = columnList();
                    db_->copyIn("COPY " + batchTable + ' ' + columns + " FROM STDIN", data);
                    db_->exec("INSERT INTO ovimetra.passages SELECT * FROM " + batchTable);
                }
                insertSetAside(*db_, site, aside);
            }, rows > 0 ? std::optional<qint64>(newest) : std::nullopt);
            setAside(aside);
            fitBatches(rows, took.elapsed());
            break;
        } catch (const pg::Error &e) {
            // A batch the link could not carry in a statement's time: smaller from now on.
            if (e.fault() != pg::Fault::Data && rows > 1 && !commitCut_
                && (e.sqlState() == "57014" || (e.fault() == pg::Fault::Connection && took.elapsed() >= kStatementMs * 9 / 10)))
                shrinkBatches(rows);
            if (e.fault() != pg::Fault::Data)
                throw;
            if (rows > 1) {
                // Somewhere in the batch is a row the database refuses: halve until it is alone.
                limit_ = int(std::max<qint64>(1, rows / 2));
                throw SmallerBatches {};
            }
            // The one row is set aside with the database's words; the marks move past it.
            for (Piece &p : kept) {
                if (p.records.empty())
                    continue;
                p.aside.push_back({p.file, qint64(p.records.front()) + 1, q(e.what())});
                p.records.clear();
                p.data.clear();
                p.newest = 0;
            }
            if (rows == 0)
                throw;
        }
    }
    marksChanged_ = true;
    for (const Piece &p : kept) {
        DayState &st = *days_[p.day];
        st.shipped = p.markAfter;
        st.recordIndex = p.next;
        st.inode = p.inode;
        if (p.complete)
            st.completeState = p.state;
        if (events_.progress)
            events_.progress(p.file, st.shipped);
    }
}

void Shipper::ensureMonths(const std::set<int> &months)
{
    for (int m : months) {
        // Once a session: the database makes a month's partitions where its window allows (the
        // rows of other months go to the default partition).
        if (std::find(monthsAsked_.begin(), monthsAsked_.end(), m) != monthsAsked_.end())
            continue;
        const QDate first(m / 12, m % 12 + 1, 15);
        db_->exec("SELECT ovimetra.ensure_month($1::timestamptz), set_config('synchronous_commit', 'local', true)", {first.toString(Qt::ISODate).toStdString() + " 00:00:00+00"},
                  longStatementMs_);
        monthsAsked_.push_back(m);
    }
}

} // namespace chain
