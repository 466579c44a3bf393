#include "reports/masters/periodboxes.h"

#include <QComboBox>
#include <QSpinBox>

#include <algorithm>

namespace reports {

namespace {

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

} // namespace

QComboBox *monthBox(QWidget *parent, const char *name)
{
    auto *box = new QComboBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    for (int m = 1; m <= 12; ++m)
        box->addItem(QStringLiteral("%1").arg(m, 2, 10, QLatin1Char('0')));
    return box;
}

QSpinBox *yearBox(QWidget *parent, const char *name)
{
    auto *box = new YearBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    return box;
}

void showMonth(QComboBox *month, QSpinBox *year, const QDate &day)
{
    month->setCurrentIndex(day.month() - 1);
    year->setValue(day.year());
}

QDate firstOfMonth(const QComboBox *month, const QSpinBox *year)
{
    const int y = year->value();
    return y >= kFirstYear && y <= kLastYear ? QDate(y, month->currentIndex() + 1, 1) : QDate();
}

QString monthText(const QComboBox *month, const QSpinBox *year)
{
    return month->currentText() + u'.' + QString::number(year->value());
}

void restoreMonths(const QString &period, QComboBox *const months[2], QSpinBox *const years[2])
{
    const qsizetype dash = period.indexOf(u'-');
    const QString halves[] = {dash < 0 ? period : period.left(dash), dash < 0 ? QString() : period.mid(dash + 1)};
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

} // namespace reports
