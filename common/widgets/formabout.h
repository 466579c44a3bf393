#pragma once

#include <QDialog>
#include <QStringList>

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

    // Shows the dialog modally over owner: title in bold, caption, versionLabel followed by the
    // product version, and the memo's lines.
    static void Execute(QWidget *owner, const QString &title, const QString &caption, const QString &versionLabel,
                        const QStringList &memo);

public slots:
    void RzBitBtn1Click();

    // Grown below the designed size where the memo's lines need more room.
    void setVisible(bool visible) override;

protected:
    void showEvent(QShowEvent *event) override;
};
