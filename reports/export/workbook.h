#pragma once
// What every workbook of the export starts with: the library's workbook, its working files in the
// writer's private temporary folder, one sheet, and the title, bold and number formats.

#include "reports/export/reportexport.h"

#include <xlsxwriter.h>

#include <optional>

namespace reports::exporting {

// A sheet name Excel takes: at most 31 characters, none of []:*?/\, no apostrophe at either end.
QString sheetName(const QString &title);

struct WorkbookStart {
    lxw_workbook *book = nullptr;
    lxw_worksheet *sheet = nullptr;
    lxw_format *title = nullptr;
    lxw_format *bold = nullptr;
    lxw_format *number = nullptr;
};

// path lies in the private temporary folder; sheetTitle as the sheet is named (UTF-8). Nothing,
// with why naming the temporary folder, when the library could not start. rowByRow: each row
// goes to the working file once the next is begun (the library's constant memory), so rows are
// written in order and text inline.
std::optional<WorkbookStart> startWorkbook(const QString &path, const QByteArray &sheetTitle, Failure *why,
                                           bool rowByRow = false);

} // namespace reports::exporting
