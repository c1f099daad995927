#!/usr/bin/env python3
"""Several stations keying one workbook at once: real tarvo processes, each
under its own machine name and with its own device on one tarvo-hostsim,
sharing their audit trail through tarvo-syncd (on SQLite or on a throw-away
PostgreSQL server) or a shared folder.
Their live runs start together; the host's journal must hold every meter
committed exactly once.

Exits 0 when every check passed, 1 on a failed check, 77 when a program or
xlsxwriter is missing."""
import argparse
import glob
import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import procs  # noqa: E402

KEY = "Sh4red-Key-17chr!"
WORKSPACE = "office"


class Postgres:
    """A throw-away PostgreSQL server: initdb into work, pg_ctl start on a
    free loopback port; run as root, the server runs as "postgres"."""

    def __init__(self):
        bins = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
        if not bins:
            raise FileNotFoundError("no PostgreSQL server programs under /usr/lib/postgresql")
        self.bin = os.path.dirname(bins[-1])
        # A folder of its own: the work folder is closed to other accounts.
        self.dir = tempfile.mkdtemp(prefix="tarvo-pg-")
        self.as_user = []
        if os.geteuid() == 0:
            pw = pwd.getpwnam("postgres")
            os.chown(self.dir, pw.pw_uid, pw.pw_gid)
            self.as_user = ["runuser", "-u", "postgres", "--"]
        self.port = procs.free_port()
        data = os.path.join(self.dir, "data")
        subprocess.run(self.as_user + [os.path.join(self.bin, "initdb"), "-D", data, "-U", "tarvo",
                                       "--auth=trust", "-E", "UTF8", "--no-sync"],
                       check=True, capture_output=True, timeout=120)
        opts = f"-p {self.port} -k {self.dir} -c listen_addresses=127.0.0.1 -c fsync=off"
        subprocess.run(self.as_user + [os.path.join(self.bin, "pg_ctl"), "-D", data, "-o", opts,
                                       "-l", os.path.join(self.dir, "server.log"), "-w", "-t", "60",
                                       "start"], check=True, capture_output=True, timeout=90)
        self.url = f"postgresql://tarvo@127.0.0.1:{self.port}/postgres"

    def stop(self):
        subprocess.run(self.as_user + [os.path.join(self.bin, "pg_ctl"), "-D",
                                       os.path.join(self.dir, "data"), "-m", "fast", "-w", "stop"],
                       capture_output=True, timeout=60)
        shutil.rmtree(self.dir, ignore_errors=True)


