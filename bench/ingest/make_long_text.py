#!/usr/bin/python3
"""Writes workbooks in which one very long text, stored once among the shared
strings, fills eleven columns of every row, beside a numeric reading column.

    /usr/bin/python3 bench/ingest/make_long_text.py OUTDIR

gives OUTDIR/long-5000.xlsx and OUTDIR/long-20000.xlsx (a 32,767-character
text, Excel's cell limit) and OUTDIR/long-1mb.xlsx (a 1 MB text in 1,000 rows).
"""
import os
import sys

import xlsxwriter


def write(path, rows, text):
    wb = xlsxwriter.Workbook(path, {"strings_to_numbers": False})
    ws = wb.add_worksheet("Readings")
    for r in range(rows):
        for c in range(11):
            ws.write_string(r, c, text)
        ws.write_number(r, 11, 1000 + r)
        ws.write_string(r, 12, "05")
    wb.close()


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    words = "lorem ipsum dolor sit amet 12 AB345 " * 1000
    limit = words[:32767]
    write(os.path.join(out, "long-5000.xlsx"), 5000, limit)
    write(os.path.join(out, "long-20000.xlsx"), 20000, limit)
    write(os.path.join(out, "long-1mb.xlsx"), 1000, (words * 30)[:1000000])


if __name__ == "__main__":
    main()
