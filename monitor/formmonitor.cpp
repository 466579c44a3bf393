#include "monitor/formmonitor.h"

#include "common/widgets/letters.h"
#include "common/functions.h"
#include "common/widgets/dialogs.h"
#include "common/widgets/modal.h"
#include "common/widgets/windowplace.h"
#include "monitor/capacity.h"
#include "monitor/formcapacity.h"
#include "monitor/formeditcounter.h"
#include "monitor/mainform.h"
#include "monitor/placement.h"
#include "monitor/texts.h"
#include "platform/ini/inifile.h"

#include <QCloseEvent>
#include <QCursor>
#include <QToolTip>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QWindow>

namespace monitor {

namespace {

QString titleOf(const common::InterfaceTexts &t, const QString &hallId)
{
    return t[tx::ms5] + QStringLiteral(" №") + hallId;
}

} // namespace

// --- The display --------------------------------------------------------------------------------

TLedDisplay::TLedDisplay(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("Value"));
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TLedDisplay::setText(const QString &text)
{
    if (text == text_)
        return;
    text_ = text;
    update();
}

void TLedDisplay::setLook(const QColor &colour, std::optional<int> barPermille, bool field)
{
    if (colour == colour_ && barPermille == bar_ && field == field_)
        return;
    colour_ = colour;
    bar_ = barPermille;
    field_ = field;
    update();
}

bool TLedDisplay::error() const
{
    return text_.endsWith(QStringLiteral("Error"));
}

QColor TLedDisplay::colour() const
{
    if (error())
        return errorColour();
    return colour_.isValid() ? colour_ : countColour(Fill::Unlimited);
}

int TLedDisplay::barHeight() const
{
    return bar() ? std::max(2, height() / 10) : 0;
}

QFont TLedDisplay::digitFont() const
{
    QFont f(QStringLiteral("Monospace"));
    f.setStyleHint(QFont::TypeWriter);
    f.setBold(true);
    f.setPixelSize(std::max(8, height() * 3 / 4));
    // A count with its capacity may be longer than the window: smaller characters, all of them.
    const int room = width() - 4;
    while (f.pixelSize() > 8 && QFontMetrics(f).horizontalAdvance(u'8') * int(text_.size()) > room)
        f.setPixelSize(f.pixelSize() - 1);
    return f;
}

QRect TLedDisplay::cell(int index) const
{
    const int advance = QFontMetrics(digitFont()).horizontalAdvance(u'8');
    const int left = (width() - advance * int(text_.size())) / 2;
    return QRect(left + index * advance, 0, advance, height() - barHeight());
}

void TLedDisplay::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QColor lit = colour();
    const bool litField = field();
    p.fillRect(rect(), litField ? lit : QColor(Qt::black));
    p.setFont(digitFont());
    // Only lit segments show: the segments that are off are as black as the face.
    p.setPen(litField ? QColor(Qt::black) : lit);
    for (int i = 0; i < text_.size(); ++i)
        p.drawText(cell(i), Qt::AlignCenter, QString(text_[i]));
    // A lit field is the whole bar.
    if (const auto permille = bar(); permille && !litField) {
        const int h = barHeight();
        const QRect track(0, height() - h, width(), h);
        p.fillRect(track, QColor(0x30, 0x30, 0x30));
        p.fillRect(QRect(track.left(), track.top(), int(qint64(track.width()) * *permille / 1000), h), lit);
    }
}

// --- The window ---------------------------------------------------------------------------------

TFormMonitor::TFormMonitor(TMainForm *main, const QString &hallId, const QString &hallName, qint32 count,
                           int transparency)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint), main_(main)
{
    setObjectName(QStringLiteral("FormMonitor") + hallId);
    setAttribute(Qt::WA_ShowWithoutActivating);
    // The hint tells the hall's name or what is wrong: the windows are never the active one.
    setAttribute(Qt::WA_AlwaysShowToolTips);
    Value = new TLedDisplay(this);
    Value->setGeometry(0, 0, kSmallMonitor.width(), 23);
    setFixedSize(kSmallMonitor.width(), 23);

    pop = new QMenu(this);
    pop->setObjectName(QStringLiteral("pop"));
    itemEdit = pop->addAction(QString());
    itemEdit->setObjectName(QStringLiteral("itemEdit"));
    itemEdit->setEnabled(false);
    itemCapacity = pop->addAction(QString());
    itemCapacity->setObjectName(QStringLiteral("itemCapacity"));
    pop->addSeparator();
    itemClose = pop->addAction(QString());
    itemClose->setObjectName(QStringLiteral("itemClose"));
    connect(itemEdit, &QAction::triggered, this, &TFormMonitor::itemEditClick);
    connect(itemCapacity, &QAction::triggered, this, &TFormMonitor::itemCapacityClick);
    connect(itemClose, &QAction::triggered, this, &TFormMonitor::itemCloseClick);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        const QPointer<TFormMonitor> self(this);
        popPopup();
        if (self)
            pop->popup(mapToGlobal(at));
    });

    HallId = hallId;
    setWindowTitle(titleOf(main_->InterfaceTexts, hallId));
    // The count given is the count shown: a later SetValue of another count, 0 included, or the
    // end of an error display shows the right number.
    ShownCount = count;
    HallName = hallName;
    if (main_->LastError != 0) {
        itemEdit->setEnabled(false);
        Value->setText(errorDisplayText(HallId));
        const QString text = main_->ErrorText(main_->LastError);
        Value->setToolTip(text.isEmpty() ? QStringLiteral("Error") : text);
    } else {
        // Judged by the main window once it knows the count is valid.
        showCount();
    }
    SetAlpha(transparency);
    SetOnTop(main_->TOPMONITOR);
    ErrorShown = false;
    // Dragging, snapping, resizing and the stored place all go by pos().
    common::keepPlaceKnown(this);
}

