#!/usr/bin/python3
"""Billing-safety fault campaign: live batches through tarvo against the host
simulator with one-shot faults on random meters and tarvo killed with SIGKILL
at random moments, then the simulator's journal of committed readings compared
with tarvo's audit trail.

    /usr/bin/python3 tools/campaign/campaign.py --build build --rows 1000 --seed 7

Rounds: start (or restart) tarvo, upload the workbook, connect, sign on, run
every selected row live with Stop-on-Error; a kill ends a round early. Rounds repeat until no
row is eligible. Exit status 0 when every check holds, 1 when one fails, 77
when this build has no batch runner.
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
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import procs  # noqa: E402

SERVICES = {"0100": "W-", "0200": "E", "0300": "G/", "0450": "S", "0999": "T-"}
METER_TYPES = {"0100": "W15", "0200": "E1PH", "0300": "G4", "0450": "SW1", "0999": "TMP"}
WAIT_LIMIT_MS = 1000
STALL_MS = 1700  # past the wait limit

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
}
DECLINED = ("unknown", "processed")
# Screens on which every further row of the run must fail.
BROKEN_SESSION = ("DISCONNECTED", "EDIT_MODE", "UNKNOWN", "SIGN_ON", "MAIN_MENU")
# Row errors of a session left off the lookup prompt by the row before.
BEFORE_LOOKUP = (r"^(Expected Lookup Prompt|ReadScreen failed|Session is NOT on QR417K|"
                 r"Terminal driver is not connected|Failed clearing banner)")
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
    """The rows of the workbook and the simulator's data file."""

    def __init__(self, rng, rows, fault_rate, month):
        self.rows = []  # dicts: account, meter, service, reading, reason, fault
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
                              "key": meter_key(service, meter, month)})
        seen = set()
        for r in self.rows:  # meter numbers are unique within the plan
            while r["key"] in seen:
                r["meter"] = r["meter"][:-1] + str(rng.randrange(10))
                r["key"] = meter_key(r["service"], r["meter"], month)
            seen.add(r["key"])
        self.by_key = {r["key"]: r for r in self.rows}
        self.by_meter = {r["meter"]: r for r in self.rows}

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
            elif f:
                m["fault"] = f
            meters.append(m)
        return {"users": [{"user": "CAMPAIGN", "password": "CAMP5250"}], "meters": meters}

    def workbook_rows(self):
        return [(r["account"], r["meter"], r["service"], r["reading"], r["reason"]) for r in self.rows]


class Campaign:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.work = args.work or tempfile.mkdtemp(prefix="tarvo-campaign-")
        os.makedirs(self.work, exist_ok=True)
        t = time.localtime()
        self.month = f"{t.tm_year:04d}{t.tm_mon:02d}"
        self.plan = Plan(self.rng, args.rows, args.fault_rate, self.month)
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
        procs.write_workbook(self.workbook, self.plan.workbook_rows())
        config = {"driverMode": "tn5250", "tn5250Host": "127.0.0.1", "tn5250Port": self.sim.port,
                  "syncMode": "local", "month": self.month, "stepDelayMs": 30,
                  "waitTimeoutMs": WAIT_LIMIT_MS, "stopOnError": True, "skipAlreadyDone": True}
        self.tarvo = procs.Tarvo(self.args.build, os.path.join(self.work, "tarvo"), config)

    def bring_up(self):
        self.tarvo.start()
        reply = self.tarvo.upload(self.workbook)
        if len(reply.get("rows") or []) != len(self.plan.rows):
            raise procs.Failure(f"upload: {len(reply.get('rows') or [])} rows, want {len(self.plan.rows)}")

    def prepare_selection(self):
        """Selects all, then takes out the rows the host has already declined."""
        state = self.tarvo.post("/api/rows/select", {"action": "all"})
        for row in state.get("rows") or []:
            r = self.plan.by_key.get(meter_key(row["service"], row["meter"], row["month"]))
            if r and r["key"] in self.declined_seen and row.get("selected"):
                self.tarvo.post("/api/row/update", {"id": row["id"], "selected": False})

    def run_round(self):
        """One live run; returns "none" (nothing eligible), "finished" or "killed"."""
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
        """The attempts of one round that met a fault end as that fault requires."""
        armed = {}
        for m in re.finditer(r"session \d+: fault (\S+) armed for (\S+)", log_text):
            kind = m.group(1)
            kind = "mtype-change" if kind.startswith("mtype-change") else \
                kind.rsplit(":", 1)[0] if kind.startswith("stall:") else kind
            armed[m.group(2)] = kind
            self.armed[kind] += 1
        for e in entries:
            r = self.plan.by_key.get(meter_key(e["service"], e["meter"], e["month"]))
            if r is None:
                self.fail(f"audit entry for a meter outside the workbook: {e['meter']}")
                continue
            kind = armed.get(r["meter"]) or (r["fault"] if r["fault"] in DECLINED else "")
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
                if how == "none":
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
            "commits": len(journal), "auditEntries": len(entries), "tornAuditRecords": torn,
            **found["figures"],
            **{name: len(keys) for name, keys in found["faults"].items()},
        }, indent=1), flush=True)
        for f in self.failures:
            print("FAIL:", f, flush=True)
        return 1 if self.failures else 0


def compare(plan, journal, entries, final_rows, in_doubt):
    """Checks the host's journal against the audit trail and the rows a fresh
    load offers. plan maps meter keys to planned rows; in_doubt matches the
    message of a row held in doubt. Returns {"faults": {name: [meter keys]},
    "figures": {...}}."""
    commits = collections.defaultdict(list)
    for c in journal:
        commits[meter_key(c["service"], c["meter"], c["month"])].append(c)
    updated = collections.Counter()
    for e in entries:
        if e["status"] == "UPDATED":
            updated[meter_key(e["service"], e["meter"], e["month"])] += 1
    final = {meter_key(r["service"], r["meter"], r["month"]): r for r in final_rows}
    doubtful = {k for k, r in final.items() if r["status"] == "ERROR" and in_doubt.search(r["message"])}
    faults = {
        "wrongReadings": [k for k, cs in commits.items()
                          if k not in plan
                          or any(norm_reading(c["newReading"]) != norm_reading(plan[k]["reading"]) for c in cs)],
        "committedTwice": [k for k, cs in commits.items() if len(cs) > 1],
        "unaccountedCommits": [k for k in commits if not (updated[k] == 1 and k not in doubtful)
                               and not (updated[k] == 0 and k in doubtful)],
        "updatedWithoutCommit": [k for k in updated if k not in commits],
        "unsettledRows": [k for k, r in final.items()
                          if r["status"] not in ("ALREADY_DONE", "UPDATED") and k not in doubtful
                          and plan.get(k, {}).get("fault") not in DECLINED],
        "inDoubtOffered": [k for k in doubtful if final[k].get("selected")],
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
        args.max_rounds = 20 + 2 * args.kills + int(2 * args.rows * args.fault_rate)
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
