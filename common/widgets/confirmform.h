#pragma once

#include <QDialog>
#include <QRect>

class QLabel;
class QPushButton;

// The question, error and message dialog of all three programs.
class TConfirmForm : public QDialog {
    Q_OBJECT
public:
    // A warning: a message about something the user should not take for ordinary (data left out).
    enum Kind : quint8 { KindQuestion = 0, KindError = 1, KindMessage = 2, KindWarning = 3 };
    enum Answer { No = QDialog::Rejected, Yes = QDialog::Accepted };

    explicit TConfirmForm(QWidget *owner = nullptr);

    void SetKind(quint8 kind);
    // The box keeps its designed size while the text fits, and grows with a longer one to a
    // readable width (about kReadableCharacters characters, or the longest word), then wraps and
    // grows in height up to the work area.
    void SetText(const QString &text);
    // The work area the box must fit in; the primary screen's by default.
    void setWorkArea(const QRect &area);

    static constexpr int kDesignedWidth = 234, kDesignedHeight = 112;
    static constexpr int kLabelLeft = 64, kLabelTop = 8, kLabelWidth = 161, kLabelHeight = 65;
    static constexpr int kButtonTop = 80, kButtonHeight = 25, kQuestionOkLeft = 28, kCancelLeft = 131;
    // Room left for the window's frame when the box is as large as the work area.
    static constexpr int kFrameAllowance = 40;
    // The width a long message wraps at, in average characters of the box's font.
    static constexpr int kReadableCharacters = 64;

    QLabel *ConfirmImage;
    QLabel *ErrorImage;
    QLabel *MessageImage;
    QLabel *WarningImage;
    QLabel *Label1;
    QPushButton *OkBtn;
    QPushButton *CancelBtn;

public slots:
    void OkBtnClick();
    void CancelBtnClick();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void arrange();

    QRect workArea_;
    QString Yes_, No_, Ok_, Error_, Message_, Question_;
};
