#!/usr/bin/python3
"""Prints the occupancy workbook's charts as openpyxl reads them, as JSON: per chart its sheet,
title, the row its top is anchored at, how it draws blank cells, the value axis's minimum, and
each series' name, the ranges of its categories and values and its marker ("none" without), the
value axis's maximum; then the table sheet's hidden columns, the page breaks of the charts' sheet
and each sheet's print header and footer (left and right sections) and repeated rows."""
import json
import sys

import openpyxl
import openpyxl.utils

book = openpyxl.load_workbook(sys.argv[1])
charts = []
for ws in book.worksheets:
    for ch in ws._charts:
        title = "".join(r.t for p in ch.title.tx.rich.p for r in (p.r or [])) if ch.title and ch.title.tx and ch.title.tx.rich else ""
        series = []
        for s in ch.series:
            name = s.tx.strRef.f if s.tx and s.tx.strRef else (s.tx.v if s.tx else "")
            marker = s.marker.symbol if s.marker is not None and s.marker.symbol else "none"
            series.append({"name": name, "cat": s.cat.strRef.f if s.cat.strRef else s.cat.numRef.f, "val": s.val.numRef.f,
                           "marker": marker})
        charts.append({"sheet": ws.title, "row": ch.anchor._from.row, "kind": type(ch).__name__, "title": title,
                       "blanks": ch.display_blanks, "min": ch.y_axis.scaling.min, "max": ch.y_axis.scaling.max,
                       "series": series})
table = book.worksheets[0]
hidden = sorted({openpyxl.utils.get_column_letter(c) for d in table.column_dimensions.values() if d.hidden
                 for c in range(d.min, (d.max or d.min) + 1)})
breaks = [b.id for ws in book.worksheets[1:] for b in ws.row_breaks.brk]
furniture = [{"header": (ws.oddHeader.left.text or "") + "|" + (ws.oddHeader.right.text or ""),
              "footer": (ws.oddFooter.left.text or "") + "|" + (ws.oddFooter.right.text or ""),
              "repeat": str(ws.print_title_rows or "")} for ws in book.worksheets]
print(json.dumps({"charts": charts, "furniture": furniture, "hidden": hidden, "breaks": breaks,
                  "fitToPage": bool(table.sheet_properties.pageSetUpPr and table.sheet_properties.pageSetUpPr.fitToPage),
                  "fitWidth": table.page_setup.fitToWidth or 1, "fitHeight": table.page_setup.fitToHeight, "orientation": table.page_setup.orientation,
                  "repeat": str(table.print_title_rows or "")}, ensure_ascii=False))