TFormMonitor::~TFormMonitor() = default;

QString TFormMonitor::countShown() const
{
    return capacityCountText(HallId, ShownCount, main_->Capacity(HallId));
}

void TFormMonitor::showCount()
{
    const std::optional<int> capacity = main_->Capacity(HallId);
    const Fill fill = fillOf(ShownCount, capacity, main_->NearFull());
    Value->setText(countShown());
    Value->setLook(countColour(fill), barPermille(ShownCount, capacity), fill == Fill::Full);
    showHint();
}

void TFormMonitor::showHint()
{
    const QString hint = CapacityHint();
    // A hint being read follows the count rather than keep the one it opened with.
    if (hint != Value->toolTip() && QToolTip::isVisible() && Value->underMouse())
        QToolTip::showText(QCursor::pos(), hint, Value);
    Value->setToolTip(hint);
}

void TFormMonitor::JudgeFill()
{
    if (ErrorShown || main_->LastError != 0)
        return;
    main_->HallFillShown(HallId, HallName, ShownCount, fillOf(ShownCount, main_->Capacity(HallId), main_->NearFull()));
}

QString TFormMonitor::CapacityHint() const
{
    const std::optional<int> capacity = main_->Capacity(HallId);
    if (!capacity || ShownCount < 0)
        return HallName;
    return QString(main_->InterfaceTexts[tx::cp4])
        .arg(HallName.isEmpty() ? HallId : HallName, QString::number(ShownCount), QString::number(*capacity),
             QString::number(percentOf(ShownCount, *capacity)));
}

void TFormMonitor::ApplyLanguage()
{
    setWindowTitle(titleOf(main_->InterfaceTexts, HallId));
    if (!ErrorShown)
        showHint();
}

void TFormMonitor::RefreshLook()
{
    if (ErrorShown)
        return;
    showCount();
    JudgeFill();
}

void TFormMonitor::showError(const QString &text)
{
    Value->setText(errorDisplayText(HallId));
    Value->setToolTip(text.isEmpty() ? QStringLiteral("Error") : text);
}

void TFormMonitor::SetValue(qint32 count)
{
    if (ErrorShown) {
        Value->setText(errorDisplayText(HallId));
        return;
    }
    // The same count, already shown, is judged again all the same: a window back from an error
    // shows the count it had.
    if (count != ShownCount || Value->text() != countShown()) {
        ShownCount = count;
        showCount();
    }
    JudgeFill();
}

void TFormMonitor::SetValid(qint32 count)
{
    ErrorShown = false;
    itemEdit->setEnabled(true);
    ShownCount = count;
    showCount();
    JudgeFill();
}

void TFormMonitor::SetError(bool on, const QString &text)
{
    ErrorShown = on;
    if (on) {
        itemEdit->setEnabled(false);
        showError(text);
    } else {
        itemEdit->setEnabled(true);
        showCount();
    }
}

void TFormMonitor::SetName(const QString &name)
{
    HallName = name;
}

void TFormMonitor::SetAlpha(int value)
{
    alpha_ = clampAlpha(value);
    setWindowOpacity(alpha_ / 255.0);
}

void TFormMonitor::SetMonitorSize(bool big)
{
    const QSize size = monitorSize(big);
    setFixedSize(size);
    Value->setGeometry(0, 0, size.width(), size.height());
}

void TFormMonitor::SetOnTop(bool on)
{
    Qt::WindowFlags flags = windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, on);
    QWindow *handle = windowHandle();
    if (!handle) {
        setWindowFlags(flags);
        return;
    }
    // Changing the flags of the widget would make a new native window, which the window manager
    // places anew: change the flag of the window as it stands.
    overrideWindowFlags(flags);
    handle->setFlags(flags);
}

void TFormMonitor::ValueMouseEnter()
{
    SetAlpha(255);
}

void TFormMonitor::ValueMouseLeave()
{
    SetAlpha(main_->ALPHABLEND);
}

