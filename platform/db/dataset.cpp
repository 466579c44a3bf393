#include "platform/db/dataset.h"
#include "platform/text/cp1251.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace db {

namespace {

QString key(const QString &name)
{
    return name.toUpper();
}

} // namespace

// --- Open and close ------------------------------------------------------------------------------

void Dataset::open(const QString &dir, const QString &name, const std::optional<IndexTag> &tag, Access access)
{
    dir_ = dir;
    name_ = name;
    tag_ = tag;
    access_ = access;
    open();
}

void Dataset::open()
{
    if (active())
        return;
    OpenOptions opt;
    opt.index = tag_;
    opt.readOnly = !writable();
    table_.emplace(Table::open(dir_, name_, opt));
    fields_ = table_->fields();
    try {
        for (Lookup &l : lookups_) {
            l.keyField = fieldIndex(l.keyName);
            if (l.keyField < 0 || isLookup(l.keyField))
                throw DbError(table_->name(), QStringLiteral("no field %1 for the lookup %2").arg(l.keyName, l.name));
        }
        reload();
    } catch (...) {
        rows_.reset();
        table_.reset();
        throw;
    }
    row_ = order_.empty() ? -1 : 0;
    bof_ = true;
    eof_ = order_.empty();
    notify(Change::Reset);
    setState(State::Browse);
    scrolled();
}

void Dataset::close()
{
    if (!active())
        return;
    buffer_.clear();
    original_.clear();
    insertRow_ = -1;
    rows_.reset();
    table_.reset();
    order_ = {};
    row_ = -1;
    bof_ = eof_ = true;
    notify(Change::Reset);
    setState(State::Inactive);
}

void Dataset::reload()
{
    const quint32 count = table_->recordCount();
    // The rows are counted in ints, a pending insert besides.
    if (count >= quint32(std::numeric_limits<int>::max()))
        throw DbError(table_->name(), QStringLiteral("%1 records are more than can be shown").arg(count));
    // One scan in file order finds the live rows the filter takes; only their numbers are kept.
    std::vector<bool> shown(count, false);
    std::vector<Value> record(fields_.size());
    for (Cursor c(*table_); c.next();) {
        if (c.recno() >= count || c.deleted())
            continue;
        if (filter_) {
            for (size_t f = 0; f < fields_.size(); ++f)
                record[f] = c.value(int(f));
            if (!filter_(record))
                continue;
        }
        shown[c.recno()] = true;
    }
    std::vector<quint32> order = table_->indexOrder();
    std::erase_if(order, [&](quint32 rec) { return rec >= count || !shown[rec]; });
    if (order.capacity() / 2 > order.size())
        order.shrink_to_fit();
    rows_.reset(&*table_, count);
    order_ = std::move(order);
}

void Dataset::refresh()
{
    if (!active() || editing())
        return;
    reloadAt(bookmark().record, row_);
    scrolled();
}

void Dataset::reloadAt(std::optional<quint32> record, int fallbackRow)
{
    reload();
    const auto it = record ? std::find(order_.begin(), order_.end(), *record) : order_.end();
    row_ = it != order_.end() ? int(it - order_.begin())
                              : (order_.empty() ? -1 : std::clamp(fallbackRow, 0, int(order_.size()) - 1));
    notify(Change::Reset);
}

// --- Fields --------------------------------------------------------------------------------------

