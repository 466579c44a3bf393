#pragma once
// The month and year boxes of a period of whole months, as the masters with fixed months show
// them: a month "01".."12" and a year typed in four digits (2000..3000 pass the check).

#include <QDate>
#include <QString>

class QComboBox;
class QSpinBox;
class QWidget;

namespace reports {

inline constexpr int kFirstYear = 2000, kLastYear = 3000;

QComboBox *monthBox(QWidget *parent, const char *name);
QSpinBox *yearBox(QWidget *parent, const char *name);

// The boxes show the month of day.
void showMonth(QComboBox *month, QSpinBox *year, const QDate &day);
// The first day of the month shown; invalid for a year outside 2000..3000 or an emptied box.
QDate firstOfMonth(const QComboBox *month, const QSpinBox *year);
// "MM.YYYY" of a month and year pair.
QString monthText(const QComboBox *month, const QSpinBox *year);
// The boxes of a period's start and end from its "MM.YYYY-MM.YYYY"; a part that is not such a
// month leaves its boxes as they are.
void restoreMonths(const QString &period, QComboBox *const months[2], QSpinBox *const years[2]);

} // namespace reports
