/*
 * Builds a controller's parameter block from the door and hall directories. DefaultParameters
 * seeds both doors with the configured sensitivities. BuildParameters then reads SP_DOOR read-only
 * and fills Door1 or Door2 from each matching row through RowReader. Only after the door table
 * reads cleanly does it make one pass over SP_AREA to fill the reset time and reset flag of each
 * door's two halls. The first failure in either table ends the build as a ParameterBuild outcome,
 * with a message in the interface language. MakeIndicatorNames and GetIndicatorName give the
 * display names of the indicator types.
 */
#include "server/loop/parameters.h"

#include "common/tables.h"
#include "platform/db/dbf.h"
#include "server/base/texts.h"

#include <optional>

namespace server {

CParameters DefaultParameters(const QString &number, qint32 sensCloseDef, qint32 sensOpenDef)
{
    CParameters p(number);
    for (DoorParameters *d : {&p.Door1, &p.Door2}) {
        d->SensClose = sensCloseDef;
        d->SensOpen = sensOpenDef;
    }
    return p;
}

namespace {

// One row's fields read by name; each read says whether it succeeded.
class RowReader {
public:
    RowReader(const db::Table &t, const db::Cursor &c) : t_(t), c_(c) {}

    // A field that the table's layout lacks gives nullopt, so a missing field counts as a failed
    // read rather than a default.
    std::optional<db::Value> value(const char *field) const
    {
        const int i = t_.fieldIndex(QString::fromLatin1(field));
        if (i < 0)
            return std::nullopt;
        return c_.value(i);
    }
    // Blank or whitespace-only text reads as 0. Other text must parse whole, so " 12 " gives 12
    // and "12a" fails. Null, integer, real and bool values go through toInteger; any other kind of
    // value fails.
    bool integer(const char *field, qint32 &out) const
    {
        const std::optional<db::Value> v = value(field);
        if (!v)
            return false;
        if (v->isText()) {
            const QString t = v->text().trimmed();
            if (t.isEmpty()) {
                out = 0;
                return true;
            }
            bool ok = false;
            const qint32 n = t.toInt(&ok);
            if (!ok)
                return false;
            out = n;
            return true;
        }
        if (!v->isNull() && !v->isInteger() && !v->isReal() && !v->isBool())
            return false;
        out = qint32(v->toInteger());
        return true;
    }
    bool text(const char *field, QString &out) const
    {
        const std::optional<db::Value> v = value(field);
        if (!v)
            return false;
        out = v->text();
        return true;
    }
    // Only a null or a bool is accepted, so a flag stored as text or a number fails the read.
    bool logical(const char *field, bool &out) const
    {
        const std::optional<db::Value> v = value(field);
        if (!v || !(v->isNull() || v->isBool()))
            return false;
        out = v->toBool();
        return true;
    }

private:
    const db::Table &t_;
    const db::Cursor &c_;
};

db::Table openReadOnly(const QString &dir, const tables::Layout &layout)
{
    db::OpenOptions o;
    o.readOnly = true;
    return db::Table::open(dir, layout.fileName, o);
}

// Reads one door row into d; the failing field's description key, or -1.
int readDoor(const RowReader &r, DoorParameters &d)
{
    // Fields are read in a fixed order and the first failure returns its key, which can leave d
    // partly filled; the caller copies d back only on success.
    if (!r.integer("PERIOD", d.Period))
        return tx::df19;
    if (!r.integer("SENS_CLOSE", d.SensClose))
        return tx::df117;
    if (!r.integer("SENS_OPEN", d.SensOpen))
        return tx::df118;
    if (!r.text("TIME_NULL", d.TimeNull))
        return tx::df110;
    if (!r.integer("BEGIN_IN", d.BeginIn))
        return tx::df111;
    if (!r.integer("BEGIN_OUT", d.BeginOut))
        return tx::df112;
    if (!r.logical("NEED_NULL", d.NeedNull))
        return tx::df113;
    if (!r.integer("INDICATOR1", d.Indicator1))
        return tx::df114;
    if (!r.integer("INDICATOR2", d.Indicator2))
        return tx::df115;
    if (!r.text("NUM_AREA_1", d.Area1))
        return tx::df14;
    if (!r.text("NUM_AREA_2", d.Area2))
        return tx::df16;
    bool lock = false;
    if (!r.logical("LOCK", lock))
        return tx::df119;
    // A locked door takes block time 0 and beep off without reading BLOCK_TIME or BLOCK_BEEP, so
    // those fields may be absent or unreadable on a locked row.
    if (lock) {
        d.BlockTime = 0;
    } else if (!r.integer("BLOCK_TIME", d.BlockTime)) {
        return tx::df119;
    }
    if (lock) {
        d.BlockBeep = false;
    } else {
        qint32 beep = 0;
        if (!r.integer("BLOCK_BEEP", beep))
            return tx::df120;
        // Any nonzero BLOCK_BEEP turns the beep on.
        d.BlockBeep = beep != 0;
    }
    return -1;
}

} // namespace

ParameterBuild BuildParameters(const QString &dir, CParameters &block, const common::InterfaceTexts &texts)
{
    // The er32 text with each "%s" replaced by the table's name, followed by the failing field's
    // description in quotes.
    auto fieldMessage = [&](int table, int description) {
        return QString(texts[tx::er32]).replace(QLatin1String("%s"), texts[table]) + " '" + texts[description] + "'";
    };

    // Holds the first failing description key across both tables (-1: none); both loops stop as
    // soon as it is set.
    int failed = -1;
    bool any = false;
    try {
        const db::Table t = openReadOnly(dir, tables::spDoor());
        for (db::Cursor c(t); failed < 0 && c.next();) {
            if (c.deleted())
                continue;
            const RowReader r(t, c);
            QString count;
            // A table without NUM_COUNT is handled like an unreadable table, through the catch
            // below.
            if (!r.text("NUM_COUNT", count))
                throw db::DbError(t.name(), QStringLiteral("no field NUM_COUNT"));
            if (count != block.Number)
                continue;
            any = true;
            QString door;
            // A row whose NUM_DOOR is unreadable or neither "1" nor "2" still sets any but changes
            // neither door.
            r.text("NUM_DOOR", door);
            if (door == QLatin1String("1") || door == QLatin1String("2")) {
                // A failed row leaves the block as it was; the operation ends anyway.
                DoorParameters d = door == QLatin1String("1") ? block.Door1 : block.Door2;
                failed = readDoor(r, d);
                if (failed < 0)
                    (door == QLatin1String("1") ? block.Door1 : block.Door2) = d;
            }
        }
    } catch (const db::DbError &e) {
        return {ParameterBuild::DoorTableError, tableRefusal(texts, tx::nt3, e, dir)};
    }
    // Reached only after SP_DOOR was read through, so a table error takes precedence over NoDoors.
    if (!any)
        return {ParameterBuild::NoDoors, texts[tx::er27] + " '" + block.Number + "'"};
    if (failed >= 0)
        return {ParameterBuild::DoorFieldError, fieldMessage(tx::nt3, failed)};

    // Links each door's two hall numbers to the fields that take that hall's reset time and flag,
    // so that one pass over SP_AREA fills all four.
    struct Place {
        const QString *area;
        QString *time;
        bool *need;
    };
    const Place places[] = {{&block.Door1.Area1, &block.Door1.Area1TimeNull, &block.Door1.Area1NeedNull},
                            {&block.Door1.Area2, &block.Door1.Area2TimeNull, &block.Door1.Area2NeedNull},
                            {&block.Door2.Area1, &block.Door2.Area1TimeNull, &block.Door2.Area1NeedNull},
                            {&block.Door2.Area2, &block.Door2.Area2TimeNull, &block.Door2.Area2NeedNull}};
    try {
        const db::Table t = openReadOnly(dir, tables::spArea());
        for (db::Cursor c(t); failed < 0 && c.next();) {
            if (c.deleted())
                continue;
            const RowReader r(t, c);
            QString number;
            if (!r.text("NUM_AREA", number))
                throw db::DbError(t.name(), QStringLiteral("no field NUM_AREA"));
            // One SP_AREA row fills every place whose hall number it matches, for example a hall
            // shared by both doors. A hall that matches no row keeps the values it already had.
            for (const Place &p : places) {
                // Once a field has failed, the remaining places are skipped and the outer loop
                // ends.
                if (*p.area != number || failed >= 0)
                    continue;
                if (!r.text("TIME_NULL", *p.time))
                    failed = tx::af14;
                else if (!r.logical("NEED_NULL", *p.need))
                    failed = tx::af15;
            }
        }
    } catch (const db::DbError &e) {
        return {ParameterBuild::AreaTableError, tableRefusal(texts, tx::nt4, e, dir)};
    }
    if (failed >= 0)
        return {ParameterBuild::AreaFieldError, fieldMessage(tx::nt4, failed)};
    return {};
}

// The list position is the type number: type 3, for example, is df2 followed by " 2->1".
QStringList MakeIndicatorNames(const common::InterfaceTexts &texts)
{
    return {texts[tx::df0],
            texts[tx::df1],
            texts[tx::df2] + " 1->2",
            texts[tx::df2] + " 2->1",
            texts[tx::df3] + " 1->2",
            texts[tx::df3] + " 2->1",
            texts[tx::df3] + " 1<->2"};
}

QString GetIndicatorName(const QStringList &names, qint32 type)
{
    // The size check also covers a list with fewer than seven names.
    if (type < 0 || type > 6 || type >= names.size())
        return QStringLiteral("error value");
    return names[type];
}

} // namespace server
