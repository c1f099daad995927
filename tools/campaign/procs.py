"""Processes and requests shared by the fault campaign and the row benchmark:
the host simulator, a copy of tarvo in a folder of its own, its HTTP API and
clerk workbooks written with xlsxwriter."""
import collections
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request
import uuid


class Failure(Exception):
    """A step of the run that could not be done; the message says which."""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_line(path, pattern, seconds, proc, what):
    """Waits until the file at path holds a line matching pattern; returns the match."""
    deadline = time.monotonic() + seconds
    rx = re.compile(pattern)
    while time.monotonic() < deadline:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                m = rx.search(f.read())
            if m:
                return m
        except FileNotFoundError:
            pass
        if proc.poll() is not None:
            raise Failure(f"{what} exited with {proc.returncode} before it was ready")
        time.sleep(0.02)
    raise Failure(f"{what}: not ready within {seconds} s")


class HostSim:
    """build/tarvo-hostsim on a free port; its log goes to log_path."""

    def __init__(self, build, work, args):
        self.log_path = os.path.join(work, "hostsim.log")
        self.out_path = os.path.join(work, "hostsim.out")
        with open(self.out_path, "wb") as out, open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen([os.path.join(build, "tarvo-hostsim"), "--port", "0", *args],
                                         stdout=out, stderr=log, stdin=subprocess.DEVNULL)
        m = wait_for_line(self.out_path, r"listening on 127\.0\.0\.1:(\d+)", 10, self.proc, "tarvo-hostsim")
        self.port = int(m.group(1))

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Tarvo:
    """A copy of build/tarvo in folder dir, started with settings pointing at
    the simulator. The folder (settings, audit trail) outlives each process."""

    def __init__(self, build, folder, config, machine=None):
        self.dir = folder
        self.machine = machine
        self.proc = None
        self.url = ""
        self.starts = 0
        os.makedirs(os.path.join(folder, "home"), exist_ok=True)
        shutil.copy2(os.path.join(build, "tarvo"), os.path.join(folder, "tarvo"))
        with open(os.path.join(folder, "tarvo_config.json"), "w") as f:
            json.dump(config, f, indent=2)

    def start(self):
        port = free_port()
        self.starts += 1
        out = os.path.join(self.dir, f"stdout.{self.starts}")
        env = {"HOME": os.path.join(self.dir, "home"), "XDG_CONFIG_HOME": os.path.join(self.dir, "home"),
               "PATH": "/usr/bin:/bin", "USER": "tester", "TZ": os.environ.get("TZ", "UTC")}
        if self.machine:
            env["TARVO_TEST_MACHINE_NAME"] = self.machine
        with open(out, "wb") as o, open(os.path.join(self.dir, "stderr.log"), "ab") as e:
            self.proc = subprocess.Popen([os.path.join(self.dir, "tarvo"), "-port", str(port), "-no-browser"],
                                         cwd=self.dir, env=env, stdout=o, stderr=e, stdin=subprocess.DEVNULL)
        m = wait_for_line(out, r"Local UI\s*:\s*(http://127\.0\.0\.1:\d+)", 15, self.proc, "tarvo")
        self.url = m.group(1)

    def kill(self):
        """SIGKILL: no shutdown procedure runs."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.kill()

    def request(self, path, body=None, timeout=30, raw=None, content_type="application/json"):
        """Returns (HTTP status, decoded JSON reply or None)."""
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
        req = urllib.request.Request(self.url + path, data=data, method="GET" if data is None else "POST")
        if data is not None:
            req.add_header("Content-Type", content_type)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                status, text = r.status, r.read()
        except urllib.error.HTTPError as e:
            status, text = e.code, e.read()
        try:
            return status, json.loads(text)
        except ValueError:
            return status, None

    def post(self, path, body=None):
        status, reply = self.request(path, {} if body is None else body)
        if status != 200:
            raise Failure(f"POST {path}: {status} {reply}")
        return reply

    def state(self):
        status, reply = self.request("/api/state")
        if status != 200 or not isinstance(reply, dict):
            raise Failure(f"GET /api/state: {status}")
        return reply

    def upload(self, path):
        boundary = uuid.uuid4().hex
        with open(path, "rb") as f:
            content = f.read()
        name = os.path.basename(path)
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"files\"; filename=\"{name}\"\r\n"
                "Content-Type: application/vnd.openxmlformats-officedocument.spreadsheetml.sheet\r\n\r\n"
                ).encode() + content + f"\r\n--{boundary}--\r\n".encode()
        status, reply = self.request("/api/upload", raw=body, timeout=120,
                                     content_type=f"multipart/form-data; boundary={boundary}")
        if status != 200:
            raise Failure(f"upload {name}: {status} {reply}")
        return reply

    def sign_on(self, user, password):
        """Connects afresh, signs on and runs the start-up macro to the lookup prompt."""
        self.post("/api/as400/disconnect")
        reply = self.post("/api/as400/connect")
        if not reply.get("ok"):
            raise Failure(f"connect: {reply.get('error')}")
        reply = self.post("/api/as400/signon", {"username": user, "password": password, "runMacro": True})
        got = (reply.get("parsedScreen") or {}).get("state")
        if not reply.get("ok") or got != "LOOKUP_READY":
            raise Failure(f"sign-on: {reply.get('error')} (screen {got})")


def write_workbook(path, rows):
    """A clerk's interim read list: rows of (account, meter, service, reading, reason);
    readings in red, reasons in yellow cells. The month comes from the file name."""
    import xlsxwriter  # Debian's python3-xlsxwriter

    wb = xlsxwriter.Workbook(path, {"constant_memory": True})
    red = wb.add_format({"font_color": "#FF0000"})
    yellow = wb.add_format({"bg_color": "#FFFF00", "pattern": 1})
    ws = wb.add_worksheet("Readings")
    ws.write_string(0, 0, "INTERIM READ LIST")
    for c, h in enumerate(["Account Number", "Meter", "Service", "Workload"]):
        ws.write_string(2, c, h)
    for i, (acct, meter, service, reading, reason) in enumerate(rows, start=3):
        ws.write_string(i, 0, acct)
        ws.write_string(i, 1, meter)
        ws.write_string(i, 2, service)
        ws.write_string(i, 3, "route 7")
        ws.write_number(i, 10, int(reading), red)
        if reason:
            ws.write_string(i, 12, reason, yellow)
        else:
            ws.write_blank(i, 12, None, yellow)
    wb.close()


def read_audit(folder):
    """The audit CSV beside the executable, as dicts; records cut short by a
    kill are counted, not returned."""
    import csv

    path = os.path.join(folder, "qr417k_audit_log.csv")
    if not os.path.exists(path):
        return [], 0
    with open(path, newline="", encoding="utf-8") as f:
        records = list(csv.reader(f))
    if not records:
        return [], 0
    header, out, torn = records[0], [], 0
    for r in records[1:]:
        if len(r) != len(header):
            torn += 1
            continue
        out.append(dict(zip(header, r)))
    return out, torn


def missing_prerequisite(build, programs):
    """Why this run cannot go on here (a program not built, xlsxwriter
    missing), or None."""
    for exe in programs:
        if not os.path.exists(os.path.join(build, exe)):
            return f"{exe} not built"
    try:
        import xlsxwriter  # noqa: F401
    except ImportError:
        return "python3-xlsxwriter missing"
    return None


def journal_commits(path):
    """How many times the simulator's journal at path has each meter committed."""
    commits = collections.Counter()
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                if line.strip():
                    commits[json.loads(line)["meter"]] += 1
    return commits


def finish(failures, work, keep):
    """Prints the failures; the work folder goes when there are none and it
    was not asked for. Returns the exit status."""
    for f in failures:
        print("FAIL:", f)
    if not failures and not keep:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0
