#!/usr/bin/python3
"""Memory of the 32-bit tarvo.exe under Wine, measured inside the process
through its "/api/diag/memory" figures: started beside a large audit trail,
a large workbook uploaded, the state polled, the workbook uploaded again,
the trail exported as CSV. After each step it prints the committed memory,
the peak commit since start and the largest free block of the address
space, the last also as the smallest seen while the step ran (sampled every
quarter second), against the goals: peak commit under 1.2 GiB, a free block
of at least 512 MiB.

The free block is given twice: as the walk of the address space reports it
and as the largest block a reservation gets. Under Wine the walk reports
the space above 2 GiB that Wine keeps for the host's libraries as reserved,
although reservations are placed there; the goal is judged on the second.

    /usr/bin/python3 bench/winmem/wine_memory_bench.py TARVO_EXE MAKE_TRAIL WORKBOOK WORK_DIR
        [--entries N] [--polls N] [--poll whole|page]

MAKE_TRAIL is build/bench/audit/make_trail; WORKBOOK a 200,000-row workbook
from bench/ingest/make_workbooks.py. --poll whole asks for the whole state
each time (the heavier reply, the default); page polls as the console does,
for what changed since the version it holds, one row edited between polls.
The prefix runs as an office PC does: no drive Z:, no certificate variables
of this shell, the program and its files under C:.
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
import uuid

GIB, MIB = 1 << 30, 1 << 20
PEAK_GOAL = 1.2 * GIB
FREE_GOAL = 512 * MIB


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fail(text):
    print("wine memory bench: FAILED:", text, flush=True)
    sys.exit(1)


class Console:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port

    def open(self, path, data=None, ctype="application/json", timeout=900):
        req = urllib.request.Request(self.base + path, data=data,
                                     method="GET" if data is None else "POST")
        if data is not None:
            req.add_header("Content-Type", ctype)
        return urllib.request.urlopen(req, timeout=timeout)

    def json(self, path, data=None, **kw):
        with self.open(path, data, **kw) as r:
            return json.loads(r.read())

    # The reply's length and lines, read in pieces and not kept.
    def drain(self, path, timeout=900):
        n = lines = 0
        with self.open(path, timeout=timeout) as r:
            while True:
                piece = r.read(1 << 20)
                if not piece:
                    return n, lines
                n += len(piece)
                lines += piece.count(b"\n")


class Sampler:
    """Reads the figures every quarter second on its own thread; keeps,
    per step, the highest peak and the smallest largest free block seen."""

    def __init__(self, console):
        self.c = console
        self.lock = threading.Lock()
        self.stop_ = threading.Event()
        self.peak = 0
        self.least_free = None
        self.least_walk = None
        self.errors = 0
        self.thread = threading.Thread(target=self.loop)

    def read(self):
        m = self.c.json("/api/diag/memory?reserve=1", timeout=30)
        for k in ("commitBytes", "peakCommitBytes", "largestFreeBytes", "freeBytes",
                  "addressSpaceBytes", "largestReservableBytes"):
            if not isinstance(m.get(k), int):
                fail("memory figures without %s: %r" % (k, m))
        if not (m["largestFreeBytes"] <= m["freeBytes"] <= m["addressSpaceBytes"]
                and m["largestReservableBytes"] <= m["addressSpaceBytes"]
                and 0 < m["commitBytes"] <= m["peakCommitBytes"]):
            fail("memory figures do not add up: %r" % m)
        with self.lock:
            self.peak = max(self.peak, m["peakCommitBytes"])
            if self.least_free is None or m["largestReservableBytes"] < self.least_free:
                self.least_free = m["largestReservableBytes"]
            if self.least_walk is None or m["largestFreeBytes"] < self.least_walk:
                self.least_walk = m["largestFreeBytes"]
        return m

    def loop(self):
        while not self.stop_.wait(0.25):
            try:
                self.read()
            except (OSError, ValueError):
                with self.lock:
                    self.errors += 1

    # The figures of the step just ended, and a new step begun.
    def take(self):
        m = self.read()
        with self.lock:
            out = (m, self.peak, self.least_free, self.least_walk)
            self.least_free = self.least_walk = None
        return out


def upload(c, book):
    boundary = uuid.uuid4().hex
    body = (("--%s\r\nContent-Disposition: form-data; name=\"files\"; filename=\"%s\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\n" % (boundary, os.path.basename(book)))
            .encode() + open(book, "rb").read() + ("\r\n--%s--\r\n" % boundary).encode())
    with c.open("/api/upload", body, "multipart/form-data; boundary=" + boundary) as r:
        state = json.loads(r.read())
    return len(state.get("rows") or [])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("make_trail")
    ap.add_argument("workbook")
    ap.add_argument("work")
    ap.add_argument("--entries", type=int, default=2000000)
    ap.add_argument("--polls", type=int, default=300)
    ap.add_argument("--poll", choices=("whole", "page"), default="whole")
    a = ap.parse_args()
    work = os.path.abspath(a.work)
    os.makedirs(work, exist_ok=True)
    prefix = os.path.join(work, "wineprefix")
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEARCH="win64",
               WINEDLLOVERRIDES="mscoree,mshtml=", TARVO_NO_DIALOGS="1")
    env.pop("DISPLAY", None)
    for name in ("SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "OPENSSL_CONF"):
        env.pop(name, None)
    if not os.path.isdir(os.path.join(prefix, "drive_c")):
        print("creating the Wine prefix", flush=True)
        subprocess.run(["wineboot", "--init"], env=env, check=True, timeout=300,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=env, timeout=300)
    zdrive = os.path.join(prefix, "dosdevices", "z:")
    if os.path.lexists(zdrive):
        os.remove(zdrive)

    folder = os.path.join(prefix, "drive_c", "TarvoBench")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    shutil.copy(a.exe, os.path.join(folder, "tarvo.exe"))
    trail = os.path.join(folder, "qr417k_audit_log.csv")
    subprocess.run([a.make_trail, str(a.entries), trail], check=True, timeout=600)
    with open(os.path.join(folder, "tarvo_config.json"), "w") as f:
        json.dump({"syncMode": "local"}, f)
    print("exe %s; audit trail %d entries, %.1f MiB; workbook %s, %.1f MiB; %d %s polls"
          % (a.exe, a.entries, os.path.getsize(trail) / MIB, a.workbook,
             os.path.getsize(a.workbook) / MIB, a.polls, a.poll), flush=True)

    port = free_port()
    log = open(os.path.join(work, "tarvo-wine.log"), "wb")
    t0 = time.time()
    proc = subprocess.Popen(["wine", "C:\\TarvoBench\\tarvo.exe", "-no-browser", "-port", str(port)],
                            cwd=folder, env=env, stdout=log, stderr=subprocess.STDOUT)
    c = Console(port)
    sampler = None
    rows = []
    try:
        while True:
            if proc.poll() is not None:
                fail("tarvo.exe ended with status %d before answering (start-up log: %s)"
                     % (proc.returncode, os.path.join(folder, "tarvo_startup.log")))
            try:
                c.json("/api/ping", timeout=2)
                break
            except (OSError, ValueError):
                pass
            if time.time() - t0 > 900:
                fail("no answer to ping within 900 s")
            time.sleep(0.5)
        sampler = Sampler(c)
        sampler.thread.start()

        def finish(step, started, note=""):
            m, peak, least, walk = sampler.take()
            rows.append((step, time.time() - started, m, peak, least, walk, note))
            print("%-14s %6.1f s  commit %6.1f MiB  peak %6.1f MiB  largest reservable %6.1f MiB "
                  "(least %6.1f)  largest free by walk %6.1f MiB (least %6.1f)  %s"
                  % (step, time.time() - started, m["commitBytes"] / MIB, peak / MIB,
                     m["largestReservableBytes"] / MIB, least / MIB, m["largestFreeBytes"] / MIB,
                     walk / MIB, note), flush=True)

        m = sampler.read()
        finish("start", t0, "address space %.0f MiB, free by walk %.0f MiB"
               % (m["addressSpaceBytes"] / MIB, m["freeBytes"] / MIB))

        t = time.time()
        n = upload(c, a.workbook)
        finish("upload", t, "%d rows" % n)
        if n == 0:
            fail("the workbook gave no rows")

        t = time.time()
        size = 0
        if a.poll == "whole":
            for _ in range(a.polls):
                size, _ = c.drain("/api/state")
        else:
            state = c.json("/api/state?since=0")
            version = state["stateVersion"]
            first = state["rows"][0]["id"]
            for i in range(a.polls):
                c.json("/api/row/update", json.dumps({"id": first, "newReading": str(20000 + i)})
                       .encode())
                with c.open("/api/state?since=%d" % version) as r:
                    body = r.read()
                size = len(body)
                version = json.loads(body)["stateVersion"]
        finish("%d polls" % a.polls, t, "last reply %.1f MiB" % (size / MIB))

        t = time.time()
        n = upload(c, a.workbook)
        finish("upload again", t, "%d rows" % n)

        t = time.time()
        size, lines = c.drain("/api/audit/csv")
        finish("export CSV", t, "%.1f MiB, %d lines" % (size / MIB, lines))
        if lines < a.entries:
            fail("the export has %d lines for %d entries" % (lines, a.entries))

        sampler.stop_.set()
        sampler.thread.join()
        try:
            c.json("/api/shutdown", b"{}", timeout=60)
        except (OSError, ValueError):
            pass
        code = proc.wait(timeout=120)
        if code != 0:
            fail("tarvo.exe ended with status %d" % code)
    finally:
        if sampler and sampler.thread.is_alive():
            sampler.stop_.set()
            sampler.thread.join()
        if proc.poll() is None:
            proc.kill()
            proc.wait()

    worst_peak = max(r[3] for r in rows)
    least_free = min(r[4] for r in rows)
    least_walk = min(r[5] for r in rows)
    print("samples that failed: %d" % sampler.errors)
    print("goals: peak commit under 1.2 GiB: %s (%.1f MiB); largest free block at least 512 MiB "
          "at every step: %s (least reservable %.1f MiB; least by walk %.1f MiB)"
          % ("met" if worst_peak < PEAK_GOAL else "MISSED", worst_peak / MIB,
             "met" if least_free >= FREE_GOAL else "MISSED", least_free / MIB, least_walk / MIB),
          flush=True)


if __name__ == "__main__":
    main()
