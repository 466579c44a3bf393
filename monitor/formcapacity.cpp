#include "monitor/formcapacity.h"

#include "common/widgets/dialogs.h"
#include "common/widgets/keypreview.h"
#include "common/widgets/letters.h"
#include "common/widgets/settingbox.h"
#include "common/widgets/windowplace.h"
#include "monitor/capacity.h"
#include "monitor/mainform.h"
#include "monitor/texts.h"
#include "platform/ini/inifile.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include <algorithm>

namespace monitor {
namespace {

// The number box, where a lone "-" is a number refused rather than an empty box: Save must not
// take it for "no capacity".
class CapacityBox : public common::SettingBox {
public:
    using SettingBox::SettingBox;

protected:
    int valueFromText(const QString &text) const override
    {
        return text.trimmed() == u'-' ? 0 : SettingBox::valueFromText(text);
    }
};

} // namespace

TFormCapacity::TFormCapacity(TMainForm *main, const QString &hallId, QWidget *owner)
    : QDialog(owner), HallId(hallId), main_(main)
{
    setObjectName(QStringLiteral("FormCapacity"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    const auto &t = main_->InterfaceTexts;
    setWindowTitle(t[tx::cp2] + QStringLiteral(" [") + hallId + u']');

    lbl = new QLabel(t[tx::cp3], this);
    lbl->setObjectName(QStringLiteral("lbl"));
    Capacity = new CapacityBox(this, kCapacityMin, kCapacityMax);
    Capacity->setObjectName(QStringLiteral("Capacity"));
    Capacity->setMinimumWidth(Capacity->fontMetrics().horizontalAdvance(QStringLiteral("99999999")) + 40);
    lbl->setBuddy(Capacity);
    const std::optional<int> capacity = main_->Capacity(hallId);
    Capacity->setValue(capacity ? *capacity : common::SettingBox::kNone);

    btnOk = new QPushButton(t[tx::sd2], this);
    btnOk->setObjectName(QStringLiteral("btnOk"));
    btnOk->setDefault(true);
    btnCancel = new QPushButton(t[tx::sd3], this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));

    auto *grid = new QGridLayout(this);
    grid->addWidget(lbl, 0, 0);
    grid->addWidget(Capacity, 1, 0);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOk);
    buttons->addWidget(btnCancel);
    grid->addLayout(buttons, 2, 0);
    setFixedSize(std::max(sizeHint().width(), common::titleBarWidth(this)), sizeHint().height());
    common::centreOnScreen(this);

    connect(btnOk, &QPushButton::clicked, this, &TFormCapacity::btnOkClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    common::helpOnF1(this, QStringLiteral("MonitorOvimetra"), [] { return QStringLiteral("Capacity"); });

    // The server's capacity holds: shown, and where it is set; Enter or Esc closes.
    if (main_->CapacitiesFromServer()) {
        lbl->setText(t[tx::cp2] + u':');
        note = new QLabel(t[tx::cp8], this);
        note->setObjectName(QStringLiteral("note"));
        note->setWordWrap(true);
        grid->removeItem(buttons);
        grid->addWidget(note, 2, 0);
        grid->addLayout(buttons, 3, 0);
        Capacity->setReadOnly(true);
        Capacity->setButtonSymbols(QAbstractSpinBox::NoButtons);
        btnOk->hide();
        btnCancel->setText(t[tx::cp15]);
        btnCancel->setDefault(true);
        setFixedSize(std::max(sizeHint().width(), common::titleBarWidth(this)), sizeHint().height());
        common::centreOnScreen(this);
    }
    // Enter takes the capacity, or closes when there is nothing to take.
    common::dialogKeys(this, btnOk->isHidden() ? btnCancel : btnOk, btnCancel);

    // The keys go to the number, selected: a typed number replaces it.
    Capacity->setFocus(Qt::OtherFocusReason);
    Capacity->selectAll();
}

void TFormCapacity::btnOkClick()
{
    if (main_->CapacitiesFromServer()) {
        reject();   // nothing of the monitor's own is written while the server's holds
        return;
    }
    std::optional<int> capacity;
    // Empty: no capacity. Anything else typed must be a number in range ("-" alone is not).
    if (!Capacity->text().trimmed().isEmpty()) {
        if (!Capacity->inRange()) {
            QString field = lbl->text();
            field = field.left(field.indexOf(u'(')).trimmed();
            if (field.endsWith(u':'))
                field.chop(1);
            common::RefuseField(Capacity, QString(main_->InterfaceTexts[tx::st25])
                                              .arg(field, QString::number(kCapacityMin), QString::number(kCapacityMax)));
            return;
        }
        capacity = Capacity->value();
    }
    try {
        main_->SetCapacity(HallId, capacity);
    } catch (const ini::IniError &e) {
        common::RefuseField(Capacity, main_->ConfigRefusal(e.unheldCharacter()));
        return;
    }
    accept();
}

} // namespace monitor
