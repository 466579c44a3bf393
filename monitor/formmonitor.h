#pragma once
// A hall's LED window: a small borderless window showing the hall id and its count, or an
// error mark. Dragged with the mouse, it snaps to a 10-pixel grid and to the work area's
// edges, and remembers where it was dropped.

#include <QColor>
#include <QPointer>
#include <QWidget>

#include <optional>

class QAction;
class QMenu;

namespace monitor {

class TMainForm;
class TFormCapacity;

// The LED-style display: bright characters on black; with a capacity, a bar along the bottom
// edge lit as far as the hall is full.
class TLedDisplay : public QWidget {
    Q_OBJECT
public:
    explicit TLedDisplay(QWidget *parent);
    void setText(const QString &text);
    QString text() const { return text_; }
    // The colour of the characters and how much of the bar is lit (thousandths; nothing: no bar).
    // With field set the colour fills the face and the characters are black: a full hall is told
    // from across a room, by its lit field rather than its hue. The error display ("05: Error")
    // keeps its own colour on black and has no bar.
    void setLook(const QColor &colour, std::optional<int> barPermille, bool field = false);
    bool field() const { return field_ && !error(); }
    bool error() const;
    QColor colour() const;
    std::optional<int> bar() const { return error() ? std::nullopt : bar_; }
    // The bar's height, 0 without one.
    int barHeight() const;
    // Where the character at index stands.
    QRect cell(int index) const;
    QFont digitFont() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString text_;
    QColor colour_;
    std::optional<int> bar_;
    bool field_ = false;
};

class TFormMonitor : public QWidget {
    Q_OBJECT
public:
    // main: the main window whose settings, texts and network thread the window uses.
    TFormMonitor(TMainForm *main, const QString &hallId, const QString &hallName, qint32 count, int transparency);
    ~TFormMonitor() override;

    QString HallId;
    QString HallName;
    qint32 ShownCount = 0;
    bool ErrorShown = false;

    TLedDisplay *Value;
    QMenu *pop;
    QAction *itemEdit, *itemCapacity, *itemClose;

    // A count the server gives as valid; shown unless the window shows an error.
    void SetValue(qint32 count);
    // Ends the error display with a count the server gives as valid, and judges it.
    void SetValid(qint32 count);
    // Tells the main window how full the hall is by the count shown, unless it shows an error.
    void JudgeFill();
    void SetError(bool on, const QString &text);
    void SetName(const QString &name);
    // Shows the count again with the hall's capacity as it is now.
    void RefreshLook();
    // The title and the count's hint in the language the main window has just taken.
    void ApplyLanguage();
    // The hint of the count shown: with a capacity and a count not below zero the name, the
    // count, the capacity and the share of it; otherwise the hall's name, as the window shows no
    // capacity then.
    QString CapacityHint() const;
    // The window's transparency, 25..255.
    void SetAlpha(int value);
    int Alpha() const { return alpha_; }
    // The client area for big or small windows.
    void SetMonitorSize(bool big);
    void SetOnTop(bool on);

public slots:
    void ValueMouseEnter();
    void ValueMouseLeave();
    void popPopup();
    void itemEditClick();
    void itemCapacityClick();
    void itemCloseClick();
    // The end of a move: snaps the window and writes its position under FORMS.
    void WMExitSizeMove();

protected:
    void closeEvent(QCloseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void showCount();
    void showError(const QString &text);
    // The hint of the count shown; a hint being read follows it.
    void showHint();

    QString countShown() const;

    TMainForm *main_;
    QPointer<TFormCapacity> capacityDialog_;   // while the capacity dialog is open for this hall
    int alpha_ = 255;
    bool dragging_ = false;
    QPoint dragOffset_;
};

} // namespace monitor
