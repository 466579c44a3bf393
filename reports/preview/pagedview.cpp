/*
 * Shows a PageSource's pages one under another in a scrolling area, at a zoom set by hand or
 * fitted to the viewport's width or whole page. Scroll positions map to pages through pitch(), one
 * page height plus a gap, so currentPage, goToPage, updateBars and paintEvent share that geometry,
 * and each zoom change clears the painted pages and resets the bars. paintEvent paints only the
 * pages crossing the viewport, taking small ones from a short newest-first cache and rendering
 * large ones piece by piece. After the first paint, layOutStep asks the source for more pages on
 * zero-length timers until it is complete, moving to a page asked for too early once it exists.
 */
#include "reports/preview/pagedview.h"

#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace reports {

namespace {
constexpr int kGap = 10;          // screen pixels between pages and around them
constexpr size_t kKept = 6;       // painted pages kept: those in sight and the ones beside
constexpr qint64 kKeptBytes = 64 << 20;   // and no more than this of them
} // namespace

PagedView::PagedView(PageSource &source, QWidget *parent) : QAbstractScrollArea(parent), source_(source)
{
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setBackgroundRole(QPalette::Dark);
    viewport()->setAutoFillBackground(true);
    verticalScrollBar()->setSingleStep(20);
    horizontalScrollBar()->setSingleStep(20);
}

double PagedView::pixelsPerInch() const
{
    return logicalDpiX() * zoom_;
}

double PagedView::pageWidth() const
{
    return source_.paperSize().width() / source_.resolution() * pixelsPerInch();
}

double PagedView::pageHeight() const
{
    return source_.paperSize().height() / source_.resolution() * pixelsPerInch();
}

int PagedView::pitch() const
{
    // Rounded up so that pages never overlap: a page 11.69 inches high at 96 dpi and zoom 1 is
    // 1122.2 pixels, giving 1123 + 10 = 1133. It is at least 1 because callers divide by it.
    return std::max(1, int(std::ceil(pageHeight())) + kGap);
}

int PagedView::currentPage() const
{
    const int known = source_.pagesKnown();
    if (known == 0)
        return 0;
    // The content y at the viewport's middle, less the gap above the first page. With scroll 2000,
    // a viewport 600 high and pitch 1133, (2000 + 300 - 10) / 1133 gives page 2, then clamped to
    // the known pages.
    const qint64 middle = qint64(verticalScrollBar()->value()) + viewport()->height() / 2 - kGap;
    return int(std::clamp<qint64>(middle / pitch(), 0, known - 1));
}

void PagedView::goToPage(int index)
{
    const int known = source_.pagesKnown();
    // A page beyond those laid out is remembered so that layOutStep can return to it; asking for
    // any known page, or asking once layout is complete, clears an earlier request.
    wanted_ = index >= known && !source_.complete() ? index : -1;
    index = std::clamp(index, 0, std::max(known - 1, 0));
    verticalScrollBar()->setValue(index * pitch());
    tellPage();
}

void PagedView::lastPage()
{
    // While the count is unknown the largest int is asked for: wanted_ keeps it, each layout step
    // scrolls to the last page known so far, and on completion it is cut down to the real last
    // page.
    goToPage(source_.complete() ? source_.pagesKnown() - 1 : std::numeric_limits<int>::max());
}

void PagedView::fitWidth()
{
    fit_ = Fit::Width;
    refit();
}

void PagedView::fitPage()
{
    fit_ = Fit::Page;
    refit();
}

void PagedView::zoomBy(double factor)
{
    setZoom(zoom_ * factor);
}

void PagedView::setZoom(double zoom)
{
    fit_ = Fit::None;
    const int page = currentPage();
    zoom_ = std::clamp(zoom, 0.05, 8.0);
    painted_.clear();
    updateBars();
    verticalScrollBar()->setValue(page * pitch());
    viewport()->update();
    emit zoomChanged(zoom_);
}

void PagedView::refit()
{
    const QSizeF paper = source_.paperSize() / source_.resolution() * logicalDpiX();
    if (paper.isEmpty() || fit_ == Fit::None)
        return;
    const double wide = (viewport()->width() - 2 * kGap) / paper.width();
    const double high = (viewport()->height() - 2 * kGap) / paper.height();
    // Width fit uses the viewport less the side gaps; page fit takes the smaller ratio so the
    // whole page shows. For example, a viewport 814 wide and paper 794 wide give (814 - 20) / 794
    // = 1.
    const double zoom = std::max(0.05, fit_ == Fit::Width ? wide : std::min(wide, high));
    if (std::abs(zoom - zoom_) < 1e-9)
        return;
    // The page in sight is taken at the old zoom and scrolled back to after the change, so the
    // view stays on it.
    const int page = currentPage();
    zoom_ = zoom;
    painted_.clear();
    updateBars();
    verticalScrollBar()->setValue(page * pitch());
    viewport()->update();
    emit zoomChanged(zoom_);
}

void PagedView::updateBars()
{
    // Each pitch holds a page and the gap below it, plus the gap above the first page; the range
    // is clamped so a huge count cannot overflow int.
    const qint64 total = qint64(source_.pagesKnown()) * pitch() + kGap;
    verticalScrollBar()->setRange(0, int(std::clamp<qint64>(total - viewport()->height(), 0, std::numeric_limits<int>::max())));
    verticalScrollBar()->setPageStep(viewport()->height());
    const int wide = int(std::ceil(pageWidth())) + 2 * kGap;
    horizontalScrollBar()->setRange(0, std::max(0, wide - viewport()->width()));
    horizontalScrollBar()->setPageStep(viewport()->width());
}

