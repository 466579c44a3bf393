// The door directory on a door table of 2,000 rows (a large installation): opening the window
// (three tables read, the grid painted) and paging through the whole grid with Page Down (the
// dataset follows every page, each page painted), against the floor of a plain Qt table view
// over a QStandardItemModel that already holds the same texts, opened and paged the same way.
// Prints the minimum of 7 runs with the median beside it. Runs offscreen.
#include "common/language.h"
#include "common/tables.h"
#include "platform/db/sql.h"
#include "server/core/texts.h"
#include "server/directories/formdoor.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr int kRows = 2000;
constexpr int kRuns = 7;

void makeTables(const QString &dir)
{
    for (const tables::Layout *l : {&tables::spArea(), &tables::spCount(), &tables::spDoor()})
        tables::createTable(dir, *l);
    db::Table area = tables::openDirectoryTable(dir, tables::spArea());
    db::Table count = tables::openDirectoryTable(dir, tables::spCount());
    db::Table door = tables::openDirectoryTable(dir, tables::spDoor());
    area.setIndexDeferred(true);
    count.setIndexDeferred(true);
    door.setIndexDeferred(true);
    for (int h = 1; h <= 98; ++h)
        area.appendRow({db::Value(QString::number(h).rightJustified(2, u'0')), db::Value(QStringLiteral("Hall %1").arg(h)),
                        db::Value("00:00"), db::Value(true), db::Value(false)});
    for (int c = 1; c <= 99; ++c)
        count.appendRow({db::Value(QString::number(c).rightJustified(2, u'0')), db::Value(QStringLiteral("Controller %1").arg(c)),
                         db::Value(QString::number(c).rightJustified(6, u'0')), db::Value(1 + c % 4), db::Value(false)});
    // More doors than two per controller: the grid's load, not the directory's rules, is measured.
    for (int i = 0; i < kRows; ++i) {
        const QString c = QString::number(i / 20 % 99 + 1).rightJustified(2, u'0');
        door.appendRow({db::Value(c), db::Value(QString::number(i % 2 + 1)), db::Value(QStringLiteral("Door %1").arg(i)),
                        db::Value(QString::number(i % 98 + 1).rightJustified(2, u'0')),
                        db::Value(QString::number((i + 1) % 98 + 1).rightJustified(2, u'0')), db::Value(i % 2),
                        db::Value(300), db::Value("00:00"), db::Value(true), db::Value(false), db::Value(0), db::Value(0),
                        db::Value(2), db::Value(3), db::Value(128), db::Value(128), db::Value(10), db::Value(0)});
    }
}

// Paints the visible cells for certain: an offscreen window may skip a repaint.
void paint(QAbstractItemView &view)
{
    static QImage image(1024, 768, QImage::Format_ARGB32_Premultiplied);
    view.viewport()->render(&image);
}

void pageDown(QAbstractItemView &view)
{
    QKeyEvent press(QEvent::KeyPress, Qt::Key_PageDown, Qt::NoModifier);
    QApplication::sendEvent(&view, &press);
    paint(view);
}

// Pages from the top to the last row; the number of pages.
int pageThrough(QAbstractItemView &view)
{
    int pages = 0;
    while (view.currentIndex().row() < view.model()->rowCount() - 1 && pages < kRows) {
        pageDown(view);
        ++pages;
    }
    return pages;
}

struct Figures {
    std::vector<double> open, scroll;
    static double min(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }
    static double median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

double seconds(const std::function<void()> &work)
{
    QElapsedTimer t;
    t.start();
    work();
    return t.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    makeTables(dir.path());
    tables::registerIndexTags();

    const common::InterfaceTexts texts(server::serverLanguageKeys());
    db::Database base(dir.path());
    server::DirectoryContext ctx;
    ctx.databaseDir = dir.path() + u'/';
    ctx.database = &base;
    ctx.texts = &texts;
    for (int i = 0; i < 7; ++i)
        ctx.indicatorNames << QStringLiteral("Type %1").arg(i);

    // The floor: the same texts already in a standard model.
    QStandardItemModel plainModel;
    Figures grid, plain;
    int pages = 0;
    for (int run = 0; run < kRuns; ++run) {
        std::unique_ptr<server::TFormDoor> form;
        grid.open.push_back(seconds([&] {
            form = std::make_unique<server::TFormDoor>(nullptr, ctx);
            form->show();
            paint(*form->Grid);
        }));
        form->Grid->setFocus();
        grid.scroll.push_back(seconds([&] { pages = pageThrough(*form->Grid); }));
        if (run == 0) {
            plainModel.setColumnCount(form->Model->columnCount());
            for (int r = 0; r < form->Model->rowCount(); ++r) {
                QList<QStandardItem *> row;
                for (int c = 0; c < form->Model->columnCount(); ++c)
                    row << new QStandardItem(form->Model->index(r, c).data().toString());
                plainModel.appendRow(row);
            }
        }
        form.reset();

        std::unique_ptr<QTableView> view;
        plain.open.push_back(seconds([&] {
            view = std::make_unique<QTableView>();
            view->setModel(&plainModel);
            view->resize(784, 431);
            view->show();
            view->setCurrentIndex(plainModel.index(0, 0));
            paint(*view);
        }));
        plain.scroll.push_back(seconds([&] { pageThrough(*view); }));
    }

    std::printf("door directory over %d rows, %d runs (min, median)\n", kRows, kRuns);
    std::printf("open  : %.1f ms (median %.1f)   plain view %.1f ms (median %.1f)   ratio %.2fx\n",
                Figures::min(grid.open) * 1e3, Figures::median(grid.open) * 1e3, Figures::min(plain.open) * 1e3,
                Figures::median(plain.open) * 1e3, Figures::min(grid.open) / Figures::min(plain.open));
    std::printf("scroll: %d pages in %.1f ms (median %.1f, %.2f ms a page)   plain view %.1f ms (median %.1f)   ratio %.2fx\n",
                pages, Figures::min(grid.scroll) * 1e3, Figures::median(grid.scroll) * 1e3,
                Figures::min(grid.scroll) * 1e3 / std::max(1, pages), Figures::min(plain.scroll) * 1e3,
                Figures::median(plain.scroll) * 1e3, Figures::min(grid.scroll) / Figures::min(plain.scroll));
    const double worst = std::max(Figures::min(grid.open), Figures::min(grid.scroll) / std::max(1, pages));
    std::printf("longest pause: %.1f ms (aim: under 100 ms, no visible pause) %s\n", worst * 1e3,
                worst < 0.1 ? "OK" : "SLOWER THAN AIM");
    return 0;
}
