#include "common/widgets/helpwindow.h"

#include "common/functions.h"
#include "common/widgets/dialogs.h"
#include "common/widgets/modal.h"
#include "common/widgets/windowplace.h"
#include "platform/help/help.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHideEvent>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPointer>
#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QRegularExpression>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextFrame>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <optional>

namespace common {
namespace {

QPointer<HelpWindow> &window()
{
    static QPointer<HelpWindow> w;
    return w;
}

// The window help was last asked for in, with its focused control.
std::optional<FocusReturn> &askedFrom()
{
    static std::optional<FocusReturn> f;
    return f;
}

bool english()
{
    return help::language().compare(QStringLiteral("_Eng"), Qt::CaseInsensitive) == 0;
}

QString missingMessage(const QString &file)
{
    const QString shown = QDir::toNativeSeparators(file);
    return english() ? QStringLiteral("The help file \"%1\" is not found.").arg(shown)
                     : QStringLiteral("Файл справки \"%1\" не найден.").arg(shown);
}

} // namespace

HelpWindow::HelpWindow(QWidget *parent) : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("HelpWindow"));
    resize(820, 560);
    back_ = new QToolButton(this);
    back_->setObjectName(QStringLiteral("btnBack"));
    back_->setArrowType(Qt::LeftArrow);
    back_->setShortcut(QKeySequence::Back);
    back_->setEnabled(false);
    forward_ = new QToolButton(this);
    forward_->setObjectName(QStringLiteral("btnForward"));
    forward_->setArrowType(Qt::RightArrow);
    forward_->setShortcut(QKeySequence::Forward);
    forward_->setEnabled(false);
    contents_ = new QListWidget(this);
    contents_->setObjectName(QStringLiteral("Contents"));
    browser_ = new QTextBrowser(this);
    browser_->setObjectName(QStringLiteral("Browser"));
    browser_->setOpenExternalLinks(true);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(back_);
    buttons->addWidget(forward_);
    buttons->addStretch();
    auto *split = new QSplitter(this);
    split->addWidget(contents_);
    split->addWidget(browser_);
    split->setStretchFactor(1, 3);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addWidget(split);

    connect(back_, &QToolButton::clicked, browser_, &QTextBrowser::backward);
    connect(forward_, &QToolButton::clicked, browser_, &QTextBrowser::forward);
    connect(browser_, &QTextBrowser::backwardAvailable, back_, &QToolButton::setEnabled);
    connect(browser_, &QTextBrowser::forwardAvailable, forward_, &QToolButton::setEnabled);
    connect(contents_, &QListWidget::itemActivated, this, &HelpWindow::showItem);
    connect(contents_, &QListWidget::itemClicked, this, &HelpWindow::showItem);
    // The highlight moved by the keys shows its section at once: highlight and text agree. The
    // highlight that follows scrolling is set with the signals blocked.
    connect(contents_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem *item) {
        if (item)
            showItem(item);
    });
    // source() names the new page only once this signal is handled.
    connect(browser_, &QTextBrowser::sourceChanged, this,
            [this](const QUrl &url) { scrollToSection(url.fragment()); });
    connect(browser_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { highlightShown(); });
    browser_->viewport()->installEventFilter(this);

    auto *close = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(close, &QShortcut::activated, this, &QWidget::close);
}

void HelpWindow::showItem(QListWidgetItem *item)
{
    QUrl url = document_;
    url.setFragment(item->data(Qt::UserRole).toString());
    // The section shown already is scrolled to its heading again, without a second history entry.
    if (browser_->source() == url)
        scrollToSection(url.fragment());
    else
        browser_->setSource(url);
}

bool HelpWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == browser_->viewport() && event->type() == QEvent::Resize)
        padEnd();
    return QWidget::eventFilter(watched, event);
}

void HelpWindow::scrollToSection()
{
    scrollToSection(browser_->source().fragment());
}

void HelpWindow::scrollToSection(const QString &fragment)
{
    padEnd();
    // Scrolled again now that the end is padded and the text laid out at the window's width.
    if (!fragment.isEmpty())
        browser_->scrollToAnchor(fragment);
    highlightShown();
}

