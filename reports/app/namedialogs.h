#pragma once
// The two small dialogs of the saved definitions: the list of names to rename or delete, and
// the entry of a name. The caller sets their captions and button texts.

#include "common/language.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace reports {

class TFormNamesReport : public QDialog {
    Q_OBJECT
public:
    explicit TFormNamesReport(QWidget *owner = nullptr);

    QListWidget *ListNames;
    QPushButton *btnOk, *btnCancel;

    // The selected name; empty when none is selected.
    QString SelectedName() const;

protected:
    void keyReleaseEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
};

class TFormEnterName : public QDialog {
    Q_OBJECT
public:
    explicit TFormEnterName(QWidget *owner = nullptr);

    // The caption, label and buttons of the name entry from the program's texts.
    void setTexts(const common::InterfaceTexts &texts);

    QLabel *lbl;
    QLineEdit *txtName;   // at most 50 characters
    QPushButton *btnOk, *btnCancel;

protected:
    void showEvent(QShowEvent *event) override;
};

} // namespace reports
