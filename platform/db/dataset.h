#pragma once
// A data-aware dataset over one table in the order of its index tag, for the forms: edit states,
// field hooks, table events, bookmarks, partial-key locate, lookup fields and a filter hook.
//
//     db::Dataset ds;
//     ds.events.beforePost = [](db::Dataset &d) { if (d.value("NAME").text().isEmpty()) throw ...; };
//     ds.setValidate("NUM", [](const db::Value &v) { if (v.text() == "00") throw db::CheckError("..."); });
//     ds.open(dir, "Sp_area.dbf", tag);                  // stands on the first row in tag order
//     ds.insert();                                       // Insert state, a new row at the current one
//     ds.setText(ds.fieldIndex("NUM"), "7");             // set-text hook, then validate, then stored
//     ds.post();                                         // beforePost, written, Browse, afterPost
//     for (ds.first(); !ds.eof(); ds.next()) ...         // navigation over the visible rows
//
// States: Inactive (closed), Browse, Edit (the current row's copy is changed), Insert (a new row
// shown at the position it was inserted at). Values are the table layer's: blank numbers and
// empty logicals are Null, read and written as such.
//
// Events, in the order they come (each may throw to stop the operation where it stands):
// - insert: beforeInsert, defaults applied, [state Insert: stateChange], afterInsert, afterScroll
// - edit: beforeEdit, [state Edit: stateChange], afterEdit
// - post: beforePost, row written, [state Browse: stateChange], afterPost, afterScroll
// - cancel: beforeCancel, [state Browse: stateChange], afterCancel, afterScroll
// - delete: beforeDelete, row marked deleted, afterDelete, afterScroll
// - moving to another row: afterScroll; open: [state Browse: stateChange], afterScroll;
//   close: [state Inactive: stateChange]
// A post or delete that fails (a check or the table layer) leaves the state and the row as they
// were; nothing reaches the file.
//
// Rows: the table's live rows in tag order (physical order without a tag), less those the filter
// refuses; which rows they are is read when the dataset opens and again after each write
// (refresh()). The dataset keeps their record numbers only: values are read from the file when
// they are asked for, a block of records at a time, and the blocks used last are kept (RowStore),
// so a day of millions of rows opens in memory for its record numbers. Writes go through
// db::Table, which keeps the .cdx current and takes the write lock; the table is held open
// (shared) while the dataset is active.
//
// Errors: a field check throws CheckError (its message is the text for the operator); the table
// layer throws DbError. Neither changes the dataset's state.
//
// Opened with Access::ReadOnly (a view that only shows rows) the table is open for reading at
// the system level too; insert, edit, post, delete and setting a value throw DbError.

#include "platform/db/dbf.h"
#include "platform/db/rowstore.h"

#include <QHash>
#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace db {

// A value or a record refused by a check; message() is the text shown to the operator.
class CheckError : public std::runtime_error {
public:
    explicit CheckError(const QString &message) : std::runtime_error(message.toStdString()), message_(message) {}
    QString message() const { return message_; }

private:
    QString message_;
};

class Dataset {
public:
    enum class State { Inactive, Browse, Edit, Insert };
    enum class Access { ReadWrite, ReadOnly };
    using Event = std::function<void(Dataset &)>;
    // Display text of a stored value.
    using GetText = std::function<QString(const Value &)>;
    // Value for a typed text; throws CheckError to refuse it.
    using SetText = std::function<Value(const QString &)>;
    // Called whenever a value reaches the field; throws CheckError to refuse it.
    using Validate = std::function<void(const Value &)>;
    // The filter hook: whether a record (all its table fields, in field order) is shown.
    using RowFilter = std::function<bool(const std::vector<Value> &record)>;
    // Kinds of change told to the one listener (the grid's model).
    enum class Change { Reset, Row, Current };
    using Listener = std::function<void(Change, int row)>;

    struct Events {
        Event beforeInsert, afterInsert, beforeEdit, afterEdit, beforePost, afterPost;
        Event beforeCancel, afterCancel, beforeDelete, afterDelete, afterScroll, stateChange;
    };
    Events events;

    // A row's identity: its record number, which lasts over close and reopen until a pack.
    struct Bookmark {
        std::optional<quint32> record;
        bool valid() const { return record.has_value(); }
    };

    Dataset() = default;
    Dataset(const Dataset &) = delete;
    Dataset &operator=(const Dataset &) = delete;

    // --- Open and close --------------------------------------------------------------------
    // dir + name as db::Table::open; tag: the index tag whose order the rows take (none: the
    // tag the table carries). Throws DbError; the dataset then stays closed.
    void open(const QString &dir, const QString &name, const std::optional<IndexTag> &tag = std::nullopt,
              Access access = Access::ReadWrite);
    // Reopens the table last opened (the same directory, name, tag and access).
    void open();
    // Whether rows may be changed: false for a dataset opened read-only.
    bool writable() const { return access_ == Access::ReadWrite; }
    // Drops a pending edit or insert without events and closes the table.
    void close();
    bool active() const { return state_ != State::Inactive; }
    State state() const { return state_; }
    bool editing() const { return state_ == State::Edit || state_ == State::Insert; }
    // Reads the rows again, keeping the current record when it is still there.
    void refresh();

