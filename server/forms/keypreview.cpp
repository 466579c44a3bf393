/*
 * Watches a window for F1. One filter object, owned by the window, is installed on the window, on
 * each of its widgets and on each widget added to any of them later. A non-repeated F1 release on
 * a widget of that window calls showHelp and is consumed, while other events go on to their
 * widgets.
 */
#include "server/forms/keypreview.h"

#include <QChildEvent>
#include <QKeyEvent>
#include <QWidget>

namespace server {

namespace {

class HelpKeyPreview : public QObject {
public:
    HelpKeyPreview(QWidget *window, std::function<void()> showHelp)
        : QObject(window), window_(window), showHelp_(std::move(showHelp))
    {
        watch(window);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A new child widget is watched together with the whole tree below it, so controls built
        // after the call are covered too.
        if (event->type() == QEvent::ChildAdded) {
            if (auto *child = qobject_cast<QWidget *>(static_cast<QChildEvent *>(event)->child()))
                watch(child);
        } else if (event->type() == QEvent::KeyRelease) {
            const auto *key = static_cast<QKeyEvent *>(event);
            const auto *widget = qobject_cast<QWidget *>(watched);
            // A message box or dialog opened over the window has keys of its own.
            if (key->key() == Qt::Key_F1 && !key->isAutoRepeat() && widget && widget->window() == window_) {
                showHelp_();
                return true;
            }
        }
        return false;
    }

private:
    void watch(QWidget *w)
    {
        w->installEventFilter(this);
        for (QWidget *child : w->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            watch(child);
    }

    QWidget *window_;
    std::function<void()> showHelp_;
};

} // namespace

void previewHelpKey(QWidget *window, std::function<void()> showHelp)
{
    // Parented to the window, so the filter is deleted with it; the caller keeps no handle.
    new HelpKeyPreview(window, std::move(showHelp));
}

} // namespace server
