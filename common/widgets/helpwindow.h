#pragma once
// The programs' own help window: a text browser over the shipped help document, opened at a
// topic, with back, forward and the document's contents. Works offline, without a browser.

#include <QUrl>
#include <QWidget>

class QListWidget;
class QListWidgetItem;
class QTextBrowser;
class QToolButton;

namespace common {

class HelpWindow : public QWidget {
    Q_OBJECT
public:
    explicit HelpWindow(QWidget *parent = nullptr);

    // Opens file at the section topic (the top for an empty topic). False when the file is
    // missing or unreadable; the window is left as it was.
    bool open(const QString &file, const QString &topic);

    // The anchors of the document's sections with their titles, in document order.
    struct Section {
        QString anchor;
        QString title;
    };
    static QList<Section> sections(const QString &html);

    // Puts the heading of the section shown at the top of the text (once the window has its size).
    void scrollToSection();

    QTextBrowser *browser() const { return browser_; }
    QListWidget *contents() const { return contents_; }
    QToolButton *backButton() const { return back_; }
    QToolButton *forwardButton() const { return forward_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    // Closed, the window gives the keyboard back to the window help was asked for in.
    void hideEvent(QHideEvent *event) override;

private:
    void fillContents(const QString &html);
    void scrollToSection(const QString &fragment);
    void padEnd();
    // The top of the anchor's line in document coordinates; -1 when the document lacks it.
    int anchorTop(const QString &anchor) const;
    void highlightShown();
    // Shows the section of a contents item.
    void showItem(QListWidgetItem *item);

    QTextBrowser *browser_;
    QListWidget *contents_;
    QToolButton *back_;
    QToolButton *forward_;
    QUrl document_;
    QList<Section> sections_;
};

// Makes help::showTopic open the help window; a missing document gives the error box.
void installHelpWindow();
// The help window once help was shown, else nullptr.
HelpWindow *helpWindow();

} // namespace common
