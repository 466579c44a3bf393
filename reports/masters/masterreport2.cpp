/*
 * Builds the master form for kinds 3 and 4: three group boxes for the last N months, days or
 * hours, each holding a radio button, a count 1..48 and a split box, plus a current-period box.
 * The radio buttons share one exclusive button group. A click on one goes to SelectLastPeriodKind,
 * which checks it and enables only its own group's count and split box. restore maps the saved
 * flags onto one chosen kind, and takeControls writes back the flags, counts and split boxes with
 * no month period.
 */
#include "reports/masters/masterreport2.h"

#include "common/widgets/dialogs.h"
#include "reports/app/texts.h"
#include "reports/masters/filterlists.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QListWidget>
#include <QRadioButton>
#include <QVBoxLayout>

namespace reports {

namespace {

// Each count box offers 1..48, and stored values are clamped into this range.
constexpr int kMaxCount = 48;

} // namespace

TMasterReport2::TMasterReport2(const MasterEnvironment &env, const std::optional<Report> &saved,
                               const QString &name, int kind, QWidget *owner)
    : MasterForm(env, saved, name, kind, owner)
{
    setObjectName(QStringLiteral("MasterReport2"));
    resize(725, 360);
    // The three radio buttons lie in three groups; one button group keeps them exclusive.
    periodKind_ = new QButtonGroup(this);
    auto *row = new QHBoxLayout;
    // names holds, in order, the object names of the group box, the radio button, the count box
    // and the split box; the reference arguments receive the new widgets.
    const auto periodGroup = [&](const char *names[4], QRadioButton *&choose, QComboBox *&count, QCheckBox *&razd) {
        auto *group = new QGroupBox(this);
        group->setObjectName(QString::fromLatin1(names[0]));
        choose = new QRadioButton(group);
        choose->setObjectName(QString::fromLatin1(names[1]));
        count = new QComboBox(group);
        count->setObjectName(QString::fromLatin1(names[2]));
        // Item i-1 holds i, so a stored value is the index plus one.
        for (int i = 1; i <= kMaxCount; ++i)
            count->addItem(QString::number(i));
        razd = new QCheckBox(group);
        razd->setObjectName(QString::fromLatin1(names[3]));
        // Adding the button here keeps the three kinds exclusive, although each sits in its own
        // group box.
        periodKind_->addButton(choose);
        auto *layout = new QGridLayout(group);
        layout->setContentsMargins(2, 2, 2, 2);
        layout->setSpacing(kSpacing);
        layout->addWidget(choose, 0, 0);
        layout->addWidget(count, 0, 1);
        layout->addWidget(razd, 1, 0, 1, 2);
        row->addWidget(group);
        return group;
    };
    const char *months[4] = {"RzGroupBox5", "btnLMonth", "edtLMonth", "chkRazdLMonth"};
    const char *days[4] = {"RzGroupBox6", "btnLDay", "edtLDay", "chkRazdLDay"};
    const char *hours[4] = {"RzGroupBox7", "btnLTime", "edtLTime", "chkRazdLTime"};
    RzGroupBox5 = periodGroup(months, btnLMonth, edtLMonth, chkRazdLMonth);
    RzGroupBox6 = periodGroup(days, btnLDay, edtLDay, chkRazdLDay);
    RzGroupBox7 = periodGroup(hours, btnLTime, edtLTime, chkRazdLTime);
    chkNowPeriod = new QCheckBox(this);
    chkNowPeriod->setObjectName(QStringLiteral("chkNowPeriod"));
    // Checked for a new report; restore sets a saved report's stored value.
    chkNowPeriod->setChecked(true);
    auto *boxes = new QVBoxLayout;
    boxes->addWidget(chkShowNullValue);
    boxes->addWidget(chkNowPeriod);
    row->addLayout(boxes);
    arrange(row, {btnLMonth, edtLMonth, chkRazdLMonth, btnLDay, edtLDay, chkRazdLDay, btnLTime, edtLTime, chkRazdLTime,
                  chkShowNullValue, chkNowPeriod});
    // The three split boxes and the lists' split boxes form one set, so at most one split is
    // chosen.
    makeExclusive(QList<QCheckBox *>{chkRazdLMonth, chkRazdLDay, chkRazdLTime} + Lists->splitBoxes());
    // clicked fires on the user's click and not on setChecked, so restore's own checks do not
    // re-run the selection.
    connect(btnLMonth, &QRadioButton::clicked, this, &TMasterReport2::btnLMonthClick);
    connect(btnLDay, &QRadioButton::clicked, this, &TMasterReport2::btnLDayClick);
    connect(btnLTime, &QRadioButton::clicked, this, &TMasterReport2::btnLTimeClick);
    TranslateForm();

    // A saved definition is restored; a new report chooses the last months.
    if (saved)
        restore();
    else
        SelectLastPeriodKind(true, false, false);
}

void TMasterReport2::TranslateForm()
{
    // Kind 3 takes cm56 and any other kind cm57.
    const QString kindText = text(ReportType == 3 ? tx::cm56 : tx::cm57);
    setWindowTitle(ReportName.isEmpty() ? text(tx::cm50) + QStringLiteral(" - ") + kindText
                                        : kindText + QStringLiteral(" - ") + ReportName);
    for (QCheckBox *razd : {chkRazdLMonth, chkRazdLDay, chkRazdLTime})
        razd->setText(text(tx::vp4));
    RzGroupBox5->setTitle(text(tx::vp35));
    RzGroupBox6->setTitle(text(tx::vp36));
    RzGroupBox7->setTitle(text(tx::vp37));
    chkNowPeriod->setText(text(tx::vp38));
}

void TMasterReport2::restore()
{
    // restore writes into Settings itself, so the flags normalised below stay changed in the
    // stored definition.
    Report &r = Settings;
    restoreLists(r);
    chkNowPeriod->setChecked(r.nowPeriod);
    chkRazdLMonth->setChecked(r.lastMRazd);
    chkRazdLDay->setChecked(r.lastDRazd);
    chkRazdLTime->setChecked(r.lastTRazd);
    // When days and hours are both flagged but months is not, months is flagged instead, and the
    // next branch then chooses months.
    if (!r.lastMEmpty && r.lastDEmpty && r.lastTEmpty)
        r.lastMEmpty = true;
    const auto choose = [](QComboBox *count, int value) { count->setCurrentIndex(qBound(1, value, kMaxCount) - 1); };
    choose(edtLMonth, r.lastMValue);
    choose(edtLDay, r.lastDValue);
    choose(edtLTime, r.lastTValue);
    // The order months, days, hours applies: each branch clears the other flags, so months and
    // days both set open on months alone.
    if (r.lastMEmpty) {
        r.lastDEmpty = r.lastTEmpty = false;
        SelectLastPeriodKind(true, false, false);
    }
    if (r.lastDEmpty) {
        r.lastMEmpty = r.lastTEmpty = false;
        SelectLastPeriodKind(false, true, false);
    }
    if (r.lastTEmpty) {
        r.lastMEmpty = r.lastDEmpty = false;
        SelectLastPeriodKind(false, false, true);
    }
    // With no flag set, the months button is checked without SelectLastPeriodKind, so no group is
    // disabled.
    if (!r.lastMEmpty && !r.lastDEmpty && !r.lastTEmpty)
        btnLMonth->setChecked(true);   // every group stays enabled
}

void TMasterReport2::SelectLastPeriodKind(bool months, bool days, bool hours)
{
    const struct {
        bool chosen;
        QRadioButton *button;
        QComboBox *count;
        QCheckBox *razd;
    } groups[] = {{months, btnLMonth, edtLMonth, chkRazdLMonth},
                  {days, btnLDay, edtLDay, chkRazdLDay},
                  {hours, btnLTime, edtLTime, chkRazdLTime}};
    // Only the chosen button is checked directly; the button group's exclusivity unchecks the
    // others.
    for (const auto &g : groups) {
        if (g.chosen)
            g.button->setChecked(true);
        g.count->setEnabled(g.chosen);
        g.razd->setEnabled(g.chosen);
    }
}

void TMasterReport2::btnLMonthClick()
{
    SelectLastPeriodKind(true, false, false);
}

void TMasterReport2::btnLDayClick()
{
    SelectLastPeriodKind(false, true, false);
}

void TMasterReport2::btnLTimeClick()
{
    SelectLastPeriodKind(false, false, true);
}

bool TMasterReport2::ValidateInput(bool viewing)
{
    // A save always passes; viewing needs at least one listed entry.
    if (!viewing || Lists->listDoor->count() > 0)
        return true;
    // Kind 3 shows er29 and any other kind er30.
    common::ShowError(text(ReportType == 3 ? tx::er29 : tx::er30), this);
    return false;
}

void TMasterReport2::takeControls(Report &r) const
{
    r.lastMRazd = chkRazdLMonth->isChecked();
    r.lastDRazd = chkRazdLDay->isChecked();
    r.lastTRazd = chkRazdLTime->isChecked();
    r.nowPeriod = chkNowPeriod->isChecked();
    // The order months, days, hours keeps at most one flag true, the same order restore uses.
    r.lastMEmpty = btnLMonth->isChecked();
    r.lastDEmpty = !r.lastMEmpty && btnLDay->isChecked();
    r.lastTEmpty = !r.lastMEmpty && !r.lastDEmpty && btnLTime->isChecked();
    // Every count is stored, chosen or not: index 0 stores 1.
    r.lastMValue = edtLMonth->currentIndex() + 1;
    r.lastDValue = edtLDay->currentIndex() + 1;
    r.lastTValue = edtLTime->currentIndex() + 1;
    // These kinds keep no month period.
    r.periods.clear();
}

} // namespace reports
