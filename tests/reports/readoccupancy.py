#!/usr/bin/python3
"""Prints the occupancy workbook's charts as openpyxl reads them, as JSON: per chart its title,
how it draws blank cells, and each series' name and the ranges of its categories and values."""
import json
import sys

import openpyxl

book = openpyxl.load_workbook(sys.argv[1])
ws = book.worksheets[0]
out = []
for ch in ws._charts:
    title = "".join(r.t for p in ch.title.tx.rich.p for r in (p.r or [])) if ch.title and ch.title.tx and ch.title.tx.rich else ""
    series = []
    for s in ch.series:
        name = s.tx.strRef.f if s.tx and s.tx.strRef else (s.tx.v if s.tx else "")
        series.append({"name": name, "cat": s.cat.strRef.f if s.cat.strRef else s.cat.numRef.f, "val": s.val.numRef.f})
    out.append({"kind": type(ch).__name__, "title": title, "blanks": ch.display_blanks, "series": series})
print(json.dumps(out, ensure_ascii=False))