    // --- Fields: the table's fields, then the lookup fields ---------------------------------
    int fieldCount() const { return int(fields_.size() + lookups_.size()); }
    int fieldIndex(const QString &name) const;   // without regard to case; -1 when missing
    QString fieldName(int field) const;
    bool isLookup(int field) const { return field >= int(fields_.size()); }
    const std::vector<FieldDef> &tableFields() const { return fields_; }

    // Hooks by field name; they last over close and open.
    void setGetText(const QString &field, GetText hook);
    void setSetText(const QString &field, SetText hook);
    void setValidate(const QString &field, Validate hook);
    void setDefault(const QString &field, const Value &v);   // given to a new row before afterInsert
    void setReadOnly(const QString &field, bool readOnly);   // the grid offers no editor
    bool readOnly(int field) const;
    // Whether the field's display text comes from a get-text hook.
    bool hasGetText(int field) const;
    // A read-only field showing map[key field's text]; "" when the key is not in the map.
    void addLookupField(const QString &name, const QString &keyField, QHash<QString, QString> map = {});
    void setLookupMap(const QString &name, QHash<QString, QString> map);

    // --- Rows and navigation ---------------------------------------------------------------
    int rowCount() const;                 // the visible rows, a pending insert counted
    int recordCount() const { return int(order_.size()); }   // the stored visible rows
    int row() const { return row_; }      // current row, -1 when there is none
    bool bof() const { return bof_; }     // set by first() and by prior() at the first row
    bool eof() const { return eof_; }     // set by last() and by next() at the last row
    bool isEmpty() const { return rowCount() == 0; }
    void first();
    void last();
    void next();
    void prior();
    // Makes row current (afterScroll when it changes); false for a row out of range. While a
    // row is edited or inserted the current row does not move (false).
    bool moveTo(int row);

    Bookmark bookmark() const { return bookmarkAt(row_); }
    // The bookmark of a visible row; invalid for the new row and rows out of range.
    Bookmark bookmarkAt(int row) const;
    // Goes to the bookmarked record; false (and no move) when it is not among the visible rows.
    bool gotoBookmark(const Bookmark &b);
    // Partial-key locate: the first row in the current order whose field's text begins with
    // prefix (compared without regard to case, stored blanks on the right ignored). No field
    // check runs. False and no move when there is none.
    bool locate(int field, const QString &prefix);

    // --- Values of the current row (the edit copy while editing) and of any row ------------
    Value value(int field) const;
    Value value(const QString &field) const { return value(fieldIndex(field)); }
    Value valueAt(int row, int field) const;
    QString text(int field) const { return textAt(row_, field); }
    QString textAt(int row, int field) const;      // through the get-text hook
    // Edit or Insert only (std::logic_error otherwise). A text with a character 1251 lacks is
    // refused at once (DbError::unheld); then the validate hook runs before the value is stored. Read-only is for the grid: the program's own writes pass.
    void setValue(int field, const Value &v);
    void setValue(const QString &field, const Value &v) { setValue(fieldIndex(field), v); }
    // The set-text hook (or the plain conversion for the field's type), then setValue.
    void setText(int field, const QString &text);

    // --- Edit states -----------------------------------------------------------------------
    void edit();     // nothing when editing already; an empty dataset starts an insert
    void insert();   // a new row before the current one (at the end when there is none)
    void post();     // nothing in Browse
    void cancel();   // nothing in Browse
    void remove();   // the current row; nothing when there is none or while editing

    // --- Filter hook -----------------------------------------------------------------------
    // Shows only the records the filter accepts (an empty filter shows all) and goes to the
    // first row. Refused while editing (std::logic_error).
    void setFilter(RowFilter filter);
    bool filtered() const { return bool(filter_); }

    // The one listener, for the grid's model.
    void setListener(Listener l) { listener_ = std::move(l); }

private:
    struct Hooks {
        GetText getText;
        SetText setText;
        Validate validate;
        std::optional<Value> defaultValue;
        bool readOnly = false;
    };
    struct Lookup {
        QString name;
        QString keyName;
        int keyField;
        QHash<QString, QString> map;
    };
    Hooks &hooks(const QString &field);
    const Hooks *hooksOf(int field) const;
    void setState(State s);
    void notify(Change c, int row = -1) const;
    // Throws DbError (also for a table of more rows than an int counts) and leaves the rows as
    // they were.
    void reload();
    // Reads the rows again and stands on record, else on fallbackRow kept within the rows.
    void reloadAt(std::optional<quint32> record, int fallbackRow);
    void scrolled();
    int storedIndex(int row) const;   // index into order_ for a visible row, -1 for the new row
    Value plainConversion(int field, const QString &text) const;
    void requireWritable() const;

    std::optional<Table> table_;
    QString dir_, name_;
    std::optional<IndexTag> tag_;
    Access access_ = Access::ReadWrite;
    std::vector<FieldDef> fields_;
    std::vector<Lookup> lookups_;
    QHash<QString, Hooks> hooks_;   // by field name in capitals
    RowStore rows_;                             // the values, read from the file on demand
    std::vector<quint32> order_;                // visible stored rows in tag order
    std::vector<Value> buffer_;                 // the edit copy
    std::vector<Value> original_;               // the edited row as the edit found it
    int insertRow_ = -1;                        // the new row's position while inserting
    int row_ = -1;
    bool bof_ = true, eof_ = true;
    State state_ = State::Inactive;
    RowFilter filter_;
    Listener listener_;
};

} // namespace db
