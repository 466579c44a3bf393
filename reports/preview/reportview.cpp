#include "reports/preview/reportview.h"

#include "common/functions.h"
#include "common/widgets/dialogs.h"
#include "common/widgets/keypreview.h"
#include "common/widgets/glyphicon.h"
#include "common/widgets/modal.h"
#include "platform/ini/inifile.h"
#include "reports/export/reportexport.h"
#include "reports/preview/reportpaint.h"

#include <QActionGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGraphicsView>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMimeDatabase>
#include <QPageSetupDialog>
#include <QPointer>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QScopeGuard>
#include <QSet>
#include <QShortcut>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>

#include <algorithm>
#include <limits>

#include <stdexcept>

namespace reports {
namespace {
bool previewOpen = false;
QPointer<QDialog> shownPreview;
const ReportDocument *shownDocument = nullptr;

QString toolkitText(const char *source)
{
    return QCoreApplication::translate("QPrintPreviewDialog", source);
}

// The report component's preview window, worked from the keyboard as well as with the mouse: Tab
// reaches every toolbar button (its name shown as it takes the focus) besides the zoom and page
// boxes and the page, Space or Enter presses the button, Ctrl+P prints, Ctrl and + or - zoom,
// and F10, Shift+F10 or the menu key open a menu of every toolbar command, each with a letter.
// Printing (to a printer or to a PDF file) returns to the preview: the toolkit's preview
// accepts, and so closes, once it has printed. Print and page setup go through the modal seam,
// which gives the keyboard back.
class PreviewWindow : public QPrintPreviewDialog {
public:
    // exportReport: the Export command's work; its button stands beside printing.
    // lazy: pages shown as they are looked at, printed by printLazy; nullptr: the toolkit's own.
    PreviewWindow(QPrinter *printer, QWidget *parent, const QString &exportText, std::function<void()> exportReport,
                  PageSource *lazy = nullptr, std::function<void(QPrinter &)> printLazy = {})
        : QPrintPreviewDialog(printer, parent), printLazy_(std::move(printLazy))
    {
        bar_ = findChild<QToolBar *>();
        page_ = findChild<QPrintPreviewWidget *>();
        if (!bar_ || !page_)
            return;
        if (lazy)
            takeThePages(*lazy);
        export_ = new QAction(common::GlyphIcon("X", 0xff1d6f42), exportText, this);
        export_->setObjectName(QStringLiteral("actionExport"));
        export_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
        export_->setShortcutContext(Qt::WindowShortcut);
        connect(export_, &QAction::triggered, this, std::move(exportReport));
        for (QAction *a : bar_->actions()) {
            const QString text = a->text();
            if (text == toolkitText("Print"))
                print_ = a;
            else if (text == toolkitText("Page setup"))
                setup_ = a;
            else if (text == toolkitText("Portrait"))
                portrait_ = a;
            else if (text == toolkitText("Landscape"))
                landscape_ = a;
        }
        if (print_) {
            disconnect(print_, nullptr, this, nullptr);
            connect(print_, &QAction::triggered, this, &PreviewWindow::print);
            print_->setShortcut(QKeySequence::Print);
            print_->setShortcutContext(Qt::WindowShortcut);
        }
        if (setup_) {
            disconnect(setup_, nullptr, this, nullptr);
            connect(setup_, &QAction::triggered, this, &PreviewWindow::pageSetup);
        }
        // Right after Print, else at the end.
        const QList<QAction *> actions = bar_->actions();
        const qsizetype at = print_ ? actions.indexOf(print_) + 1 : actions.size();
        bar_->insertAction(at < actions.size() ? actions[at] : nullptr, export_);
        takeTheKeyboard();
    }

