#!/usr/bin/python3
"""Writes the console tests' clerk workbook: an interim read list whose red
readings and yellow reasons name meters of the simulator's built-in data for
the current month, plus a sheet whose name and a note are HTML snippets.

    /usr/bin/python3 web/test/make_workbook.py OUT.xlsx [ROWS]

With ROWS the first sheet gets that many generated rows instead (for the
benchmark); the month is taken from OUT's name when it ends in YYYYMM.
"""
import sys

import xlsxwriter

out = sys.argv[1]
rows = int(sys.argv[2]) if len(sys.argv) > 2 else 0
wb = xlsxwriter.Workbook(out, {"constant_memory": rows > 0})
red = wb.add_format({"font_color": "#FF0000"})
yellow = wb.add_format({"bg_color": "#FFFF00", "pattern": 1})


def sheet(name, data):
    ws = wb.add_worksheet(name)
    ws.write_string(0, 0, "INTERIM READ LIST")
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


if rows:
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
