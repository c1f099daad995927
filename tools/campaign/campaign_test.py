#!/usr/bin/python3
"""The campaign's comparison finds each kind of billing fault in a small
journal, audit trail and reloaded queue."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import campaign  # noqa: E402

M = "202612"
IN_DOUBT = re.compile(r"^IN DOUBT: |check meter .* on the host", re.I)
PLAN = {campaign.meter_key("0100", m, M): {"reading": rd, "fault": f}
        for m, rd, f in [("W-1", "120", ""), ("W-2", "7", ""), ("W-3", "55", "unknown")]}


def commit(meter, reading):
    return {"service": "0100", "meter": meter, "month": M, "newReading": reading}


def entry(meter, status):
    return {"service": "0100", "meter": meter, "month": M, "status": status}


def row(meter, status, message="", selected=False):
    return {"service": "0100", "meter": meter, "month": M, "status": status, "message": message,
            "selected": selected}


DOUBT = "AS/400 did not confirm update — check meter W-2 on the host before running this row again"
CLEAN = dict(
    journal=[commit("W-1", "120"), commit("W-2", "0007")],
    entries=[entry("W-1", "UPDATED"), entry("W-2", "UPDATED"), entry("W-3", "SKIPPED")],
    rows=[row("W-1", "ALREADY_DONE"), row("W-2", "ALREADY_DONE"), row("W-3", "SKIPPED", selected=True)])


class CompareTest(unittest.TestCase):
    def test_faults_found(self):
        cases = [
            ("clean run", {}, {}),
            ("zero fill of the field is the same reading", {"journal": [commit("W-1", "000000120"),
                                                             commit("W-2", "7")]}, {}),
            ("an old digit left before the typed ones", {"journal": [commit("W-1", "1120"), commit("W-2", "7")]},
             {"wrongReadings": ["0100|W-1|" + M]}),
            ("keyed a second time", {"journal": CLEAN["journal"] + [commit("W-2", "7")],
                                     "entries": CLEAN["entries"] + [entry("W-2", "UPDATED")]},
             {"committedTwice": ["0100|W-2|" + M], "unaccountedCommits": ["0100|W-2|" + M]}),
            ("commit with no record at all", {"entries": [entry("W-1", "UPDATED")],
                                              "rows": [row("W-1", "ALREADY_DONE"), row("W-2", "PENDING", selected=True)]},
             {"unaccountedCommits": ["0100|W-2|" + M], "unsettledRows": ["0100|W-2|" + M]}),
            ("lost answer held in doubt", {"entries": [entry("W-1", "UPDATED"), entry("W-2", "ERROR")],
                                           "rows": [row("W-1", "ALREADY_DONE"), row("W-2", "ERROR", DOUBT)]}, {}),
            ("killed between the commit and its record, held on reload",
             {"entries": [entry("W-1", "UPDATED")],
              "rows": [row("W-1", "ALREADY_DONE"), row("W-2", "ERROR", "IN DOUBT: meter W-2 was being saved")]}, {}),
            ("in doubt but offered again", {"entries": [entry("W-1", "UPDATED"), entry("W-2", "ERROR")],
                                            "rows": [row("W-1", "ALREADY_DONE"), row("W-2", "ERROR", DOUBT, True)]},
             {"inDoubtOffered": ["0100|W-2|" + M]}),
            ("in doubt and also UPDATED", {"rows": [row("W-1", "ALREADY_DONE"), row("W-2", "ERROR", DOUBT)]},
             {"unaccountedCommits": ["0100|W-2|" + M]}),
            ("UPDATED the host never saw", {"journal": [commit("W-1", "120")]},
             {"updatedWithoutCommit": ["0100|W-2|" + M]}),
            ("meter outside the workbook committed", {"journal": CLEAN["journal"] + [commit("W-9", "1")]},
             {"wrongReadings": ["0100|W-9|" + M], "unaccountedCommits": ["0100|W-9|" + M]}),
            ("a copied row of a done meter still pending",
             {"rows": CLEAN["rows"] + [row("W-1", "PENDING", selected=True)]},
             {"unsettledRows": ["0100|W-1|" + M]}),
            ("a copied row of a meter in doubt offered again",
             {"entries": [entry("W-1", "UPDATED"), entry("W-2", "ERROR")],
              "rows": [row("W-1", "ALREADY_DONE"), row("W-2", "ERROR", DOUBT), row("W-2", "PENDING", selected=True)]},
             {"inDoubtOffered": ["0100|W-2|" + M]}),
            ("a plain error is not in doubt", {"entries": [entry("W-1", "UPDATED"), entry("W-2", "ERROR")],
                                               "rows": [row("W-1", "ALREADY_DONE"),
                                                        row("W-2", "ERROR", "Host timeout after commit Enter: x")]},
             {"unaccountedCommits": ["0100|W-2|" + M], "unsettledRows": ["0100|W-2|" + M]}),
        ]
        for name, change, want in cases:
            with self.subTest(name):
                d = {**CLEAN, **change}
                got = campaign.compare(PLAN, d["journal"], d["entries"], d["rows"], IN_DOUBT)["faults"]
                self.assertEqual({k: sorted(v) for k, v in got.items() if v}, want)

    def test_fault_kinds(self):
        limit = campaign.WAIT_LIMIT_MS
        for armed, want in [("stall:edit:%d" % (limit + 700), "stall:edit"), ("stall:updated:%d" % limit, "stall:updated"),
                            ("stall:edit:%d" % (limit - 1), "late:edit"), ("stall:updated:200", "late:updated"),
                            ("slow:250", "slow"), ("mtype-change:40", "mtype-change"), ("drop:save", "drop:save")]:
            with self.subTest(armed):
                self.assertEqual(campaign.fault_kind(armed), want)


if __name__ == "__main__":
    unittest.main()