void TFormMonitor::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    ValueMouseEnter();
}

void TFormMonitor::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    ValueMouseLeave();
}

void TFormMonitor::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        dragging_ = true;
        dragOffset_ = event->globalPosition().toPoint() - pos();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void TFormMonitor::mouseMoveEvent(QMouseEvent *event)
{
    if (dragging_) {
        move(event->globalPosition().toPoint() - dragOffset_);
        event->accept();
        return;
    }
    QWidget::mouseMoveEvent(event);
}

void TFormMonitor::mouseReleaseEvent(QMouseEvent *event)
{
    if (dragging_ && event->button() == Qt::LeftButton) {
        dragging_ = false;
        WMExitSizeMove();
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void TFormMonitor::WMExitSizeMove()
{
    move(snapPosition(pos(), size(), main_->WorkArea()));
    // Hall ids come from the network: only a proper two-digit id becomes a key.
    if (!isHallKey(HallId))
        return;
    try {
        ini::IniFile(main_->ConfigPath()).writeString(QStringLiteral("FORMS"), HallId, positionText(pos()));
    } catch (const ini::IniError &) {
        // An unwritable settings file keeps the old position.
    }
}

void TFormMonitor::popPopup()
{
    const auto &t = main_->InterfaceTexts;
    itemEdit->setText(t[tx::ms1]);
    itemCapacity->setText(t[tx::cp1]);
    itemClose->setText(t[tx::ms2]);
    // A letter for each item: the menu takes the keyboard while it is open.
    common::giveLetters(pop);
    // The capacity is kept under the hall's id: only a two-digit id becomes a key. The server's
    // capacity is shown for any hall.
    itemCapacity->setEnabled(main_->CapacitiesFromServer() || isHallKey(HallId));
    itemEdit->setEnabled(false);
    if (ErrorShown)
        return;
    const QPointer<TFormMonitor> self(this);
    const int code = main_->CanEditCounters();
    if (self && !ErrorShown && code == 0)
        itemEdit->setEnabled(true);
}

void TFormMonitor::itemEditClick()
{
    TFormEditCounter *dialog = main_->FormEditCounter.get();
    if (!dialog || dialog->Active())
        return;
    TMainForm *main = main_;
    const auto &t = main->InterfaceTexts;
    dialog->setWindowTitle(t[tx::ms1] + QStringLiteral(" [") + HallId + u']');
    dialog->HallId = HallId;
    dialog->CValue->setValue(0);
    dialog->lbl->setText(t[tx::ms3]);
    dialog->btnOk->setText(t[tx::sd2]);
    dialog->btnCancel->setText(t[tx::sd3]);
    dialog->btnAdd->setChecked(true);
    dialog->btnMinus->setChecked(false);
    // The keys go to the amount with its 0 selected, wherever the last correction left the focus:
    // a typed number replaces the 0 rather than joining it.
    dialog->CValue->setFocus(Qt::OtherFocusReason);
    dialog->CValue->selectAll();
    dialog->setResult(QDialog::Rejected);

    const QPointer<TFormMonitor> self(this);
    const QString hallId = HallId;
    dialog->Showing = true;
    const int result = common::execModal(*dialog);
    dialog->Showing = false;
    // The window closes the dialog when it closes itself: then nothing is sent.
    if (!self || dialog->HallId != hallId || result != QDialog::Accepted)
        return;
    const int amount = dialog->CValue->value();
    if (amount == 0)
        return;
    // Send first, then tell the operator what became of it.
    const int code = main->CorrectCounter(hallId, amount, dialog->btnAdd->isChecked());
    if (code == 0)
        common::ShowInfoBox(main->InterfaceTexts[tx::ms4]);
    else
        common::ShowError(main->ErrorText(code));
}

void TFormMonitor::itemCapacityClick()
{
    if (capacityDialog_)
        return;
    TFormCapacity dialog(main_, HallId);
    capacityDialog_ = &dialog;
    const QPointer<TFormMonitor> self(this);
    common::execModal(dialog);
    // The dialog writes and applies the capacity itself when it is saved.
    if (self)
        capacityDialog_ = nullptr;
}

void TFormMonitor::itemCloseClick()
{
    if (isHallKey(HallId)) {
        try {
            ini::IniFile(main_->ConfigPath()).writeInteger(QStringLiteral("RUNS"), HallId, 0);
        } catch (const ini::IniError &) {
        }
    }
    main_->CloseMonitorWindows(HallId);
}

void TFormMonitor::closeEvent(QCloseEvent *event)
{
    TFormEditCounter *dialog = main_->FormEditCounter.get();
    if (dialog && dialog->Active() && dialog->HallId == HallId) {
        dialog->HallId.clear();
        dialog->reject();
    }
    if (capacityDialog_)
        capacityDialog_->reject();
    QWidget::closeEvent(event);
}

} // namespace monitor