    void accept() override {}

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        // Enter presses the focused toolbar button, as Space does.
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
            && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            if (auto *button = qobject_cast<QToolButton *>(focusWidget()); button && button->isEnabled()) {
                event->accept();
                button->click();
                return;
            }
        }
        QPrintPreviewDialog::keyPressEvent(event);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A button reached from the keyboard shows its name: the toolbar has pictures only.
        if (event->type() == QEvent::FocusIn) {
            const auto reason = static_cast<QFocusEvent *>(event)->reason();
            auto *button = qobject_cast<QToolButton *>(watched);
            if (button && (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason))
                QToolTip::showText(button->mapToGlobal(QPoint(0, button->height())), button->toolTip(), button);
        }
        return QPrintPreviewDialog::eventFilter(watched, event);
    }

private:
    void takeTheKeyboard()
    {
        QList<QWidget *> order;
        for (QAction *a : bar_->actions()) {
            QWidget *w = bar_->widgetForAction(a);
            if (!w || !a->isVisible())
                continue;
            if (auto *button = qobject_cast<QToolButton *>(w)) {
                button->setFocusPolicy(Qt::TabFocus);
                button->installEventFilter(this);
                QString tip = a->text();
                if (!a->shortcut().isEmpty())
                    tip += QStringLiteral(" (") + a->shortcut().toString(QKeySequence::NativeText) + u')';
                button->setToolTip(tip);
                order << button;
                addCommand(a, button);
            } else if (qobject_cast<QComboBox *>(w)) {
                order << w;   // the zoom box
            } else if (auto *edit = w->findChild<QLineEdit *>()) {
                order << edit;   // the page number box
            }
            if (a->isSeparator())
                commands_.addSeparator();
        }
        if (QWidget *view = view_ ? static_cast<QWidget *>(view_) : page_->findChild<QGraphicsView *>()) {
            order << view;
            view->setContextMenuPolicy(Qt::CustomContextMenu);
            connect(view, &QWidget::customContextMenuRequested, this,
                    [this, view](const QPoint &at) { commands_.popup(view->mapToGlobal(at)); });
        }
        for (qsizetype i = 1; i < order.size(); ++i)
            setTabOrder(order[i - 1], order[i]);
        underlineLetters();

        // Zooming is bound to its buttons' clicks (they repeat while held).
        const auto clickOn = [this](const char *name) {
            for (QAction *a : bar_->actions()) {
                if (a->text() == toolkitText(name)) {
                    if (auto *button = qobject_cast<QToolButton *>(bar_->widgetForAction(a)))
                        return button;
                }
            }
            return static_cast<QToolButton *>(nullptr);
        };
        const struct {
            QKeySequence keys;
            const char *button;
        } zooms[] = {{QKeySequence::ZoomIn, "Zoom in"},
                     {QKeySequence(Qt::CTRL | Qt::Key_Equal), "Zoom in"},
                     {QKeySequence::ZoomOut, "Zoom out"}};
        for (const auto &z : zooms) {
            if (QToolButton *button = clickOn(z.button))
                connect(new QShortcut(z.keys, this), &QShortcut::activated, button, &QToolButton::click);
        }
        for (const QKeySequence &keys : {QKeySequence(Qt::Key_F10), QKeySequence(Qt::SHIFT | Qt::Key_F10),
                                         QKeySequence(Qt::Key_Menu)})
            connect(new QShortcut(keys, this), &QShortcut::activated, this, &PreviewWindow::showCommands);
        // Page Up and Page Down turn the pages, Home and End (also with Ctrl) go to the first and
        // the last; in the page number box Home and End stay the box's own.
        const struct {
            QKeySequence keys;
            int page;   // 0: the first, -1: the last, else a step from the current one
            bool step;
        } turns[] = {{QKeySequence(Qt::Key_PageDown), 1, true},        {QKeySequence(Qt::Key_PageUp), -1, true},
                     {QKeySequence(Qt::Key_Home), 0, false},           {QKeySequence(Qt::Key_End), -1, false},
                     {QKeySequence(Qt::CTRL | Qt::Key_Home), 0, false}, {QKeySequence(Qt::CTRL | Qt::Key_End), -1, false}};
        for (const auto &t : turns) {
            connect(new QShortcut(t.keys, this), &QShortcut::activated, this, [this, t] {
                if (view_) {   // the paged view knows the last page only once it is laid out
                    if (t.step)
                        t.page > 0 ? view_->nextPage() : view_->previousPage();
                    else
                        t.page == 0 ? view_->firstPage() : view_->lastPage();
                    return;
                }
                const int last = page_->pageCount();
                const int to = t.step ? page_->currentPage() + t.page : t.page == 0 ? 1 : last;
                if (last > 0)
                    page_->setCurrentPage(std::clamp(to, 1, last));
            });
        }
    }

