/*
 * Lays a report out on pages in layout units: the paper's margins set a drawing scale and the body
 * height, then the title, headings, one detail band per row, the total and the chart are stacked
 * top-down, starting a new page when a band overflows. A chart taller than a page is cut into
 * slices of whole bars, spread evenly.
 */
#include "reports/preview/reportdocument.h"

#include "reports/preview/reportpaint.h"

#include <QFontMetricsF>

#include <algorithm>
#include <cmath>

namespace reports {

namespace layout {

double Page::scale() const
{
    // On the default page, (793.7 - 56.7 - 37.8) / 696 = 1.005 and 1065.8 / 229 = 4.65, so the
    // scale is clamped to 1.
    const double wide = (width - left - right) / kContentWidth;
    const double high = (height - top - bottom) / (kLeastBodyHeight + kFooterHeight);
    return std::clamp(std::min(wide, high), 0.05, 1.0);
}

double Page::bodyHeight() const
{
    return (height - top - bottom) / scale() - kFooterHeight;
}

double Page::footerWidth() const
{
    return std::min(kBandWidth, (width - left - right) / scale());
}

QPageLayout reportPageLayout()
{
    return QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(15, 5, 10, 10),
                       QPageLayout::Millimeter);
}

Page pageOf(const QPageLayout &pageLayout)
{
    // Layout units are 96 per inch.
    constexpr double perMm = 96 / 25.4;
    // Converts millimetres to layout units: 210 mm * 96 / 25.4 = 793.7.
    const QSizeF paper = pageLayout.fullRect(QPageLayout::Millimeter).size();
    const QMarginsF m = pageLayout.margins(QPageLayout::Millimeter);
    return Page{paper.width() * perMm, paper.height() * perMm, m.left() * perMm,
                m.top() * perMm,       m.right() * perMm,      m.bottom() * perMm};
}

} // namespace layout

double titleBandHeight(const ReportDocument &doc)
{
    const double title = paint::wrappedHeight(paint::titleFont(), paint::kTitleWidth, doc.text.title);
    const double memo = doc.text.memo.isEmpty()
        ? 0
        : paint::wrappedHeight(paint::memoFont(), paint::kMemoWidth, doc.text.memo.join(u'\n'));
    return std::max(layout::kTitleMinHeight, paint::kTitleTop + title + 4 + memo + 6);
}

double chartSliceHeight(const ReportDocument &doc, int bars)
{
    // The band of the whole chart less the bars it does not hold.
    return doc.text.chartBandHeight - layout::kChartBarPitch * (double(doc.rows.size()) - bars);
}

std::vector<ReportPage> layoutReport(const ReportDocument &doc, const layout::Page &page)
{
    using namespace layout;
    const double body = page.bodyHeight();
    std::vector<ReportPage> pages(1);
    double y = 0;
    // A band moves to a new page only when the current one already holds something, so a band
    // taller than the body stays alone on its own page.
    auto place = [&](PlacedBand band) {
        if (y > 0 && y + band.height > body) {
            pages.emplace_back();
            y = 0;
        }
        band.y = y;
        y += band.height;
        pages.back().bands.push_back(band);
    };

    place({PlacedBand::Title, 0, titleBandHeight(doc)});
    place({PlacedBand::Headings, 0, kHeadingsHeight});
    for (int i = 0; i < int(doc.rows.size()); ++i)
        place({PlacedBand::Detail, 0, kDetailHeight, i});
    if (doc.text.totalBand)
        place({PlacedBand::Total, 0, kTotalHeight});

    // The chart band: whole on this page or the next, in slices when taller than a page.
    const int n = int(doc.rows.size());
    const double whole = chartSliceHeight(doc, n);
    // The whole chart moves to a fresh page only if it would fit there; otherwise it is sliced
    // from where it stands.
    if (y > 0 && y + whole > body && whole <= body) {
        pages.emplace_back();
        y = 0;
    }
    if (y + whole <= body || n <= 1) {
        pages.back().bands.push_back({PlacedBand::Chart, y, whole, 0, n});
        return pages;
    }
    // Number of bars that fit in room: the room less a bar-less band, divided by the bar pitch, at
    // least 0.
    const auto fits = [&doc](double room) {
        return std::max(0, int(std::floor((room - chartSliceHeight(doc, 0)) / kChartBarPitch)));
    };
    const int perPage = std::max(1, fits(body));
    int first = fits(body - y);
    if (first < std::min(kChartLeastBars, perPage)) {
        pages.emplace_back();
        y = 0;
        first = perPage;
    }
    // As many slices as the bars need, the bars spread evenly over them (the first slice may
    // have less room).
    const int slices = 1 + (n - first + perPage - 1) / perPage;
    int row = 0;
    for (int i = 0; i < slices; ++i) {
        const int left = n - row, over = slices - i;
        // Each slice takes the remaining bars shared evenly over the remaining slices, capped by
        // its room. With 50 bars, perPage 40 and first 5, there are 3 slices holding 5, ceil(45/2)
        // = 23 and 22 bars.
        const int bars = std::min(i == 0 ? first : perPage, (left + over - 1) / over);
        if (i > 0) {
            pages.emplace_back();
            y = 0;
        }
        const double height = chartSliceHeight(doc, bars);
        pages.back().bands.push_back({PlacedBand::Chart, y, height, row, bars});
        y += height;
        row += bars;
    }
    return pages;
}

} // namespace reports
