#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

// The question, error and message dialog of all three programs.
class TConfirmForm : public QDialog {
    Q_OBJECT
public:
    enum Kind : quint8 { KindQuestion = 0, KindError = 1, KindMessage = 2 };
    enum Answer { No = QDialog::Rejected, Yes = QDialog::Accepted };

    explicit TConfirmForm(QWidget *owner = nullptr);

    void SetKind(quint8 kind);
    void SetText(const QString &text);

    QLabel *ConfirmImage;
    QLabel *ErrorImage;
    QLabel *MessageImage;
    QLabel *Label1;
    QPushButton *OkBtn;
    QPushButton *CancelBtn;

public slots:
    void OkBtnClick();
    void CancelBtnClick();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QString Yes_, No_, Ok_, Error_, Message_, Question_;
};
