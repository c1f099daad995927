#!/usr/bin/python3
"""Writes the console tests' clerk workbook: an interim read list whose red
readings and yellow reasons name meters of the simulator's built-in data for
the current month, plus a sheet whose name and a note are HTML snippets.

    /usr/bin/python3 web/test/make_workbook.py OUT.xlsx [ROWS]
    /usr/bin/python3 web/test/make_workbook.py OUT.xlsx --rows JSON [--title TEXT]

With ROWS the first sheet gets that many generated rows instead (for the
benchmark); the month is taken from OUT's name when it ends in YYYYMM.
With --rows one sheet "Readings" holds the given [account, meter, service,
reading, reason or null] rows under the title TEXT (a month named there
is the workbook's month).
"""
import json
import sys

import xlsxwriter

out = sys.argv[1]
given = None
title = "INTERIM READ LIST"
args = sys.argv[2:]
while args and args[0].startswith("--"):
    if args[0] == "--rows":
        given = json.loads(args[1])
    elif args[0] == "--title":
        title = args[1]
    else:
        sys.exit("make_workbook.py: unknown option " + args[0])
    args = args[2:]
rows = int(args[0]) if args else 0
wb = xlsxwriter.Workbook(out, {"constant_memory": rows > 0})
red = wb.add_format({"font_color": "#FF0000"})
yellow = wb.add_format({"bg_color": "#FFFF00", "pattern": 1})


def sheet(name, data):
    ws = wb.add_worksheet(name)
    ws.write_string(0, 0, title)
    for c, h in enumerate(["Account Number", "Meter", "Service", "Workload"]):
        ws.write_string(2, c, h)
    for i, (acct, meter, serv, reading, reason) in enumerate(data, start=4):
        ws.write_string(f"A{i}", acct)
        ws.write_string(f"B{i}", meter)
        ws.write_string(f"C{i}", serv)
        ws.write_string(f"D{i}", "route 7")
        ws.write(f"K{i}", reading, red)
        if reason is not None:
            ws.write_string(f"M{i}", reason, yellow)
        else:
            ws.write_blank(f"M{i}", None, yellow)


if given is not None:
    sheet("Readings", given)
elif rows:
    sheet("Readings", ((str(100000 + i), f"B{i:06d}", f"0{100 + i % 900}", 1000 + i % 9000, str(1 + i % 20))
                       for i in range(rows)))
else:
    sheet("Readings", [
        ("1001", "W-166084", "0100", 17000, "3"),
        ("1002", "W-157052", "0100", 19100, "5"),
        ("1003", "E34354", "0200", 27000, "12"),
        ("1004", "E82631", "0200", 43600, None),
        ("1005", "G/37090", "0300", "<b>gone</b>", None),
    ])
    sheet("<img src=x onerror=alert(1)>", [
        ("2001", "S53860", "0450", 47100, "4"),
    ])
wb.close()