void HelpWindow::padEnd()
{
    // Room below the last line, a view high, so that any section can scroll to the top.
    QTextFrame *root = browser_->document()->rootFrame();
    QTextFrameFormat format = root->frameFormat();
    const qreal pad = browser_->viewport()->height();
    if (format.bottomMargin() != pad) {
        format.setBottomMargin(pad);
        root->setFrameFormat(format);
    }
}

int HelpWindow::anchorTop(const QString &anchor) const
{
    const QTextDocument *document = browser_->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.charFormat().anchorNames().contains(anchor))
                continue;
            const QRectF r = document->documentLayout()->blockBoundingRect(block);
            const QTextLine line = block.layout()->lineForTextPosition(fragment.position() - block.position());
            return qRound(r.top() + (line.isValid() ? line.y() : 0));
        }
    return -1;
}

void HelpWindow::highlightShown()
{
    // The section whose heading is the last one at or above the top of the view; at the top of
    // the document (the introduction) the first.
    const int top = browser_->verticalScrollBar()->value();
    int shown = sections_.isEmpty() ? -1 : 0;
    for (int i = 0; i < sections_.size(); ++i) {
        const int y = anchorTop(sections_[i].anchor);
        if (y >= 0 && y <= top + 2)
            shown = i;
    }
    if (contents_->currentRow() != shown) {
        const QSignalBlocker block(contents_);
        contents_->setCurrentRow(shown);
    }
}

QList<HelpWindow::Section> HelpWindow::sections(const QString &html)
{
    // A section: <h2><a name="Topic">Title</a></h2>
    static const QRegularExpression heading(
        QStringLiteral(R"re(<h2[^>]*>\s*<a\s+name="([^"]+)"\s*>(.*?)</a>)re"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    QList<Section> found;
    for (auto it = heading.globalMatch(html); it.hasNext();) {
        const auto m = it.next();
        QTextDocument title;
        title.setHtml(m.captured(2));
        found.append({m.captured(1), title.toPlainText().simplified()});
    }
    return found;
}

void HelpWindow::fillContents(const QString &html)
{
    contents_->clear();
    sections_ = sections(html);
    for (const Section &s : sections_) {
        auto *item = new QListWidgetItem(s.title, contents_);
        item->setData(Qt::UserRole, s.anchor);
    }
}

bool HelpWindow::open(const QString &file, const QString &topic)
{
    QFile f(file);
    if (!QFileInfo(file).isFile() || !f.open(QIODevice::ReadOnly))
        return false;
    const QUrl document = QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath());
    if (document != document_) {
        document_ = document;
        fillContents(QString::fromUtf8(f.readAll()));
        browser_->clearHistory();
    }
    QUrl url = document_;
    if (!topic.isEmpty())
        url.setFragment(topic);
    browser_->setSource(url);
    if (!topic.isEmpty())
        browser_->scrollToAnchor(topic);
    setWindowTitle(browser_->documentTitle());
    return true;
}

void installHelpWindow()
{
    help::setViewer([](const QString &file, const QString &topic) {
        if (!window())
            window() = new HelpWindow;   // the application deletes it with its other windows
        HelpWindow *w = window();
        if (!w->open(file, topic)) {
            ShowError(missingMessage(file));
            return;
        }
        // Help asked for in a modal dialog stands over that dialog and is not blocked by it:
        // the dialog is its transient parent. Asked for elsewhere, it stands alone.
        QWidget *modal = QApplication::activeModalWidget();
        w->winId();
        w->windowHandle()->setTransientParent(modal && modal != w ? modal->windowHandle() : nullptr);
        const QRect area = screenWorkArea();
        keepInside(w, area);
        // The first showing in the middle; later ones where the operator left it.
        if (!w->property("placed").toBool()) {
            centreIn(w, area);
            w->setProperty("placed", true);
        }
        if (QApplication::activeWindow() != w)
            askedFrom().emplace(w);
        if (w->isMinimized())
            w->showNormal();   // F1 brings back a help window the operator minimised
        w->show();
        keepInside(w, area);   // the frame may be known only now
        w->scrollToSection();  // the text is laid out at the shown window's width only now
        w->raise();
        w->activateWindow();
    });
}

void HelpWindow::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous() && askedFrom()) {
        askedFrom()->back();
        askedFrom().reset();
    }
}

HelpWindow *helpWindow()
{
    return window();
}

} // namespace common
