#pragma once
// The preview of a run's report: made after the run has written Report.dbf, it reads the table
// and shows the printable pages in a print-preview window (zoom, pages, print, PDF) until the
// user closes it.
//
//     reports::runPreviewStep(dir, result.preview, openError, [&] { wait.end(); }, master);

#include "reports/preview/reportdocument.h"

#include <QObject>

#include <functional>

class QPrintPreviewDialog;
class QRect;
class QWidget;

namespace reports {

class TReportView : public QObject {
    Q_OBJECT
public:
    // Reads Report.dbf of dir; throws std::runtime_error with openError when it cannot.
    TReportView(const QString &dir, const PreviewText &text, const QString &openError, QObject *owner = nullptr);
    ~TReportView() override;

    const ReportDocument &document() const { return doc_; }

    // Shows the preview window and returns when the user has closed it (or a newer preview has
    // replaced it: one preview at a time, the one shown before is closed).
    bool Preview(QWidget *parent = nullptr);
    static bool PreviewOpen();
    // The report of the preview window that is open; nullptr when none is.
    static const ReportDocument *ShownDocument();
    // Closes the preview window that is open, as its close box does.
    static void ClosePreview();

private:
    ReportDocument doc_;
};

// The preview window's size and place in the work area.
void sizePreview(QPrintPreviewDialog &dialog, const QRect &area);

// The last step of a run: the view is made, the wait window ended (also when the view cannot be
// made, whose message is then shown) and the report previewed. False when nothing was shown.
bool runPreviewStep(const QString &dir, const PreviewText &text, const QString &openError,
                    const std::function<void()> &endWait, QWidget *parent = nullptr);

} // namespace reports
