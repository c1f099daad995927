#!/usr/bin/python3
"""Reads every cell's value, font colour and fill with openpyxl read-only."""
import sys

import openpyxl

wb = openpyxl.load_workbook(sys.argv[1], read_only=True)
n = red = 0
for ws in wb.worksheets:
    for row in ws.iter_rows():
        for c in row:
            v = c.value
            if v is None:
                continue
            n += 1
            color = c.font.color.rgb if c.font is not None and c.font.color is not None else None
            fill = c.fill.fgColor.rgb if c.fill is not None and c.fill.fill_type == "solid" else None
            if color == "FFFF0000" or fill == "FFFFFF00":
                red += 1
print(f"cells={n} marked={red}", file=sys.stderr)
