/*
 * Configures the shared directory form for the controller table. Input hooks pad serial numbers,
 * check that a serial is unique and keep the port within 1 to 99. Dataset events lock the key
 * number while editing and check the required fields before posting. The table opens when the form
 * is activated rather than in the constructor; a failed open is tried once and reported in a
 * queued message box. OldSerial carries the serial being edited from beforeEdit to the uniqueness
 * check, and is cleared on cancel and on post.
 */
#include "server/forms/formcounter.h"

#include "common/widgets/application.h"
#include "common/functions.h"
#include "common/language.h"
#include "common/tables.h"
#include "server/base/texts.h"

namespace server {

namespace {

const TDirectoryForm::Names kNames = {
    "FormCounter", "RzToolbar3", "RzDBGrid1",
    {"RzToolButton8", "RzToolButton9", "RzToolButton10", "RzToolButton11", "RzToolButton12", "RzToolButton13",
     "RzToolButton14", "RzToolButton25", "RzToolButton26", "RzToolButton27"},
    "SpCount", tx::nt2};

} // namespace

TFormCounter::TFormCounter(QWidget *owner, const DirectoryContext &ctx) : TDirectoryForm(owner, ctx, kNames)
{
    resize(505, 352);
    setKeyNumberHooks(QStringLiteral("NUM_COUNT"), tx::cf11,
                      QStringLiteral("SELECT * FROM 'SP_COUNT.DBF' WHERE NUM_COUNT = ?"));
    Table.setSetText(QStringLiteral("SNUM_COUNT"), [](const QString &t) {
        // The serial is padded on the left with zeros to six characters, and inner spaces also
        // become zeros to fit the 000000 mask.
        return db::Value(common::PadLeft(t.trimmed(), 6, u'0').replace(u' ', u'0'));
    });
    Table.setValidate(QStringLiteral("SNUM_COUNT"), [this](const db::Value &v) {
        const QString serial = v.text().trimmed();
        // Keeping the serial of the record being edited passes without a query.
        if (serial == OldSerial)
            return;
        // Any other serial already in the table is refused; the query runs on the trimmed text.
        if (exists(QStringLiteral("SELECT * FROM 'SP_COUNT.DBF' WHERE SNUM_COUNT = ?"), {serial}))
            throw db::CheckError(text(tx::er04));
    });
    Table.setSetText(QStringLiteral("NUM_PORT"), [this](const QString &t) {
        bool ok = false;
        // Text that is not a number is refused, as are 0 and 100, with the same message as a
        // stored value out of range.
        const int port = t.trimmed().toInt(&ok);
        if (!ok || port < 1 || port > 99)
            throw db::CheckError(portError());
        return db::Value(port);
    });
    // Covers values set without typing; null passes here, and BeforePost refuses it.
    Table.setValidate(QStringLiteral("NUM_PORT"), [this](const db::Value &v) {
        if (!v.isNull() && (v.toInteger() < 1 || v.toInteger() > 99))
            throw db::CheckError(portError());
    });
    setYesNoHooks(QStringLiteral("LOCK"));
    Table.setDefault(QStringLiteral("NUM_PORT"), db::Value(1));
    Table.events.beforeInsert = [](db::Dataset &d) { d.setReadOnly(QStringLiteral("NUM_COUNT"), false); };
    Table.events.beforeEdit = [this](db::Dataset &d) {
        d.setReadOnly(QStringLiteral("NUM_COUNT"), true);
        OldSerial = d.value(QStringLiteral("SNUM_COUNT")).text();
    };
    // Clearing on cancel keeps a stale serial from passing the uniqueness check later.
    Table.events.afterCancel = [this](db::Dataset &) { OldSerial.clear(); };
    Table.events.beforePost = [this](db::Dataset &) { TableCounterBeforePost(); };
    // Changed tells the opener that a controller was written.
    Table.events.afterPost = [this](db::Dataset &) { Changed = true; };
    TranslateForm();
}

void TFormCounter::TranslateForm()
{
    setWindowTitle(text(tx::ca4));
    using dbgrid::GridColumn;
    Model->setColumns({
        GridColumn::masked(QStringLiteral("NUM_COUNT"), text(tx::cf01), 0, QStringLiteral("00")),
        GridColumn::text(QStringLiteral("NAME_COUNT"), text(tx::cf02), 216),
        GridColumn::masked(QStringLiteral("SNUM_COUNT"), text(tx::cf03), 97, QStringLiteral("000000")),
        GridColumn::text(QStringLiteral("NUM_PORT"), text(tx::cf04), 50),
        GridColumn::picked(QStringLiteral("LOCK"), text(tx::cf05), 46, {text(tx::s8), text(tx::s9)}, true),
    });
}

QStringList TFormCounter::columnHints() const
{
    return {text(tx::cf11), text(tx::cf12), text(tx::cf13), text(tx::cf14), text(tx::cf15)};
}

QString TFormCounter::portError() const
{
    return text(tx::er03) + QStringLiteral(" '") + text(tx::cf04) + u'\'';
}

bool TFormCounter::activating()
{
    if (Table.active())
        return true;
    // One try per opening: the box's own closing activates the window again.
    if (openFailed_)
        return false;
    try {
        Table.open(ctx_.databaseDir, tables::spCount().fileName, tables::spCount().tag);
    } catch (const db::DbError &e) {
        openFailed_ = true;
        // The base form is told the table is unavailable before the message is queued.
        tableUnavailable();
        // Shown over the window, which stays open with an empty grid and can be closed.
        QMetaObject::invokeMethod(
            this,
            [message = tableRefusal(*ctx_.texts, tx::nt2, e, ctx_.databaseDir)] {
                common::ShowApplicationError(message);
            },
            Qt::QueuedConnection);
        return false;
    }
    return true;
}

void TFormCounter::TableCounterBeforePost()
{
    // The checks run in a fixed order, so the message names the first empty field: number, port,
    // serial, then name.
    if (Table.value(QStringLiteral("NUM_COUNT")).text().isEmpty())
        throw db::CheckError(invalid(tx::cf11));
    if (Table.value(QStringLiteral("NUM_PORT")).isNull())
        throw db::CheckError(invalid(tx::cf14));
    if (Table.value(QStringLiteral("SNUM_COUNT")).text().isEmpty())
        throw db::CheckError(invalid(tx::cf13));
    if (Table.value(QStringLiteral("NAME_COUNT")).text().isEmpty())
        throw db::CheckError(invalid(tx::cf12));
    // An unset LOCK is written as not blocked.
    if (Table.value(QStringLiteral("LOCK")).isNull())
        Table.setValue(QStringLiteral("LOCK"), db::Value(false));
    OldSerial.clear();
}

bool TFormCounter::mayDelete()
{
    // A controller named by any door cannot be deleted.
    return !referencedByDoors(QStringLiteral("WHERE NUM_COUNT = ?"), Table.value(QStringLiteral("NUM_COUNT")).text());
}

bool TFormCounter::toggleColumn(int column, bool space)
{
    // Only the LOCK column is toggled here; other columns return false.
    if (Model->columns()[size_t(column)].field != QLatin1String("LOCK"))
        return false;
    // Without space the column still returns true, but nothing is inverted.
    if (space)
        invert(QStringLiteral("LOCK"));
    return true;
}

} // namespace server
