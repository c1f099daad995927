#!/usr/bin/python3
"""Writes the benchmark workbooks: 200,000 rows x 14 columns, about 10 % red
font and 5 % yellow fill, numbers, dates and short repeated strings.

    /usr/bin/python3 bench/ingest/make_workbooks.py OUTDIR [ROWS] [--notes] [--split]

gives OUTDIR/inline.xlsx (xlsxwriter constant-memory mode: inline strings)
and OUTDIR/shared.xlsx (normal mode: shared strings); with --notes also
OUTDIR/notes.xlsx, shared strings whose new readings are all text, so that
every row gives a skipped note instead of a work row; with --split also
OUTDIR/split.xlsx, shared strings with the rows split over two sheets.
"""
import datetime
import os
import random
import sys

import xlsxwriter

COLS = 14
WORDS = ["OK", "EST", "READ", "CHK", "NO ACCESS", "DOG", "LOCKED", "NEW", "0123", "0456"]


def write_sheet(ws, rows, formats, text_readings):
    red, yellow, date = formats["red"], formats["yellow"], formats["date"]
    rng = random.Random(42)
    ws.write_string(0, 0, "CONSUMPTION DEVIATION REPORT MARCH 2025")
    for c, h in enumerate(["Seq Meter", "Meter Serv", "Rt", "Name", "Street", "Prev", "Curr",
                           "Date", "Cons", "DEV%", "New Reading", "Reason", "Note", "Code"]):
        ws.write_string(2, c, h)
    base = datetime.date(2025, 3, 1)
    for r in range(3, rows + 3):
        for c in range(COLS):
            x = rng.random()
            fmt = red if x < 0.10 else (yellow if x < 0.15 else None)
            if c == 0:
                ws.write_string(r, c, f"{r % 99999} AB{r:06d}", fmt)
            elif c == 1:
                ws.write_string(r, c, f"{rng.randint(10000, 99999)} 0{rng.randint(100, 999)}", fmt)
            elif c == 2:
                ws.write_number(r, c, rng.randint(3, 9), fmt)
            elif c in (3, 4, 12):
                ws.write_string(r, c, rng.choice(WORDS), fmt)
            elif c == 7:
                ws.write_datetime(r, c, datetime.datetime.combine(
                    base + datetime.timedelta(days=r % 28), datetime.time()), fmt or date)
            elif c == 10 and text_readings:
                ws.write_string(r, c, f"n/a {rng.randint(0, 99999)}", red if x < 0.5 else fmt)
            elif c == 10:
                ws.write_number(r, c, rng.randint(0, 99999), red if x < 0.5 else fmt)
            elif c == 11:
                ws.write_string(r, c, f"{rng.randint(1, 12):02d}", fmt)
            else:
                ws.write_number(r, c, round(rng.random() * 10000, 2), fmt)


def write(path, rows, constant_memory, text_readings=False, sheets=("Readings",)):
    wb = xlsxwriter.Workbook(path, {"constant_memory": constant_memory})
    formats = {
        "red": wb.add_format({"font_color": "#FF0000"}),
        "yellow": wb.add_format({"bg_color": "#FFFF00", "pattern": 1}),
        "date": wb.add_format({"num_format": "yyyy-mm-dd"}),
    }
    for i, name in enumerate(sheets):
        part = rows // len(sheets) + (1 if i < rows % len(sheets) else 0)
        write_sheet(wb.add_worksheet(name), part, formats, text_readings)
    wb.close()


def main():
    flags = {"--notes", "--split"}
    args = [a for a in sys.argv[1:] if a not in flags]
    out = args[0]
    rows = int(args[1]) if len(args) > 1 else 200000
    os.makedirs(out, exist_ok=True)
    write(os.path.join(out, "inline.xlsx"), rows, True)
    write(os.path.join(out, "shared.xlsx"), rows, False)
    if "--notes" in sys.argv[1:]:
        write(os.path.join(out, "notes.xlsx"), rows, False, text_readings=True)
    if "--split" in sys.argv[1:]:
        write(os.path.join(out, "split.xlsx"), rows, False, sheets=("Readings", "More"))


if __name__ == "__main__":
    main()
