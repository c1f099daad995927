#!/usr/bin/python3
"""Billing-safety fault campaign: live batches through tarvo against the host
simulator with one-shot faults on random meters and tarvo killed with SIGKILL
at random moments, then the simulator's journal of committed readings compared
with tarvo's audit trail.

    /usr/bin/python3 tools/campaign/campaign.py --build build --rows 1000 --seed 7

Rounds: start (or restart) tarvo, upload the workbook and a copy of part of
it under another name, connect, sign on, run every selected row live with
Stop-on-Error; a kill ends a round early. Rounds repeat until no row is
eligible. Some meters answer late (an interim screen, a late keyboard unlock)
within the wait limit and must be keyed once; some are named twice in the
workbook, with the same reading (the later row is skipped) or with two
readings (the operator leaves one selected). Some rows are filled and paused
first, and the operator presses Enter on the host's screen, or cancels, or
tarvo is killed before or right after that Enter; the operator then closes
what is held by what the host shows. Exit status 0 when every check holds, 1
when one fails, 77 when this build has no batch runner.
"""
import argparse
import collections
import json
import os
import random
import re
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import procs  # noqa: E402

SERVICES = {"0100": "W-", "0200": "E", "0300": "G/", "0450": "S", "0999": "T-"}
METER_TYPES = {"0100": "W15", "0200": "E1PH", "0300": "G4", "0450": "SW1", "0999": "TMP"}
WAIT_LIMIT_MS = 1000
STALL_MS = 1700  # past the wait limit
# A host that answers late within the wait limit: a slow meter's interim
# screen and late unlock (each), and a late unlock of one screen.
SLOW_MS = (100, 300)
LATE_MS = (150, 450)
# A stop the campaign asks for ends the row in progress before its commit.
STOPPED = ("SKIPPED", r"^Abort")

# Fault kinds with their weights, and how the row that meets one must end:
# (status, message pattern) pairs, any of which is accepted.
FAULTS = {
    "drop:edit": (3, [("ERROR", "")]),
    "drop:save": (3, [("ERROR", "")]),
    "drop:updated": (4, [("ERROR", "")]),
    # The host confirmed before the line went: the row counts as updated.
    "drop:continue": (3, [("UPDATED", r"^Verified Data updated .*continue Enter")]),
    "wrong-meter": (3, [("ERROR", r"^SAFETY HALT: Loaded meter ")]),
    # Another job's change can land before the record is first read (then
    # the new type is the type at load) or after the last read-back.
    "mtype-change": (3, [("ERROR", r"^SAFETY HALT BEFORE SAVE: Meter type changed "), ("UPDATED", "")]),
    "refuse-save": (3, [("ERROR", r"^AS/400 did not confirm update: Record is in use")]),
    "stall:edit": (2, [("ERROR", r"^Host timeout after lookup")]),
    "stall:updated": (2, [("ERROR", "")]),
    "sticky-updated": (3, [("UPDATED", "")]),
    "unknown": (2, [("SKIPPED", r"^AS/400 lookup declined: ")]),
    "processed": (1, [("SKIPPED", r"^AS/400 lookup declined")]),
    "slow": (3, [("UPDATED", ""), STOPPED]),
    "late:edit": (2, [("UPDATED", ""), STOPPED]),
    "late:updated": (2, [("UPDATED", "")]),
}
DECLINED = ("unknown", "processed")
# Faults a filled and paused row may meet: the operator's Enter still
# commits it once.
FILL_FAULTS = ("", "slow", "late:edit")
# What the operator does with a filled row, with weights.
FILL_ACTIONS = {"enter": 5, "cancel": 2, "kill-before-enter": 1, "kill-after-enter": 2}
# Screens on which every further row of the run must fail.
BROKEN_SESSION = ("DISCONNECTED", "EDIT_MODE", "UNKNOWN", "SIGN_ON", "MAIN_MENU")
# Row errors of a session left off the lookup prompt by the row before.
BEFORE_LOOKUP = (r"^(Expected Lookup Prompt|ReadScreen failed|Session is NOT on QR417K|"
                 r"Terminal driver is not connected|Failed clearing banner)")
