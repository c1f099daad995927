#!/usr/bin/python3
"""Smoke test of the Windows build under Wine: tarvo.exe in a folder with a
non-ASCII name, against the Linux billing-host simulator on loopback.

    /usr/bin/python3 scripts/wine_smoke.py TARVO_EXE HOSTSIM WORK_DIR

Starts the program, asks for ping and state, uploads a workbook of three
readings, connects, signs on, runs the start-up macro, runs the three rows
live, checks the audit CSV in the program's folder, presses Exit and expects
exit status 0. Prints each step; exits non-zero on the first failure.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
import uuid

import xlsxwriter

exe, hostsim, work = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
READINGS = [("1001", "W-166084", "0100", 17000, "3"),
            ("1002", "W-157052", "0100", 19100, "5"),
            ("1003", "E34354", "0200", 27000, "12")]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def step(text):
    print("wine smoke:", text, flush=True)


def fail(text):
    print("wine smoke: FAILED:", text, flush=True)
    sys.exit(1)


class Console:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port

    def call(self, path, body=None, raw=None, ctype="application/json", timeout=30):
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
        req = urllib.request.Request(self.base + path, data=data,
                                     method="GET" if data is None else "POST")
        if data is not None:
            req.add_header("Content-Type", ctype)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                text = r.read()
                return r.status, text
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def json(self, path, body=None, **kw):
        status, text = self.call(path, body, **kw)
        if status != 200:
            fail("%s answered %d: %s" % (path, status, text[:300]))
        return json.loads(text)


def workbook(path):
    wb = xlsxwriter.Workbook(path)
    red = wb.add_format({"font_color": "#FF0000"})
    yellow = wb.add_format({"bg_color": "#FFFF00", "pattern": 1})
    ws = wb.add_worksheet("Readings")
    ws.write_string(0, 0, "INTERIM READ LIST")
    for c, h in enumerate(["Account Number", "Meter", "Service", "Workload"]):
        ws.write_string(2, c, h)
    for i, (acct, meter, serv, reading, reason) in enumerate(READINGS, start=4):
        ws.write_string(f"A{i}", acct)
        ws.write_string(f"B{i}", meter)
        ws.write_string(f"C{i}", serv)
        ws.write_string(f"D{i}", "route 7")
        ws.write(f"K{i}", reading, red)
        ws.write_string(f"M{i}", reason, yellow)
    wb.close()


def main():
    os.makedirs(work, exist_ok=True)
    prefix = os.path.join(work, "wineprefix")
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEARCH="win64",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)
    if not os.path.isdir(os.path.join(prefix, "drive_c")):
        step("creating the Wine prefix")
        subprocess.run(["wineboot", "--init"], env=env, check=True, timeout=300,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=env, timeout=300)

    folder = os.path.join(work, "Kaupungintalo Ääkköset ΩЖ")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    shutil.copy(exe, os.path.join(folder, "tarvo.exe"))
    with open(os.path.join(folder, "tarvo_config.json"), "w") as f:
        json.dump({"driverMode": "tn5250", "stepDelayMs": 20, "waitTimeoutMs": 8000,
                   "startupMacro": ["[enter]", "CALL QR417K[enter]"], "stopOnError": True}, f)

    simport, port = free_port(), free_port()
    journal = os.path.join(work, "hostsim_journal.jsonl")
    if os.path.exists(journal):
        os.remove(journal)
    sim = subprocess.Popen([hostsim, "--port", str(simport), "--journal", journal],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log = open(os.path.join(work, "tarvo-wine.log"), "wb")
    step("starting tarvo.exe in %s" % folder)
    proc = subprocess.Popen(["wine", os.path.join(folder, "tarvo.exe"), "-no-browser",
                             "-port", str(port)], cwd=folder, env=env, stdout=log,
                            stderr=subprocess.STDOUT)
    try:
        c = Console(port)
        deadline = time.time() + 120
        while True:
            if proc.poll() is not None:
                fail("tarvo.exe ended with status %d before answering" % proc.returncode)
            try:
                status, _ = c.call("/api/ping", timeout=2)
                if status == 200:
                    break
            except OSError:
                pass
            if time.time() > deadline:
                fail("no answer to ping within 120 s")
            time.sleep(0.5)
        step("ping answered")
        state = c.json("/api/state")
        if "rows" not in state:
            fail("state reply without rows: %s" % list(state)[:10])
        step("state answered")

        secret = "smoke-sync-key-%s" % uuid.uuid4().hex[:8]
        c.json("/api/config", {"syncKey": secret})
        stored = json.load(open(os.path.join(folder, "tarvo_config.json"), encoding="utf-8"))
        if not stored.get("syncKey") or secret in json.dumps(stored):
            fail("sync key not protected in the settings file: %r" % stored.get("syncKey"))
        step("sync key stored protected (DPAPI)")

        book = os.path.join(work, "readings.xlsx")
        workbook(book)
        boundary = uuid.uuid4().hex
        body = (("--%s\r\nContent-Disposition: form-data; name=\"files\"; filename=\"readings.xlsx\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n" % boundary).encode()
                + open(book, "rb").read() + ("\r\n--%s--\r\n" % boundary).encode())
        state = c.json("/api/upload", raw=body, ctype="multipart/form-data; boundary=" + boundary)
        rows = state.get("rows") or []
        if len(rows) != 3:
            fail("upload gave %d rows, expected 3" % len(rows))
        step("workbook uploaded: 3 rows")

        reply = c.json("/api/as400/connect", {"driverMode": "tn5250", "tn5250Host": "127.0.0.1",
                                              "tn5250Port": simport})
        if not reply.get("ok"):
            fail("connect: %s" % reply.get("error"))
        step("connected to the simulator on 127.0.0.1:%d" % simport)
        reply = c.json("/api/as400/signon", {"username": "DEMO", "password": "DEMO5250",
                                             "runMacro": True}, timeout=60)
        if not reply.get("ok"):
            fail("sign-on: %s" % reply.get("error"))
        if not (reply.get("parsedScreen") or {}).get("isQR417K"):
            fail("after sign-on and macro the screen is %s, not QR417K"
                 % (reply.get("parsedScreen") or {}).get("state"))
        step("signed on, start-up macro reached QR417K")

        status, text = c.call("/api/run/start", {"mode": "live", "rowId": ""})
        if status != 200:
            fail("run start answered %d: %s" % (status, text[:300]))
        deadline = time.time() + 180
        while True:
            state = c.json("/api/state")
            if not state.get("running"):
                break
            if time.time() > deadline:
                fail("the run did not end within 180 s")
            time.sleep(0.5)
        statuses = [r.get("status") for r in state.get("rows") or []]
        if statuses != ["UPDATED"] * 3:
            fail("row statuses after the live run: %s" % statuses)
        step("live run: 3 rows UPDATED")

        csv_path = os.path.join(folder, "qr417k_audit_log.csv")
        if not os.path.exists(csv_path):
            fail("no audit CSV in the program's folder")
        text = open(csv_path, encoding="utf-8").read()
        for _, meter, _, _, _ in READINGS:
            if meter not in text:
                fail("audit CSV lacks meter %s" % meter)
        step("audit CSV written beside tarvo.exe")

        commits = [json.loads(line) for line in open(journal, encoding="utf-8") if line.strip()]
        got = sorted((j["meter"], j["newReading"], j["reason"]) for j in commits)
        want = sorted((m, str(v), r) for _, m, _, v, r in READINGS)
        if got != want:
            fail("the host committed %s, expected %s" % (got, want))
        step("the host committed each reading once, as in the workbook")

        c.call("/api/shutdown", {})
        try:
            code = proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            fail("tarvo.exe did not end within 60 s of Exit")
        if code != 0:
            fail("tarvo.exe ended with status %d" % code)
        step("Exit: status 0")
    finally:
        if proc.poll() is None:
            proc.kill()
        sim.terminate()
        sim.wait()
        log.close()
        subprocess.run(["wineserver", "-k"], env=env, timeout=60)
    print("wine smoke: ok")


main()
