#pragma once
// The four filter lists of both report masters: doors or halls with a direction, weekdays, days
// of the month and times of day. Each group chooses one value or a range in its drop-down lists,
// adds it (an entry already listed is not added twice), adds every value with "Все", deletes by
// its context menu, and has its "Разделять результаты" box.
//
//     door entry     "01:2: Главный >"   (in) or "... <" (out); hall entry "02: Зал 2 >"
//     weekday entry  "Понедельник" or "Понедельник-Пятница"
//     day entry      "5" or "5-12"
//     time entry     "08:00" or "08:00-12:59" (start after end allowed: it holds nothing)
//     site entry     "north" (a site of the chain database)
//
// The sites group stands left of the doors or halls, hidden until setSiteItems() gives it the
// chain's sites (a folder source shows the four groups alone). Its list empty: every site. Its
// split box is not among splitBoxes(): the split by site goes with any other split.

#include "common/language.h"

#include <QHash>
#include <QStringList>
#include <QWidget>

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QListWidget;
class QMenu;
class QPushButton;
class QRadioButton;

namespace reports {

class FilterLists : public QWidget {
    Q_OBJECT
public:
    // texts: the reports program's interface texts; doors: door items (else hall items).
    // hallsOnly: the hall group alone, its entries without a direction, no split box.
    FilterLists(const common::InterfaceTexts &texts, bool doors, QWidget *parent = nullptr, bool hallsOnly = false);
    ~FilterLists() override;

    // --- Sites of the chain database (hidden with a folder source) -----------------------------
    QGroupBox *grpSites;
    QComboBox *edtSite;
    QPushButton *btnSiteAdd, *btnSiteAddAll;
    QListWidget *listSite;
    QMenu *pm5;
    QAction *N9, *N10;
    QCheckBox *chkRazdSite;
    // --- Doors or halls -----------------------------------------------------------------------
    QGroupBox *RzGroupBox3;
    QComboBox *edtDoor;
    QRadioButton *btnIn, *btnOut;
    QPushButton *btnDoorAdd, *btnDoorAddAll;
    QListWidget *listDoor;
    QMenu *pm1;
    QAction *N1, *N2;
    QCheckBox *chkRazdDoor;
    // --- Weekdays -----------------------------------------------------------------------------
    QGroupBox *RzGroupBox4;
    QLabel *RzLabel5, *RzLabel6;
    QComboBox *edtWeekDayFrom, *edtWeekDayTo;
    QPushButton *btnWeekDayAdd, *btnWeekDayAddAll;
    QListWidget *listWeekDay;
    QMenu *pm2;
    QAction *N3, *N4;
    QCheckBox *chkRazdWeekDay;
    // --- Days of the month --------------------------------------------------------------------
    QGroupBox *RzGroupBox1;
    QLabel *RzLabel3, *RzLabel4;
    QComboBox *edtDayFrom, *edtDayTo;
    QPushButton *btnDayAdd, *btnDayAddAll;
    QListWidget *listDay;
    QMenu *pm3;
    QAction *N5, *N6;
    QCheckBox *chkRazdDay;
    // --- Times of day -------------------------------------------------------------------------
    QGroupBox *RzGroupBox2;
    QLabel *RzLabel1, *RzLabel2, *RzLabel9, *RzLabel7;
    QComboBox *edtTimeHHFrom, *edtTimeMMFrom, *edtTimeHHTo, *edtTimeMMTo;
    QPushButton *btnTimeAdd, *btnTimeAddAll;
    QListWidget *listTime;
    QMenu *pm4;
    QAction *N7, *N8;
    QCheckBox *chkRazdTime;

    // The door or hall items to choose from; the first is selected. tips: each item's tooltip
    // (every name and every site of a chain's number), shown on the item, on the box while it
    // is chosen and on the list's entries of it.
    void setDoorItems(const QStringList &items, const QStringList &tips = {});
    // The chain's sites to choose from: shows the sites group (its split box unless hallsOnly).
    void setSiteItems(const QStringList &sites);
    bool sitesShown() const { return sitesShown_; }

    // A list's entries in order, and a list refilled with entries.
    static QStringList entries(const QListWidget *list);
    static void setEntries(QListWidget *list, const QStringList &entries);
    // The weekday list as numbers ("1-5", "3"; a name not among the weekday names gives "0"),
    // and filled back from numbers.
    QStringList weekdayNumbers() const;
    void setWeekdayNumbers(const QStringList &numbers);
    QStringList weekdayNames() const;

    // The controls in the order of the groups from left to right, each group from the top (the
    // sites group's among them: Tab passes it over while it is hidden).
    QList<QWidget *> tabOrder() const;

    // The four split boxes, doors first.
    QList<QCheckBox *> splitBoxes() const;

signals:
    // The site list gained or lost entries.
    void sitesChanged();

public slots:
    void btnSiteAddClick();
    void btnSiteAddAllClick();
    void btnDoorAddClick();
    void btnWeekDayAddClick();
    void btnDayAddClick();
    void btnTimeAddClick();
    void btnDoorAddAllClick();
    void btnWeekDayAddAllClick();
    void btnDayAddAllClick();
    void btnTimeAddAllClick();
    void btnInClick();
    void btnOutClick();
    // Before a list's menu opens: "Удалить" only with an entry selected.
    void popup(QMenu *menu);

private:
    QString text(int key) const;
    // Every list as wide as the widest entry it can take (and any it holds), so that each entry
    // and its direction mark are shown whole without scrolling sideways; the master grows with it.
    void fitWidths();
    static void addUnlessListed(QListWidget *list, const QString &entry);
    // The door list's entries with their items' tooltips.
    void tipDoorEntries();
    // The entry of a from-to pair: one value when both are equal.
    static QString range(const QString &from, const QString &to);

    const common::InterfaceTexts &texts_;
    bool directions_ = true;   // entries end with " >" or " <"
    bool sitesShown_ = false;
    QHash<QString, QString> doorTips_;   // by item
};

} // namespace reports