# A row whose meter was updated by an earlier row.
ALREADY_UPDATED = re.compile(r"; not keyed again$")
# Faults whose commit reaches the host although tarvo never sees the answer.
LOST_ANSWER = ("drop:updated", "stall:updated")


def norm_reading(v):
    v = str(v).replace(" ", "").lstrip("0")
    return v or "0"


def meter_key(service, meter, month):
    return f"{service}|{meter.strip().upper()}|{month}"


class NoRunner(Exception):
    """This build of tarvo has no batch runner."""


class Plan:
    """The rows of the workbooks and the simulator's data file."""

    def __init__(self, rng, rows, fault_rate, month, dup_rate=0.0, copy_rate=0.0, fill_rate=0.0):
        self.rows = []  # one per meter: account, meter, service, reading, reason, fault, key, fill
        self.month = month
        names = list(FAULTS)
        weights = [FAULTS[n][0] for n in names]
        for i in range(rows):
            service = rng.choice(list(SERVICES))
            meter = f"{SERVICES[service]}{rng.randrange(100000, 999999)}{i % 10}"[:12]
            fault = rng.choices(names, weights)[0] if rng.random() < fault_rate else ""
            reason = "" if rng.random() < 0.1 else str(rng.randint(1, 20))
            self.rows.append({"account": str(200000 + i), "meter": meter, "service": service,
                              "reading": str(rng.randint(1, 999999)), "reason": reason, "fault": fault,
                              "key": meter_key(service, meter, month), "fill": False})
        seen = set()
        for r in self.rows:  # meter numbers are unique within the plan
            while r["key"] in seen:
                r["meter"] = r["meter"][:-1] + str(rng.randrange(10))
                r["key"] = meter_key(r["service"], r["meter"], month)
            seen.add(r["key"])
        for r in self.rows if fill_rate > 0 else []:
            r["fill"] = r["fault"] in FILL_FAULTS and rng.random() < fill_rate
        # The workbook's rows; a meter named twice comes again after them,
        # with its reading or another one. Of two readings the operator keeps
        # one selected (the plan's reading) and deselects the other row.
        self.main = [self._row(r, r["reading"]) for r in self.rows]
        self.deselect = set()  # Excel rows of the main workbook
        self.twice = collections.Counter()
        for i, r in enumerate(self.rows if dup_rate > 0 else []):
            if r["fill"] or rng.random() >= dup_rate:
                continue
            if rng.random() < 0.5:
                self.main.append(self._row(r, r["reading"]))
                self.twice["same reading"] += 1
                continue
            other = str((int(r["reading"]) + rng.randint(1, 999)) % 1000000 or 1)
            self.main.append(self._row(r, other))
            self.twice["two readings"] += 1
            if rng.random() < 0.5:
                self.deselect.add(excel_row(i))
                r["reading"] = other
            else:
                self.deselect.add(excel_row(len(self.main) - 1))
            r["pair"] = True
        # A copy of part of the workbook, uploaded under another name.
        self.copy = [self._row(r, r["reading"]) for r in (self.rows if copy_rate > 0 else [])
                     if not r["fill"] and not r.get("pair") and rng.random() < copy_rate]
        self.by_key = {r["key"]: r for r in self.rows}
        self.by_meter = {r["meter"]: r for r in self.rows}

    def workbook_rows(self):
        return self.main

    @staticmethod
    def _row(r, reading):
        return (r["account"], r["meter"], r["service"], reading, r["reason"])

    def data_set(self, rng):
        meters = []
        for r in self.rows:
            if r["fault"] == "unknown":
                continue
            m = {"service": r["service"], "meter": r["meter"], "month": self.month,
                 "meterType": METER_TYPES[r["service"]], "reading": f"{rng.randint(0, 999999):06d}"}
            f = r["fault"]
            if f == "processed":
                m["processed"] = True
            elif f == "mtype-change":
                m["fault"] = f"mtype-change:{rng.randint(0, 150)}"
            elif f.startswith("stall:"):
                m["fault"] = f"{f}:{STALL_MS}"
            elif f.startswith("late:"):
                m["fault"] = f"stall:{f[5:]}:{rng.randint(*LATE_MS)}"
            elif f == "slow":
                m["fault"] = f"slow:{rng.randint(*SLOW_MS)}"
            elif f:
                m["fault"] = f
            meters.append(m)
        return {"users": [{"user": "CAMPAIGN", "password": "CAMP5250"}], "meters": meters}


