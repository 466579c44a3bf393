#pragma once

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QFrame;

// The about dialog of all three programs; the caller sets caption, version label and memo lines.
class TFormAbout : public QDialog {
    Q_OBJECT
public:
    // title: the program's name in bold, e.g. "Сервер Ovimetra".
    explicit TFormAbout(QWidget *owner, const QString &title);

    QFrame *RzPanel1;
    QLabel *Image1;
    QPushButton *RzButton1;
    QFrame *RzPanel2;
    QLabel *RzLabel1;
    QPlainTextEdit *Memo1;
    QLabel *lblVersion;

public slots:
    void RzBitBtn1Click();

protected:
    void showEvent(QShowEvent *event) override;
};
