#pragma once
// The wait window of a running report: the waiting text, the time elapsed and Cancel. The run
// keeps it open, lets events be handled between its steps and reads CancelFlag.

#include <QSize>
#include <QWidget>

class QLabel;
class QPushButton;
class QTimer;

namespace reports {

class TFormWait : public QWidget {
    Q_OBJECT
public:
    explicit TFormWait(QWidget *owner = nullptr);

    QLabel *lbl;
    QLabel *lblTime;
    QPushButton *btnCancel;
    QTimer *Timer1;

    bool CancelFlag = false;
    int Seconds = 0;
    int Minutes = 0;
    int Hours = 0;

    // "hh:mm:ss", each part with a leading "0" under 10; hours may take more digits.
    static QString ElapsedText(int hours, int minutes, int seconds);

public slots:
    void btnCancelClick();
    void Timer1Timer();

    // Sizes the window to its text: the designed 269 x 76 while the text fits in it.
    void fitText();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    // Closed by the window manager (its close box, Alt+F4): the run is cancelled as by "Cancel".
    void closeEvent(QCloseEvent *event) override;

private:
    static constexpr QSize kDesignedSize{269, 76};
    QWidget *border_ = nullptr;
};

// The wait window while a report runs; nullptr otherwise.
extern TFormWait *FormWait;

} // namespace reports