def excel_row(index):
    """The Excel row of the workbook's row at index (see procs.write_workbook)."""
    return index + 4


def fault_kind(armed):
    """The plan's fault kind of a fault the simulator logged as armed."""
    if armed.startswith("mtype-change"):
        return "mtype-change"
    if armed.startswith("stall:"):
        step, ms = armed[6:].split(":")
        return f"stall:{step}" if int(ms) >= WAIT_LIMIT_MS else f"late:{step}"
    if armed.startswith("slow:"):
        return "slow"
    return armed


class Campaign:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.work = args.work or tempfile.mkdtemp(prefix="tarvo-campaign-")
        os.makedirs(self.work, exist_ok=True)
        t = time.localtime()
        self.month = f"{t.tm_year:04d}{t.tm_mon:02d}"
        self.plan = Plan(self.rng, args.rows, args.fault_rate, self.month, args.dup_rate,
                         args.copy_rate, args.fill_rate)
        self.fill_pending = [r["key"] for r in self.plan.rows if r["fill"]]
        self.fill_outcomes = collections.Counter()
        self.holds_closed = collections.Counter()
        self.failures = []
        self.kills = 0
        self.stops = 0
        self.kill_times = []  # seconds into the round
        self.rounds = 0
        self.armed = collections.Counter()
        self.outcomes = collections.Counter()
        self.declined_seen = set()
        self.row_seconds = 0.2  # running estimate of one row

    def fail(self, text):
        self.failures.append(text)

    def setup(self):
        data = os.path.join(self.work, "hostsim-data.json")
        with open(data, "w") as f:
            json.dump(self.plan.data_set(self.rng), f)
        self.journal = os.path.join(self.work, "journal.jsonl")
        if os.path.exists(self.journal):
            os.remove(self.journal)
        self.sim = procs.HostSim(self.args.build, self.work, ["--data", data, "--journal", self.journal])
        self.workbook = os.path.join(self.work, f"campaign-{self.month}.xlsx")
        procs.write_workbook(self.workbook, self.plan.main)
        self.copy = None
        if self.plan.copy:
            self.copy = os.path.join(self.work, f"campaign-{self.month} (copy).xlsx")
            procs.write_workbook(self.copy, self.plan.copy)
        config = {"driverMode": "tn5250", "tn5250Host": "127.0.0.1", "tn5250Port": self.sim.port,
                  "syncMode": "local", "month": self.month, "stepDelayMs": 30,
                  "waitTimeoutMs": WAIT_LIMIT_MS, "stopOnError": True, "skipAlreadyDone": True}
        self.tarvo = procs.Tarvo(self.args.build, os.path.join(self.work, "tarvo"), config)

    def bring_up(self):
        self.tarvo.start()
        want = len(self.plan.main)
        reply = self.tarvo.upload(self.workbook)
        if self.copy:
            want += len(self.plan.copy)
            reply = self.tarvo.upload(self.copy)
        if len(reply.get("rows") or []) != want:
            raise procs.Failure(f"upload: {len(reply.get('rows') or [])} rows, want {want}")

    def prepare_selection(self):
        """Selects all, then takes out the rows the host has already declined,
        the rows a run found already updated (a copy, a meter named twice),
        the other reading of a meter named twice, and the rows still to be
        filled and paused."""
        state = self.tarvo.post("/api/rows/select", {"action": "all"})
        main = os.path.basename(self.workbook)
        later = set(self.fill_pending)
        for row in state.get("rows") or []:
            r = self.plan.by_key.get(meter_key(row["service"], row["meter"], row["month"]))
            if not r or not row.get("selected"):
                continue
            if r["key"] in self.declined_seen or r["key"] in later or (
                    row["status"] == "SKIPPED" and ALREADY_UPDATED.search(row.get("message", ""))) or (
                    row.get("fileName") == main and row.get("excelRow") in self.plan.deselect):
                self.tarvo.post("/api/row/update", {"id": row["id"], "selected": False})

    def wait_idle(self, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            state = self.tarvo.state()
            if not state.get("running"):
                return state
            time.sleep(0.02)
        raise procs.Failure(f"run not over within {seconds} s")

    def commits_of(self, key):
        out = []
        if os.path.exists(self.journal):
            with open(self.journal) as f:
                for line in f:
                    if line.strip():
                        c = json.loads(line)
                        if meter_key(c["service"], c["meter"], c["month"]) == key:
                            out.append(c)
        return out

    def close_holds(self):
        """Closes every hold of a filled row as the operator would after
        looking at the host: found, with the reading the host shows, or not
        on the host."""
        status, reply = self.tarvo.request("/api/holds")
        if status != 200:
            raise procs.Failure(f"GET /api/holds: {status} {reply}")
        for h in reply.get("holds") or []:
            if h.get("kind") != "awaiting_enter":
                continue
            commits = self.commits_of(h["meterKey"])
            body = {"meterKey": h["meterKey"], "outcome": "not_found"}
            if commits:
                body = {"meterKey": h["meterKey"], "outcome": "found", "reading": commits[-1]["newReading"]}
            self.tarvo.post("/api/holds/close", body)
            self.holds_closed[body["outcome"]] += 1

    def press(self, keys):
        return self.tarvo.post("/api/terminal/input", {"keys": keys})

    def fill_steps(self):
        """Fills and pauses the next rows whose turn has come, one run each,
        and plays the operator's part on each."""
        for _ in range(self.args.fills_per_round):
            if not self.fill_pending:
                return
            key = self.fill_pending.pop(0)
            screen = (self.tarvo.state().get("parsedScreen") or {}).get("state")
            if screen != "LOOKUP_READY":
                self.tarvo.sign_on("CAMPAIGN", "CAMP5250")
            self.fill_one(self.plan.by_key[key])
            self.close_holds()

    def fill_one(self, r):
        main = os.path.basename(self.workbook)
        rows = [x for x in self.tarvo.state().get("rows") or []
                if x.get("fileName") == main and x["meter"] == r["meter"] and x["service"] == r["service"]]
        if len(rows) != 1:
            raise procs.Failure(f"fill-pause: {len(rows)} rows of {r['meter']} in {main}")
        status, reply = self.tarvo.request("/api/run/start", {"mode": "fill_pause", "rowId": rows[0]["id"],
                                                              "acknowledgeTrail": True})
        if status != 200:
            self.fill_outcomes[f"not started ({status})"] += 1
            return
        row = next(x for x in self.wait_idle().get("rows") or [] if x["id"] == rows[0]["id"])
        if row["status"] != "READY_CONFIRM":
            # Not filled (the host did not answer in time): an ordinary row from here.
            self.fill_outcomes[f"ended {row['status']}"] += 1
            return
        action = self.rng.choices(list(FILL_ACTIONS), list(FILL_ACTIONS.values()))[0]
        self.fill_outcomes[action] += 1
        if action == "enter":
            reply = self.press("[enter]")
            shown = (reply.get("parsedScreen") or {}).get("hasDataUpdated")
            after = next(x for x in reply.get("rows") or [] if x["id"] == row["id"])
            commits = self.commits_of(r["key"])
            if len(commits) != 1 or not shown:
                self.fail(f"Enter on filled {r['meter']}: {len(commits)} commit(s), Data updated shown: {shown}")
            elif after["status"] != "UPDATED" or not after["message"].startswith("Confirmed by the operator's Enter"):
                self.fail(f"Enter on filled {r['meter']} committed, but the row is {after['status']} "
                          f"{after['message']!r}")
            if shown:
                self.press("[enter]")  # back to the lookup prompt
        elif action == "cancel":
            self.press("[pf12]")
        elif action == "kill-before-enter":
            self.tarvo.kill()
            self.bring_up()
        else:
            before = len(self.commits_of(r["key"]))
            def enter():
                try:
                    self.tarvo.request("/api/terminal/input", {"keys": "[enter]"}, timeout=10)
                except OSError:
                    pass  # killed while it waited for the answer

            th = threading.Thread(target=enter)
            th.start()
            deadline = time.monotonic() + 5
            while len(self.commits_of(r["key"])) == before and time.monotonic() < deadline:
                time.sleep(0.002)
            time.sleep(self.rng.uniform(0, 0.04))
            self.tarvo.kill()
            th.join()
            self.bring_up()

    def run_round(self):
        """Fill-and-pause steps, then one live run; returns "none" (nothing
        eligible), "finished" or "killed"."""
        self.tarvo.sign_on("CAMPAIGN", "CAMP5250")
        self.fill_steps()
        if (self.tarvo.state().get("parsedScreen") or {}).get("state") != "LOOKUP_READY":
            self.tarvo.sign_on("CAMPAIGN", "CAMP5250")
        self.prepare_selection()
        # A kill may tear the trail's last record; the campaign counts torn
        # records itself, so it confirms them as an operator would.
        status, reply = self.tarvo.request("/api/run/start", {"mode": "live", "rowId": "", "acknowledgeTrail": True})
        if status == 404:
            raise NoRunner()
        if status == 400 and "No eligible" in str(reply):
            return "none", 0
        if status != 200:
            raise procs.Failure(f"run start: {status} {reply}")
        queued = reply.get("queued", 0)
        # A kill comes at a random moment of the round, or just after the host
        # commits a reading (before tarvo can have recorded it).
        kill_at, kill_after_commit = None, None
        if self.kills < self.args.kills and self.rng.random() < self.args.kill_chance:
            if self.rng.random() < 0.5:
                kill_after_commit = (self.rng.randint(0, 5), self.rng.uniform(0, 0.04))
            else:
                kill_at = self.rng.uniform(0.02, min(self.args.kill_window, max(0.05, queued * self.row_seconds)))
        journal_size = os.path.getsize(self.journal) if os.path.exists(self.journal) else 0
        commits_seen = 0
        t0 = time.monotonic()
        next_poll = t0
        while True:
            now = time.monotonic()
            if kill_after_commit is not None:
                size = os.path.getsize(self.journal) if os.path.exists(self.journal) else 0
                if size > journal_size:
                    journal_size = size
                    commits_seen += 1
                    if commits_seen > kill_after_commit[0]:
                        time.sleep(kill_after_commit[1])
                        kill_at = 0
            if kill_at is not None and now - t0 >= kill_at:
                self.tarvo.kill()
                self.kills += 1
                self.kill_times.append(round(now - t0, 3))
                return "killed", queued
            if now >= next_poll:
                next_poll = now + 0.1
                state = self.tarvo.state()
                screen = (state.get("parsedScreen") or {}).get("state")
                if state.get("running") and screen in BROKEN_SESSION:
                    # The rows after a lost line or a halted record fail at
                    # once; the operator stops, reconnects and runs again.
                    self.tarvo.post("/api/run/stop")
                    self.stops += 1
                if not state.get("running"):
                    if queued:
                        self.row_seconds = 0.5 * self.row_seconds + 0.5 * ((now - t0) / queued)
                    return "finished", queued
            time.sleep(0.002 if kill_after_commit is not None else 0.02)

    def check_round(self, entries, log_text):
        """The attempts of one round that met a fault end as that fault
        requires: a host fault is met by the first attempt after it was armed
        (a later row of the same meter finds it done or keys it afresh)."""
        armed = {}
        for m in re.finditer(r"session \d+: fault (\S+) armed for (\S+)", log_text):
            kind = fault_kind(m.group(1))
            armed[m.group(2)] = kind
            self.armed[kind] += 1
        for e in entries:
            r = self.plan.by_key.get(meter_key(e["service"], e["meter"], e["month"]))
            if r is None:
                self.fail(f"audit entry for a meter outside the workbook: {e['meter']}")
                continue
            kind = armed.pop(r["meter"], "") or (r["fault"] if r["fault"] in DECLINED else "")
            if r["fault"] in DECLINED:
                if re.match(BEFORE_LOOKUP, e["message"]):
                    continue  # the session was not on the prompt: the host was never asked
                if r["key"] not in self.declined_seen:
                    self.declined_seen.add(r["key"])
                    self.armed[r["fault"]] += 1
            if not kind:
                continue
            allowed = FAULTS[kind][1]
            self.outcomes[(kind, e["status"])] += 1
            if not any(e["status"] == s and re.search(p, e["message"]) for s, p in allowed):
                self.fail(f"{kind} on {r['meter']}: ended {e['status']} {e['message']!r}")

    def run(self):
        self.setup()
        try:
            self.bring_up()
            audit_seen, log_seen = 0, len(self.sim.log())
            while self.rounds < self.args.max_rounds:
                self.rounds += 1
                how, queued = self.run_round()
                entries, _ = procs.read_audit(self.tarvo.dir)
                log = self.sim.log()
                self.check_round(entries[audit_seen:], log[log_seen:])
                audit_seen, log_seen = len(entries), len(log)
                print(f"round {self.rounds}: {how}, {queued} row(s) queued, "
                      f"{len(entries)} audit entries", flush=True)
                if how == "none" and not self.fill_pending:
                    break
                if how == "killed":
                    self.bring_up()
            else:
                self.fail(f"rows still eligible after {self.args.max_rounds} rounds")
            # A fresh start shows what a later load of the same workbook offers.
            self.tarvo.stop()
            self.bring_up()
            self.final_rows = self.tarvo.state().get("rows") or []
        finally:
            self.tarvo.stop()
            self.sim.stop()
        return self.compare()

    def compare(self):
        journal = []
        with open(self.journal) as f:
            for line in f:
                if line.strip():
                    journal.append(json.loads(line))
        entries, torn = procs.read_audit(self.tarvo.dir)
        found = compare(self.plan.by_key, journal, entries, self.final_rows, re.compile(self.args.in_doubt, re.I))
        for name, keys in found["faults"].items():
            if keys:
                self.fail(f"{len(keys)} {name}: {', '.join(sorted(keys)[:8])}")
        print(json.dumps({
            "seed": self.args.seed, "rows": len(self.plan.rows), "rounds": self.rounds,
            "kills": self.kills, "stopsAfterBrokenSession": self.stops, "killMomentsS": self.kill_times,
            "faultsPlanned": dict(collections.Counter(r["fault"] for r in self.plan.rows if r["fault"])),
            "faultsMet": dict(self.armed),
            "faultOutcomes": {f"{k} {s}": n for (k, s), n in sorted(self.outcomes.items())},
            "namedTwice": dict(self.plan.twice), "copiedRows": len(self.plan.copy),
            "fillSteps": dict(self.fill_outcomes), "holdsClosed": dict(self.holds_closed),
            "commits": len(journal), "auditEntries": len(entries), "tornAuditRecords": torn,
            **found["figures"],
            **{name: len(keys) for name, keys in found["faults"].items()},
        }, indent=1), flush=True)
        for f in self.failures:
            print("FAIL:", f, flush=True)
        return 1 if self.failures else 0


def compare(plan, journal, entries, final_rows, in_doubt):
    """Checks the host's journal against the audit trail and the rows a fresh
    load offers (a meter may have several rows: a copied workbook, a meter
    named twice). plan maps meter keys to planned rows; in_doubt matches the
    message of a row held in doubt. Returns {"faults": {name: [meter keys]},
    "figures": {...}}."""
    commits = collections.defaultdict(list)
    for c in journal:
        commits[meter_key(c["service"], c["meter"], c["month"])].append(c)
    updated = collections.Counter()
    for e in entries:
        if e["status"] == "UPDATED":
            updated[meter_key(e["service"], e["meter"], e["month"])] += 1
    final = collections.defaultdict(list)
    for r in final_rows:
        final[meter_key(r["service"], r["meter"], r["month"])].append(r)
    doubtful = {k for k, rs in final.items()
                if any(r["status"] == "ERROR" and in_doubt.search(r["message"]) for r in rs)}
    faults = {
        "wrongReadings": [k for k, cs in commits.items()
                          if k not in plan
                          or any(norm_reading(c["newReading"]) != norm_reading(plan[k]["reading"]) for c in cs)],
        "committedTwice": [k for k, cs in commits.items() if len(cs) > 1],
        "unaccountedCommits": [k for k in commits if not (updated[k] == 1 and k not in doubtful)
                               and not (updated[k] == 0 and k in doubtful)],
        "updatedWithoutCommit": [k for k in updated if k not in commits],
        "unsettledRows": [k for k, rs in final.items()
                          if any(r["status"] not in ("ALREADY_DONE", "UPDATED") for r in rs)
                          and k not in doubtful and plan.get(k, {}).get("fault") not in DECLINED],
        "inDoubtOffered": [k for k in doubtful if any(r.get("selected") for r in final[k])],
    }
    figures = {"updatedEntries": sum(updated.values()), "inDoubtRows": len(doubtful),
               "inDoubtWithCommit": len([k for k in doubtful if k in commits])}
    return {"faults": faults, "figures": figures}


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build", help="build folder with tarvo and tarvo-hostsim")
    p.add_argument("--rows", type=int, default=36)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--fault-rate", type=float, default=0.3, help="share of rows with a fault")
    p.add_argument("--dup-rate", type=float, default=0.04,
                   help="share of meters named a second time in the workbook")
    p.add_argument("--copy-rate", type=float, default=0.05,
                   help="share of rows also in a copy of the workbook under another name")
    p.add_argument("--fill-rate", type=float, default=0.04,
                   help="share of meters filled and paused for the operator's Enter")
    p.add_argument("--fills-per-round", type=int, default=3)
    p.add_argument("--kills", type=int, default=None, help="most SIGKILLs (default rows/40, at least 2)")
    p.add_argument("--kill-chance", type=float, default=0.6, help="chance that a round ends in a kill")
    p.add_argument("--kill-window", type=float, default=15.0, help="latest kill moment in a round, in s")
    p.add_argument("--max-rounds", type=int, default=None)
    p.add_argument("--in-doubt", default=r"^IN DOUBT: |check meter .* on the host", help="pattern of an in-doubt row's message")
    p.add_argument("--work", help="folder for the run's files (kept); default a temporary one (removed)")
    args = p.parse_args()
    if args.kills is None:
        args.kills = max(2, args.rows // 40)
    if args.max_rounds is None:
        # Stop-on-Error ends a round at each failed row.
        args.max_rounds = 20 + 2 * args.kills + int(2 * args.rows * args.fault_rate) + \
            int(args.rows * args.fill_rate / max(1, args.fills_per_round)) + 1
    keep = args.work is not None
    c = Campaign(args)
    try:
        code = c.run()
    except procs.Failure as e:
        print("FAIL:", e, flush=True)
        code = 1
    except NoRunner:
        print("skipped: this build of tarvo has no batch runner", flush=True)
        code = 77
    if not keep:
        if code in (0, 77):
            shutil.rmtree(c.work, ignore_errors=True)
        else:
            print("files kept in", c.work)
    return code


if __name__ == "__main__":
    sys.exit(main())