int Dataset::fieldIndex(const QString &name) const
{
    for (int i = 0; i < int(fields_.size()); ++i) {
        if (fields_[size_t(i)].name.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    for (int i = 0; i < int(lookups_.size()); ++i) {
        if (lookups_[size_t(i)].name.compare(name, Qt::CaseInsensitive) == 0)
            return int(fields_.size()) + i;
    }
    return -1;
}

QString Dataset::fieldName(int field) const
{
    if (field < 0 || field >= fieldCount())
        return {};
    return isLookup(field) ? lookups_[size_t(field) - fields_.size()].name : fields_[size_t(field)].name;
}

Dataset::Hooks &Dataset::hooks(const QString &field)
{
    return hooks_[key(field)];
}

const Dataset::Hooks *Dataset::hooksOf(int field) const
{
    const auto it = hooks_.constFind(key(fieldName(field)));
    return it == hooks_.cend() ? nullptr : &*it;
}

void Dataset::setGetText(const QString &field, GetText hook)
{
    hooks(field).getText = std::move(hook);
}

void Dataset::setSetText(const QString &field, SetText hook)
{
    hooks(field).setText = std::move(hook);
}

void Dataset::setValidate(const QString &field, Validate hook)
{
    hooks(field).validate = std::move(hook);
}

void Dataset::setDefault(const QString &field, const Value &v)
{
    hooks(field).defaultValue = v;
}

void Dataset::setReadOnly(const QString &field, bool readOnly)
{
    hooks(field).readOnly = readOnly;
    notify(Change::Row, row_);
}

bool Dataset::readOnly(int field) const
{
    if (isLookup(field))
        return true;
    const Hooks *h = hooksOf(field);
    return h && h->readOnly;
}

bool Dataset::hasGetText(int field) const
{
    const Hooks *h = hooksOf(field);
    return h && bool(h->getText);
}

void Dataset::addLookupField(const QString &name, const QString &keyField, QHash<QString, QString> map)
{
    lookups_.push_back(Lookup{name, keyField, active() ? fieldIndex(keyField) : -1, std::move(map)});
}

void Dataset::setLookupMap(const QString &name, QHash<QString, QString> map)
{
    for (Lookup &l : lookups_) {
        if (l.name.compare(name, Qt::CaseInsensitive) == 0)
            l.map = std::move(map);
    }
    notify(Change::Reset);
}

// --- Rows and navigation -------------------------------------------------------------------------

int Dataset::rowCount() const
{
    return int(order_.size()) + (insertRow_ >= 0 ? 1 : 0);
}

int Dataset::storedIndex(int row) const
{
    if (insertRow_ < 0 || row < insertRow_)
        return row;
    return row == insertRow_ ? -1 : row - 1;
}

void Dataset::scrolled()
{
    notify(Change::Current, row_);
    if (events.afterScroll)
        events.afterScroll(*this);
}

void Dataset::first()
{
    if (!editing() && row_ != 0 && !order_.empty()) {
        row_ = 0;
        scrolled();
    }
    bof_ = true;
    eof_ = isEmpty();
}

void Dataset::last()
{
    const int lastRow = rowCount() - 1;
    if (!editing() && row_ != lastRow && lastRow >= 0) {
        row_ = lastRow;
        scrolled();
    }
    eof_ = true;
    bof_ = isEmpty();
}

void Dataset::next()
{
    if (editing() || row_ + 1 >= rowCount()) {
        eof_ = true;
        return;
    }
    ++row_;
    bof_ = eof_ = false;
    scrolled();
}

void Dataset::prior()
{
    if (editing() || row_ <= 0) {
        bof_ = true;
        return;
    }
    --row_;
    bof_ = eof_ = false;
    scrolled();
}

bool Dataset::moveTo(int row)
{
    if (row < 0 || row >= rowCount())
        return false;
    if (row == row_)
        return true;
    if (editing())
        return false;
    row_ = row;
    bof_ = eof_ = false;
    scrolled();
    return true;
}

Dataset::Bookmark Dataset::bookmarkAt(int row) const
{
    const int i = row < 0 || row >= rowCount() ? -1 : storedIndex(row);
    if (i < 0)
        return {};
    return Bookmark{order_[size_t(i)]};
}

bool Dataset::gotoBookmark(const Bookmark &b)
{
    if (!b.valid() || editing())
        return false;
    const auto it = std::find(order_.begin(), order_.end(), *b.record);
    return it != order_.end() && moveTo(int(it - order_.begin()));
}

bool Dataset::locate(int field, const QString &prefix)
{
    if (field < 0 || field >= fieldCount() || editing())
        return false;
    for (int r = 0; r < rowCount(); ++r) {
        if (valueAt(r, field).text().startsWith(prefix, Qt::CaseInsensitive))
            return moveTo(r);
    }
    return false;
}

// --- Values --------------------------------------------------------------------------------------

Value Dataset::value(int field) const
{
    return valueAt(row_, field);
}

Value Dataset::valueAt(int row, int field) const
{
    if (field < 0 || field >= fieldCount())
        return {};
    if (isLookup(field)) {
        const Lookup &l = lookups_[size_t(field) - fields_.size()];
        if (l.keyField < 0)
            return {};
        const QString k = valueAt(row, l.keyField).text();
        const auto it = l.map.constFind(k);
        return it == l.map.cend() ? Value(QString()) : Value(*it);
    }
    if (row < 0 || row >= rowCount())
        return {};
    const int i = storedIndex(row);
    if (i < 0 || (editing() && row == row_))
        return size_t(field) < buffer_.size() ? buffer_[size_t(field)] : Value();
    return rows_.value(order_[size_t(i)], field);
}

QString Dataset::textAt(int row, int field) const
{
    const Hooks *h = hooksOf(field);
    const Value v = valueAt(row, field);
    return h && h->getText ? h->getText(v) : v.text();
}

void Dataset::requireWritable() const
{
    if (!writable())
        throw DbError(table_ ? table_->name() : name_, QStringLiteral("table is open for reading only"));
}

void Dataset::setValue(int field, const Value &v)
{
    requireWritable();
    if (!editing())
        throw std::logic_error("the dataset is not being edited");
    if (field < 0 || isLookup(field) || field >= fieldCount())
        throw std::logic_error("no such table field");
    // A character the table cannot hold is refused as it is typed, not when the row is posted.
    if (const FieldDef &f = fields_[size_t(field)]; f.type == 'C') {
        if (const QString c = text::firstUnheld(v.text()); !c.isEmpty())
            throw DbError::unheld(f.name, c);
    }
    if (const Hooks *h = hooksOf(field); h && h->validate)
        h->validate(v);
    buffer_[size_t(field)] = v;
    notify(Change::Row, row_);
}

Value Dataset::plainConversion(int field, const QString &text) const
{
    const FieldDef &f = fields_[size_t(field)];
    const QString t = text.trimmed();
    auto refuse = [&] { throw CheckError(QStringLiteral("'%1' is not a valid value for %2").arg(text, f.name)); };
    switch (f.type) {
    case 'N':
    case 'F': {
        if (t.isEmpty())
            return {};
        bool ok = false;
        if (f.decimals == 0) {
            const qint64 i = t.toLongLong(&ok);
            if (ok)
                return Value(i);
        }
        const double d = t.toDouble(&ok);
        if (!ok)
            refuse();
        return Value(d);
    }
    case 'L': {
        const QString u = t.toUpper();
        if (u.isEmpty())
            return {};
        if (u == QLatin1String("T") || u == QLatin1String("Y") || u == QLatin1String("TRUE"))
            return Value(true);
        if (u == QLatin1String("F") || u == QLatin1String("N") || u == QLatin1String("FALSE"))
            return Value(false);
        refuse();
        return {};
    }
    case 'D': {
        if (t.isEmpty())
            return {};
        const QDate d = QDate::fromString(t, QStringLiteral("dd.MM.yyyy"));
        if (!d.isValid())
            refuse();
        return Value(d);
    }
    default:
        return Value(text);
    }
}

void Dataset::setText(int field, const QString &text)
{
    requireWritable();
    if (!editing())
        throw std::logic_error("the dataset is not being edited");
    if (field < 0 || isLookup(field) || field >= fieldCount())
        throw std::logic_error("no such table field");
    const Hooks *h = hooksOf(field);
    setValue(field, h && h->setText ? h->setText(text) : plainConversion(field, text));
}

// --- Edit states ---------------------------------------------------------------------------------

void Dataset::setState(State s)
{
    state_ = s;
    notify(Change::Row, row_);
    if (events.stateChange)
        events.stateChange(*this);
}

void Dataset::notify(Change c, int row) const
{
    if (listener_)
        listener_(c, row);
}

void Dataset::edit()
{
    if (!active() || editing())
        return;
    requireWritable();
    if (isEmpty()) {
        insert();
        return;
    }
    if (events.beforeEdit)
        events.beforeEdit(*this);
    buffer_ = rows_.values(order_[size_t(storedIndex(row_))]);
    original_ = buffer_;
    setState(State::Edit);
    if (events.afterEdit)
        events.afterEdit(*this);
}

void Dataset::insert()
{
    if (!active() || editing())
        return;
    requireWritable();
    if (events.beforeInsert)
        events.beforeInsert(*this);
    buffer_.assign(fields_.size(), Value());
    for (int f = 0; f < int(fields_.size()); ++f) {
        if (fields_[size_t(f)].type == 'C')
            buffer_[size_t(f)] = Value(QString());
        if (const Hooks *h = hooksOf(f); h && h->defaultValue)
            buffer_[size_t(f)] = *h->defaultValue;
    }
    insertRow_ = row_ < 0 ? 0 : row_;
    row_ = insertRow_;
    bof_ = eof_ = false;
    notify(Change::Reset);
    setState(State::Insert);
    if (events.afterInsert)
        events.afterInsert(*this);
    scrolled();
}

void Dataset::post()
{
    if (!editing())
        return;
    if (events.beforePost)
        events.beforePost(*this);
    quint32 rec = 0;
    if (state_ == State::Insert) {
        rec = table_->appendRow(buffer_);
    } else {
        rec = order_[size_t(storedIndex(row_))];
        // Only the fields changed in this edit are written.
        std::vector<std::pair<int, Value>> changes;
        for (int f = 0; f < int(fields_.size()); ++f) {
            if (!(buffer_[size_t(f)] == original_[size_t(f)]))
                changes.emplace_back(f, buffer_[size_t(f)]);
        }
        if (!changes.empty())
            table_->update(rec, changes);
    }
    insertRow_ = -1;
    buffer_.clear();
    original_.clear();
    state_ = State::Browse;
    reloadAt(rec, row_);
    setState(State::Browse);
    if (events.afterPost)
        events.afterPost(*this);
    scrolled();
}

void Dataset::cancel()
{
    if (!editing())
        return;
    if (events.beforeCancel)
        events.beforeCancel(*this);
    const bool wasInsert = state_ == State::Insert;
    insertRow_ = -1;
    buffer_.clear();
    original_.clear();
    if (wasInsert) {
        row_ = order_.empty() ? -1 : std::min(row_, int(order_.size()) - 1);
        notify(Change::Reset);
    }
    setState(State::Browse);
    if (events.afterCancel)
        events.afterCancel(*this);
    scrolled();
}

void Dataset::remove()
{
    if (!active() || editing() || row_ < 0)
        return;
    requireWritable();
    if (events.beforeDelete)
        events.beforeDelete(*this);
    table_->markDeleted(order_[size_t(row_)]);
    reloadAt(std::nullopt, row_);
    if (events.afterDelete)
        events.afterDelete(*this);
    scrolled();
}

// --- Filter --------------------------------------------------------------------------------------

void Dataset::setFilter(RowFilter filter)
{
    if (editing())
        throw std::logic_error("the dataset is being edited");
    RowFilter previous = std::exchange(filter_, std::move(filter));
    if (!active())
        return;
    try {
        reload();
    } catch (...) {
        filter_ = std::move(previous);   // the rows shown are still the previous filter's
        throw;
    }
    row_ = order_.empty() ? -1 : 0;
    bof_ = true;
    eof_ = order_.empty();
    notify(Change::Reset);
    scrolled();
}

} // namespace db