void PagedView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    refit();
    updateBars();
}

void PagedView::scrollContentsBy(int, int)
{
    viewport()->update();
    tellPage();
}

void PagedView::tellPage()
{
    const int page = currentPage();
    if (page != told_) {
        told_ = page;
        emit currentPageChanged(page);
    }
}

QImage PagedView::render(int index, const QRect &part)
{
    const double dpr = devicePixelRatioF();
    // Maps source device pixels to screen device pixels: screen pixels per inch over the source's
    // dpi, times the device pixel ratio.
    const double scale = pixelsPerInch() / source_.resolution() * dpr;
    QImage image(QSize(int(std::ceil(part.width() * dpr)), int(std::ceil(part.height() * dpr))), QImage::Format_RGB32);
    // The device's own resolution: the text measured as on the paper, then drawn smaller.
    const int dpm = int(std::lround(source_.resolution() / 0.0254));
    image.setDotsPerMeterX(dpm);
    image.setDotsPerMeterY(dpm);
    image.fill(Qt::white);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        // Moves the wanted part of the page to the image's corner before scaling, so the image
        // holds only that part.
        p.translate(-part.topLeft() * dpr);
        p.scale(scale, scale);
        p.translate(source_.paintOrigin());
        source_.paintPage(p, index);
    }
    image.setDevicePixelRatio(dpr);
    return image;
}

QImage PagedView::pageImage(int index)
{
    for (auto at = painted_.begin(); at != painted_.end(); ++at) {
        if (at->index == index) {
            painted_.splice(painted_.begin(), painted_, at);
            return painted_.front().image;
        }
    }
    const QImage image = render(index, QRect(0, 0, int(std::ceil(pageWidth())), int(std::ceil(pageHeight()))));
    painted_.push_front({index, image});
    qint64 bytes = 0;
    // Walks from the newest entry, adding up sizes, and drops every entry from the first one after
    // the newest where the total exceeds kKeptBytes or the list holds more than kKept; the newest
    // is always kept.
    for (auto at = painted_.begin(); at != painted_.end(); ++at) {
        bytes += at->image.sizeInBytes();
        if (at != painted_.begin() && (bytes > kKeptBytes || painted_.size() > kKept)) {
            painted_.erase(at, painted_.end());
            break;
        }
    }
    return image;
}

void PagedView::paintEvent(QPaintEvent *)
{
    QPainter p(viewport());
    const int known = source_.pagesKnown();
    const int step = pitch();
    const int top = verticalScrollBar()->value();
    const double width = pageWidth();
    const double left = width + 2 * kGap < viewport()->width() ? (viewport()->width() - width) / 2
                                                               : kGap - horizontalScrollBar()->value();
    // A page larger than this on the screen (zoomed far in) is painted only where it is in sight,
    // and not kept: a whole page at 800% would take a quarter of a gigabyte.
    const bool whole = width * pageHeight() * 4 * devicePixelRatioF() * devicePixelRatioF() <= double(kKeptBytes) / 4;
    // Starts at the first page whose slot can reach the viewport and stops at the first page below
    // it.
    for (int i = std::max(0, (top - kGap) / step); i < known; ++i) {
        const int y = kGap + i * step - top;
        if (y > viewport()->height())
            break;
        const QRectF page(left, y, width, pageHeight());
        p.fillRect(page.translated(3, 3), QColor(0, 0, 0, 80));
        if (whole) {
            p.drawImage(page.topLeft(), pageImage(i));
        } else {
            const QRect sight = page.toAlignedRect().intersected(viewport()->rect());
            if (!sight.isEmpty())
                p.drawImage(sight.topLeft(), render(i, sight.translated(-page.topLeft().toPoint())));
        }
        // Set once: the first page ever painted and whether layout was already finished then.
        if (firstPainted_ < 0) {
            firstPainted_ = i;
            completeAtFirstPaint_ = source_.complete();
        }
        emit pagePainted(i);
    }
    // The first page is in sight: the rest is laid out between events from now on.
    if (!source_.complete() && !stepping_ && firstPainted_ >= 0) {
        // stepping_ keeps a second chain of timers from starting while one runs; layOutStep clears
        // it on completion.
        stepping_ = true;
        QTimer::singleShot(0, this, &PagedView::layOutStep);
    }
}

void PagedView::layOutStep()
{
    const int before = source_.pagesKnown();
    source_.layOutMore();
    const bool complete = source_.complete();
    if (complete) {
        // The pages painted before the count was known say "of …": painted again with it.
        painted_.clear();
        stepping_ = false;
    } else {
        QTimer::singleShot(0, this, &PagedView::layOutStep);
    }
    if (source_.pagesKnown() != before || complete) {
        updateBars();
        emit pagesChanged(source_.pagesKnown(), complete);
        // Once layout is complete, a request past the end goes to the last page; until then the
        // view follows the newest known page.
        if (wanted_ >= 0)
            goToPage(complete ? std::min(wanted_, source_.pagesKnown() - 1) : wanted_);
        viewport()->update();
    }
}

void PagedView::keyPressEvent(QKeyEvent *event)
{
    const bool ctrl = event->modifiers() & Qt::ControlModifier;
    switch (event->key()) {
    case Qt::Key_Home:
        if (ctrl) {
            firstPage();
            return;
        }
        break;
    case Qt::Key_End:
        if (ctrl) {
            lastPage();
            return;
        }
        break;
    default: break;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

} // namespace reports
