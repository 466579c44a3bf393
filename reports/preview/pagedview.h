#pragma once
// Pages of any number shown as they are looked at: a source lays its pages out a step at a time
// and paints any page already laid out; the view paints only the pages in sight, keeps a few
// painted pages, and lays the rest out between events, so the window answers throughout and a
// report of tens of thousands of pages costs the memory of a few.
//
//     reports::PagedView view(source);          // source: a PageSource, outliving the view
//     connect(&view, &reports::PagedView::pagesChanged, ...);   // the count as it is known

#include <QAbstractScrollArea>
#include <QImage>
#include <QSizeF>

#include <list>

class QPainter;

namespace reports {

class PageSource {
public:
    virtual ~PageSource() = default;
    // The paper and the part of it painted, in the source's device pixels; its dots per inch.
    virtual QSizeF paperSize() const = 0;
    virtual QPointF paintOrigin() const = 0;
    virtual double resolution() const = 0;
    virtual int pagesKnown() const = 0;        // laid out so far
    virtual bool complete() const = 0;         // every page laid out
    virtual void layOutMore() = 0;             // one step, short enough to keep the window answering
    // Page index (from 0, laid out) at the painter's origin of the printable part, in device pixels.
    virtual void paintPage(QPainter &p, int index) = 0;
};

class PagedView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit PagedView(PageSource &source, QWidget *parent = nullptr);

    int currentPage() const;                   // from 0: the page at the middle of the view
    int pagesKnown() const { return source_.pagesKnown(); }
    bool complete() const { return source_.complete(); }
    double zoom() const { return zoom_; }      // screen pixels per paper pixel of the view's dpi
    int firstPainted() const { return firstPainted_; }   // -1 until a page is painted
    bool completeAtFirstPaint() const { return completeAtFirstPaint_; }

public slots:
    void goToPage(int index);                  // past the pages known: the last known, then that page once laid out
    void firstPage() { goToPage(0); }
    void lastPage();
    void nextPage() { goToPage(currentPage() + 1); }
    void previousPage() { goToPage(currentPage() - 1); }
    void fitWidth();
    void fitPage();
    void zoomBy(double factor);
    void setZoom(double zoom);

signals:
    void pagesChanged(int known, bool complete);
    void currentPageChanged(int index);
    void zoomChanged(double zoom);
    void pagePainted(int index);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    enum class Fit { None, Width, Page };
    QImage pageImage(int index);                  // the whole page, kept among the last painted
    QImage render(int index, const QRect &part);  // part of the page at the zoom, page's pixels on the screen
    double pixelsPerInch() const;
    double pageWidth() const;                  // on the screen, at the zoom
    double pageHeight() const;
    int pitch() const;                         // a page and the gap under it
    void refit();
    void updateBars();
    void layOutStep();
    void tellPage();

    PageSource &source_;
    double zoom_ = 1;
    Fit fit_ = Fit::Width;
    int wanted_ = -1;                          // a page asked for before it was laid out; -1: none
    bool stepping_ = false;
    int firstPainted_ = -1;
    bool completeAtFirstPaint_ = false;
    int told_ = -1;
    struct Painted {
        int index;
        QImage image;
    };
    std::list<Painted> painted_;               // the latest few, the newest first
};

} // namespace reports
