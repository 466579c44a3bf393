#include "reports/preview/reportview.h"

#include "common/functions.h"
#include "common/modal.h"
#include "reports/preview/reportpaint.h"

#include <QPrintPreviewDialog>
#include <QPrinter>

#include <stdexcept>

namespace reports {
namespace {
bool previewOpen = false;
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

bool TReportView::Preview(QWidget *parent)
{
    if (previewOpen)
        return false;
    previewOpen = true;
    QPrinter printer(QPrinter::HighResolution);
    printer.setPageSize(QPageSize(QPageSize::A4));
    printer.setPageOrientation(QPageLayout::Portrait);
    QPrintPreviewDialog dialog(&printer, parent);
    dialog.setObjectName(QStringLiteral("MyReport"));
    dialog.setWindowTitle(doc_.text.title);
    connect(&dialog, &QPrintPreviewDialog::paintRequested, &dialog,
            [this](QPrinter *target) { paint::printReport(*target, doc_); });
    try {
        common::execModal(dialog);
    } catch (...) {
        previewOpen = false;
        throw;
    }
    previewOpen = false;
    return true;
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
