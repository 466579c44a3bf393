#pragma once
// A number box for a setting with a range: it shows whatever whole number is typed, so nothing
// typed is cut or replaced when the box is left, and the dialog's Save holds the number to the
// setting's range with a message. Its own range takes every int; an empty box (or a lone minus)
// reads as kNone. The arrows step within the setting's range. Its digits are never grouped, in
// any locale: a port or a number of minutes reads as it is written in the settings file.

#include <QSpinBox>

#include <algorithm>
#include <limits>

namespace common {

class SettingBox : public QSpinBox {
public:
    static constexpr int kNone = std::numeric_limits<int>::min();

    SettingBox(QWidget *parent, int low, int high) : QSpinBox(parent), low_(low), high_(high)
    {
        setRange(kNone, std::numeric_limits<int>::max());
    }

    int low() const { return low_; }
    int high() const { return high_; }
    // The text typed taken as the value; false when it lies outside the setting's range.
    bool inRange()
    {
        interpretText();
        return value() >= low_ && value() <= high_;
    }

    void stepBy(int steps) override
    {
        const qint64 from = value() == kNone ? low_ : value();
        setValue(int(std::clamp<qint64>(from + steps, low_, high_)));
        selectAll();
    }

protected:
    StepEnabled stepEnabled() const override
    {
        StepEnabled enabled = StepNone;
        if (value() == kNone || value() < high_)
            enabled |= StepUpEnabled;
        if (value() == kNone || value() > low_)
            enabled |= StepDownEnabled;
        return enabled;
    }
    QValidator::State validate(QString &input, int &pos) const override
    {
        return blank(input) ? QValidator::Acceptable : QSpinBox::validate(input, pos);
    }
    int valueFromText(const QString &text) const override
    {
        return blank(text) ? kNone : QSpinBox::valueFromText(text);
    }
    QString textFromValue(int value) const override
    {
        return value == kNone ? QString() : QSpinBox::textFromValue(value);
    }

private:
    static bool blank(const QString &text)
    {
        const QString t = text.trimmed();
        return t.isEmpty() || t == u'-';
    }

    int low_, high_;
};

} // namespace common
