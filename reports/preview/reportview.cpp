#include "reports/preview/reportview.h"

#include "common/functions.h"
#include "common/widgets/dialogs.h"
#include "common/widgets/keypreview.h"
#include "common/widgets/modal.h"
#include "reports/preview/reportpaint.h"

#include <QPrintPreviewDialog>
#include <QPointer>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QScopeGuard>

#include <algorithm>

#include <stdexcept>

namespace reports {
namespace {
bool previewOpen = false;
QPointer<QDialog> shownPreview;
const ReportDocument *shownDocument = nullptr;

// The report component's preview window. Printing (to a printer or to a PDF file) returns to the
// preview: the toolkit's preview accepts, and so closes, once it has printed.
class PreviewWindow : public QPrintPreviewDialog {
public:
    using QPrintPreviewDialog::QPrintPreviewDialog;
    void accept() override {}
};

} // namespace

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
    if (previewOpen)
        return false;
    previewOpen = true;
    QPrinter printer(QPrinter::HighResolution);
    printer.setPageSize(QPageSize(QPageSize::A4));
    printer.setPageOrientation(QPageLayout::Portrait);
    PreviewWindow dialog(&printer, parent);
    dialog.setObjectName(QStringLiteral("MyReport"));
    dialog.setWindowTitle(doc_.text.title);
    connect(&dialog, &QPrintPreviewDialog::paintRequested, &dialog,
            [this](QPrinter *target) { paint::printReport(*target, doc_); });
    common::helpOnF1(&dialog, QStringLiteral("ReportOvimetra"), [] { return QStringLiteral("Preview"); });
    sizePreview(dialog, common::WorkArea({}));
    shownPreview = &dialog;
    shownDocument = &doc_;
    const auto ended = qScopeGuard([] {
        previewOpen = false;
        shownPreview = nullptr;
        shownDocument = nullptr;
    });
    // The other windows, the master of the run among them, stay usable while the preview is open.
    common::execModeless(dialog);
    return true;
}

void TReportView::ClosePreview()
{
    if (shownPreview)
        shownPreview->reject();
}

bool runPreviewStep(const QString &dir, const PreviewText &text, const QString &openError,
                    const std::function<void()> &endWait, QWidget *parent)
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
    if (endWait)
        endWait();
    return view->Preview(parent);
}

} // namespace reports
