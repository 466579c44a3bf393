#pragma once
// The words of a PDF's pages with where poppler's pdftotext finds them: what a reader sees where.

#include "support/pump.h"

#include <QProcess>
#include <QRegularExpression>
#include <QString>

#include <vector>

namespace testsupport {

struct Word {
    QString text;
    double x = 0, y = 0, height = 0, right = 0;
};

// The words of every page of a PDF, in points from the page's top left.
inline std::vector<std::vector<Word>> pdfWords(const QString &file)
{
    QProcess p;
    p.start("pdftotext", {"-bbox", file, "-"});
    p.waitForFinished(eventLimitMs);
    const QString xml = QString::fromUtf8(p.readAllStandardOutput());
    static const QRegularExpression word(
        R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
    std::vector<std::vector<Word>> pages;
    for (const QString &line : xml.split('\n')) {
        if (line.contains("<page "))
            pages.emplace_back();
        const QRegularExpressionMatch m = word.match(line);
        if (m.hasMatch() && !pages.empty()) {
            const double y = m.captured(2).toDouble();
            pages.back().push_back({m.captured(5), m.captured(1).toDouble(), y, m.captured(4).toDouble() - y,
                                    m.captured(3).toDouble()});
        }
    }
    return pages;
}

} // namespace testsupport
