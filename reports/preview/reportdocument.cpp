#include "reports/preview/reportdocument.h"

#include "reports/preview/reportpaint.h"

#include "platform/db/dbf.h"

#include <QFontMetricsF>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace reports {

qint64 ReportDocument::total() const
{
    qint64 sum = 0;
    for (const Row &r : rows)
        sum += r.value;
    return sum;
}

ReportDocument loadReportDocument(const QString &databaseDir, const PreviewText &text, const QString &openError)
{
    ReportDocument doc;
    doc.text = text;
    try {
        const db::Table table = db::Table::open(databaseDir, QStringLiteral("Report.dbf"));
        const int name = table.fieldIndex(QStringLiteral("NAME"));
        const int value = table.fieldIndex(QStringLiteral("VALUE"));
        if (name < 0 || value < 0)
            throw std::runtime_error("fields missing");
        for (db::Cursor c(table); c.next();) {
            if (!c.deleted())
                doc.rows.push_back(Row{c.value(name).text().trimmed(), c.value(value).toInteger()});
        }
    } catch (const std::exception &) {
        throw std::runtime_error(openError.toStdString());
    }
    return doc;
}

double titleBandHeight(const ReportDocument &doc)
{
    const double title = paint::wrappedHeight(paint::titleFont(), paint::kTitleWidth, doc.text.title);
    const double memo = doc.text.memo.isEmpty()
        ? 0
        : paint::wrappedHeight(paint::memoFont(), paint::kMemoWidth, doc.text.memo.join(u'\n'));
    return std::max(layout::kTitleMinHeight, paint::kTitleTop + title + 4 + memo + 6);
}

std::vector<ReportPage> layoutReport(const ReportDocument &doc)
{
    using namespace layout;
    std::vector<ReportPage> pages(1);
    double y = 0;
    auto place = [&](PlacedBand band) {
        if (y > 0 && y + band.height > kBodyHeight) {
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
    double left = doc.text.chartBandHeight;
    if (y > 0 && y + left > kBodyHeight && left <= kBodyHeight) {
        pages.emplace_back();
        y = 0;
    }
    double from = 0;
    while (left > 0) {
        if (y >= kBodyHeight) {
            pages.emplace_back();
            y = 0;
        }
        double slice = std::min(left, kBodyHeight - y);
        if (slice < left) {
            // Break between two bars rather than through one.
            const double end = kChartFirstBar + kChartBarPitch * std::floor((from + slice - kChartFirstBar) / kChartBarPitch);
            if (end > from)
                slice = end - from;
        }
        pages.back().bands.push_back({PlacedBand::Chart, y, slice, -1, from});
        from += slice;
        left -= slice;
        y = left > 0 ? kBodyHeight : y + slice;   // the rest goes on the next page
    }
    return pages;
}

} // namespace reports
