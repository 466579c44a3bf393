#pragma once
// The archive of one day, read-only (its tables open for reading alone, the grid edits nothing):
// the day table's rows with the controller and hall names looked up in maps read once from the
// directories, the event codes shown as words, opening on the last row, with search and filter.
// The caller sets the caption.
//
// The rows stay in the file (the dataset reads the ones shown, searched or filtered), so a large
// day opens in the memory of its record numbers; one too large to show is refused by a message.
//
//     TFormArch form(owner, date, databaseDir, texts);   // throws FormError (not opened, too large)
//     common::execModal(form);

#include "platform/db/dataset.h"

#include <QDate>
#include <QDialog>
#include <QStringList>

#include <memory>

class QKeyEvent;
class QLabel;
class QToolBar;
class QToolButton;

namespace common {
class InterfaceTexts;
}
namespace dbgrid {
class DBGrid;
class DatasetModel;
}

namespace server {

struct SearchConditions;

class TFormArch : public QDialog {
    Q_OBJECT
public:
    TFormArch(QWidget *owner, const QDate &date, const QString &databaseDir, const common::InterfaceTexts &texts);
    ~TFormArch() override;

    const QDate Date;
    QToolBar *RzToolbar2;
    QToolButton *RzToolButton6, *RzToolButton7, *RzToolButton22, *RzToolButton23;   // find, next, prior, filter
    dbgrid::DBGrid *RzDBGrid3;
    dbgrid::DatasetModel *Model;
    QLabel *RzStatusPane1, *RzStatusPane4;   // row count, current column's description
    db::Dataset tblTabArch;
    QStringList ColumnDescriptions;
    std::shared_ptr<SearchConditions> Conditions;

    void FindClick();
    void FindNextClick();
    void FindPriorClick();
    void FilterClick();
    // The filter button's face and hint say whether a filter is on.
    bool filterOn() const { return filterOn_; }

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;

private:
    bool gridKeyDown(QKeyEvent *event);
    const common::InterfaceTexts &texts_;
    bool filterOn_ = false;
};

} // namespace server