    // The menu's item for a toolbar button: the same name, state and effect.
    void addCommand(QAction *a, QToolButton *button)
    {
        QString text = a->text();
        if (!a->shortcut().isEmpty())
            text += u'\t' + a->shortcut().toString(QKeySequence::NativeText);
        QAction *item = commands_.addAction(a->icon(), text);
        item->setCheckable(a->isCheckable());
        connect(&commands_, &QMenu::aboutToShow, item, [a, item] {
            item->setEnabled(a->isEnabled());
            item->setChecked(a->isChecked());
        });
        // Through the button: the zoom buttons act on their clicks only.
        connect(item, &QAction::triggered, button, [button] { button->click(); });
    }

    // Each command of the menu gets a letter of its own, underlined, that chooses it: the first
    // letter of one of its words where it can, else any of its letters.
    void underlineLetters()
    {
        QSet<QChar> used;
        for (QAction *item : commands_.actions()) {
            if (item->isSeparator())
                continue;
            QString name = item->text().section(u'\t', 0, 0);
            const QString rest = item->text().mid(name.size());
            qsizetype at = -1;
            for (int pass = 0; pass < 2 && at < 0; ++pass) {
                for (qsizetype i = 0; i < name.size() && at < 0; ++i) {
                    const bool wordStart = i == 0 || !name[i - 1].isLetter();
                    if (name[i].isLetter() && (pass == 1 || wordStart) && !used.contains(name[i].toLower()))
                        at = i;
                }
            }
            if (at < 0)
                continue;
            used.insert(name[at].toLower());
            name.insert(at, u'&');
            item->setText(name + rest);
        }
    }

    void showCommands()
    {
        const QWidget *at = focusWidget() && focusWidget() != page_ ? focusWidget() : bar_;
        commands_.popup(at->mapToGlobal(QPoint(0, at->height())));
    }

    void print()
    {
        QPrintDialog dialog(printer(), this);
        if (common::execModal(dialog) != QDialog::Accepted)
            return;
        if (view_)
            printLazy_(*printer());
        else
            page_->print();
    }

    void pageSetup()
    {
        QPageSetupDialog dialog(printer(), this);
        if (common::execModal(dialog) != QDialog::Accepted)
            return;
        // The paper, its orientation or margins may have changed.
        QAction *orientation = printer()->pageLayout().orientation() == QPageLayout::Landscape ? landscape_ : portrait_;
        if (orientation)
            orientation->setChecked(true);
        page_->updatePreview();
    }

