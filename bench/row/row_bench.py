#!/usr/bin/python3
"""Row benchmark: live rows through tarvo against the host simulator with a
30 ms step pause, at one or more host delays (the simulator unlocks the
keyboard that long after each screen). For each delay it prints the time per
row against what a live row must wait: the step pause after the lookup,
commit and continue Enters, plus the host's delay after each of those three
answers; and the latency of "/api/state" and "/api/ping" polled during the
run.

    /usr/bin/python3 bench/row/row_bench.py --build build [--rows 300] [--poll-ms 20]
    /usr/bin/python3 bench/row/row_bench.py --build build --rows 50 --delays 0,150,500,1000

The time per row is taken from the audit entries' creation times (first to
last), so start-up and sign-on are not in it.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tools/campaign"))
import campaign  # noqa: E402
import procs  # noqa: E402

STEP_MS = 30
PAUSES_PER_ROW = 3  # after the lookup, the commit and the continue Enter
ANSWERS_PER_ROW = 3  # the host's screens after those three Enters


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def run_once(args, delay_ms):
    """One run at one host delay; returns 0 when every row was updated."""
    work = tempfile.mkdtemp(prefix="tarvo-rowbench-")
    rng = random.Random(args.seed)
    t = time.localtime()
    month = f"{t.tm_year:04d}{t.tm_mon:02d}"
    plan = campaign.Plan(rng, args.rows, 0.0, month)
    data = os.path.join(work, "data.json")
    with open(data, "w") as f:
        json.dump(plan.data_set(rng), f)
    journal = os.path.join(work, "journal.jsonl")
    sim = procs.HostSim(args.build, work,
                        ["--data", data, "--journal", journal, "--delay-ms", str(delay_ms)])
    book = os.path.join(work, f"bench-{month}.xlsx")
    procs.write_workbook(book, plan.workbook_rows())
    tarvo = procs.Tarvo(args.build, os.path.join(work, "tarvo"),
                        {"driverMode": "tn5250", "tn5250Host": "127.0.0.1", "tn5250Port": sim.port,
                         "syncMode": "local", "month": month, "stepDelayMs": STEP_MS,
                         "waitTimeoutMs": 6000, "stopOnError": False, "skipAlreadyDone": True})
    lat = {"/api/state": [], "/api/ping": []}
    failed = {"/api/state": 0, "/api/ping": 0}
    try:
        tarvo.start()
        tarvo.upload(book)
        tarvo.sign_on("CAMPAIGN", "CAMP5250")
        done = threading.Event()

        def probe():
            while not done.is_set():
                for path in lat:
                    t0 = time.perf_counter()
                    status, _ = tarvo.request(path, timeout=10)
                    ms = (time.perf_counter() - t0) * 1000
                    if status == 200:
                        lat[path].append(ms)
                    else:
                        failed[path] += 1
                    time.sleep(args.poll_ms / 1000)

        status, reply = tarvo.request("/api/run/start", {"mode": "live", "rowId": ""})
        if status != 200:
            print("run start:", status, reply)
            return 1
        th = threading.Thread(target=probe)
        th.start()
        while True:
            time.sleep(0.2)
            s = tarvo.state()
            if not s.get("running"):
                break
        done.set()
        th.join()
        entries, _ = procs.read_audit(tarvo.dir)
        updated = [e for e in entries if e["status"] == "UPDATED"]
        created = sorted(int(e["created_at"]) for e in entries)
        if len(updated) != args.rows or len(created) < 2:
            print(f"host delay {delay_ms} ms: only {len(updated)} of {args.rows} rows updated")
            return 1
        per_row = (created[-1] - created[0]) / (len(created) - 1)
        mandated = PAUSES_PER_ROW * STEP_MS + ANSWERS_PER_ROW * delay_ms
        print(f"host delay {delay_ms} ms: rows: {args.rows}, time per row: {per_row:.1f} ms, "
              f"mandated pauses plus host delay: {mandated} ms, "
              f"ratio: {per_row / mandated:.3f} (target <= 1.15)")
        for path, v in lat.items():
            print(f"  {path}: {len(v)} answers during the run, p50 {statistics.median(v):.2f} ms, "
                  f"p99 {percentile(v, 99):.2f} ms, max {max(v):.2f} ms, failed {failed[path]}")
        return 0
    finally:
        tarvo.stop()
        sim.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build")
    p.add_argument("--rows", type=int, default=300)
    p.add_argument("--poll-ms", type=int, default=20, help="pause between two latency probes")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--delays", default="0",
                   help="host delays in ms, comma-separated; one run each")
    args = p.parse_args()
    rc = 0
    for d in args.delays.split(","):
        rc |= run_once(args, int(d))
    return rc


if __name__ == "__main__":
    sys.exit(main())
