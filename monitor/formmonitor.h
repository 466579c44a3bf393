#pragma once
// A hall's LED window: a small borderless window showing the hall id and its count, or an
// error mark. Dragged with the mouse, it snaps to a 10-pixel grid and to the work area's
// edges, and remembers where it was dropped.

#include <QWidget>

class QAction;
class QMenu;

namespace monitor {

class TMainForm;

// The LED-style display: bright characters on black.
class TLedDisplay : public QWidget {
    Q_OBJECT
public:
    explicit TLedDisplay(QWidget *parent);
    void setText(const QString &text);
    QString text() const { return text_; }
    // Where the character at index stands.
    QRect cell(int index) const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QFont digitFont() const;

    QString text_;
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
    QAction *itemEdit, *itemClose;

    void SetValue(qint32 count);
    void SetError(bool on, const QString &text);
    void SetName(const QString &name);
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

    TMainForm *main_;
    int alpha_ = 255;
    bool dragging_ = false;
    QPoint dragOffset_;
};

} // namespace monitor
