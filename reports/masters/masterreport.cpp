#include "reports/masters/masterreport.h"

#include "common/widgets/dialogs.h"
#include "platform/clock/clock.h"
#include "reports/app/texts.h"
#include "reports/masters/filterlists.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QSpinBox>

#include <algorithm>

namespace reports {

namespace {

QComboBox *monthBox(QWidget *parent, const char *name)
{
    auto *box = new QComboBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    for (int m = 1; m <= 12; ++m)
        box->addItem(QStringLiteral("%1").arg(m, 2, 10, QLatin1Char('0')));
    return box;
}

const int kFirstYear = 2000, kLastYear = 3000;
const int kNoYear = -1;   // the box emptied

// A year of the period. Up to four digits can be typed and stay as typed, an emptied box stays
// empty: the period check refuses a year outside 2000..3000 with a message, where a narrower box
// would put the last good year back when it loses the focus. The arrows and the wheel step within
// 2000..3000.
class YearBox : public QSpinBox {
public:
    explicit YearBox(QWidget *parent) : QSpinBox(parent) { setRange(kNoYear, 9999); }

    void stepBy(int steps) override
    {
        const int target = std::clamp(value() + steps, kFirstYear, kLastYear);
        QSpinBox::stepBy(target - value());
    }

protected:
    QValidator::State validate(QString &input, int &pos) const override
    {
        if (input.isEmpty())
            return QValidator::Acceptable;
        if (input.startsWith(u'-') || input.startsWith(u'+'))
            return QValidator::Invalid;
        return QSpinBox::validate(input, pos);
    }
    int valueFromText(const QString &text) const override
    {
        return text.isEmpty() ? kNoYear : QSpinBox::valueFromText(text);
    }
    QString textFromValue(int value) const override
    {
        return value == kNoYear ? QString() : QSpinBox::textFromValue(value);
    }
    StepEnabled stepEnabled() const override
    {
        StepEnabled enabled = StepNone;
        if (value() < kLastYear)
            enabled |= StepUpEnabled;
        if (value() > kFirstYear)
            enabled |= StepDownEnabled;
        return enabled;
    }
};

QSpinBox *yearBox(QWidget *parent, const char *name)
{
    auto *box = new YearBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    return box;
}

} // namespace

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
    row->addWidget(chkShowNullValue);
    arrange(row, {edtPeriodMMFrom, edtPeriodYYFrom, edtPeriodMMTo, edtPeriodYYTo, chkRazdPeriod, chkShowNullValue});
    makeExclusive(QList<QCheckBox *>{chkRazdPeriod} + Lists->splitBoxes());
    TranslateForm();

    const QDate today = clock_seam::now().date();
    for (QComboBox *month : {edtPeriodMMFrom, edtPeriodMMTo})
        month->setCurrentIndex(today.month() - 1);
    for (QSpinBox *year : {edtPeriodYYFrom, edtPeriodYYTo})
        year->setValue(today.year());

    if (saved) {
        restoreLists(Settings);
        chkRazdPeriod->setChecked(Settings.razdPeriods);
        if (!Settings.periods.isEmpty())
            restorePeriod(Settings.periods.front());
    }
}

void TMasterReport::TranslateForm()
{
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
    const qsizetype dash = period.indexOf(u'-');
    const QString halves[] = {dash < 0 ? period : period.left(dash), dash < 0 ? QString() : period.mid(dash + 1)};
    QComboBox *const months[] = {edtPeriodMMFrom, edtPeriodMMTo};
    QSpinBox *const years[] = {edtPeriodYYFrom, edtPeriodYYTo};
    for (int i = 0; i < 2; ++i) {
        const qsizetype dot = halves[i].indexOf(u'.');
        if (dot < 0)
            continue;
        const int month = months[i]->findText(halves[i].left(dot));
        if (month < 0)
            continue;
        months[i]->setCurrentIndex(month);
        bool ok = false;
        const int year = halves[i].mid(dot + 1).toInt(&ok);
        if (ok && year >= kFirstYear && year <= kLastYear)
            years[i]->setValue(year);
    }
}

QString TMasterReport::monthText(const QComboBox *month, const QSpinBox *year)
{
    return month->currentText() + u'.' + QString::number(year->value());
}

bool TMasterReport::ValidateInput(bool viewing)
{
    if (viewing && Lists->listDoor->count() == 0) {
        common::ShowError(text(ReportType == 1 ? tx::er29 : tx::er30), this);
        return false;
    }
    const auto firstOfMonth = [](const QComboBox *month, const QSpinBox *year) {
        const int y = year->value();
        return y >= kFirstYear && y <= kLastYear ? QDate(y, month->currentIndex() + 1, 1) : QDate();
    };
    const QDate start = firstOfMonth(edtPeriodMMFrom, edtPeriodYYFrom);
    const QDate end = firstOfMonth(edtPeriodMMTo, edtPeriodYYTo);
    const auto fieldError = [this](int bound) {
        common::ShowError(text(tx::er03) + QStringLiteral(" '") + text(tx::vp1) + u' ' + text(bound) + QStringLiteral("'."), this);
        return false;
    };
    if (!start.isValid())
        return fieldError(tx::vp2);
    if (!end.isValid())
        return fieldError(tx::vp3);
    if (end < start) {
        common::ShowError(text(tx::er31), this);
        return false;
    }
    return true;
}

void TMasterReport::takeControls(Report &r) const
{
    r.razdPeriods = chkRazdPeriod->isChecked();
    r.periods = QStringList{monthText(edtPeriodMMFrom, edtPeriodYYFrom) + u'-' + monthText(edtPeriodMMTo, edtPeriodYYTo)};
}

} // namespace reports
