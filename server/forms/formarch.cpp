#include "server/forms/formarch.h"

#include "common/widgets/modal.h"
#include "common/language.h"
#include "platform/dbgrid/dbgrid.h"
#include "platform/help/help.h"
#include "server/base/texts.h"
#include "server/forms/directoryform.h"
#include "server/forms/searchform.h"

#include <QKeyEvent>
#include <QLabel>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace server {

namespace {

// key field -> name field of a directory table; a table that cannot be read gives FormError.
QHash<QString, QString> readNames(const QString &dir, const QString &file, const char *key, const char *name,
                                  const QString &failure)
{
    QHash<QString, QString> map;
    try {
        const db::Table t = db::Table::open(dir, file);
        const int k = t.fieldIndex(QString::fromLatin1(key));
        const int n = t.fieldIndex(QString::fromLatin1(name));
        if (k < 0 || n < 0)
            throw FormError(failure);
        for (quint32 rec = 0, count = t.recordCount(); rec < count; ++rec) {
            if (!t.isDeleted(rec))
                map.insert(t.value(rec, k).text().trimmed(), t.value(rec, n).text());
        }
    } catch (const db::DbError &) {
        throw FormError(failure);
    }
    return map;
}

} // namespace

TFormArch::TFormArch(QWidget *owner, const QDate &date, const QString &databaseDir, const common::InterfaceTexts &texts)
    : QDialog(owner), Date(date), texts_(texts)
{
    setObjectName(QStringLiteral("FormArch"));
    resize(700, 407);
    const auto cannotOpen = [&](int table) {
        return texts[tx::er02] + QStringLiteral(" '") + texts[table] + QStringLiteral("'.");
    };
    ColumnDescriptions = {texts[tx::tf11], texts[tx::tf12], texts[tx::tf13], texts[tx::tf14],
                          texts[tx::tf15], texts[tx::tf16], texts[tx::df18], texts[tx::df14],
                          texts[tx::df15], texts[tx::df16], texts[tx::df17]};

    // Display rules: the start event's door "0" shows empty, event codes as words.
    tblTabArch.setGetText(QStringLiteral("NUM_DOOR"), [](const db::Value &v) {
        const QString t = v.text().trimmed();
        return t == u'0' ? QString() : t;
    });
    const QString unblock = texts[tx::tf08], block = texts[tx::tf07];
    tblTabArch.setGetText(QStringLiteral("DIRECTION"), [unblock, block](const db::Value &v) {
        switch (v.toInteger()) {
        case 7: return unblock;
        case 8: return block;
        case 9: return QStringLiteral("Пуск");
        case 1: return QStringLiteral("2->1");
        default: return QStringLiteral("1->2");
        }
    });
    const QHash<QString, QString> controllers =
        readNames(databaseDir, QStringLiteral("SP_COUNT.DBF"), "NUM_COUNT", "NAME_COUNT", cannotOpen(tx::nt2));
    const QHash<QString, QString> halls =
        readNames(databaseDir, QStringLiteral("Sp_area.dbf"), "NUM_AREA", "NAME_AREA", cannotOpen(tx::nt4));
    tblTabArch.addLookupField(QStringLiteral("Name"), QStringLiteral("NUM_COUNT"), controllers);
    tblTabArch.addLookupField(QStringLiteral("NameA1"), QStringLiteral("NUM_AREA_1"), halls);
    tblTabArch.addLookupField(QStringLiteral("NameA2"), QStringLiteral("NUM_AREA_2"), halls);
    try {
        tblTabArch.open(databaseDir, date.toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".dbf"));
    } catch (const db::DbError &) {
        throw FormError(cannotOpen(tx::nt1));
    }
    for (const char *f : {"NUM_COUNT", "NUM_DOOR", "EVENT_TIME", "COUNT_1", "COUNT_2", "DIRECTION", "NUM_AREA_1",
                          "NUM_AREA_2"}) {
        if (tblTabArch.fieldIndex(QString::fromLatin1(f)) < 0)
            throw FormError(cannotOpen(tx::nt1));
    }

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    RzToolbar2 = new QToolBar(this);
    layout->addWidget(RzToolbar2);
    const auto tool = [&](const QString &hint, void (TFormArch::*handler)()) {
        auto *b = new QToolButton(RzToolbar2);
        b->setText(hint);
        b->setToolTip(hint);
        b->setFocusPolicy(Qt::NoFocus);   // keys belong to the grid
        RzToolbar2->addWidget(b);
        connect(b, &QToolButton::clicked, this, handler);
        return b;
    };
    RzToolButton6 = tool(texts[tx::c5] + QStringLiteral(" Ctrl+F6"), &TFormArch::FindClick);
    RzToolButton7 = tool(texts[tx::c6] + QStringLiteral(" F6"), &TFormArch::FindNextClick);
    RzToolButton22 = tool(texts[tx::c7] + QStringLiteral(" Shift+F6"), &TFormArch::FindPriorClick);
    RzToolbar2->addSeparator();
    RzToolButton23 = tool(texts[tx::c8] + QStringLiteral(" Ctrl+F"), &TFormArch::FilterClick);
    RzToolButton7->setEnabled(false);
    RzToolButton22->setEnabled(false);

    RzDBGrid3 = new dbgrid::DBGrid(this);
    RzDBGrid3->setObjectName(QStringLiteral("RzDBGrid3"));
    layout->addWidget(RzDBGrid3, 1);
    Model = new dbgrid::DatasetModel(tblTabArch, this);
    using dbgrid::GridColumn;
    const std::pair<const char *, int> columns[] = {
        {"NUM_COUNT", tx::tf01}, {"Name", tx::tf02},       {"NUM_DOOR", tx::tf03},   {"EVENT_TIME", tx::tf04},
        {"COUNT_1", tx::tf05},   {"COUNT_2", tx::tf06},    {"DIRECTION", tx::df08},  {"NUM_AREA_1", tx::df04},
        {"NameA1", tx::df05},    {"NUM_AREA_2", tx::df06}, {"NameA2", tx::df07}};
    std::vector<GridColumn> grid;
    for (const auto &[field, title] : columns)
        grid.push_back(GridColumn::readOnlyText(QString::fromLatin1(field), texts[title]));
    Model->setColumns(std::move(grid));
    RzDBGrid3->setDatasetModel(Model);
    RzDBGrid3->keyDown = [this](QKeyEvent *e) { return gridKeyDown(e); };

    auto *status = new QStatusBar(this);
    status->setSizeGripEnabled(false);
    RzStatusPane1 = new QLabel(QString::number(tblTabArch.recordCount()), status);
    RzStatusPane1->setFixedWidth(61);
    RzStatusPane4 = new QLabel(status);
    status->addWidget(RzStatusPane1);
    status->addWidget(RzStatusPane4, 1);
    layout->addWidget(status);
    const auto describe = [this](int column) { RzStatusPane4->setText(ColumnDescriptions.value(column)); };
    connect(RzDBGrid3, &dbgrid::DBGrid::colEnter, this, describe);
    tblTabArch.last();
    describe(std::max(0, RzDBGrid3->currentColumn()));
    RzDBGrid3->setFocus();
}