class SyncService:
    """build/tarvo-syncd on a free port with one workspace, on a SQLite
    store in work or on the PostgreSQL database at postgres."""

    def __init__(self, build, work, postgres=None):
        exe = os.path.join(build, "tarvo-syncd")
        store = ["--postgres", postgres] if postgres else ["--db", os.path.join(work, "syncd.db")]
        subprocess.run([exe, *store, "--set-workspace", WORKSPACE], input=KEY + "\n", text=True,
                       check=True, capture_output=True, timeout=30)
        self.out_path = os.path.join(work, "syncd.out")
        with open(self.out_path, "wb") as out, open(os.path.join(work, "syncd.log"), "ab") as log:
            self.proc = subprocess.Popen([exe, *store, "--port", "0"], stdout=out, stderr=log,
                                         stdin=subprocess.DEVNULL)
        m = procs.wait_for_line(self.out_path, r"listening on 127\.0\.0\.1:(\d+)", 10, self.proc,
                                "tarvo-syncd")
        self.url = f"http://127.0.0.1:{m.group(1)}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--mode", choices=["cloud", "cloud-postgres", "folder"], default="cloud")
    ap.add_argument("--stations", type=int, default=3)
    ap.add_argument("--rows", type=int, default=30)
    ap.add_argument("--apart", type=float, default=0.0, help="seconds between the starts")
    ap.add_argument("--stop-service-at", type=float, default=0.0,
                    help="seconds after the starts to stop the sync service (cloud mode)")
    ap.add_argument("--work")
    args = ap.parse_args()
    missing = procs.missing_prerequisite(args.build, ("tarvo", "tarvo-hostsim", "tarvo-syncd"))
    if missing:
        print(f"skipped: {missing}")
        return 77

    work = args.work or tempfile.mkdtemp(prefix="tarvo-stations-")
    t = time.localtime()
    month = f"{t.tm_year:04d}{t.tm_mon:02d}"
    meters = [f"S{i:05d}" for i in range(1, args.rows + 1)]
    data = {"users": [{"user": "CLERK", "password": "CLERK5250"}],
            "meters": [{"service": "0100", "meter": m, "month": month, "meterType": "W15",
                        "reading": "000100"} for m in meters]}
    data_path = os.path.join(work, "hostsim-data.json")
    with open(data_path, "w") as f:
        json.dump(data, f)
    journal = os.path.join(work, "journal.jsonl")
    workbook = os.path.join(work, f"readings-{month}.xlsx")
    procs.write_workbook(workbook, [(f"A{i}", m, "0100", str(200 + i), "01")
                                    for i, m in enumerate(meters)])
    sim = procs.HostSim(args.build, work, ["--data", data_path, "--journal", journal])
    service = None
    postgres = None
    stations = []
    failures = []
    try:
        sync = {"syncMode": "local"}
        if args.mode == "cloud-postgres":
            try:
                postgres = Postgres()
            except (FileNotFoundError, KeyError) as e:
                print(f"skipped: {e}")
                return 77
        if args.mode in ("cloud", "cloud-postgres"):
            service = SyncService(args.build, work, postgres.url if postgres else None)
            sync = {"syncMode": "cloud", "syncUrl": service.url, "syncWorkspace": WORKSPACE,
                    "syncKey": KEY}
        else:
            share = os.path.join(work, "share")
            os.makedirs(share)
            sync = {"syncMode": "folder", "syncFolder": share}
        for n in range(args.stations):
            name = f"PC-{chr(ord('A') + n)}"
            config = {"driverMode": "tn5250", "tn5250Host": "127.0.0.1", "tn5250Port": sim.port,
                      "tn5250DeviceName": f"DEV{n:02d}", "month": month, "stepDelayMs": 30,
                      "waitTimeoutMs": 3000, "skipAlreadyDone": True, **sync}
            st = procs.Tarvo(args.build, os.path.join(work, name), config, machine=name)
            stations.append(st)
            st.start()
            st.upload(workbook)
            st.sign_on("CLERK", "CLERK5250")
            st.post("/api/rows/select", {"action": "all"})

        starts = {}

        def start(st, delay):
            time.sleep(delay)
            starts[st.machine] = st.request("/api/run/start", {"mode": "live", "rowId": ""})

        threads = [threading.Thread(target=start, args=(st, i * args.apart))
                   for i, st in enumerate(stations)]
        for th in threads:
            th.start()
        if service and args.stop_service_at > 0:
            time.sleep(args.stop_service_at)
            service.stop()
        for th in threads:
            th.join()
        for name, (status, reply) in starts.items():
            if status != 200:
                failures.append(f"{name}: run start {status} {reply}")
        deadline = time.monotonic() + 60 + args.rows * 3
        ends = {}
        for st in stations:
            while time.monotonic() < deadline:
                state = st.state()
                if not state.get("running"):
                    ends[st.machine] = state.get("runResult") or {}
                    break
                time.sleep(0.2)
            else:
                failures.append(f"{st.machine}: run not over in time")

        commits = procs.journal_commits(journal)
        twice = {m: c for m, c in commits.items() if c > 1}
        missing = [m for m in meters if commits[m] == 0]
        if twice:
            failures.append(f"committed more than once: {twice}")
        if args.stop_service_at > 0:
            # Rows past the stop are not keyed, and each run says why.
            for name, end in ends.items():
                if end.get("ended") != "halted" or "sync service" not in end.get("text", ""):
                    failures.append(f"{name}: run did not halt on the stopped service: {end}")
        elif missing:
            failures.append(f"never committed: {missing}")
        for name, end in sorted(ends.items()):
            print(f"{name}: {json.dumps(end, sort_keys=True)}")
        print(f"{args.mode}, {args.stations} stations, {args.rows} meters: "
              f"{sum(commits.values())} commits, {len(twice)} meters twice, {len(missing)} never")
    except procs.Failure as e:
        failures.append(str(e))
    finally:
        for st in stations:
            st.stop()
        if service:
            service.stop()
        if postgres:
            postgres.stop()
        sim.stop()
    return procs.finish(failures, work, args.work)


if __name__ == "__main__":
    sys.exit(main())
