/*
 * Configures the shared directory form for the hall table. Hooks on Table check time and capacity
 * input, set defaults for the yes/no fields and route dataset events to the TableArea handlers.
 * BeforeEdit or BeforeInsert record the old number, name and lock; BeforePost checks the record
 * and stores in pending_ the registry calls it needs; AfterPost makes those calls only once the
 * write has succeeded. Hall 99 is guarded three ways: AfterScroll makes its row read-only,
 * mayDelete refuses to delete it, and toggleColumn does not flip it.
 */
#include "server/forms/formarea.h"

#include "common/capacity.h"
#include "common/widgets/dialogs.h"
#include "common/functions.h"
#include "common/language.h"
#include "common/tables.h"
#include "server/app/environment.h"
#include "server/base/texts.h"
#include "server/link/records.h"

#include <QRegularExpression>
#include <QToolButton>

namespace server {

namespace {

const TDirectoryForm::Names kNames = {
    "FormArea", "RzToolbar2", "RzDBGrid3",
    {"RzToolButton1", "RzToolButton2", "RzToolButton3", "RzToolButton4", "RzToolButton5", "RzToolButton6",
     "RzToolButton7", "RzToolButton22", "RzToolButton23", "RzToolButton24"},
    "SpArea", tx::nt4};

// Compared with the stored NUM_AREA text exactly, without trimming.
const QString kReserved = QStringLiteral("99");
const QString kCapacity = QStringLiteral("CAPACITY");
// The fields AfterScroll makes read-only together on hall 99's row, the key included.
const QStringList kFields = {QStringLiteral("NUM_AREA"), QStringLiteral("NAME_AREA"), kCapacity,
                             QStringLiteral("TIME_NULL"), QStringLiteral("NEED_NULL"), QStringLiteral("LOCK")};

// The capacity a stored value gives: 0 for none (blank, 0, or anything out of range).
qint32 capacityOf(const db::Value &v)
{
    if (v.isNull())
        return 0;
    const double n = v.toReal();
    // Only whole numbers inside the range count. For example, 12.0 gives 12, while 12.5 or a value
    // past kCapacityMax gives 0.
    return n >= common::kCapacityMin && n <= common::kCapacityMax && n == double(qint64(n)) ? qint32(n) : 0;
}

} // namespace

TFormArea::TFormArea(QWidget *owner, const DirectoryContext &ctx) : TDirectoryForm(owner, ctx, kNames)
{
    resize(576, 315);
    // The key number gets the base form's hooks, with the hint tx::af11 and a query that finds an
    // existing hall by number.
    setKeyNumberHooks(QStringLiteral("NUM_AREA"), tx::af11, QStringLiteral("SELECT * FROM 'SP_AREA.DBF' WHERE NUM_AREA = ?"));
    Table.setValidate(QStringLiteral("TIME_NULL"), [this](const db::Value &v) {
        if (!isTimeOfDay(v.text()))
            throw db::CheckError(invalid(tx::af14));
    });
    // Blank or 0: no capacity; else a whole number in the range the refusal names.
    Table.setSetText(kCapacity, [this](const QString &typed) {
        const QString t = typed.trimmed();
        if (t.isEmpty())
            return db::Value();
        // A run of zeros is stored as 0 before parseCapacity is tried, so "000" means no capacity
        // rather than a refusal.
        static const QRegularExpression zeros(QStringLiteral("^0+$"));
        if (zeros.match(t).hasMatch())
            return db::Value(0);
        if (const auto c = common::parseCapacity(t))
            return db::Value(*c);
        throw db::CheckError(capacityRefused());
    });
    // Covers values not typed through setSetText: null and 0 pass, and any other value that
    // capacityOf turns into 0 is refused.
    Table.setValidate(kCapacity, [this](const db::Value &v) {
        if (!v.isNull() && v.toReal() != 0 && capacityOf(v) == 0)
            throw db::CheckError(capacityRefused());
    });
    setYesNoHooks(QStringLiteral("NEED_NULL"));
    setYesNoHooks(QStringLiteral("LOCK"));
    Table.setDefault(QStringLiteral("NEED_NULL"), db::Value(true));
    Table.setDefault(QStringLiteral("LOCK"), db::Value(false));
    Table.events.beforeInsert = [this](db::Dataset &) { TableAreaBeforeInsert(); };
    // A new row starts at "00:00"; BeforePost also fills a blank time, for rows that reach posting
    // without it.
    Table.events.afterInsert = [](db::Dataset &d) { d.setValue(QStringLiteral("TIME_NULL"), db::Value("00:00")); };
    Table.events.beforeEdit = [this](db::Dataset &) { TableAreaBeforeEdit(); };
    Table.events.beforePost = [this](db::Dataset &) { TableAreaBeforePost(); };
    Table.events.afterPost = [this](db::Dataset &) { TableAreaAfterPost(); };
    Table.events.afterScroll = [this](db::Dataset &) { TableAreaAfterScroll(); };

    // The columns must exist before the open, and before the columnOf call below.
    TranslateForm();
    try {
        Table.open(ctx.databaseDir, tables::spArea().fileName, tables::spArea().tag);
    } catch (const db::DbError &e) {
        throw FormError(tableRefusal(*ctx.texts, tx::nt4, e, ctx.databaseDir));
    }
    // A table the start could not upgrade: no capacity to show or type.
    if (Table.fieldIndex(kCapacity) < 0)
        Grid->setColumnHidden(Model->columnOf(kCapacity), true);
}

QString TFormArea::capacityRefused() const
{
    // The %1 and %2 of text tx::af17 receive the minimum and maximum capacity.
    return invalid(tx::af16) + u' '
           + QString(text(tx::af17)).arg(QString::number(common::kCapacityMin), QString::number(common::kCapacityMax));
}

void TFormArea::TranslateForm()
{
    setWindowTitle(text(tx::ca3));
    const QStringList yesNo = {text(tx::s8), text(tx::s9)};
    using dbgrid::GridColumn;
    Model->setColumns({
        GridColumn::masked(QStringLiteral("NUM_AREA"), text(tx::af01), 50, QStringLiteral("00")),
        GridColumn::text(QStringLiteral("NAME_AREA"), text(tx::af02), 278),
        GridColumn::text(kCapacity, text(tx::af06), 0),
        GridColumn::masked(QStringLiteral("TIME_NULL"), text(tx::af04), 0, QStringLiteral("99:99")),
        GridColumn::picked(QStringLiteral("NEED_NULL"), text(tx::af05), 0, yesNo, true),
        GridColumn::picked(QStringLiteral("LOCK"), text(tx::af03), 0, yesNo, true),
    });
}

QStringList TFormArea::columnHints() const
{
    // One hint per column, in TranslateForm's column order.
    return {text(tx::af11), text(tx::af12), text(tx::af16), text(tx::af14), text(tx::af15), text(tx::af13)};
}

bool TFormArea::isReserved() const
{
    return Table.value(QStringLiteral("NUM_AREA")).text() == kReserved;
}

void TFormArea::TableAreaBeforeInsert()
{
    // The number can be typed only while inserting; BeforeEdit locks it again.
    Table.setReadOnly(QStringLiteral("NUM_AREA"), false);
    Inserting = true;
}

void TFormArea::TableAreaBeforeEdit()
{
    Inserting = false;
    // These old values let BeforePost compare what changed in the edit.
    OldLock = Table.value(QStringLiteral("LOCK")).toBool();
    OldNumber = Table.value(QStringLiteral("NUM_AREA")).text();
    OldName = Table.value(QStringLiteral("NAME_AREA")).text();
    Table.setReadOnly(QStringLiteral("NUM_AREA"), true);
}

void TFormArea::TableAreaAfterScroll()
{
    // Only hall 99's own row is protected: a new row is typed into whatever row was current.
    if (Table.state() == db::Dataset::State::Edit)
        return;
    // A row being inserted is never treated as hall 99, even when it shows 99.
    const bool reserved = Table.state() != db::Dataset::State::Insert && isReserved();
    for (const QString &f : kFields)
        Table.setReadOnly(f, reserved);
}

void TFormArea::TableAreaBeforePost()
{
    // Cleared first, so a refused post leaves no work from an earlier post.
    pending_ = {};
    const QString number = Table.value(QStringLiteral("NUM_AREA")).text();
    const QString name = Table.value(QStringLiteral("NAME_AREA")).text();
    if (number.isEmpty())
        throw db::CheckError(invalid(tx::af11));
    if (name.isEmpty())
        throw db::CheckError(invalid(tx::af12));
    // A blank time becomes "00:00" and an unset NEED_NULL becomes true before writing.
    if (Table.value(QStringLiteral("TIME_NULL")).text().isEmpty())
        Table.setValue(QStringLiteral("TIME_NULL"), db::Value("00:00"));
    if (Table.value(QStringLiteral("NEED_NULL")).isNull())
        Table.setValue(QStringLiteral("NEED_NULL"), db::Value(true));

    const bool lock = Table.value(QStringLiteral("LOCK")).toBool();
    RegistryWork w;
    w.oldNumber = OldNumber;
    w.number = number;
    w.name = name;
    // Without the field, the registry is given capacity 0.
    w.capacity = Table.fieldIndex(kCapacity) >= 0 ? capacityOf(Table.value(kCapacity)) : 0;
    w.renumbered = !Inserting && number != OldNumber;
    // An insert is added unless it is blocked. An edit that keeps the lock and the number only
    // renames when the name changed, and a changed number removes the old entry. Unlocking adds
    // the hall; locking removes the old number, and the current one too if the name changed.
    if (Inserting) {
        w.add = !lock;
    } else if (lock == OldLock) {
        if (number == OldNumber) {
            w.rename = name != OldName;
        } else {
            w.removeOld = true;
            w.add = !lock;
        }
    } else if (!lock) {
        w.add = true;
    } else {
        w.removeOld = true;
        w.removeCurrent = name != OldName;
    }
    pending_ = w;
}

// The registry follows only what was written: a post that failed left it untouched.
void TFormArea::TableAreaAfterPost()
{
    Changed = true;
    // The exchange empties pending_, so each decided piece of work runs once.
    const RegistryWork w = std::exchange(pending_, {});
    MonitorService *r = ctx_.registry;
    // Without a registry, only Changed records the write.
    if (!r)
        return;
    if (w.removeOld)
        r->DeleteMonitor(w.oldNumber);
    if (w.removeCurrent)
        r->DeleteMonitor(w.number);
    // No count is known for a new hall until the server computes it.
    if (w.add)
        r->AddOrUpdateMonitor(w.number, w.name, 0, ReadFailedStatus);
    if (w.rename)
        r->RenameMonitor(w.number, w.name);
    // Kept for a blocked hall too: unblocked, it offers the capacity it was given.
    if (w.renumbered)
        r->SetMonitorCapacity(w.oldNumber, 0);
    r->SetMonitorCapacity(w.number, w.capacity);
}

bool TFormArea::mayDelete()
{
    const QString number = Table.value(QStringLiteral("NUM_AREA")).text();
    // Hall 99 is refused with an error box; other halls are refused only while a door names them
    // as either hall.
    if (number == kReserved) {
        common::ShowError(text(tx::er10));
        return false;
    }
    return !referencedByDoors(QStringLiteral("WHERE NUM_AREA_1 = ? OR NUM_AREA_2 = ?"), number);
}

void TFormArea::deleted(const QString &number)
{
    Changed = true;
    if (ctx_.registry) {
        ctx_.registry->DeleteMonitor(number);
        // The deleted hall's capacity is also set to 0 in the registry.
        ctx_.registry->SetMonitorCapacity(number, 0);
    }
}

bool TFormArea::toggleColumn(int column, bool space)
{
    // The column index selects a column of the model, as set by TranslateForm.
    const QString field = Model->columns()[size_t(column)].field;
    if (field != QLatin1String("LOCK") && field != QLatin1String("NEED_NULL"))
        return false;
    // Returns true for both yes/no columns even when nothing was inverted, for example on hall 99
    // or when space is false.
    if (space && !isReserved())
        invert(field);
    return true;
}

} // namespace server