    // The pages of any length: the toolkit's page widget stays, hidden and empty, and its
    // commands (pages, zoom, the page box) go to a view that paints only the pages in sight.
    void takeThePages(PageSource &source)
    {
        auto *shell = qobject_cast<QMainWindow *>(page_->parentWidget());
        if (!shell)
            return;
        disconnect(page_, nullptr, this, nullptr);
        for (QActionGroup *group : findChildren<QActionGroup *>())
            disconnect(group, nullptr, this, nullptr);
        shell->takeCentralWidget();
        page_->setParent(this);
        page_->hide();
        view_ = new PagedView(source, shell);
        view_->setObjectName(QStringLiteral("pages"));
        shell->setCentralWidget(view_);
        view_->setFocus();
        for (QAction *a : bar_->actions()) {
            const QString text = a->text();
            const auto on = [&](const char *name, auto slot) {
                if (text == toolkitText(name))
                    connect(a, &QAction::triggered, view_, slot);
                return text == toolkitText(name);
            };
            if (on("First page", &PagedView::firstPage))
                first_ = a;
            else if (on("Previous page", &PagedView::previousPage))
                previous_ = a;
            else if (on("Next page", &PagedView::nextPage))
                next_ = a;
            else if (on("Last page", &PagedView::lastPage))
                last_ = a;
            else if (on("Fit width", &PagedView::fitWidth) || on("Fit page", &PagedView::fitPage)) {
                fits_ << a;
                a->setChecked(text == toolkitText("Fit width"));   // the view's start
            } else if (text == toolkitText("Zoom in") || text == toolkitText("Zoom out")) {
                QWidget *button = bar_->widgetForAction(a);
                disconnect(button, nullptr, this, nullptr);
                const double by = text == toolkitText("Zoom in") ? 1.25 : 0.8;
                connect(qobject_cast<QToolButton *>(button), &QToolButton::clicked, view_, [this, by] {
                    for (QAction *fit : std::as_const(fits_))
                        fit->setChecked(false);
                    view_->zoomBy(by);
                });
            } else if (text == toolkitText("Portrait") || text == toolkitText("Landscape") || text == toolkitText("Page setup")
                       || text == toolkitText("Show single page") || text == toolkitText("Show facing pages")
                       || text == toolkitText("Show overview of all pages")) {
                // The report's paper is its own, and its pages are read one under another.
                a->setVisible(false);
            } else if (auto *combo = qobject_cast<QComboBox *>(bar_->widgetForAction(a))) {
                zoom_ = combo;
            } else if (QWidget *w = bar_->widgetForAction(a); w && w->findChild<QLineEdit *>()) {
                pageBox_ = w->findChild<QLineEdit *>();
                pageLabel_ = w->findChild<QLabel *>();
            }
        }
        if (pageBox_) {
            disconnect(pageBox_, nullptr, this, nullptr);
            pageBox_->setValidator(new QIntValidator(1, std::numeric_limits<int>::max(), pageBox_));
            connect(pageBox_, &QLineEdit::editingFinished, view_, [this] { view_->goToPage(pageBox_->text().toInt() - 1); });
        }
        if (zoom_) {
            disconnect(zoom_, nullptr, this, nullptr);
            if (zoom_->lineEdit())
                disconnect(zoom_->lineEdit(), nullptr, this, nullptr);
            const auto zoomTo = [this](const QString &text) {
                bool ok = false;
                const double percent = QString(text).remove(u'%').trimmed().toDouble(&ok);
                if (ok && percent > 0) {
                    for (QAction *fit : std::as_const(fits_))
                        fit->setChecked(false);
                    view_->setZoom(percent / 100);
                }
            };
            connect(zoom_, &QComboBox::textActivated, view_, zoomTo);
            if (zoom_->lineEdit())
                connect(zoom_->lineEdit(), &QLineEdit::editingFinished, view_, [this, zoomTo] { zoomTo(zoom_->currentText()); });
        }
        connect(view_, &PagedView::pagesChanged, this, &PreviewWindow::showPlace);
        connect(view_, &PagedView::currentPageChanged, this, &PreviewWindow::showPlace);
        connect(view_, &PagedView::zoomChanged, this, [this](double zoom) {
            if (zoom_)
                zoom_->setEditText(QString::number(qRound(zoom * 1000) / 10.0) + u'%');
        });
        showPlace();
    }

    // The page box and "/ pages" (with "…" while more are laid out), the page commands that apply.
    void showPlace()
    {
        const int page = view_->currentPage(), known = view_->pagesKnown();
        const bool complete = view_->complete();
        if (pageBox_ && !pageBox_->hasFocus())
            pageBox_->setText(QString::number(page + 1));
        if (pageLabel_)
            pageLabel_->setText(QStringLiteral("/ %1%2").arg(known).arg(complete ? QString() : QStringLiteral("…")));
        for (QAction *a : {first_, previous_})
            if (a)
                a->setEnabled(page > 0);
        for (QAction *a : {next_, last_})
            if (a)
                a->setEnabled(page + 1 < known || !complete);
    }

    QToolBar *bar_ = nullptr;
    QPrintPreviewWidget *page_ = nullptr;
    PagedView *view_ = nullptr;
    std::function<void(QPrinter &)> printLazy_;
    QAction *first_ = nullptr, *previous_ = nullptr, *next_ = nullptr, *last_ = nullptr;
    QList<QAction *> fits_;
    QComboBox *zoom_ = nullptr;
    QLineEdit *pageBox_ = nullptr;
    QLabel *pageLabel_ = nullptr;
    QAction *print_ = nullptr, *setup_ = nullptr, *portrait_ = nullptr, *landscape_ = nullptr;
    QAction *export_ = nullptr;
    QMenu commands_{this};
};

} // namespace

namespace {
// The last export's folder and form, in the program's settings file.
const QString kExport = QStringLiteral("EXPORT");
const QString kFolder = QStringLiteral("FOLDER");
const QString kForm = QStringLiteral("FORM");

// The file dialog's kinds of file by the name alone: the toolkit's own provider reads the start of
// every file listed, and a file of /proc or /dev read so can block the program for good.
class NameOnlyIcons : public QFileIconProvider {
public:
    QString type(const QFileInfo &info) const override
    {
        return QMimeDatabase().mimeTypeForFile(info, QMimeDatabase::MatchExtension).comment();
    }
};
} // namespace

