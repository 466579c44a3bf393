// The view of pages of any number: it lays the pages out only after the first is painted, a
// page asked for before it is laid out is shown once it is, and far zoomed in it paints only the
// part of a page in sight rather than whole pages of hundreds of megabytes.

#include "reports/preview/pagedview.h"
#include "support/pump.h"

#include <QApplication>
#include <QPainter>

#include <gtest/gtest.h>

#include <vector>

using reports::PagedView;

namespace {

// Pages of A4 landscape at 1200 dpi laid out ten a step; each painting's device size noted.
class CountedPages : public reports::PageSource {
public:
    explicit CountedPages(int pages) : pages_(pages) {}
    QSizeF paperSize() const override { return {14031, 9921}; }
    QPointF paintOrigin() const override { return {500, 500}; }
    double resolution() const override { return 1200; }
    int pagesKnown() const override { return known_; }
    bool complete() const override { return known_ == pages_; }
    void layOutMore() override
    {
        ++steps;
        known_ = std::min(pages_, known_ + 10);
    }
    void paintPage(QPainter &p, int index) override
    {
        painted.push_back(index);
        devices.push_back(QSize(p.device()->width(), p.device()->height()));
        p.fillRect(QRectF(0, 0, 13000, 8900), Qt::gray);
    }

    int steps = 0;
    std::vector<int> painted;
    std::vector<QSize> devices;

private:
    int pages_, known_ = 1;   // the first page at once
};

} // namespace

TEST(PagedView, TheFirstPageBeforeTheLayoutAPageAskedForEarlyAndZoomingFarIn)
{
    CountedPages source(95);
    PagedView view(source);
    view.resize(800, 600);
    std::vector<std::pair<int, bool>> told;
    QObject::connect(&view, &PagedView::pagesChanged, &view, [&](int known, bool complete) { told.emplace_back(known, complete); });
    // Past the pages laid out: the last one known now, that page once it is laid out.
    view.goToPage(57);
    EXPECT_EQ(view.currentPage(), 0);
    view.show();
    ASSERT_TRUE(testsupport::pumpUntil([&] { return view.firstPainted() == 0; }, testsupport::eventLimitMs));
    EXPECT_FALSE(view.completeAtFirstPaint());
    EXPECT_EQ(source.steps, 0) << "nothing laid out before the first page was painted";
    ASSERT_TRUE(testsupport::pumpUntil([&] { return view.complete(); }, testsupport::eventLimitMs));
    EXPECT_EQ(told.size(), 10u);
    EXPECT_EQ(told.back(), std::make_pair(95, true));
    EXPECT_EQ(view.currentPage(), 57) << "the page asked for, once laid out";

    // Ctrl+End and Ctrl+Home from the keyboard.
    view.lastPage();
    EXPECT_EQ(view.currentPage(), 94);
    view.firstPage();
    EXPECT_EQ(view.currentPage(), 0);

    // Fitted to the width a page is painted whole (and kept); at 800% only the part in sight.
    source.devices.clear();
    view.viewport()->repaint();
    ASSERT_FALSE(source.devices.empty());
    EXPECT_GT(source.devices.front().width(), 700);
    view.setZoom(8);
    source.devices.clear();
    view.viewport()->repaint();
    ASSERT_FALSE(source.devices.empty());
    for (const QSize &d : source.devices) {
        EXPECT_LE(d.width(), view.viewport()->width() * 2);
        EXPECT_LE(d.height(), view.viewport()->height() * 2);
    }
    // Painted again on every repaint there, nothing kept.
    const size_t before = source.painted.size();
    view.viewport()->repaint();
    EXPECT_GT(source.painted.size(), before);
}
