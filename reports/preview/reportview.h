#pragma once
// The preview of a run's report: made after the run has written Report.dbf, it reads the table
// and shows the printable pages in a print-preview window (zoom, pages, print, PDF) until the
// user closes it. Its Export command (Ctrl+E) saves the report as an Excel workbook or a CSV file.
//
//     reports::runPreviewStep(dir, result.preview, openError, [&] { wait.end(); }, master);

#include "reports/engine/texts.h"
#include "reports/export/reportexport.h"
#include "reports/preview/pagedview.h"
#include "reports/preview/reportdocument.h"

#include <QObject>

#include <functional>

class QPrintPreviewDialog;
class QPrinter;
class QRect;
class QWidget;

namespace reports {

// What the preview's Export command takes from the program.
struct ExportSettings {
    EngineTexts texts;      // the command, the file dialog and the refusals, in the interface language
    QString configFile;     // config_rpt.ini: the folder and form chosen last (section EXPORT);
                            // empty: nothing remembered
    QChar separator = u';'; // of a CSV file
};

// The Export command of the preview, apart from its window: the file dialog (through the modal
// seam), the question before a file is replaced, the file written whole or not at all, and a
// refusal told. False when nothing was written.
bool exportReport(const ReportDocument &doc, const ExportSettings &settings, QWidget *parent);
// The same command for any report: proposedName is the file name offered for a form, write
// writes the file whole or not at all and says why not.
bool exportFile(const std::function<QString(exporting::Format)> &proposedName,
                const std::function<bool(const QString &, exporting::Format, exporting::Failure *)> &write,
                const ExportSettings &settings, QWidget *parent);

// A report's printable pages in the program's preview window (the keyboard, the command menu,
// printing that returns to the preview, the Export command beside printing).
struct PreviewPages {
    QString title;
    std::function<void(QPrinter &)> setPage;   // paper, orientation and margins
    std::function<void(QPrinter &)> paint;     // every page
    QString exportText;
    std::function<void(QWidget *window)> exportCommand;
    enum class Help { Report, Occupancy } help = Help::Report;   // the section of F1
    // Pages laid out and painted as they are looked at (paint then prints only); nullptr: every
    // page painted by paint before the window shows.
    PageSource *lazy = nullptr;
};
// Shows the pages and returns when the user has closed the window (or a newer preview has
// replaced it: one preview at a time, of whichever report, the one shown before is closed).
void showPreview(const PreviewPages &pages, QWidget *parent);

class TReportView : public QObject {
    Q_OBJECT
public:
    // Reads Report.dbf of dir; throws std::runtime_error with openError when it cannot.
    TReportView(const QString &dir, const PreviewText &text, const QString &openError, QObject *owner = nullptr);
    // The Export command's texts and settings; the built-in texts and nothing remembered unless set.
    void setExport(ExportSettings settings) { export_ = std::move(settings); }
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
    ExportSettings export_;
};

// The preview window's size and place in the work area.
void sizePreview(QPrintPreviewDialog &dialog, const QRect &area);

// The last step of a run: the view is made, the wait window ended (also when the view cannot be
// made, whose message is then shown) and the report previewed. False when nothing was shown.
bool runPreviewStep(const QString &dir, const PreviewText &text, const QString &openError,
                    const std::function<void()> &endWait, QWidget *parent = nullptr,
                    const ExportSettings &exporting = {});

} // namespace reports
