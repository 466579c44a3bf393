/*
 * Defines the layouts of the program's .dbf tables and manages those files through the db layer.
 * It creates missing tables, adds fields that older files lack, checks and empties the report
 * table, and checks, rebuilds and packs indexes. Fixed layouts are function-local statics built on
 * first use; dated ones are built per call. IndexFaultOf compares a .cdx file with the order the
 * table itself computes, IndexDamage words that result and MendIndex rebuilds on it. PackTable
 * keeps a copy of the index and the header flags byte, so a failed pack can be undone.
 */
#include "common/tables.h"

#include "platform/db/cdx.h"
#include "platform/files/files.h"
#include "platform/files/wholefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tables {

using db::FieldDef;
using db::IndexTag;

// Built once on first call and returned by reference for the rest of the run. Its tag, like
// spDoor's and spArea's, is what registerIndexTags and openDirectoryTable use.
const Layout &spCount()
{
    static const Layout l{QStringLiteral("Sp_count.dbf"),
                          {{"NUM_COUNT", 'C', 2, 0},
                           {"NAME_COUNT", 'C', 30, 0},
                           {"SNUM_COUNT", 'C', 6, 0},
                           {"NUM_PORT", 'N', 2, 0},
                           {"LOCK", 'L', 1, 0}},
                          IndexTag{QStringLiteral("NUM_COUNT"), QStringLiteral("NUM_COUNT")}};
    return l;
}

// BLOCK_TIME and BLOCK_BEEP must stay the last two fields, because upgradeDoorTable adds them to
// older tables by taking the layout's last two entries.
const Layout &spDoor()
{
    static const Layout l{QStringLiteral("Sp_door.dbf"),
                          {{"NUM_COUNT", 'C', 2, 0},
                           {"NUM_DOOR", 'C', 1, 0},
                           {"NAME_DOOR", 'C', 30, 0},
                           {"NUM_AREA_1", 'C', 2, 0},
                           {"NUM_AREA_2", 'C', 2, 0},
                           {"DIRECTION", 'N', 1, 0},
                           {"PERIOD", 'N', 3, 0},
                           {"TIME_NULL", 'C', 5, 0},
                           {"NEED_NULL", 'L', 1, 0},
                           {"LOCK", 'L', 1, 0},
                           {"BEGIN_IN", 'N', 4, 0},
                           {"BEGIN_OUT", 'N', 4, 0},
                           {"INDICATOR1", 'N', 1, 0},
                           {"INDICATOR2", 'N', 1, 0},
                           {"SENS_CLOSE", 'N', 3, 0},
                           {"SENS_OPEN", 'N', 3, 0},
                           {"BLOCK_TIME", 'N', 3, 0},
                           {"BLOCK_BEEP", 'N', 1, 0}},
                          IndexTag{QStringLiteral("NUM_DOOR"), QStringLiteral("NUM_COUNT+NUM_DOOR")}};
    return l;
}

// CAPACITY must stay last, because upgradeAreaTable adds spArea().fields.back() to tables that
// lack it.
const Layout &spArea()
{
    static const Layout l{QStringLiteral("Sp_area.dbf"),
                          {{"NUM_AREA", 'C', 2, 0},
                           {"NAME_AREA", 'C', 30, 0},
                           {"TIME_NULL", 'C', 5, 0},
                           {"NEED_NULL", 'L', 1, 0},
                           {"LOCK", 'L', 1, 0},
                           {"CAPACITY", 'N', 7, 0}},
                          IndexTag{QStringLiteral("NUM_AREA"), QStringLiteral("NUM_AREA")}};
    return l;
}

const Layout &report()
{
    // No index tag; this is the narrow form, with an eight-digit VALUE.
    static const Layout l{QStringLiteral("Report.dbf"), {{"name", 'C', 50, 0}, {"value", 'N', 8, 0}}, std::nullopt};
    return l;
}

const Layout &wideReport()
{
    // Same file and NAME field as report(), with VALUE widened to N(20). checkReportTable accepts
    // a table of either form and says which it is.
    static const Layout l{report().fileName, {report().fields[0], {"value", 'N', 20, 0}}, std::nullopt};
    return l;
}

QString dayTableName(const QDate &date)
{
    // Zero-padded year, month and day; e.g. 1 March 2026 gives "20260301.dbf", which dayOfDayTable
    // reads back.
    return QStringLiteral("%1%2%3.dbf")
        .arg(date.year(), 4, 10, QLatin1Char('0'))
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'));
}

