#pragma once
// F1 as the desktop delivers it: to the focused widget of the active window, with the focus put in
// each kind of control the window has (text box, spin box, list, grid, button, check box), one
// after another. Every press must open the window's help topic.

#include "platform/help/help.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextEdit>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Records the topics help::showTopic is asked for while it lives.
class HelpTopicRecorder {
public:
    HelpTopicRecorder()
    {
        help::setRecorder([this](const QString &, const QString &topic) { topics_ << topic; });
    }
    ~HelpTopicRecorder() { help::setRecorder({}); }
    HelpTopicRecorder(const HelpTopicRecorder &) = delete;
    HelpTopicRecorder &operator=(const HelpTopicRecorder &) = delete;

    QStringList take() { return std::exchange(topics_, {}); }

private:
    QStringList topics_;
};

namespace f1walk {

// The line edit inside a spin box or an editable combo box is that control's, not a text box.
inline bool ownedByCompound(QWidget *w)
{
    QWidget *p = w->parentWidget();
    return qobject_cast<QAbstractSpinBox *>(p) || qobject_cast<QComboBox *>(p);
}

// The control kinds tried, each by the first visible, enabled control of that kind that takes focus.
inline const std::vector<std::pair<const char *, std::function<bool(QWidget *)>>> &kinds()
{
    static const std::vector<std::pair<const char *, std::function<bool(QWidget *)>>> list = {
        {"text box", [](QWidget *w) { return (qobject_cast<QLineEdit *>(w) && !ownedByCompound(w))
                                                 || qobject_cast<QTextEdit *>(w) || qobject_cast<QPlainTextEdit *>(w); }},
        {"spin box", [](QWidget *w) { return qobject_cast<QAbstractSpinBox *>(w) != nullptr; }},
        {"list", [](QWidget *w) { return qobject_cast<QComboBox *>(w) != nullptr; }},
        {"grid", [](QWidget *w) { return qobject_cast<QAbstractItemView *>(w) != nullptr; }},
        {"button", [](QWidget *w) { return qobject_cast<QAbstractButton *>(w) != nullptr; }},
    };
    return list;
}

inline bool canFocus(QWidget *w)
{
    return w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus);
}

} // namespace f1walk

// Shows and activates the window, then presses F1 from each kind of control it has. Returns what
// went wrong, one line a control ("button 'btnOk': opened 'Tuning'"), empty when every press
// opened `topic`; `tried` receives the kinds that were tried.
inline std::string pressF1FromEveryKindOfControl(QWidget &window, const QString &topic, HelpTopicRecorder &help,
                                                QStringList *tried = nullptr)
{
    QStringList faults;
    if (!window.isVisible())
        window.show();
    window.activateWindow();
    if (!QTest::qWaitForWindowActive(&window, 2000))
        return "the window did not become active";
    help.take();
    for (const auto &[kind, matches] : f1walk::kinds()) {
        QWidget *control = nullptr;
        for (QWidget *w : window.findChildren<QWidget *>()) {
            // The view inside a combo box belongs to the list, not to a grid.
            if (matches(w) && f1walk::canFocus(w) && w->window() == &window) {
                control = w;
                break;
            }
        }
        if (!control)
            continue;
        if (tried)
            *tried << QString::fromLatin1(kind);
        control->setFocus(Qt::TabFocusReason);
        QWidget *focused = QApplication::focusWidget();
        const QString name = QStringLiteral("%1 '%2'").arg(QString::fromLatin1(kind),
                                                         control->objectName().isEmpty()
                                                             ? QString::fromLatin1(control->metaObject()->className())
                                                             : control->objectName());
        if (!focused) {
            faults << name + QStringLiteral(": took no focus");
            continue;
        }
        QTest::keyPress(focused, Qt::Key_F1);
        if (QApplication::focusWidget())
            QTest::keyRelease(QApplication::focusWidget(), Qt::Key_F1);
        const QStringList shown = help.take();
        if (shown != QStringList {topic})
            faults << name + QStringLiteral(": opened '") + shown.join(QStringLiteral("', '")) + QStringLiteral("'");
    }
    return faults.join(QStringLiteral("; ")).toStdString();
}

} // namespace testsupport
