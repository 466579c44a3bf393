/*
 * Builds the master form for kinds 1 and 2: one row with a period of whole months from a first to
 * a last month, a split-by-period box and the inherited show-null box. The constructor shows the
 * current month at both ends, then restores a saved definition's lists, split choice and first
 * period. takeControls writes the period back as one "MM.YYYY-MM.YYYY" entry.
 */
#include "reports/masters/masterreport.h"

#include "common/widgets/dialogs.h"
#include "platform/clock/clock.h"
#include "reports/app/texts.h"
#include "reports/masters/filterlists.h"
#include "reports/masters/periodboxes.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QSpinBox>

#include <algorithm>

namespace reports {


TMasterReport::TMasterReport(const MasterEnvironment &env, const std::optional<Report> &saved, const QString &name,
                             int kind, QWidget *owner)
    : MasterForm(env, saved, name, kind, owner)
{
    setObjectName(QStringLiteral("MasterReport"));
    resize(725, 330);
    lbl2 = new QLabel(this);
    lbl2->setObjectName(QStringLiteral("lbl2"));
    RzLabel10 = new QLabel(this);
    RzLabel10->setObjectName(QStringLiteral("RzLabel10"));
    edtPeriodMMFrom = monthBox(this, "edtPeriodMMFrom");
    edtPeriodMMTo = monthBox(this, "edtPeriodMMTo");
    edtPeriodYYFrom = yearBox(this, "edtPeriodYYFrom");
    edtPeriodYYTo = yearBox(this, "edtPeriodYYTo");
    chkRazdPeriod = new QCheckBox(this);
    chkRazdPeriod->setObjectName(QStringLiteral("chkRazdPeriod"));

    auto *row = new QHBoxLayout;
    row->addWidget(lbl2);
    row->addWidget(edtPeriodMMFrom);
    row->addWidget(edtPeriodYYFrom);
    row->addSpacing(8);
    row->addWidget(RzLabel10);
    row->addWidget(edtPeriodMMTo);
    row->addWidget(edtPeriodYYTo);
    row->addSpacing(8);
    row->addWidget(chkRazdPeriod);
    row->addStretch();
    // chkShowNullValue comes from MasterForm, and this row only places it at the right end.
    row->addWidget(chkShowNullValue);
    arrange(row, {edtPeriodMMFrom, edtPeriodYYFrom, edtPeriodMMTo, edtPeriodYYTo, chkRazdPeriod, chkShowNullValue});
    // The split-by-period box is grouped with the lists' split boxes, so one split choice rules
    // out the others.
    makeExclusive(QList<QCheckBox *>{chkRazdPeriod} + Lists->splitBoxes());
    TranslateForm();

    const QDate today = clock_seam::now().date();
    // Both ends start at the current month, and a saved period replaces them only where its parts
    // read as months.
    showMonth(edtPeriodMMFrom, edtPeriodYYFrom, today);
    showMonth(edtPeriodMMTo, edtPeriodYYTo, today);

    if (saved) {
        restoreLists(Settings);
        chkRazdPeriod->setChecked(Settings.razdPeriods);
        // Only the first stored period is read.
        if (!Settings.periods.isEmpty())
            restorePeriod(Settings.periods.front());
    }
}

void TMasterReport::TranslateForm()
{
    // Kind 1 takes cm51 and any other kind cm52; a name, when there is one, is appended last.
    QString caption = text(tx::cm50) + QStringLiteral(" - ") + text(ReportType == 1 ? tx::cm51 : tx::cm52);
    if (!ReportName.isEmpty())
        caption += QStringLiteral(" - ") + ReportName;
    setWindowTitle(caption);
    lbl2->setText(text(tx::vp1) + u' ' + text(tx::vp2));
    RzLabel10->setText(text(tx::vp3));
    chkRazdPeriod->setText(text(tx::vp4));
}

void TMasterReport::restorePeriod(const QString &period)
{
    QComboBox *const months[] = {edtPeriodMMFrom, edtPeriodMMTo};
    QSpinBox *const years[] = {edtPeriodYYFrom, edtPeriodYYTo};
    restoreMonths(period, months, years);
}

bool TMasterReport::ValidateInput(bool viewing)
{
    if (viewing && Lists->listDoor->count() == 0) {
        // The same kind test picks the message: er29 for kind 1, er30 otherwise.
        common::ShowError(text(ReportType == 1 ? tx::er29 : tx::er30), this);
        return false;
    }
    return checkMonths(edtPeriodMMFrom, edtPeriodYYFrom, edtPeriodMMTo, edtPeriodYYTo);
}

void TMasterReport::takeControls(Report &r) const
{
    r.razdPeriods = chkRazdPeriod->isChecked();
    // Always exactly one period: March to May 2024 is stored as "03.2024-05.2024".
    r.periods = QStringList{monthText(edtPeriodMMFrom, edtPeriodYYFrom) + u'-' + monthText(edtPeriodMMTo, edtPeriodYYTo)};
}

} // namespace reports