Layout dayTable(const QDate &date)
{
    // Built per call because the file name carries the date. The eight fields follow rowmodel's
    // PassageField order, in lower case.
    return Layout{dayTableName(date),
                  {{"num_count", 'C', 2, 0},
                   {"num_door", 'C', 1, 0},
                   {"event_time", 'C', 8, 0},
                   {"count_1", 'N', 5, 0},
                   {"count_2", 'N', 5, 0},
                   {"direction", 'N', 1, 0},
                   {"num_area_1", 'C', 2, 0},
                   {"num_area_2", 'C', 2, 0}},
                  std::nullopt};
}

QString occupancyTableName(const QDate &date)
{
    // E.g. "occ_20260301.dbf".
    return QStringLiteral("occ_") + dayTableName(date);
}

std::optional<QDate> dayOfDayTable(QStringView name)
{
    // Only a twelve-character name of eight digits plus ".dbf" in any case is accepted. The date
    // must also be valid, so "20260230.dbf" gives nullopt.
    if (name.size() != 12 || name.mid(8).compare(u".dbf", Qt::CaseInsensitive) != 0)
        return std::nullopt;
    for (QChar ch : name.left(8))
        if (ch < u'0' || ch > u'9')
            return std::nullopt;
    const QDate d(name.left(4).toInt(), name.mid(4, 2).toInt(), name.mid(6, 2).toInt());
    return d.isValid() ? std::optional<QDate>(d) : std::nullopt;
}

std::optional<QDate> dayOfOccupancyTable(QStringView name)
{
    // The "occ_" prefix matches in any case; the rest must be a day table's name.
    if (!name.startsWith(u"occ_", Qt::CaseInsensitive))
        return std::nullopt;
    return dayOfDayTable(name.mid(4));
}

Layout occupancyTable(const QDate &date)
{
    return Layout{occupancyTableName(date),
                  {{"AREA", 'C', 2, 0},
                   {"TIME", 'C', 5, 0},
                   {"CNT_MIN", 'N', 8, 0},
                   {"CNT_MAX", 'N', 8, 0},
                   {"CNT_LAST", 'N', 8, 0},
                   {"CAPACITY", 'N', 8, 0},
                   {"NEARFULL", 'N', 3, 0},
                   {"UTCOFF", 'N', 5, 0}},
                  std::nullopt};
}

bool upgradeOccupancyTable(const QString &dir, const QDate &date)
{
    // Adds every layout field an existing occupancy table lacks, in layout order. It returns false
    // when there is no table or nothing is missing, and catches no db::DbError from the open or
    // the added fields.
    const Layout layout = occupancyTable(date);
    if (db::Table::find(dir, layout.fileName).isEmpty())
        return false;
    db::OpenOptions exclusive;
    exclusive.exclusive = true;
    db::Table t = db::Table::open(dir, layout.fileName, exclusive);
    std::vector<db::FieldDef> missing;
    for (const db::FieldDef &f : layout.fields)
        if (t.fieldIndex(f.name) < 0)
            missing.push_back(f);
    if (missing.empty())
        return false;
    // Blank in the old rows: their capacity, near line and offset were not kept.
    t.addFields(missing);
    return true;
}

void createTable(const QString &dir, const Layout &layout)
{
    // No existence check here; ensure does that around this call.
    db::Table::create(dir, layout.fileName, layout.fields, layout.tag);
}

namespace {
bool ensure(const QString &dir, const Layout &layout)
{
    // True only when this call created the table; an existing one, or one another writer made
    // first, gives false.
    if (!db::Table::find(dir, layout.fileName).isEmpty())
        return false;
    try {
        createTable(dir, layout);
    } catch (const db::DbError &) {
        // Another writer may have made it in the meantime; only a table still missing is a failure.
        if (db::Table::find(dir, layout.fileName).isEmpty())
            throw;
        return false;
    }
    return true;
}
} // namespace

bool ensureDayTable(const QString &dir, const QDate &date) { return ensure(dir, dayTable(date)); }

bool ensureReportTable(const QString &dir) { return ensure(dir, report()); }

bool ensureOccupancyTable(const QString &dir, const QDate &date) { return ensure(dir, occupancyTable(date)); }

void emptyReportTable(const QString &dir)
{
    // Every live record is marked deleted and already deleted ones are passed over; nothing is
    // packed, so recordCount stays the same.
    db::Table t = db::Table::open(dir, report().fileName);
    const quint32 n = t.recordCount();
    for (quint32 r = 0; r < n; ++r) {
        if (!t.isDeleted(r))
            t.markDeleted(r);
    }
}

