/*
 * Builds the occupancy master form: a period box offering whole months or the last N months, days
 * or hours, and a slot box offering an hour or a day, beside the inherited filter lists. The
 * constructor lays out the controls and shows the current month, then restores a saved definition.
 * choosePeriod keeps only the chosen period's boxes enabled. takeControls writes the controls back
 * into a Report. compute turns the stored Settings into a run, streams it from the report source,
 * builds the table and opens the preview.
 */
#include "reports/masters/masteroccupancy.h"

#include "common/functions.h"
#include "common/widgets/dialogs.h"
#include "platform/clock/clock.h"
#include "reports/app/chainsetting.h"
#include "reports/app/occupancycommand.h"
#include "reports/app/texts.h"
#include "reports/export/reportexport.h"
#include "reports/masters/filterlists.h"
#include "reports/masters/periodboxes.h"
#include "reports/preview/occupancypreview.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <tuple>

namespace reports {

namespace {

// The count boxes offer 1..48, and a saved count is clamped into this range, so 0 shows as 1 and
// 60 as 48.
constexpr int kMaxCount = 48;
// Written after every hall name on save and stripped again by restore.
const QString kMark = QStringLiteral(" >");

// Sets the widget's object name and returns the widget, so creating and naming it fit in one
// expression.
template <class W>
W *named(W *widget, const char *name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// Tab reaches a group of radio buttons at its checked one; the arrows choose within the group.
void tabOnChecked(std::initializer_list<QRadioButton *> group)
{
    // Only the TabFocus bit changes: a button that loses it keeps the rest of its policy, such as
    // click focus.
    for (QRadioButton *b : group) {
        const Qt::FocusPolicy p = b->focusPolicy();
        b->setFocusPolicy(b->isChecked() ? Qt::FocusPolicy(p | Qt::TabFocus) : Qt::FocusPolicy(p & ~Qt::TabFocus));
    }
}

// Item i-1 holds the text of i, so a count's value is its index plus one; takeControls and restore
// both rely on this.
QComboBox *countBox(QWidget *parent, const char *name)
{
    auto *box = named(new QComboBox(parent), name);
    for (int i = 1; i <= kMaxCount; ++i)
        box->addItem(QString::number(i));
    return box;
}

} // namespace

TMasterOccupancy::TMasterOccupancy(const MasterEnvironment &env, const std::optional<Report> &saved,
                                   const QString &name, QWidget *owner)
    : MasterForm(env, saved, name, kOccupancyKind, owner)
{
    setObjectName(QStringLiteral("MasterOccupancy"));
    grpPeriod = named(new QGroupBox(this), "grpPeriod");
    btnMonths = named(new QRadioButton(grpPeriod), "btnMonths");
    edtPeriodMMFrom = monthBox(grpPeriod, "edtPeriodMMFrom");
    edtPeriodYYFrom = yearBox(grpPeriod, "edtPeriodYYFrom");
    lblTo = named(new QLabel(grpPeriod), "lblTo");
    edtPeriodMMTo = monthBox(grpPeriod, "edtPeriodMMTo");
    edtPeriodYYTo = yearBox(grpPeriod, "edtPeriodYYTo");
    btnLMonth = named(new QRadioButton(grpPeriod), "btnLMonth");
    edtLMonth = countBox(grpPeriod, "edtLMonth");
    btnLDay = named(new QRadioButton(grpPeriod), "btnLDay");
    edtLDay = countBox(grpPeriod, "edtLDay");
    btnLTime = named(new QRadioButton(grpPeriod), "btnLTime");
    edtLTime = countBox(grpPeriod, "edtLTime");
    chkNowPeriod = named(new QCheckBox(grpPeriod), "chkNowPeriod");
    chkNowPeriod->setChecked(true);
    // One button group keeps the four period kinds exclusive, although they sit in different grid
    // rows.
    periodKind_ = new QButtonGroup(this);
    for (QRadioButton *b : {btnMonths, btnLMonth, btnLDay, btnLTime})
        periodKind_->addButton(b);

    auto *grid = new QGridLayout(grpPeriod);
    grid->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    grid->setSpacing(kSpacing);
    auto *months = new QHBoxLayout;
    months->setSpacing(kSpacing);
    for (QWidget *w : std::initializer_list<QWidget *>{edtPeriodMMFrom, edtPeriodYYFrom, lblTo, edtPeriodMMTo, edtPeriodYYTo})
        months->addWidget(w);
    months->addStretch();
    grid->addWidget(btnMonths, 0, 0);
    grid->addLayout(months, 0, 1, 1, 5);
    grid->addWidget(btnLMonth, 1, 0);
    grid->addWidget(edtLMonth, 1, 1);
    grid->addWidget(btnLDay, 1, 2);
    grid->addWidget(edtLDay, 1, 3);
    grid->addWidget(btnLTime, 1, 4);
    grid->addWidget(edtLTime, 1, 5);
    grid->addWidget(chkNowPeriod, 2, 0, 1, 6);
    grid->setColumnStretch(6, 1);

    grpSlot = named(new QGroupBox(this), "grpSlot");
    btnHour = named(new QRadioButton(grpSlot), "btnHour");
    btnDay = named(new QRadioButton(grpSlot), "btnDay");
    btnHour->setChecked(true);
    auto *slotLayout = new QVBoxLayout(grpSlot);
    slotLayout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    slotLayout->setSpacing(kSpacing);
    slotLayout->addWidget(btnHour);
    slotLayout->addWidget(btnDay);
    slotLayout->addStretch();

    auto *row = new QHBoxLayout;
    row->addWidget(grpPeriod, 1);
    row->addWidget(grpSlot);
    arrange(row, {btnMonths, edtPeriodMMFrom, edtPeriodYYFrom, edtPeriodMMTo, edtPeriodYYTo, btnLMonth, edtLMonth,
                  btnLDay, edtLDay, btnLTime, edtLTime, chkNowPeriod, btnHour, btnDay});
    // Reacts only to the button turned on, so each change of kind runs choosePeriod once and not
    // also for the button turned off.
    connect(periodKind_, &QButtonGroup::buttonToggled, this, [this](QAbstractButton *, bool on) {
        if (on)
            choosePeriod();
    });
    // Toggling btnHour also toggles btnDay, so this one connection moves the tab stop to whichever
    // slot is checked.
    connect(btnHour, &QRadioButton::toggled, this, [this] { tabOnChecked({btnHour, btnDay}); });
    TranslateForm();

    // Both ends start at the current month, and a saved period that restore cannot read leaves
    // them there.
    showMonth(edtPeriodMMFrom, edtPeriodYYFrom, clock_seam::now().date());
    showMonth(edtPeriodMMTo, edtPeriodYYTo, clock_seam::now().date());
    // A new report: today by the hour.
    btnLDay->setChecked(true);
    // restore may check another kind, and each such check reaches choosePeriod through the group's
    // signal.
    if (saved)
        restore();
    // Runs once more so the enabled boxes and the tab stops match the final choice, even where no
    // button changed state.
    choosePeriod();
    tabOnChecked({btnHour, btnDay});
    // The keyboard starts at the chosen period.
    if (QAbstractButton *chosen = periodKind_->checkedButton())
        chosen->setFocus();
}

void TMasterOccupancy::TranslateForm()
{
    // A new report is titled with cm50 and the kind, a named one with the kind and its name.
    const QString kindText = text(tx::oc1);
    setWindowTitle(ReportName.isEmpty() ? text(tx::cm50) + QStringLiteral(" - ") + kindText
                                        : kindText + QStringLiteral(" - ") + ReportName);
    grpPeriod->setTitle(text(tx::vp1));
    btnMonths->setText(text(tx::vp2));
    lblTo->setText(text(tx::vp3));
    btnLMonth->setText(text(tx::vp35));
    btnLDay->setText(text(tx::vp36));
    btnLTime->setText(text(tx::vp37));
    chkNowPeriod->setText(text(tx::vp38));
    grpSlot->setTitle(text(tx::oc12));
    btnHour->setText(text(tx::oc13));
    btnDay->setText(text(tx::oc14));
}

void TMasterOccupancy::choosePeriod()
{
    // The month and year boxes are usable only for a fixed period, and each count box only while
    // its own button is checked.
    const bool fixed = btnMonths->isChecked();
    for (QWidget *w : std::initializer_list<QWidget *>{edtPeriodMMFrom, edtPeriodYYFrom, lblTo, edtPeriodMMTo, edtPeriodYYTo})
        w->setEnabled(fixed);
    edtLMonth->setEnabled(btnLMonth->isChecked());
    edtLDay->setEnabled(btnLDay->isChecked());
    edtLTime->setEnabled(btnLTime->isChecked());
    // The current month, day or hour belongs to the last ones only.
    chkNowPeriod->setEnabled(!fixed);
    // Moves the tab stop among the four kinds to the newly checked one.
    tabOnChecked({btnMonths, btnLMonth, btnLDay, btnLTime});
}

void TMasterOccupancy::restore()
{
    const Report &r = Settings;
    restoreLists(r);
    // The list shows halls without the direction mark their entries keep in the file.
    QStringList halls;
    for (const QString &e : FilterLists::entries(Lists->listDoor))
        halls << (e.endsWith(QStringLiteral(" >")) || e.endsWith(QStringLiteral(" <")) ? e.chopped(2) : e);
    FilterLists::setEntries(Lists->listDoor, halls);
    // The stored count is clamped to 1..48 and turned into an index: 5 selects item 4, whose text
    // is "5".
    const auto choose = [](QComboBox *count, int value) { count->setCurrentIndex(qBound(1, value, kMaxCount) - 1); };
    choose(edtLMonth, r.lastMValue);
    choose(edtLDay, r.lastDValue);
    choose(edtLTime, r.lastTValue);
    chkNowPeriod->setChecked(r.nowPeriod);
    (r.slotDay ? btnDay : btnHour)->setChecked(true);
    // The same precedence as the run's: months given, else hours, days, months.
    if (!r.periods.isEmpty()) {
        btnMonths->setChecked(true);
        QComboBox *const monthBoxes[] = {edtPeriodMMFrom, edtPeriodMMTo};
        QSpinBox *const yearBoxes[] = {edtPeriodYYFrom, edtPeriodYYTo};
        restoreMonths(r.periods.front(), monthBoxes, yearBoxes);
    } else if (r.lastTEmpty) {
        btnLTime->setChecked(true);
    } else if (r.lastDEmpty) {
        btnLDay->setChecked(true);
    } else {
        // With neither flag set, or only lastMEmpty, the form opens on the last months.
        btnLMonth->setChecked(true);
    }
}

bool TMasterOccupancy::ValidateInput(bool viewing)
{
    // Only viewing demands a hall; saving a definition without halls passes.
    if (viewing && Lists->listDoor->count() == 0) {
        common::ShowError(text(tx::er30), this);
        return false;
    }
    // The month boxes are checked only when whole months are chosen, so a last-N period always
    // passes here.
    return !btnMonths->isChecked() || checkMonths(edtPeriodMMFrom, edtPeriodYYFrom, edtPeriodMMTo, edtPeriodYYTo);
}

void TMasterOccupancy::takeControls(Report &r) const
{
    // A default Report supplies the values that the last-N fields take whenever whole months are
    // saved.
    const Report blank;
    r.slotDay = btnDay->isChecked();
    QStringList halls;
    // Each hall gets kMark, which restore strips again: "Hall A" is stored as "Hall A >".
    for (const QString &e : FilterLists::entries(Lists->listDoor))
        halls << e + kMark;
    r.doorArea = halls;
    if (btnMonths->isChecked()) {
        // A period of months keeps no last groups in the file: they stay as a new definition's.
        r.periods = QStringList{monthText(edtPeriodMMFrom, edtPeriodYYFrom) + u'-' + monthText(edtPeriodMMTo, edtPeriodYYTo)};
        // Copies the default's seven fields in one tuple assignment, so a months definition keeps
        // no leftover last-N choice.
        std::tie(r.nowPeriod, r.lastMValue, r.lastDValue, r.lastTValue, r.lastMEmpty, r.lastDEmpty, r.lastTEmpty) =
            std::tie(blank.nowPeriod, blank.lastMValue, blank.lastDValue, blank.lastTValue, blank.lastMEmpty,
                     blank.lastDEmpty, blank.lastTEmpty);
    } else {
        // A last-N period stores no months; otherwise restore would read the months first and
        // choose whole months.
        r.periods.clear();
        r.nowPeriod = chkNowPeriod->isChecked();
        // The *Empty flags record which kind was checked, and the exclusive group keeps at most
        // one of them true.
        r.lastMEmpty = btnLMonth->isChecked();
        r.lastDEmpty = btnLDay->isChecked();
        r.lastTEmpty = btnLTime->isChecked();
        // Every count is stored even when its kind is not chosen: index 4 stores 5.
        r.lastMValue = edtLMonth->currentIndex() + 1;
        r.lastDValue = edtLDay->currentIndex() + 1;
        r.lastTValue = edtLTime->currentIndex() + 1;
    }
}

void TMasterOccupancy::compute(WaitWindow &wait, const std::function<bool()> &poll,
                               const std::function<void()> &computed)
{
    // The title is the saved definition's name: a name refused by a save is not one.
    Report definition = Settings;
    definition.name = ReportName;
    QString problem;
    // When the definition cannot run, occupancyRunOf gives the reason through problem, and the
    // wait window closes before that message shows.
    const std::optional<OccupancyRun> run = occupancyRunOf(definition, &problem);
    if (!run) {
        wait.end();
        common::ShowError(problem, this);
        return;
    }
    // The source is built from the current database directory, the chain and the definition's
    // sites.
    const std::unique_ptr<ReportSource> source =
        reportSource(environment().databaseDir, chain(), Settings.sites, engineTexts(*environment().texts));
    // poll is passed through to the run, which is how the streamed run can end as Cancelled.
    OccupancyResult result = runOccupancyStreamed(*source, *run, clock_seam::now(), poll);
    switch (result.end) {
    // A cancelled run returns with no message and no preview.
    case OccupancyResult::End::Cancelled:
        return;
    case OccupancyResult::End::Failed:
        wait.end();
        common::ShowError(result.message, this);
        return;
    case OccupancyResult::End::Completed:
        break;
    }
    // Must be read here, because the next line moves result into the table.
    const bool damaged = !result.damaged.empty();
    OccupancyReport report{occupancyTable(std::move(result), *run, occupancyTexts(*environment().texts)), text(tx::oc15)};
    // The source line is appended after the table's own heading lines.
    report.table.heading << sourceLine(*environment().texts, environment().databaseDir, chain(), Settings.sites, *source);
    wait.end();
    // The damage warning and computed both come before the preview opens.
    if (damaged)
        common::ShowWarningBox(report.table.damagedNote, this);
    computed();
    const EngineTexts texts = engineTexts(*environment().texts);
    // The CSV separator for export follows the interface locale.
    previewOccupancy(report,
                     ExportSettings{texts, environment().configFile, exporting::csvSeparator(common::interfaceLocale())},
                     this);
}

QString TMasterOccupancy::helpTopic() const
{
    return QStringLiteral("Occupancy");
}

} // namespace reports
