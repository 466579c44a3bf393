#!/usr/bin/python3
"""Reads a workbook or a CSV file with Gnumeric's ssconvert and prints, as JSON, what Gnumeric
made of it: every cell of the first sheet (row and column from 0, its value type: 'n' number,
's' text, 'b' boolean; its number format; its value as Gnumeric writes it), the sheet's printed
page (orientation, the scale's kind and pages) and, with --pdf, how many pages ssconvert prints
the first page's size in points and its text."""
import gzip
import json
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

GNM = "{http://www.gnumeric.org/v10.dtd}"
TYPES = {"40": "n", "30": "n", "60": "s", "20": "b"}

source = sys.argv[1]
pdf = "--pdf" in sys.argv[2:]
env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")
with tempfile.TemporaryDirectory() as work:
    target = os.path.join(work, "book.gnumeric")
    subprocess.run(["ssconvert", source, target], check=True, env=env, capture_output=True)
    with gzip.open(target) as f:
        root = ET.parse(f).getroot()
    sheet = root.find(GNM + "Sheets/" + GNM + "Sheet")
    cells = []
    for c in sheet.iter(GNM + "Cell"):
        cells.append([int(c.get("Row")), int(c.get("Col")), TYPES.get(c.get("ValueType"), c.get("ValueType")),
                      c.get("ValueFormat", ""), c.text or ""])
    out = {"cells": cells}
    info = sheet.find(GNM + "PrintInformation")
    if info is not None:
        orient = info.find(GNM + "orientation")
        out["orientation"] = orient.text if orient is not None else ""
        scale = info.find(GNM + "Scale")
        if scale is not None:
            out["scale"] = {k: scale.get(k, "") for k in ("type", "cols", "rows")}
    out["charts"] = len([o for o in sheet.iter() if o.tag.endswith("SheetObjectGraph")])
    if pdf:
        printed = os.path.join(work, "book.pdf")
        subprocess.run(["ssconvert", source, printed], check=True, env=env, capture_output=True)
        text = subprocess.run(["pdfinfo", printed], check=True, capture_output=True, text=True).stdout
        out["pages"] = int(re.search(r"^Pages:\s+(\d+)", text, re.M).group(1))
        size = re.search(r"^Page size:\s+([\d.]+) x ([\d.]+)", text, re.M)
        out["pageSize"] = [float(size.group(1)), float(size.group(2))]
        out["text"] = subprocess.run(["pdftotext", "-layout", printed, "-"], check=True, capture_output=True,
                                     text=True).stdout
print(json.dumps(out, ensure_ascii=False))