bool exportReport(const ReportDocument &doc, const ExportSettings &settings, QWidget *parent)
{
    return exportFile([&doc](exporting::Format f) { return exporting::proposedFileName(doc.text, f); },
                      [&doc, &settings](const QString &path, exporting::Format f, exporting::Failure *why) {
                          return exporting::write(path, f, exporting::sheetOf(doc.text, doc.rows), settings.separator, why);
                      },
                      settings, parent);
}

bool exportFile(const std::function<QString(exporting::Format)> &proposedName,
                const std::function<bool(const QString &, exporting::Format, exporting::Failure *)> &write,
                const ExportSettings &settings, QWidget *parent)
{
    using exporting::Format;
    const EngineTexts &t = settings.texts;
    const QString xlsxFilter = t(QStringLiteral("xp2")), csvFilter = t(QStringLiteral("xp3"));
    QString folder, form;
    if (!settings.configFile.isEmpty()) {
        try {
            const ini::IniFile config(settings.configFile);
            folder = config.readString(kExport, kFolder, QString());
            form = config.readString(kExport, kForm, QString());
        } catch (const ini::IniError &) {
            // Nothing remembered: the home folder and the workbook.
        }
    }
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QDir::homePath();
    Format format = form.compare(QLatin1String("csv"), Qt::CaseInsensitive) == 0 ? Format::Csv : Format::Xlsx;
    // What the file dialog shows: the name offered, then the name as last typed.
    QString shown = QDir(folder).filePath(proposedName(format));

    NameOnlyIcons icons;   // outlives the dialog
    for (;;) {
        // The toolkit's own dialog, the same on every desktop and answerable in tests.
        QFileDialog dialog(parent, t(QStringLiteral("xp1")).remove(QStringLiteral("...")).remove(QChar(0x2026)));
        dialog.setObjectName(QStringLiteral("ExportDialog"));
        dialog.setIconProvider(&icons);
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        // Asked below, in the program's words and through the seam.
        dialog.setOption(QFileDialog::DontConfirmOverwrite);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setNameFilters({xlsxFilter, csvFilter});
        dialog.selectNameFilter(format == Format::Csv ? csvFilter : xlsxFilter);
        // A name typed into a folder that does not exist stays whole in the name box.
        const bool inFolder = QFileInfo(QFileInfo(shown).absolutePath()).isDir();
        dialog.setDirectory(inFolder ? QFileInfo(shown).absolutePath() : folder);
        dialog.selectFile(QFileInfo(shown).fileName());
        // Tab goes from the name to the form, as the eye does.
        auto *nameEdit = dialog.findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        auto *formBox = dialog.findChild<QComboBox *>(QStringLiteral("fileTypeCombo"));
        if (nameEdit && !inFolder)
            nameEdit->setText(shown);
        if (nameEdit && formBox)
            QWidget::setTabOrder(nameEdit, formBox);
        // Another form chosen: the name in the box follows it.
        if (nameEdit) {
            QObject::connect(&dialog, &QFileDialog::filterSelected, nameEdit, [nameEdit, &xlsxFilter](const QString &filter) {
                const QString suffix = filter == xlsxFilter ? QStringLiteral("xlsx") : QStringLiteral("csv");
                const QString name = nameEdit->text();
                if (exporting::formatOf(name))
                    nameEdit->setText(QFileInfo(name).completeBaseName() + u'.' + suffix);
            });
        }
        if (common::execModal(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return false;
        const QString typed = dialog.selectedFiles().constFirst();
        QString chosen = typed;
        // A name typed with the extension of a form is saved in that form; any other name gets
        // the extension of the form chosen in the list.
        if (const auto typedForm = exporting::formatOf(chosen); typedForm == Format::Xlsx || typedForm == Format::Csv) {
            format = *typedForm;
        } else {
            format = dialog.selectedNameFilter() == csvFilter ? Format::Csv : Format::Xlsx;
            chosen += exporting::extensionOf(format);
        }
        shown = chosen;
        if (QFileInfo(chosen).isDir())
            continue;
        // The boxes belong to the preview: over the main window they would raise it above the report.
        if (QFileInfo::exists(chosen) && !common::AskConfirm(t(QStringLiteral("xp8")).arg(chosen), parent))
            continue;
        exporting::Failure why;
        if (!write(chosen, format, &why)) {
            common::ShowError(exporting::refusal(t, chosen, why), parent);
            // Another name or folder may do: back to the file dialog with the name as typed.
            shown = typed;
            continue;
        }
        break;
    }

    // Only a folder that took the file is worth offering again.
    if (!settings.configFile.isEmpty()) {
        try {
            ini::IniFile(settings.configFile)
                .writeStrings({{kExport, kFolder, QFileInfo(shown).absolutePath()},
                               {kExport, kForm, format == Format::Csv ? QStringLiteral("csv") : QStringLiteral("xlsx")}});
        } catch (const ini::IniError &) {
            // Only a convenience for the next export: the report itself is what matters.
        }
    }
    return true;
}

void sizePreview(QPrintPreviewDialog &dialog, const QRect &area)
{
    // Large enough to read a page: most of the work area's height, a page's width and more,
    // the page fitted to the width; centred in the work area.
    const int width = std::min(area.width() * 9 / 10, 920);
    const int height = area.height() * 9 / 10;
    dialog.resize(width, height);
    dialog.move(area.x() + (area.width() - width) / 2, area.y() + (area.height() - height) / 2 - 10);
    if (auto *widget = dialog.findChild<QPrintPreviewWidget *>())
        widget->setZoomMode(QPrintPreviewWidget::FitToWidth);
}

TReportView::TReportView(const QString &dir, const PreviewText &text, const QString &openError, QObject *owner)
    : QObject(owner), doc_(loadReportDocument(dir, text, openError))
{
    setObjectName(QStringLiteral("ReportView"));
}

TReportView::~TReportView() = default;

bool TReportView::PreviewOpen()
{
    return previewOpen;
}

const ReportDocument *TReportView::ShownDocument()
{
    return shownDocument;
}

bool TReportView::Preview(QWidget *parent)
{
    shownDocument = &doc_;
    const auto ended = qScopeGuard([] { shownDocument = nullptr; });
    showPreview({doc_.text.title, [](QPrinter &printer) { paint::setReportPage(printer); },
                 [this](QPrinter &target) { paint::printReport(target, doc_); }, export_.texts(QStringLiteral("xp1")),
                 [this](QWidget *window) { exportReport(doc_, export_, window); }},
                parent);
    return true;
}

void showPreview(const PreviewPages &pages, QWidget *parent)
{
    // The newest report replaces the one shown: one preview at a time.
    TReportView::ClosePreview();
    previewOpen = true;
    QPrinter printer(QPrinter::HighResolution);
    if (pages.setPage)
        pages.setPage(printer);
    PreviewWindow dialog(
        &printer, parent, pages.exportText,
        [&pages, &dialog] {
            if (pages.exportCommand)
                pages.exportCommand(&dialog);
        },
        pages.lazy, pages.paint);
    dialog.setObjectName(QStringLiteral("MyReport"));
    dialog.setWindowTitle(pages.title);
    if (!pages.lazy) {
        QObject::connect(&dialog, &QPrintPreviewDialog::paintRequested, &dialog, [&pages](QPrinter *target) {
            if (pages.paint)
                pages.paint(*target);
        });
    }
    const bool occupancy = pages.help == PreviewPages::Help::Occupancy;
    common::helpOnF1(&dialog, QStringLiteral("ReportOvimetra"), [occupancy] {
        return occupancy ? QStringLiteral("Occupancy") : QStringLiteral("Preview");
    });
    sizePreview(dialog, common::WorkArea({}));
    shownPreview = &dialog;
    const auto ended = qScopeGuard([] {
        previewOpen = false;
        shownPreview = nullptr;
    });
    // The other windows, the master of the run among them, stay usable while the preview is open.
    common::execModeless(dialog);
}

void TReportView::ClosePreview()
{
    if (shownPreview)
        shownPreview->reject();
}

bool runPreviewStep(const QString &dir, const PreviewText &text, const QString &openError,
                    const std::function<void()> &endWait, QWidget *parent, const ExportSettings &exporting)
{
    std::unique_ptr<TReportView> view;
    try {
        view = std::make_unique<TReportView>(dir, text, openError);
    } catch (const std::runtime_error &e) {
        if (endWait)
            endWait();
        common::ShowError(QString::fromStdString(e.what()));
        return false;
    }
    view->setExport(exporting);
    if (endWait)
        endWait();
    return view->Preview(parent);
}

} // namespace reports
