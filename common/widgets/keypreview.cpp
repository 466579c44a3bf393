#include "common/widgets/keypreview.h"

#include "platform/help/help.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

namespace common {
namespace {

// Watches the application's key events for those sent to the form's own widgets.
class HelpKey : public QObject {
public:
    HelpKey(QWidget *form, std::function<void()> onHelp) : QObject(form), form_(form), onHelp_(std::move(onHelp))
    {
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride)
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() != Qt::Key_F1 || !watched->isWidgetType() || !ours(static_cast<QWidget *>(watched)))
            return false;
        // Taken here, so no shortcut and no control acts on it, and the form sees it once.
        key->accept();
        if (type == QEvent::KeyRelease && !key->isAutoRepeat())
            onHelp_();
        return true;
    }

private:
    // The form, its controls and their pop-ups (a combo box's list is a window of its own).
    bool ours(const QWidget *w) const
    {
        for (; w; w = w->parentWidget()) {
            if (w == form_)
                return true;
            if (w->isWindow() && w->windowType() != Qt::Popup)
                return false;
        }
        return false;
    }

    QWidget *form_;
    std::function<void()> onHelp_;
};

} // namespace

void helpOnF1(QWidget *form, std::function<void()> onHelp)
{
    new HelpKey(form, std::move(onHelp));
}

void helpOnF1(QWidget *form, const QString &program, std::function<QString()> topic)
{
    helpOnF1(form, [program, topic = std::move(topic)] { help::showTopic(program, topic()); });
}

} // namespace common