ReportTableState checkReportTable(const QString &dir)
{
    using K = ReportTableState::Kind;
    // Checks run in order: presence, a regular file, an open, the field list, then the index flag.
    // A missing table is reported as BadHeader.
    const QString path = db::Table::find(dir, report().fileName);
    if (path.isEmpty())
        return {K::BadHeader, QStringLiteral("table not found")};
    if (!QFileInfo(path).isFile())
        return {K::Unusable, QStringLiteral("not a file")};
    try {
        const db::Table t = db::Table::open(dir, report().fileName);
        const std::vector<db::FieldDef> &have = t.fields();
        const auto fieldsOf = [&have](const Layout &l) {
            const std::vector<db::FieldDef> &want = l.fields;
            bool same = have.size() == want.size();
            for (size_t i = 0; same && i < have.size(); ++i) {
                // Fields must match in count and order. Names compare case-insensitively; type,
                // width and decimals compare exactly.
                same = have[i].name.compare(want[i].name, Qt::CaseInsensitive) == 0 && have[i].type == want[i].type
                       && have[i].width == want[i].width && have[i].decimals == want[i].decimals;
            }
            return same;
        };
        // The two layouts differ only in VALUE's width, so at most one matches, and wide records
        // which one.
        const bool wide = fieldsOf(wideReport());
        if (!wide && !fieldsOf(report()))
            return {K::WrongFields, QStringLiteral("fields are not NAME C(50), VALUE N(8) or N(20)")};
        // A report table whose header flags have bit 0x01 set is reported as Indexed, since its
        // layout has no tag.
        if (t.header().flags & 0x01)
            return {K::Indexed, QStringLiteral("announces an index")};
        ReportTableState sound;
        sound.wide = wide;
        return sound;
    } catch (const db::DbError &e) {
        // Whether the file itself could not be opened or locked, or its content is not a table.
        const QByteArray p = QFile::encodeName(path);
        // After a failed open the file is probed directly. One that cannot be opened read-write is
        // Unusable, with the system's error text and number.
        const int fd = ::open(p.constData(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            return {K::Unusable, qt_error_string(err), err};
        }
        // A non-blocking shared lock refused with EWOULDBLOCK means another process holds an
        // exclusive lock, so the table is InUse. A lock that was taken goes with the close; any
        // other outcome leaves BadHeader with the open's reason.
        const bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        if (busy)
            return {K::InUse, e.reason()};
        return {K::BadHeader, e.reason()};
    }
}

void registerIndexTags()
{
    // Each of the three directory layouts has a tag, so dereferencing it holds.
    for (const Layout *l : {&spCount(), &spDoor(), &spArea()})
        db::Table::registerIndexTag(l->fileName, *l->tag);
}

db::Table openDirectoryTable(const QString &dir, const Layout &layout, bool exclusive)
{
    db::OpenOptions o;
    o.exclusive = exclusive;
    // The layout's tag becomes the index to keep; a layout without one opens with no index.
    o.index = layout.tag;
    return db::Table::open(dir, layout.fileName, o);
}

bool upgradeDoorTable(const QString &dir)
{
    if (db::Table::find(dir, spDoor().fileName).isEmpty())
        return false;
    // The exclusive open is outside the try, so a failure to open reaches the caller, while a
    // failure while adding or filling gives false.
    db::Table t = openDirectoryTable(dir, spDoor(), true);
    if (t.fieldIndex(QStringLiteral("BLOCK_TIME")) >= 0)
        return false;
    try {
        const auto &all = spDoor().fields;
        // The layout's last two fields, BLOCK_TIME and BLOCK_BEEP, are added together.
        t.addFields({all[all.size() - 2], all[all.size() - 1]});
        const int time = t.fieldIndex(QStringLiteral("BLOCK_TIME"));
        const int beep = t.fieldIndex(QStringLiteral("BLOCK_BEEP"));
        const quint32 n = t.recordCount();
        // Every record, deleted ones too, gets 0 in whichever of the two fields reads as null,
        // with one update per record.
        for (quint32 r = 0; r < n; ++r) {
            std::vector<std::pair<int, db::Value>> set;
            if (t.value(r, time).isNull())
                set.emplace_back(time, db::Value(0));
            if (t.value(r, beep).isNull())
                set.emplace_back(beep, db::Value(0));
            if (!set.empty())
                t.update(r, set);
        }
    } catch (const db::DbError &) {
        return false;
    }
    return true;
}

bool upgradeAreaTable(const QString &dir)
{
    if (db::Table::find(dir, spArea().fileName).isEmpty())
        return false;
    const QString capacity = QStringLiteral("CAPACITY");
    {
        // A table that has the field is not held exclusively: another reader does not stop a start.
        db::OpenOptions o;
        // A read-only look comes first, so an already upgraded table returns false without needing
        // exclusive access.
        o.readOnly = true;
        if (db::Table::open(dir, spArea().fileName, o).fieldIndex(capacity) >= 0)
            return false;
    }
    db::Table t = openDirectoryTable(dir, spArea(), true);
    // Checked again once held exclusively, since another process may have added the field after
    // the read-only look.
    if (t.fieldIndex(capacity) >= 0)
        return false;
    // Blank in every row: no capacity until the operator gives one. The rewrite replaces the
    // table only when whole; the records keep their numbers, so the index stays true.
    try {
        t.addFields({spArea().fields.back()});
    } catch (const db::DbError &e) {
        // The table replaced and only its index left unwritten: the old index still fits.
        if (t.fieldIndex(capacity) >= 0)
            return true;
        // Any other failure reaches the caller as an UpgradeRefused built from the db error.
        throw UpgradeRefused(e);
    }
    return true;
}

const std::vector<PackEntry> &packTables()
{
    // Three indexed directory tables with their tags and key expressions, plus the report table
    // with no index.
    static const std::vector<PackEntry> list = {
        {QStringLiteral("nt3"), QStringLiteral("sp_door"), true, QStringLiteral("NUM_DOOR"), QStringLiteral("NUM_COUNT+NUM_DOOR"), true},
        {QStringLiteral("nt4"), QStringLiteral("sp_area"), true, QStringLiteral("NUM_AREA"), QStringLiteral("NUM_AREA"), false},
        {QStringLiteral("nt2"), QStringLiteral("sp_count"), true, QStringLiteral("NUM_COUNT"), QStringLiteral("NUM_COUNT"), false},
        {QStringLiteral("nt5"), QStringLiteral("report"), false, QString(), QString(), false},
    };
    return list;
}

namespace {

ino_t inodeOf(const QString &path)
{
    struct stat st {};
    // 0 when stat fails. PackTable compares inode numbers to tell whether the table file was
    // replaced.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

std::optional<char> readFlags(const QString &path)
{
    QFile f(path);
    // The byte at offset 28 of the table file, or nullopt when the file cannot be read that far.
    // PackTable saves it before a pack and writes it back after a failure.
    if (!f.open(QIODevice::ReadOnly) || !f.seek(28))
        return std::nullopt;
    char c;
    return f.getChar(&c) ? std::optional<char>(c) : std::nullopt;
}

void writeFlags(const QString &path, char flags)
{
    QFile f(path);
    // Fails silently: a file that cannot be opened read-write or sought to offset 28 is left as it
    // is.
    if (f.open(QIODevice::ReadWrite) && f.seek(28))
        f.putChar(flags);
}

} // namespace

IndexFault IndexFaultOf(const QString &directory, const PackEntry &table)
{
    IndexFault f;
    const auto fault = [&f](IndexFault::Kind kind, const QString &detail = QString()) {
        f.kind = kind;
        f.detail = detail;
        return f;
    };
    // A table without an index, or one not present, has no fault and gets the default IndexFault.
    if (!table.indexed || db::Table::find(directory, table.fileName).isEmpty())
        return f;
    // The .cdx file is found case-insensitively from the table's name plus ".cdx".
    const QString cdxName = files::findNoCase(directory, table.fileName + QStringLiteral(".cdx"));
    if (cdxName.isEmpty())
        return fault(IndexFault::NoFile);
    try {
        db::OpenOptions o;
        o.readOnly = true;
        o.index = db::IndexTag{table.indexTag, table.indexExpression};
        // Opened read-only with the expected tag, so indexOrder and indexKey below come from the
        // table's own records. Any db::DbError here or while reading the .cdx makes the fault
        // Unreadable.
        const db::Table t = db::Table::open(directory, table.fileName, o);
        QFile file(QDir(directory).filePath(cdxName));
        if (!file.open(QIODevice::ReadOnly))
            return fault(IndexFault::Unreadable, file.errorString());
        const QByteArray bytes = file.readAll();
        const auto tags = db::cdx::readTags(bytes, cdxName);
        // The file must hold exactly one tag, named as expected in any case.
        if (tags.size() != 1 || tags[0].name.compare(table.indexTag, Qt::CaseInsensitive) != 0) {
            f.tag = table.indexTag;
            return fault(IndexFault::OtherTag);
        }
        const auto entries = db::cdx::readEntries(bytes, tags[0], ' ', cdxName);
        const std::vector<quint32> order = t.indexOrder();
        // One key per record of indexOrder is expected, and both counts are kept for the message.
        if (entries.size() != order.size()) {
            f.keys = qint64(entries.size());
            f.records = qint64(order.size());
            return fault(IndexFault::KeyCount);
        }
        for (size_t i = 0; i < order.size(); ++i) {
            // Record numbers in the .cdx count from 1, the table's from 0. E.g. an order of [4, 0,
            // 2] expects entries for records 5, 1 and 3, each with the key the table computes for
            // that record.
            if (entries[i].recno != order[i] + 1 || entries[i].key != t.indexKey(order[i]))
                return fault(IndexFault::OtherKeys);
        }
    } catch (const db::DbError &e) {
        return fault(IndexFault::Unreadable, e.reason());
    }
    return f;
}

QString IndexDamage(const QString &directory, const PackEntry &table)
{
    const IndexFault f = IndexFaultOf(directory, table);
    // Turns the fault into a short message; an empty message means the index is sound.
    switch (f.kind) {
    case IndexFault::None:
        return {};
    case IndexFault::NoFile:
        return QStringLiteral("no index file");
    case IndexFault::Unreadable:
        return f.detail;
    case IndexFault::OtherTag:
        return QStringLiteral("not the tag %1").arg(f.tag);
    case IndexFault::KeyCount:
        return QStringLiteral("%1 keys for %2 records").arg(f.keys).arg(f.records);
    case IndexFault::OtherKeys:
        return QStringLiteral("keys that are not the table's");
    }
    // Reached only for a kind outside the enumeration.
    return {};
}

IndexMend MendIndex(const QString &directory, const PackEntry &table)
{
    IndexMend m;
    m.fault = IndexFaultOf(directory, table);
    // IndexDamage runs IndexFaultOf again, and the index is rebuilt only when its message is not
    // empty.
    m.damage = IndexDamage(directory, table);
    if (!m.damage.isEmpty()) {
        try {
            db::OpenOptions o;
            o.index = db::IndexTag{table.indexTag, table.indexExpression};
            db::Table t = db::Table::open(directory, table.fileName, o);
            // A db::DbError is recorded in m instead of thrown. refused falls back to the
            // directory path of the error's object.
            t.setIndex(o.index);
        } catch (const db::DbError &e) {
            m.failure = e.reason();
            m.systemError = e.systemError();
            m.refused = e.refused().isEmpty() ? QDir(directory).filePath(e.object()) : e.refused();
        }
    }
    // The .cdx name after any rebuild. Without one it is the table file's base name plus ".cdx"
    // (e.g. "SP_DOOR.DBF" gives "SP_DOOR.cdx"), or the entry's name when no table file is found
    // either.
    m.cdxName = files::findNoCase(directory, table.fileName + QStringLiteral(".cdx"));
    if (m.cdxName.isEmpty()) {
        const QString dbf = db::Table::find(directory, table.fileName);
        m.cdxName = (dbf.isEmpty() ? table.fileName : QFileInfo(dbf).completeBaseName()) + QStringLiteral(".cdx");
    }
    // A pack keeps a copy of the index until its table and new index are in place; one killed
    // meanwhile leaves it. No pack runs while the table can be opened exclusively.
    if (const QString copy = files::findNoCase(directory, table.fileName + QStringLiteral(".cdx_")); !copy.isEmpty()) {
        try {
            db::OpenOptions o;
            o.exclusive = true;
            // Only an exclusive open that succeeds removes the leftover copy; the table is closed
            // again when the block ends.
            const db::Table t = db::Table::open(directory, table.fileName, o);
            QFile::remove(QDir(directory).filePath(copy));
        } catch (const db::DbError &) {
            // In use: a pack's own copy, or a table that cannot be opened; left as it is.
        }
    }
    return m;
}

// The order of the steps: the hold and the exclusive open come first, so a table in use is left
// exactly as it was; a copy of the index file and the flags byte are kept until the packed table
// and its new index are both in place. A failure before the packed file replaces the old one
// restores them; after that point the old index would point at moved records, so the table is
// left without one (the next successful pack writes it again).
bool PackTable(const QString &directory, const QString &tableName, bool indexed,
               const QString &indexTag, const QString &indexKey, bool isExpression, QString *systemReason,
               int *systemError, QString *refused)
{
    const auto failed = [systemReason, systemError, refused](const QString &why, int err = 0,
                                                             const QString &path = QString()) {
        // Fills whichever of the three outputs the caller passed, and always returns false.
        if (systemReason)
            *systemReason = why;
        if (systemError)
            *systemError = err;
        if (refused)
            *refused = path;
        return false;
    };
    Q_UNUSED(isExpression); // a key over fields is computed the same way either way
    // E.g. "Report.DBF" and "Report" both give the base "Report", used for the table, its hold and
    // its .cdx.
    QString base = tableName;
    if (base.endsWith(QLatin1String(".dbf"), Qt::CaseInsensitive))
        base.chop(4);
    const QString dbfPath = db::Table::find(directory, base);
    // A missing table fails with no reason set.
    if (dbfPath.isEmpty())
        return false;
    const QString cdxName = files::findNoCase(directory, base + QStringLiteral(".cdx"));
    const QString cdxPath = cdxName.isEmpty() ? QString() : QDir(directory).filePath(cdxName);
    // The index copy sits beside it with a trailing "_", e.g. "sp_door.cdx_", the name MendIndex
    // looks for.
    const QString backup = cdxPath + QStringLiteral("_");

    // A table a program holds across several steps (a report run on Report.dbf) is in use.
    std::optional<db::TableHold> hold;
    std::optional<db::Table> table;
    try {
        // A hold that another program has taken gives no hold here and a plain false, with no
        // reason set.
        hold = db::TableHold::tryTake(directory, base);
        if (!hold)
            return false;
        db::OpenOptions o;
        o.exclusive = true;
        if (indexed)
            o.index = db::IndexTag{indexTag, indexKey};
        table.emplace(db::Table::open(directory, base, o));
    } catch (const db::DbError &e) {
        // Failures to take the hold or to open exclusively name the refused path, or the directory
        // path of the error's object.
        return failed(e.systemReason(), e.systemError(), e.refused().isEmpty() ? QDir(directory).filePath(e.object()) : e.refused());
    }

    // An index this user may only read is not replaced, though the folder would let it be.
    if (!cdxPath.isEmpty() && !files::mayReplace(cdxPath)) {
        const int err = errno;
        return failed(qt_error_string(err), err, cdxPath);
    }
    // Taken before packing: an unchanged inode after a failure shows the packed file never
    // replaced the old one, so the saved index and flags still belong to it.
    const ino_t before = inodeOf(dbfPath);
    const std::optional<char> flags = readFlags(dbfPath);
    if (!cdxPath.isEmpty()) {
        // A stale copy from an earlier run is removed before the new one is written.
        QFile::remove(backup);
        QFile index(cdxPath);
        if (!index.open(QIODevice::ReadOnly))
            return failed(index.errorString(), 0, cdxPath);
        QString why;
        int err = 0;
        // The copy is a new file in the folder: a folder that refuses it, or a full disk, is
        // what the message names.
        if (!files::writeWholeFile(backup, index.readAll(), &why, &err))
            return failed(why, err, directory);
        // Put back on a failure, so with the index's own access.
        if (const int fd = ::open(QFile::encodeName(backup).constData(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            files::keepAccess(fd, cdxPath);
            ::close(fd);
        }
    }
    try {
        // Empty logical fields become false in the packed table, and a table packed without an
        // index has its index cleared.
        table->pack({.emptyLogicalsToFalse = true});
        if (!indexed)
            table->setIndex(std::nullopt);
    } catch (const db::DbError &e) {
        if (inodeOf(dbfPath) == before) {
            if (!cdxPath.isEmpty()) {
                QFile::remove(cdxPath);
                QFile::rename(backup, cdxPath);
            }
            // The table is closed before the saved flags byte is written back to its file.
            table.reset();
            if (flags)
                writeFlags(dbfPath, *flags);
        }
        // The copy goes on every failure. After a restore it has already been renamed; otherwise
        // it no longer fits the moved records.
        QFile::remove(backup);
        return failed(e.systemReason(), e.systemError(), e.refused().isEmpty() ? QDir(directory).filePath(e.object()) : e.refused());
    }
    // On success the copy is no longer needed.
    if (!cdxPath.isEmpty())
        QFile::remove(backup);
    return true;
}

} // namespace tables
