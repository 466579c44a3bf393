#pragma once
// One report definition as markup, both ways: the element a save appends for a definition, and
// the reading of a definition's element (the first child of each name counts; children it does
// not know are passed over). The file around the definitions is reportfile.h's.

#include "reports/engine/report.h"

#include <QString>
#include <QXmlStreamReader>

#include <optional>
#include <utility>
#include <vector>

namespace reports {

// False for "нет", "false" (any letter case) and "0"; true for anything else, "" included.
bool TextToBool(const QString &text);
// "True" or "False", as the file stores flags.
QString BoolToText(bool value);

// Markup escaped for element text or an attribute value in double quotes.
QString xmlEscaped(const QString &s, bool attribute);
// A decimal number, blanks around it allowed; nothing for anything else.
std::optional<int> decimalNumber(const QString &text);

// The markup of one definition, the children of its kind in the file's order, with no white
// space between its elements.
QString definitionMarkup(const Report &r);
// One definition from a reader standing on its start tag, up to its end tag: typeText is the
// "type" child's text (none without one), counts each last-N count's element and text.
void readDefinition(QXmlStreamReader &xml, Report &r, std::optional<QString> &typeText,
                    std::vector<std::pair<QString, QString>> &counts);

} // namespace reports