TFormArch::~TFormArch() = default;

void TFormArch::FindClick()
{
    Conditions = std::make_shared<SearchConditions>();
    TSearchForm dialog(this, Conditions, tblTabArch, RzDBGrid3, texts_);
    common::execModal(dialog);
    if (dialog.SearchStarted) {
        RzToolButton7->setEnabled(true);
        RzToolButton22->setEnabled(true);
    }
}

void TFormArch::FindNextClick()
{
    if (Conditions && RzToolButton7->isEnabled())
        TSearchForm::RepeatSearch(*Conditions, tblTabArch, RzDBGrid3, texts_, SearchFrom::Forward);
}

void TFormArch::FindPriorClick()
{
    if (Conditions && RzToolButton22->isEnabled())
        TSearchForm::RepeatSearch(*Conditions, tblTabArch, RzDBGrid3, texts_, SearchFrom::Backward);
}

void TFormArch::FilterClick()
{
    if (filterOn_) {
        filterOn_ = false;
        RzToolButton23->setToolTip(texts_[tx::c8] + QStringLiteral(" Ctrl+F"));
        const db::Dataset::Bookmark mark = tblTabArch.bookmark();
        tblTabArch.setFilter({});
        tblTabArch.gotoBookmark(mark);
        return;
    }
    TFilterForm dialog(this, tblTabArch, RzDBGrid3, texts_);
    common::execModal(dialog);
    if (tblTabArch.filtered()) {
        filterOn_ = true;
        RzToolButton23->setToolTip(texts_[tx::c12]);
    }
}

bool TFormArch::gridKeyDown(QKeyEvent *e)
{
    const Qt::KeyboardModifiers mods = e->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    if (mods & Qt::AltModifier)
        return false;
    if (e->key() == Qt::Key_F6 && mods == Qt::ControlModifier)
        FindClick();
    else if (e->key() == Qt::Key_F6 && mods == Qt::NoModifier)
        FindNextClick();
    else if (e->key() == Qt::Key_F6 && mods == Qt::ShiftModifier)
        FindPriorClick();
    else if (e->key() == Qt::Key_F && mods == Qt::ControlModifier)
        FilterClick();
    else
        return false;
    return true;
}

void TFormArch::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape)
        return;   // the view is closed by its window only
    if (!gridKeyDown(event))
        QDialog::keyPressEvent(event);
}

void TFormArch::keyReleaseEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_F1)
        help::showTopic(QStringLiteral("ServerOvimetra"), QStringLiteral("Trans"));
    QDialog::keyReleaseEvent(event);
}

} // namespace server
