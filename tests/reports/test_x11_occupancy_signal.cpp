// SIGTERM while a long occupancy preview is open (3 months by hour for 10 halls, its pages still
// being laid out) ends the reports program in order, as the program's own start runs it: its
// signal handling, its main window and the preview opened from the master. A program of its
// own, since a signal once come stays come. Runs only on an X server with a window manager.

#include "common/tables.h"
#include "common/widgets/application.h"
#include "common/widgets/modal.h"
#include "platform/db/aliases.h"
#include "platform/db/dbf.h"
#include "reports/app/mainform.h"
#include "reports/masters/filterlists.h"
#include "reports/masters/masteroccupancy.h"
#include "reports/preview/pagedview.h"
#include "support/occupancytables.h"
#include "support/previewwindow.h"
#include "support/pump.h"
#include "support/x11.h"

#include <QDir>
#include <QPrintPreviewDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QComboBox>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>

#include <unistd.h>

using namespace reports;

TEST(X11OccupancySignal, SigtermDuringALongPreviewEndsTheProgram)
{
    OVI_NEED_X11();
    QTemporaryDir program, base;
    ASSERT_TRUE(program.isValid() && base.isValid());
    QDir().mkpath(program.filePath("Languages"));
    for (const char *name : {"Rus_rpt.ini", "Eng_rpt.ini"})
        QFile::copy(QString(OVI_REPORT_LANGUAGES "/") + name, program.filePath(QString("Languages/") + name));
    qputenv("OVIMETRA_ALIASES", base.filePath("aliases.ini").toLocal8Bit());
    db::AliasRegistry().setDirectory("Ovimetra", base.path());
    tables::createTable(base.path(), tables::spDoor());
    {
        tables::createTable(base.path(), tables::spArea());
        db::Table t = db::Table::open(base.path(), tables::spArea().fileName);
        using db::Value;
        for (int h = 1; h <= 10; ++h)
            t.appendRow({Value(QString("%1").arg(h, 2, 10, QChar('0'))), Value(QString("Зал %1").arg(h)), Value(""),
                         Value(false), Value(false), Value(qint64(40))});
        testsupport::makeOccupancyTable(base.path(), QDate::currentDate(), true);
    }
    bool previewSeen = false, layingOut = false;
    const int code = common::RunProgram("test-occupancy-signal", qobject_cast<common::Application *>(qApp), [&] {
        ReportsEnvironment e;
        e.programDir = program.path();
        e.reportDir = program.path();
        auto form = std::make_unique<TMainForm>(e);
        form->FormCreate();
        TMainForm *f = form.get();
        QTimer::singleShot(0, f, [&, f] {
            auto *master = new TMasterOccupancy({&f->InterfaceTexts, base.path() + "/", program.filePath("report.xml"), QString()},
                                                std::nullopt, QString(), f);
            master->setAttribute(Qt::WA_DeleteOnClose);
            master->show();
            master->Lists->btnDoorAddAll->click();
            master->btnLMonth->setChecked(true);
            master->edtLMonth->setCurrentIndex(2);
            master->btnHour->setChecked(true);
            // The signal once the first page is shown, the rest still being laid out.
            auto *watch = new QTimer(f);
            QObject::connect(watch, &QTimer::timeout, f, [&, watch] {
                QPrintPreviewDialog *p = testsupport::shownPreview();
                PagedView *view = p ? p->findChild<PagedView *>() : nullptr;
                if (!view || view->firstPainted() < 0)
                    return;
                watch->stop();
                previewSeen = true;
                layingOut = !view->complete();
                ::kill(::getpid(), SIGTERM);
            });
            watch->start(10);
            master->btnView->click();
        });
        return form;
    }, "test-occupancy-signal");
    qunsetenv("OVIMETRA_ALIASES");
    EXPECT_TRUE(previewSeen);
    EXPECT_TRUE(layingOut) << "the signal came while the pages were laid out";
    EXPECT_EQ(code, 0) << "the program's orderly end";
    EXPECT_EQ(testsupport::shownPreview(), nullptr);
}
