#!/usr/bin/python3
"""Prints a workbook as openpyxl reads it, as JSON: the sheets' names, every cell that holds a
value (row and column from 1, the value, its type: 's' text, 'n' number, 'd' date given as ISO
8601, its number format), the widths of columns
A and B, and how many charts each sheet has with their kind."""
import datetime
import json
import sys

import openpyxl

book = openpyxl.load_workbook(sys.argv[1])
out = []
for ws in book.worksheets:
    cells = [[c.row, c.column, c.value.isoformat() if isinstance(c.value, (datetime.datetime, datetime.time)) else c.value,
              c.data_type, c.number_format] for row in ws.iter_rows() for c in row if c.value is not None]
    out.append({
        "name": ws.title,
        "cells": cells,
        "widthA": ws.column_dimensions["A"].width,
        "widthB": ws.column_dimensions["B"].width,
        "charts": [type(ch).__name__ for ch in ws._charts],
    })
print(json.dumps(out, ensure_ascii=False))
