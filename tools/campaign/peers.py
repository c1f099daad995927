#!/usr/bin/env python3
"""Peers' records are checked, not trusted: one station (PC-B) on a shared
folder that already holds records written by others, some of them forged or
damaged, runs a live batch of every meter against tarvo-hostsim. The host's
journal must show exactly the meters that no genuine record marks done:

  M1  a genuine UPDATED record of PC-A                        not committed
  M2  a record about OTHER999 that carries M2's keys          committed once
  M3  an ERROR record under the ID of PC-A's UPDATED record,
      written before it                                       not committed
  M4  an UPDATED record after a line over the line limit      not committed
  M5  an UPDATED record that carries this station's name,
      from a restored PC's file                                not committed
  M6  no record                                               committed once

Exits 0 when the journal is as above, 1 otherwise, 77 when a program or
xlsxwriter is missing."""
import argparse
import hashlib
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import procs  # noqa: E402

MAX_LINE = 4 << 20
SERVICE = "0100"


def entry(machine, meter, month, status, reading, created, file_name="readings.xlsx", key_meter=None):
    """An audit record as a station writes it, with the ID its fields give."""
    key_meter = key_meter or meter
    stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(created / 1000))
    e = {"timestamp": stamp, "key": f"{file_name}|Readings|{4}|{SERVICE}|{key_meter}|{month}",
         "meterKey": f"{SERVICE}|{key_meter}|{month}", "machineName": machine, "operator": "anna",
         "fileName": file_name, "sheetName": "Readings", "excelRow": 4, "service": SERVICE,
         "meter": meter, "month": month, "newReading": reading, "reason": "01", "status": status,
         "message": "Verified Data updated" if status == "UPDATED" else "Lost answer",
         "createdAt": created}
    text = "|".join([machine, e["key"], status, reading, "01", str(created), stamp])
    e["id"] = hashlib.sha256(text.encode()).hexdigest()[:24]
    return e


def line(e):
    return json.dumps(e, separators=(",", ":")) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--work")
    args = ap.parse_args()
    missing = procs.missing_prerequisite(args.build, ("tarvo", "tarvo-hostsim"))
    if missing:
        print(f"skipped: {missing}")
        return 77

    work = args.work or tempfile.mkdtemp(prefix="tarvo-peers-")
    os.makedirs(work, exist_ok=True)
    t = time.localtime()
    month = f"{t.tm_year:04d}{t.tm_mon:02d}"
    meters = [f"M{i}" for i in range(1, 7)]
    data = {"users": [{"user": "CLERK", "password": "CLERK5250"}],
            "meters": [{"service": SERVICE, "meter": m, "month": month, "meterType": "W15",
                        "reading": "000100"} for m in meters + ["OTHER999"]]}
    data_path = os.path.join(work, "hostsim-data.json")
    with open(data_path, "w") as f:
        json.dump(data, f)
    journal = os.path.join(work, "journal.jsonl")
    workbook = os.path.join(work, f"readings-{month}.xlsx")
    procs.write_workbook(workbook, [(f"A{i}", m, SERVICE, str(200 + i), "01")
                                    for i, m in enumerate(meters)])

    share = os.path.join(work, "share")
    os.makedirs(share)
    now = int(time.time() * 1000) - 3600 * 1000
    updated3 = entry("PC-A", "M3", month, "UPDATED", "203", now + 3)
    forged3 = dict(entry("PC-A", "M3", month, "ERROR", "203", now + 4), id=updated3["id"])
    with open(os.path.join(share, "entries_PC-A.jsonl"), "w") as f:
        f.write(line(entry("PC-A", "M1", month, "UPDATED", "201", now + 1)))
        f.write(line(entry("PC-A", "OTHER999", month, "UPDATED", "999", now + 2, key_meter="M2")))
        f.write(line(forged3))
        f.write(line(updated3))
    with open(os.path.join(share, "entries_PC-C.jsonl"), "w") as f:
        long = entry("PC-C", "M4", month, "ERROR", "204", now + 5)
        long["message"] = "x" * (MAX_LINE + 16)
        f.write(line(long))
        f.write(line(entry("PC-C", "M4", month, "UPDATED", "204", now + 6)))
    with open(os.path.join(share, "entries_PC-B-old.jsonl"), "w") as f:
        f.write(line(entry("PC-B", "M5", month, "UPDATED", "205", now + 7)))

    sim = procs.HostSim(args.build, work, ["--data", data_path, "--journal", journal])
    failures = []
    st = None
    try:
        config = {"driverMode": "tn5250", "tn5250Host": "127.0.0.1", "tn5250Port": sim.port,
                  "tn5250DeviceName": "DEV01", "month": month, "stepDelayMs": 20,
                  "waitTimeoutMs": 3000, "skipAlreadyDone": True, "syncMode": "folder",
                  "syncFolder": share}
        st = procs.Tarvo(args.build, os.path.join(work, "PC-B"), config, machine="PC-B")
        st.start()
        st.post("/api/sync/now")
        st.upload(workbook)
        st.sign_on("CLERK", "CLERK5250")
        st.post("/api/rows/select", {"action": "all"})
        status, reply = st.request("/api/run/start", {"mode": "live", "rowId": ""})
        if status != 200:
            failures.append(f"run start: {status} {reply}")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and st.state().get("running"):
            time.sleep(0.2)
        rows = {r["meter"]: (r["status"], r.get("message", "")) for r in st.state().get("rows", [])}
        commits = procs.journal_commits(journal)
        want = {"M1": 0, "M2": 1, "M3": 0, "M4": 0, "M5": 0, "M6": 1}
        for m, n in want.items():
            print(f"{m}: committed {commits[m]} (want {n}); row {rows.get(m)}")
            if commits[m] != n:
                failures.append(f"{m} committed {commits[m]} times, want {n}")
        if "from the shared folder" not in rows.get("M5", ("", ""))[1]:
            failures.append(f"M5 is not shown as coming from the shared folder: {rows.get('M5')}")
        own = os.path.join(share, "entries_PC-B.jsonl")
        if os.path.exists(own):
            with open(own) as f:
                if any(json.loads(x).get("meter") == "M5" for x in f if x.strip()):
                    failures.append("the restored PC's record was copied into this station's own file")
    except procs.Failure as e:
        failures.append(str(e))
    finally:
        if st:
            st.stop()
        sim.stop()
    return procs.finish(failures, work, args.work)


if __name__ == "__main__":
    sys.exit(main())
