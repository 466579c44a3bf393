/*
 * Builds the filter panel of five groups in one row: sites, doors or halls, weekdays, days of the
 * month and times of day. Each group has a choice, add and add-all buttons, a list and a split
 * box. Single adds go through range() and addUnlessListed(), so a pair with equal ends becomes one
 * value and an entry already listed is skipped; add-all replaces the whole list through
 * setEntries(). Door entries end in " >" or " <" while directions_ is set, and tipDoorEntries()
 * strips that mark to find the item's tooltip in doorTips_, which setDoorItems() fills. Every
 * insertion into a list reruns fitWidths(), and site list changes are passed on as sitesChanged.
 */
#include "reports/masters/filterlists.h"

#include "common/widgets/dialogs.h"
#include "common/widgets/formparts.h"
#include "reports/app/texts.h"
#include "reports/engine/entries.h"

#include <QAbstractItemView>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>

#include <algorithm>

namespace reports {

namespace {

// Zero-pads to at least two digits: 7 gives "07" and 23 stays "23"; the field width is a minimum,
// so a longer number is kept whole.
QString two(int n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

// Sets the object name and hands back the same pointer with its own type, so a widget can be
// created and named in one expression.
template <class W>
W *named(W *widget, const char *name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// Preselects the first item, or nothing (index -1) when items is empty, so currentIndex() >= 0
// tells whether there is anything to add.
QComboBox *dropDown(QWidget *parent, const char *name, const QStringList &items = {})
{
    auto *box = named(new QComboBox(parent), name);
    box->addItems(items);
    box->setCurrentIndex(items.isEmpty() ? -1 : 0);
    return box;
}

// Every integer from from to to inclusive: numbers(0, 23, true) gives "00" to "23", and numbers(1,
// 31, false) gives "1" to "31"; from above to gives an empty list.
QStringList numbers(int from, int to, bool twoDigits)
{
    QStringList list;
    for (int i = from; i <= to; ++i)
        list << (twoDigits ? two(i) : QString::number(i));
    return list;
}

} // namespace

// directions_ is the opposite of hallsOnly, so a hall-only panel adds door entries without a
// direction mark.
FilterLists::FilterLists(const common::InterfaceTexts &texts, bool doors, QWidget *parent, bool hallsOnly)
    : QWidget(parent), texts_(texts), directions_(!hallsOnly)
{
    setObjectName(QStringLiteral("FilterLists"));
    const auto group = [this](const char *name, int title) {
        return named(new QGroupBox(text(title), this), name);
    };
    const auto button = [](QWidget *parent, const char *name, const QString &caption) {
        auto *b = named(new QPushButton(caption, parent), name);
        // No group's button becomes the master's default: Enter elsewhere adds to no list.
        b->setAutoDefault(false);
        return b;
    };
    const auto list = [](QWidget *parent, const char *name) {
        auto *l = named(new QListWidget(parent), name);
        l->setContextMenuPolicy(Qt::CustomContextMenu);
        return l;
    };
    const auto split = [this](QWidget *parent, const char *name) {
        return named(new QCheckBox(text(tx::vp4), parent), name);
    };
    const auto label = [](QWidget *parent, const char *name, const QString &caption) {
        return named(new QLabel(caption, parent), name);
    };

    // Each group's widgets are children of its box, so hiding the box hides them all.
    grpSites = group("grpSites", tx::vp40);
    edtSite = dropDown(grpSites, "edtSite");
    btnSiteAdd = button(grpSites, "btnSiteAdd", text(tx::vp8));
    btnSiteAddAll = button(grpSites, "btnSiteAddAll", text(tx::vp25));
    listSite = list(grpSites, "listSite");
    chkRazdSite = split(grpSites, "chkRazdSite");

    RzGroupBox3 = group("RzGroupBox3", doors ? tx::vp6 : tx::vp24);
    edtDoor = dropDown(RzGroupBox3, "edtDoor");
    btnIn = named(new QRadioButton(text(tx::vp39), RzGroupBox3), "btnIn");
    btnOut = named(new QRadioButton(text(tx::vp18), RzGroupBox3), "btnOut");
    // In starts checked, and btnInClick and btnOutClick keep the two buttons opposite.
    btnIn->setChecked(true);
    btnDoorAdd = button(RzGroupBox3, "btnDoorAdd", text(tx::vp8));
    btnDoorAddAll = button(RzGroupBox3, "btnDoorAddAll", text(tx::vp25));
    listDoor = list(RzGroupBox3, "listDoor");
    // Entries get their tooltips as they are inserted, whether one is added or setEntries refills
    // the list.
    connect(listDoor->model(), &QAbstractItemModel::rowsInserted, this, &FilterLists::tipDoorEntries);
    // The closed box shows the current item's tooltip; with no current item the data is invalid
    // and the tooltip becomes empty.
    connect(edtDoor, &QComboBox::currentIndexChanged, this,
            [this] { edtDoor->setToolTip(edtDoor->currentData(Qt::ToolTipRole).toString()); });
    chkRazdDoor = split(RzGroupBox3, "chkRazdDoor");

    RzGroupBox4 = group("RzGroupBox4", tx::vp9);
    RzLabel5 = label(RzGroupBox4, "RzLabel5", text(tx::vp2));
    RzLabel6 = label(RzGroupBox4, "RzLabel6", text(tx::vp3));
    edtWeekDayFrom = dropDown(RzGroupBox4, "edtWeekDayFrom", weekdayNames());
    edtWeekDayTo = dropDown(RzGroupBox4, "edtWeekDayTo", weekdayNames());
    // Index 6 is the seventh weekday name, so the default range spans the whole week; index 30
    // below is day 31, and 23 and 59 make the default end time 23:59.
    edtWeekDayTo->setCurrentIndex(6);
    btnWeekDayAdd = button(RzGroupBox4, "btnWeekDayAdd", text(tx::vp8));
    btnWeekDayAddAll = button(RzGroupBox4, "btnWeekDayAddAll", text(tx::vp25));
    listWeekDay = list(RzGroupBox4, "listWeekDay");
    chkRazdWeekDay = split(RzGroupBox4, "chkRazdWeekDay");

    RzGroupBox1 = group("RzGroupBox1", tx::vp11);
    RzLabel3 = label(RzGroupBox1, "RzLabel3", text(tx::vp2));
    RzLabel4 = label(RzGroupBox1, "RzLabel4", text(tx::vp3));
    edtDayFrom = dropDown(RzGroupBox1, "edtDayFrom", numbers(1, 31, false));
    edtDayTo = dropDown(RzGroupBox1, "edtDayTo", numbers(1, 31, false));
    edtDayTo->setCurrentIndex(30);
    btnDayAdd = button(RzGroupBox1, "btnDayAdd", text(tx::vp8));
    btnDayAddAll = button(RzGroupBox1, "btnDayAddAll", text(tx::vp25));
    listDay = list(RzGroupBox1, "listDay");
    chkRazdDay = split(RzGroupBox1, "chkRazdDay");

    RzGroupBox2 = group("RzGroupBox2", tx::vp13);
    RzLabel1 = label(RzGroupBox2, "RzLabel1", text(tx::vp2));
    RzLabel2 = label(RzGroupBox2, "RzLabel2", text(tx::vp3));
    RzLabel9 = label(RzGroupBox2, "RzLabel9", QStringLiteral(":"));
    RzLabel7 = label(RzGroupBox2, "RzLabel7", QStringLiteral(":"));
    edtTimeHHFrom = dropDown(RzGroupBox2, "edtTimeHHFrom", numbers(0, 23, true));
    edtTimeMMFrom = dropDown(RzGroupBox2, "edtTimeMMFrom", numbers(0, 59, true));
    edtTimeHHTo = dropDown(RzGroupBox2, "edtTimeHHTo", numbers(0, 23, true));
    edtTimeMMTo = dropDown(RzGroupBox2, "edtTimeMMTo", numbers(0, 59, true));
    edtTimeHHTo->setCurrentIndex(23);
    edtTimeMMTo->setCurrentIndex(59);
    btnTimeAdd = button(RzGroupBox2, "btnTimeAdd", text(tx::vp8));
    btnTimeAddAll = button(RzGroupBox2, "btnTimeAddAll", text(tx::vp25));
    listTime = list(RzGroupBox2, "listTime");
    chkRazdTime = split(RzGroupBox2, "chkRazdTime");

    // Layout: the choice on top, the add buttons, the list, the split box.
    const auto lay = [](QGroupBox *box, QLayout *choice, QPushButton *add, QPushButton *all, QListWidget *l,
                        QCheckBox *razd) {
        auto *v = new QVBoxLayout(box);
        v->setContentsMargins(2, 2, 2, 2);
        v->setSpacing(3);
        v->addLayout(choice);
        auto *buttons = new QHBoxLayout;
        buttons->addWidget(add);
        buttons->addWidget(all);
        v->addLayout(buttons);
        v->addWidget(l, 1);
        v->addWidget(razd);
    };
    {
        // The site choice is a single cell; the door choice below spans two columns above the in
        // and out buttons.
        auto *choice = new QGridLayout;
        choice->addWidget(edtSite, 0, 0);
        lay(grpSites, choice, btnSiteAdd, btnSiteAddAll, listSite, chkRazdSite);
    }
    {
        auto *choice = new QGridLayout;
        choice->addWidget(edtDoor, 0, 0, 1, 2);
        choice->addWidget(btnIn, 1, 0);
        choice->addWidget(btnOut, 1, 1);
        lay(RzGroupBox3, choice, btnDoorAdd, btnDoorAddAll, listDoor, chkRazdDoor);
    }
    // Two rows of label and box: the from pair on top and the to pair below.
    const auto fromTo = [](QLabel *from, QWidget *fromBox, QLabel *to, QWidget *toBox) {
        auto *choice = new QGridLayout;
        choice->addWidget(from, 0, 0);
        choice->addWidget(fromBox, 0, 1);
        choice->addWidget(to, 1, 0);
        choice->addWidget(toBox, 1, 1);
        return choice;
    };
    lay(RzGroupBox4, fromTo(RzLabel5, edtWeekDayFrom, RzLabel6, edtWeekDayTo), btnWeekDayAdd, btnWeekDayAddAll,
        listWeekDay, chkRazdWeekDay);
    lay(RzGroupBox1, fromTo(RzLabel3, edtDayFrom, RzLabel4, edtDayTo), btnDayAdd, btnDayAddAll, listDay, chkRazdDay);
    {
        auto *choice = new QGridLayout;
        choice->addWidget(RzLabel1, 0, 0);
        choice->addWidget(edtTimeHHFrom, 0, 1);
        choice->addWidget(RzLabel9, 0, 2);
        choice->addWidget(edtTimeMMFrom, 0, 3);
        choice->addWidget(RzLabel2, 1, 0);
        choice->addWidget(edtTimeHHTo, 1, 1);
        choice->addWidget(RzLabel7, 1, 2);
        choice->addWidget(edtTimeMMTo, 1, 3);
        lay(RzGroupBox2, choice, btnTimeAdd, btnTimeAddAll, listTime, chkRazdTime);
    }
    // Every group gets stretch 2, so the visible groups share the width beyond their minimums
    // equally; a hidden group takes no space.
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(3);
    row->addWidget(grpSites, 2);
    row->addWidget(RzGroupBox3, 2);
    row->addWidget(RzGroupBox4, 2);
    row->addWidget(RzGroupBox1, 2);
    row->addWidget(RzGroupBox2, 2);

    // The context menus: "Удалить" the selected entry, "Удалить все".
    struct MenuParts {
        QListWidget *list;
        // These are references to the member pointers, so the assignments through m.menu, m.remove
        // and m.clear in the loop below fill fields such as pm5, N9 and N10 themselves.
        QMenu *&menu;
        QAction *&remove, *&clear;
        const char *names[3];
    };
    MenuParts menus[] = {{listSite, pm5, N9, N10, {"pm5", "N9", "N10"}},
                         {listDoor, pm1, N1, N2, {"pm1", "N1", "N2"}},
                         {listWeekDay, pm2, N3, N4, {"pm2", "N3", "N4"}},
                         {listDay, pm3, N5, N6, {"pm3", "N5", "N6"}},
                         {listTime, pm4, N7, N8, {"pm4", "N7", "N8"}}};
    for (MenuParts &m : menus) {
        // The menu is a child of its list, and popup() finds the list through menu->parent().
        m.menu = named(new QMenu(m.list), m.names[0]);
        m.remove = named(m.menu->addAction(text(tx::vp16)), m.names[1]);
        m.clear = named(m.menu->addAction(text(tx::vp26)), m.names[2]);
        QListWidget *l = m.list;
        QMenu *menu = m.menu;
        // Deletes only the first selected item; deleting a QListWidgetItem takes it out of its
        // list.
        connect(m.remove, &QAction::triggered, l, [l] {
            const QList<QListWidgetItem *> chosen = l->selectedItems();
            if (!chosen.isEmpty())
                delete chosen.front();
        });
        connect(m.clear, &QAction::triggered, l, &QListWidget::clear);
        connect(l, &QWidget::customContextMenuRequested, this, [this, l, menu](const QPoint &at) {
            // Runs before exec so that the remove action's state matches the selection at the
            // moment the menu opens.
            popup(menu);
            menu->exec(l->viewport()->mapToGlobal(at));
        });
    }

    for (QListWidget *l : {listSite, listDoor, listWeekDay, listDay, listTime}) {
        // Widths are refitted on insertion only, so removing entries leaves a list at its current
        // width.
        connect(l->model(), &QAbstractItemModel::rowsInserted, this, &FilterLists::fitWidths);
    }
    // Sizes the lists once at the start for the fixed weekday, day and time entries, before any
    // items are set.
    fitWidths();
    // the doors or halls offered follow the sites listed
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(listSite->model(), signal, this, &FilterLists::sitesChanged);
    // QListWidget::clear resets the model instead of removing rows, so the site list needs the
    // reset signal too.
    connect(listSite->model(), &QAbstractItemModel::modelReset, this, &FilterLists::sitesChanged);
    connect(btnSiteAdd, &QPushButton::clicked, this, &FilterLists::btnSiteAddClick);
    connect(btnSiteAddAll, &QPushButton::clicked, this, &FilterLists::btnSiteAddAllClick);
    // Stays hidden until setSiteItems() shows the group.
    grpSites->setVisible(false);

    connect(btnDoorAdd, &QPushButton::clicked, this, &FilterLists::btnDoorAddClick);
    connect(btnWeekDayAdd, &QPushButton::clicked, this, &FilterLists::btnWeekDayAddClick);
    connect(btnDayAdd, &QPushButton::clicked, this, &FilterLists::btnDayAddClick);
    connect(btnTimeAdd, &QPushButton::clicked, this, &FilterLists::btnTimeAddClick);
    connect(btnDoorAddAll, &QPushButton::clicked, this, &FilterLists::btnDoorAddAllClick);
    connect(btnWeekDayAddAll, &QPushButton::clicked, this, &FilterLists::btnWeekDayAddAllClick);
    connect(btnDayAddAll, &QPushButton::clicked, this, &FilterLists::btnDayAddAllClick);
    connect(btnTimeAddAll, &QPushButton::clicked, this, &FilterLists::btnTimeAddAllClick);
    connect(btnIn, &QRadioButton::clicked, this, &FilterLists::btnInClick);
    connect(btnOut, &QRadioButton::clicked, this, &FilterLists::btnOutClick);
    // Hall-only mode hides the weekday, day and time groups, the direction buttons and the door
    // split box, and it unchecks that box so that a hidden box never asks for a split.
    if (hallsOnly) {
        for (QWidget *w : std::initializer_list<QWidget *>{RzGroupBox4, RzGroupBox1, RzGroupBox2, btnIn, btnOut, chkRazdDoor})
            w->setVisible(false);
        chkRazdDoor->setChecked(false);
    }
}

FilterLists::~FilterLists()
{
    // the site list empties as its widget goes: no sitesChanged to a master half gone
    listSite->model()->disconnect(this);
}

QString FilterLists::text(int key) const
{
    // texts_ is a reference, so the texts given to the constructor must outlive the panel.
    return texts_[key];
}

QStringList FilterLists::weekdayNames() const
{
    QStringList names;
    // The weekday names are the texts at seven consecutive keys starting at tx::s0, and their
    // order gives the drop-down indices that btnWeekDayAddClick compares.
    for (int i = 0; i < 7; ++i)
        names << text(tx::s0 + i);
    return names;
}

void FilterLists::setSiteItems(const QStringList &sites)
{
    // Read through sitesShown(); once set, it is never cleared.
    sitesShown_ = true;
    edtSite->clear();
    edtSite->addItems(sites);
    edtSite->setCurrentIndex(sites.isEmpty() ? -1 : 0);
    grpSites->setVisible(true);
    // an occupancy row is one site's hall already: no split by site there
    chkRazdSite->setVisible(directions_);
    // Unchecking the box as well as hiding it means a hall-only panel never asks for a split by
    // site.
    if (!directions_)
        chkRazdSite->setChecked(false);
    fitWidths();
}

void FilterLists::setDoorItems(const QStringList &items, const QStringList &tips)
{
    edtDoor->clear();
    edtDoor->addItems(items);
    doorTips_.clear();
    // Only as many items get a tooltip as there are tips; if an item name repeats, doorTips_ keeps
    // its last tip.
    for (qsizetype i = 0; i < std::min(items.size(), tips.size()); ++i) {
        edtDoor->setItemData(int(i), tips[i], Qt::ToolTipRole);
        doorTips_.insert(items[i], tips[i]);
    }
    edtDoor->setCurrentIndex(items.isEmpty() ? -1 : 0);
    // The box's own tooltip follows the first item, which is now selected.
    edtDoor->setToolTip(edtDoor->currentData(Qt::ToolTipRole).toString());
    // Entries already in the list, such as those of a saved report, get the new tips.
    tipDoorEntries();
    fitWidths();
}

void FilterLists::tipDoorEntries()
{
    for (int i = 0; i < listDoor->count(); ++i) {
        QListWidgetItem *entry = listDoor->item(i);
        const QString text = entry->text();
        // With directions, dropping the last two characters removes the mark: "Hall A >" looks up
        // "Hall A". The min guards entries shorter than two characters, and an entry with no
        // matching item gets an empty tooltip.
        entry->setToolTip(doorTips_.value(directions_ ? text.chopped(std::min<qsizetype>(2, text.size())) : text));
    }
}

void FilterLists::fitWidths()
{
    // Whatever a group can add, and what its list holds (a saved entry may be longer).
    QStringList sites, doors, weekdays, days;
    for (int i = 0; i < edtSite->count(); ++i)
        sites << edtSite->itemText(i);
    for (int i = 0; i < edtDoor->count(); ++i)
        doors << edtDoor->itemText(i) + QStringLiteral(" >") << edtDoor->itemText(i) + QStringLiteral(" <");
    const QStringList names = weekdayNames();
    // Every pair with from not after to: 7 single days and 21 ranges, 28 entries in all.
    for (int from = 0; from < names.size(); ++from) {
        for (int to = from; to < names.size(); ++to)
            weekdays << range(names[from], names[to]);
    }
    // Every pair with 1 <= from <= to <= 31, which makes 496 entries.
    for (int from = 1; from <= 31; ++from) {
        for (int to = from; to <= 31; ++to)
            days << range(QString::number(from), QString::number(to));
    }
    // Every time entry has the shape HH:MM-HH:MM, so three of them with different digits are
    // measured instead of every possible pair.
    const QStringList times{QStringLiteral("00:00-00:00"), QStringLiteral("23:59-23:59"), QStringLiteral("08:08-08:08")};
    const struct {
        QListWidget *list;
        QStringList possible;
    } lists[] = {{listSite, sites}, {listDoor, doors}, {listWeekDay, weekdays}, {listDay, days}, {listTime, times}};
    for (const auto &l : lists)
        l.list->setMinimumWidth(common::listWidthFor(l.list, l.possible + entries(l.list)));
    // The closed door box shows its longest item whole.
    edtDoor->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    edtSite->setSizeAdjustPolicy(QComboBox::AdjustToContents);
}

QStringList FilterLists::entries(const QListWidget *list)
{
    QStringList all;
    for (int i = 0; i < list->count(); ++i)
        all << list->item(i)->text();
    return all;
}

// Clear and then add: the list first sees a model reset and then, for a non-empty list, one
// rowsInserted; on the site list both emit sitesChanged.
void FilterLists::setEntries(QListWidget *list, const QStringList &entries)
{
    list->clear();
    list->addItems(entries);
}

QStringList FilterLists::weekdayNumbers() const
{
    QStringList all;
    // Each entry, a single name or a range, is converted against the current weekday names.
    for (const QString &entry : entries(listWeekDay))
        all << WeekdayRangeToNumbers(entry, weekdayNames());
    return all;
}

void FilterLists::setWeekdayNumbers(const QStringList &numbers)
{
    QStringList names;
    for (const QString &entry : numbers)
        names << WeekdayNumbersToNames(entry, weekdayNames());
    // The reverse direction: number entries are turned back into names, and the list is replaced.
    setEntries(listWeekDay, names);
}

QList<QWidget *> FilterLists::tabOrder() const
{
    // Hidden widgets stay in the list, in the same group order as the layout.
    return {edtSite,        btnSiteAdd,     btnSiteAddAll, listSite,   chkRazdSite,
            edtDoor,        btnIn,          btnOut,      btnDoorAdd,    btnDoorAddAll,  listDoor,     chkRazdDoor,
            edtWeekDayFrom, edtWeekDayTo,   btnWeekDayAdd, btnWeekDayAddAll, listWeekDay, chkRazdWeekDay,
            edtDayFrom,     edtDayTo,       btnDayAdd,   btnDayAddAll,  listDay,        chkRazdDay,
            edtTimeHHFrom,  edtTimeMMFrom,  edtTimeHHTo, edtTimeMMTo,   btnTimeAdd,     btnTimeAddAll, listTime,
            chkRazdTime};
}

QList<QCheckBox *> FilterLists::splitBoxes() const
{
    // The site split box is left out, because it goes with any of these.
    return {chkRazdDoor, chkRazdWeekDay, chkRazdDay, chkRazdTime};
}

void FilterLists::addUnlessListed(QListWidget *list, const QString &entry)
{
    // Exact, case-sensitive match, so adding "5-12" twice keeps one entry, while "5" and "5-12"
    // are both kept.
    if (list->findItems(entry, Qt::MatchExactly | Qt::MatchCaseSensitive).isEmpty())
        list->addItem(entry);
}

QString FilterLists::range(const QString &from, const QString &to)
{
    // range("3", "3") gives "3", and range("1", "5") gives "1-5".
    return from == to ? from : from + u'-' + to;
}

void FilterLists::btnSiteAddClick()
{
    // Index -1 means the box is empty, so nothing is added.
    if (edtSite->currentIndex() >= 0)
        addUnlessListed(listSite, edtSite->currentText());
}

void FilterLists::btnSiteAddAllClick()
{
    // Replaces the list with every site in the box's order, which drops entries that are not among
    // them.
    QStringList all;
    for (int i = 0; i < edtSite->count(); ++i)
        all << edtSite->itemText(i);
    setEntries(listSite, all);
}

void FilterLists::btnDoorAddClick()
{
    // Without directions the bare item is added; otherwise " >" is appended for in and " <" for
    // out.
    if (edtDoor->currentIndex() >= 0 && !directions_)
        addUnlessListed(listDoor, edtDoor->currentText());
    else if (edtDoor->currentIndex() >= 0)
        addUnlessListed(listDoor, edtDoor->currentText() + (btnIn->isChecked() ? QStringLiteral(" >") : QStringLiteral(" <")));
    // The direction goes back to in after every click, even when nothing was added.
    btnIn->setChecked(true);
    // The keyboard follows the choice back to in: the pair's one tab stop is the checked button,
    // so Tab and Shift+Tab come back to in, not to an out that would look chosen.
    btnIn->setFocusPolicy(Qt::FocusPolicy(btnIn->focusPolicy() | Qt::TabFocus));
    btnOut->setFocusPolicy(Qt::FocusPolicy(btnOut->focusPolicy() & ~Qt::TabFocus));
}

void FilterLists::btnWeekDayAddClick()
{
    // Compared by index, so order follows the weekday names' order and not their text; a reversed
    // range shows an error and adds nothing.
    if (edtWeekDayTo->currentIndex() < edtWeekDayFrom->currentIndex()) {
        common::ShowError(text(tx::vp20), this);
        return;
    }
    addUnlessListed(listWeekDay, range(edtWeekDayFrom->currentText(), edtWeekDayTo->currentText()));
}

void FilterLists::btnDayAddClick()
{
    // Indices 0 to 30 are days 1 to 31, so from 12 to 5 is refused.
    if (edtDayTo->currentIndex() < edtDayFrom->currentIndex()) {
        common::ShowError(text(tx::vp19), this);
        return;
    }
    addUnlessListed(listDay, range(edtDayFrom->currentText(), edtDayTo->currentText()));
}

void FilterLists::btnTimeAddClick()
{
    // Unlike days and weekdays, a start after the end is accepted: 23:00 to 01:00 becomes
    // "23:00-01:00".
    const QString start = edtTimeHHFrom->currentText() + u':' + edtTimeMMFrom->currentText();
    const QString end = edtTimeHHTo->currentText() + u':' + edtTimeMMTo->currentText();
    addUnlessListed(listTime, range(start, end));
}

void FilterLists::btnDoorAddAllClick()
{
    QStringList all;
    for (int i = 0; i < edtDoor->count(); ++i) {
        // Both directions of each item, in before out: items A and B give "A >", "A <", "B >", "B
        // <".
        if (directions_)
            all << edtDoor->itemText(i) + QStringLiteral(" >") << edtDoor->itemText(i) + QStringLiteral(" <");
        else
            all << edtDoor->itemText(i);
    }
    setEntries(listDoor, all);
}

void FilterLists::btnWeekDayAddAllClick()
{
    QStringList all;
    // Single weekdays only, no ranges, which gives seven entries.
    for (int i = 0; i < edtWeekDayFrom->count(); ++i)
        all << edtWeekDayFrom->itemText(i);
    setEntries(listWeekDay, all);
}

void FilterLists::btnDayAddAllClick()
{
    // Days 1 to 31 as 31 single entries.
    setEntries(listDay, numbers(1, 31, false));
}

void FilterLists::btnTimeAddAllClick()
{
    QStringList all;
    // One entry per hour: h = 8 gives "08:00-08:59", making 24 entries from "00:00-00:59" to
    // "23:00-23:59".
    for (int h = 0; h < 24; ++h)
        all << two(h) + QStringLiteral(":00-") + two(h) + QStringLiteral(":59");
    setEntries(listTime, all);
}

void FilterLists::btnInClick()
{
    // A click on a radio button can only check it, so its partner is unchecked here to keep the
    // pair opposite.
    btnOut->setChecked(!btnIn->isChecked());
}

void FilterLists::btnOutClick()
{
    btnIn->setChecked(!btnOut->isChecked());
}

void FilterLists::popup(QMenu *menu)
{
    // The list is the menu's parent, set when the menu was created, and front() is the remove
    // action because it was added first.
    const auto *list = qobject_cast<const QListWidget *>(menu->parent());
    menu->actions().front()->setEnabled(list && !list->selectedItems().isEmpty());
}

} // namespace reports
