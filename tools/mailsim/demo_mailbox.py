#!/usr/bin/python3
"""Writes a demo mailbox for tarvo-mailsim: three clerk messages with
workbooks naming meters of the billing-host simulator's built-in data for the
current month, and one account whose password is made up for this run.

    /usr/bin/python3 tools/mailsim/demo_mailbox.py OUTDIR ACCOUNT PASSWORD

OUTDIR gets mailbox.json and the workbooks it names.
"""
import datetime
import json
import os
import sys

import xlsxwriter

out, account, password = sys.argv[1], sys.argv[2], sys.argv[3]
os.makedirs(out, exist_ok=True)
month = datetime.date.today().strftime("%Y%m")


def interim(name, rows):
    """An interim read list with the clerk's new readings in red and reasons on yellow."""
    wb = xlsxwriter.Workbook(os.path.join(out, name))
    red = wb.add_format({"font_color": "#FF0000"})
    yellow = wb.add_format({"bg_color": "#FFFF00", "pattern": 1})
    ws = wb.add_worksheet("Readings")
    ws.write_string(0, 0, "INTERIM READ LIST")
    for c, h in enumerate(["Account Number", "Meter", "Service", "Workload"]):
        ws.write_string(2, c, h)
    for i, (acct, meter, serv, reading, reason) in enumerate(rows, start=4):
        ws.write_string(f"A{i}", acct)
        ws.write_string(f"B{i}", meter)
        ws.write_string(f"C{i}", serv)
        ws.write_string(f"D{i}", "route 7")
        ws.write_number(f"K{i}", reading, red)
        ws.write_string(f"M{i}", reason, yellow)
    wb.close()


interim(f"water-route7-{month}.xlsx", [
    ("1001", "W-166084", "0100", 17000, "3"),
    ("1002", "W-157052", "0100", 19100, "5"),
    ("1003", "W-134843", "0100", 12250, "3"),
])
interim(f"electric-east-{month}.xlsx", [
    ("2001", "E34354", "0200", 27000, "12"),
    ("2002", "E82631", "0200", 43600, "5"),
])
interim(f"gas-north-{month}.xlsx", [
    ("3001", "G/37090", "0300", 8120, "4"),
    ("3002", "S53860", "0450", 47100, "4"),
])

now = int(datetime.datetime.now().timestamp() * 1000)
hour = 3600 * 1000
box = {
    "accounts": [{"name": account, "password": password}],
    "messages": [
        {"id": "301", "subject": "test readings route 7", "fromName": "Water Clerk",
         "fromAddress": "water.clerk@velmora.example", "dateMs": now - 5 * hour,
         "text": "Corrected readings attached.",
         "attachments": [{"fileName": f"water-route7-{month}.xlsx",
                          "file": f"water-route7-{month}.xlsx"}]},
        {"id": "302", "subject": "test east side corrections", "fromName": "Field Office",
         "fromAddress": "field@velmora.example", "dateMs": now - 2 * hour, "unread": True,
         "text": "Two meters re-read.",
         "attachments": [{"fileName": f"electric-east-{month}.xlsx",
                          "file": f"electric-east-{month}.xlsx"}]},
        {"id": "303", "subject": "Fwd: test north readings", "fromName": "Billing Desk",
         "fromAddress": "desk@velmora.example", "dateMs": now - hour, "unread": True,
         "text": "Forwarding the north route list.",
         "forwarded": [{"fileName": f"gas-north-{month}.xlsx", "file": f"gas-north-{month}.xlsx"}]},
    ],
}
with open(os.path.join(out, "mailbox.json"), "w") as f:
    json.dump(box, f, indent=2)
