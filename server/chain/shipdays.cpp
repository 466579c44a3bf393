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
    const std::string dayText = day.toString(Qt::ISODate).toStdString();
    rowmodel::LocalOffsets zone(zone_);
    // A row's instant is the day's start in UTC and its seconds from there, within a day either side.
    const qint64 dayStart = QDateTime(day, QTime(0, 0), QTimeZone::utc()).toSecsSinceEpoch();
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
                p.newest = std::max(p.newest, dayStart + secs - off);
                // ship_passages's columns: controller, door, event time, counts, direction, halls,
                // day, place, the wall time as the table holds it, its offset
                auto &c = p.columns;
                c[0].add(textOf(r, col[rowmodel::NumCount]));
                c[1].add(textOf(r, col[rowmodel::NumDoor]));
                std::string stamp;
                appendStamp(stamp, day, secs, off);
                c[2].add(stamp);
                c[3].add(row.count1);
                c[4].add(row.count2);
                c[5].add(row.direction);
                c[6].add(textOf(r, col[rowmodel::NumArea1]));
                c[7].add(textOf(r, col[rowmodel::NumArea2]));
                c[8].add(dayText);
                c[9].add(live);
                stamp.clear();
                appendStamp(stamp, day, secs, std::nullopt);
                c[10].add(stamp);
                c[11].add(off / 60);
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

    qint64 newest = 0;
    for (;;) {
        pg::ArrayText days, before, afterMarks;
        std::array<std::string, kPassageColumns> columns;
        std::vector<SetAsideRow> aside;
        std::vector<QDate> firstDays;
        qint64 rows = 0;
        for (const Piece &p : kept) {
            days.add(p.day.toString(Qt::ISODate).toStdString());
            before.add(p.markBefore);
            afterMarks.add(p.markAfter);
            if (p.markBefore == 0) // a day's first rows
                firstDays.push_back(p.day);
            if (!p.records.empty()) {
                for (size_t i = 0; i < kPassageColumns; ++i) {
                    const std::string a = p.columns[i].done(); // "{...}"
                    columns[i] += (columns[i].empty() ? "" : ",") + a.substr(1, a.size() - 2);
                }
            }
            aside.insert(aside.end(), p.aside.begin(), p.aside.end());
            rows += qint64(p.records.size());
            newest = std::max(newest, p.newest);
        }
        QElapsedTimer took;
        took.start();
        try {
            pg::ArrayText offsetDays, since, minutes;
            dayOffsets(firstDays, &offsetDays, since, minutes);
            const AsideArrays a = asideArrays(aside);
            std::vector<pg::Param> params = {newestParam(rows > 0 ? std::optional<qint64>(newest) : std::nullopt), days.done(), before.done(),
                                             afterMarks.done()};
            for (const std::string &c : columns)
                params.push_back('{' + c + '}');
            for (const pg::Param &p : std::vector<pg::Param>{a.files.done(), a.records.done(), a.reasons.done(), offsetDays.done(),
                                                              since.done(), minutes.done(), zoneName()})
                params.push_back(p);
            callBatch("ship_passages($2, $3, $4::timestamptz, $5::date[], $6::int[], $7::int[], $8::text[], $9::text[], "
                      "$10::timestamptz[], $11::int[], $12::int[], $13::int[], $14::text[], $15::text[], $16::date[], $17::int[], "
                      "$18::timestamp[], $19::smallint[], $20::text[], $21::int[], $22::text[], $23::date[], $24::timestamptz[], "
                      "$25::smallint[], $26)",
                      std::move(params));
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
                p.columns = {};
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


} // namespace chain
