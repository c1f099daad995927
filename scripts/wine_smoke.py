#!/usr/bin/python3
"""Smoke test of the Windows build under Wine: tarvo.exe in a folder with a
non-ASCII name on drive C:, against the Linux billing-host simulator, mail
stand-in and sync service on loopback, each over TLS with a certificate from
a test office CA.

    /usr/bin/python3 scripts/wine_smoke.py TARVO_EXE BUILD_DIR WORK_DIR

BUILD_DIR holds tarvo-hostsim, tarvo-mailsim and tarvo-syncd. The prefix
runs as an office PC does: no drive Z: onto this machine's files and no
certificate variables of this shell, so the program trusts only what the
Windows certificate store holds.

Starts the program, asks for ping, state and its memory figures (a 4 GiB
address space: large-address-aware); checks that the terminal link,
mail sign-in and a sync exchange are each refused, naming the certificate,
while the CA is not in the store, and accepted once it is in the machine's
Root store; uploads a workbook of three readings, signs on, runs the start-up
macro, runs the three rows live, checks the audit CSV in the program's
folder, presses Exit and expects exit status 0. Then a copy of the program in
a folder that takes no files, started there as from Explorer: its settings
and audit trail go to %LOCALAPPDATA%\Tarvo, and a live run works. Last, a
claim file created twice in one folder: the second is refused. Prints each
step; exits non-zero on the first failure.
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

exe, tools, work = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
hostsim = os.path.join(tools, "tarvo-hostsim")
mailsim = os.path.join(tools, "tarvo-mailsim")
syncd = os.path.join(tools, "tarvo-syncd")
CA_NAME = "Tarvo Smoke Office CA"
SYNC_KEY = "Smoke-Key-17chr!!"
MAIL_USER, MAIL_PASSWORD = "clerk@city.example", "smoke-mail-pw"
READINGS = [("1001", "W-166084", "0100", 17000, "3"),
            ("1002", "W-157052", "0100", 19100, "5"),
            ("1003", "E34354", "0200", 27000, "12")]
# Other meters, for the copy in the read-only folder.
READINGS_RO = [("1004", "W-134843", "0100", 64100, "3"),
               ("1005", "W-122469", "0100", 66800, "5"),
               ("1006", "W-178690", "0100", 40300, "3")]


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


def pe_facts(path):
    """The large-address-aware flag and the resources of a 32-bit PE file, as
    {type id: [data of each resource of that type]}."""
    import struct
    d = open(path, "rb").read()
    pe = struct.unpack_from("<I", d, 0x3C)[0]
    if d[pe:pe + 4] != b"PE\0\0":
        fail("%s is not a PE file" % path)
    nsect, optsize, chars = struct.unpack_from("<H12xHH", d, pe + 6)
    opt = pe + 24
    if struct.unpack_from("<H", d, opt)[0] != 0x10B:
        fail("%s is not a 32-bit program" % path)
    rsrc_rva = struct.unpack_from("<I", d, opt + 96 + 2 * 8)[0]
    sections = [struct.unpack_from("<8xIIII", d, opt + optsize + 40 * i) for i in range(nsect)]

    def at(rva):
        for vsize, va, rawsize, raw in sections:
            if va <= rva < va + max(vsize, rawsize):
                return raw + rva - va
        fail("RVA %#x outside every section" % rva)

    base = at(rsrc_rva) if rsrc_rva else None
    found = {}

    def walk(off, depth, type_id):
        named, ids = struct.unpack_from("<12xHH", d, base + off)
        for i in range(named + ids):
            ident, target = struct.unpack_from("<II", d, base + off + 16 + 8 * i)
            if target & 0x80000000:
                walk(target & 0x7FFFFFFF, depth + 1, ident if depth == 0 else type_id)
            else:
                rva, size = struct.unpack_from("<II", d, base + target)
                found.setdefault(type_id, []).append(d[at(rva):at(rva) + size])

    if base is not None:
        walk(0, 0, None)
    return bool(chars & 0x20), found


def msiexec(env, action, msi, install_dir=None, check=False):
    """Runs msiexec quietly on a copy of the package on drive C:."""
    drive_c = os.path.join(env["WINEPREFIX"], "drive_c")
    shutil.copy(msi, os.path.join(drive_c, "tarvo-setup.msi"))
    args = ["wine", "msiexec", action, "C:\\tarvo-setup.msi", "/qn"]
    if install_dir:
        args.append("INSTALLDIR=" + install_dir)
    rc = subprocess.run(args, env=env, timeout=180, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL).returncode
    if check and rc != 0:
        fail("msiexec %s ended with status %d" % (action, rc))


def newer_package(exe, work):
    """The same programs packaged as a later version, for the upgrade."""
    top = os.path.dirname(os.path.abspath(__file__))
    text = open(os.path.join(top, "..", "CMakeLists.txt"), encoding="utf-8").read()
    major, minor, patch = text.split("project(tarvo VERSION ", 1)[1].split()[0].split(".")
    out = os.path.join(work, "tarvo-newer.msi")
    subprocess.run(["wixl", "-a", "x86", "-D", "Version=%s.%s.%d" % (major, minor, int(patch) + 1),
                    "-D", "Bin=.", "-D", "Icon=app/tarvo.ico", "-o", out,
                    os.path.join(top, "installer", "tarvo.wxs")],
                   cwd=os.path.dirname(os.path.abspath(exe)), check=True, timeout=120,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return out


DATA_FILES = ("qr417k_audit_log.csv", "tarvo_runs.jsonl", "tarvo_remote_cache.jsonl",
              "tarvo_inflight.jsonl", "tarvo_sync_outbox.jsonl", "tarvo_config.json",
              "tarvo_deployment.json", "tarvo_startup.log")


def data_files(folder):
    import hashlib
    return {n: hashlib.sha256(open(os.path.join(folder, n), "rb").read()).hexdigest()
            for n in DATA_FILES if os.path.exists(os.path.join(folder, n))}


def check_exe_resources(path):
    """Large-address-aware, a manifest that runs as invoker on the supported
    Windows versions, the version and the icon."""
    laa, res = pe_facts(path)
    if not laa:
        fail("tarvo.exe is not large-address-aware")
    manifest = b"".join(res.get(24, []))
    for part in (b'level="asInvoker"', b"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
                 b"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"):
        if part not in manifest:
            fail("tarvo.exe's manifest lacks %r" % part)
    version = b"".join(res.get(16, []))
    for text in ("ProductVersion", "2.0.0", "Tarvo"):
        if text.encode("utf-16-le") not in version:
            fail("tarvo.exe's version resource lacks %r" % text)
    if not res.get(14) or not res.get(3) or not res[3][0].startswith(b"\x89PNG"):
        fail("tarvo.exe has no icon made from the emblem")
    step("tarvo.exe: large-address-aware, manifest (asInvoker, supported OS), version, icon")


def make_certificates(folder):
    """A CA and a server certificate it signed for localhost and 127.0.0.1."""
    os.makedirs(folder, exist_ok=True)
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr = os.path.join(folder, "server.key"), os.path.join(folder, "server.csr")
    pem, ext = os.path.join(folder, "server.pem"), os.path.join(folder, "server.ext")
    run = lambda *a: subprocess.run(["openssl", *a], check=True, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, timeout=60)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", ca_key, "-out", ca_pem, "-days", "7", "-subj", "/O=City of Velmora/CN=" + CA_NAME,
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
        "-out", csr, "-subj", "/CN=localhost")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", pem, "-days", "7", "-extfile", ext)
    der = subprocess.run(["openssl", "x509", "-in", ca_pem, "-outform", "DER"], check=True,
                         capture_output=True, timeout=60).stdout
    return pem, key, der


def trust_in_machine_root(env, der):
    """Adds the CA to the machine's Root store as Windows keeps it in the
    registry (the certificate as a serialized property), in both registry
    views, as a 32-bit program on 64-bit Windows reads its own."""
    import hashlib
    import struct
    thumb = hashlib.sha1(der).hexdigest().upper()
    blob = struct.pack("<III", 32, 1, len(der)) + der  # CERT_CERT_PROP_ID
    key = "HKLM\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\" + thumb
    for view in ("/reg:64", "/reg:32"):
        subprocess.run(["wine", "reg", "add", key, "/v", "Blob", "/t", "REG_BINARY", "/d",
                        blob.hex(), "/f", view], env=env, check=True, timeout=120,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def expect_refusal(what, message):
    """A refused certificate names itself, its issuer and where the CA goes."""
    for part in ('issued by "CN=%s,O=City of Velmora"' % CA_NAME, 'certificate of "CN=localhost"',
                 "belongs in the Windows certificate store"):
        if part not in (message or ""):
            fail("%s without the CA: %r lacks %r" % (what, message, part))
    step("%s refused without the CA: %s" % (what, message))


def start_tool(args, port, log_path):
    """Starts a stand-in server and waits until its port takes connections."""
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=open(log_path, "wb"))
    deadline = time.time() + 30
    while True:
        if proc.poll() is not None:
            fail("%s ended with status %d at start (%s)" % (args[0], proc.returncode, log_path))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc
        except OSError:
            if time.time() > deadline:
                fail("%s did not listen on %d within 30 s" % (args[0], port))
            time.sleep(0.2)


def workbook(path, readings=READINGS):
    wb = xlsxwriter.Workbook(path)
    red = wb.add_format({"font_color": "#FF0000"})
    yellow = wb.add_format({"bg_color": "#FFFF00", "pattern": 1})
    ws = wb.add_worksheet("Readings")
    ws.write_string(0, 0, "INTERIM READ LIST")
    for c, h in enumerate(["Account Number", "Meter", "Service", "Workload"]):
        ws.write_string(2, c, h)
    for i, (acct, meter, serv, reading, reason) in enumerate(readings, start=4):
        ws.write_string(f"A{i}", acct)
        ws.write_string(f"B{i}", meter)
        ws.write_string(f"C{i}", serv)
        ws.write_string(f"D{i}", "route 7")
        ws.write(f"K{i}", reading, red)
        ws.write_string(f"M{i}", reason, yellow)
    wb.close()


def make_read_only(folder):
    """A folder nobody may create files in. Root writes whatever the mode
    bits say, and Wine adds no check of its own (a folder's read-only
    attribute, attrib +r, does not stop creating files on Windows either), so
    as root the folder is made immutable."""
    if os.geteuid() == 0:
        subprocess.run(["chattr", "+i", folder], check=True, timeout=30)
    else:
        os.chmod(folder, 0o555)


def make_writable(folder):
    if not os.path.isdir(folder):
        return
    if os.geteuid() == 0:
        subprocess.run(["chattr", "-i", folder], timeout=30, stderr=subprocess.DEVNULL)
    os.chmod(folder, 0o755)


def unix_path(prefix, windows_path):
    if not windows_path[:3].upper() == "C:\\":
        fail("%r is not on drive C:" % windows_path)
    return os.path.join(prefix, "drive_c", *windows_path[3:].split("\\"))


def upload(c, book):
    boundary = uuid.uuid4().hex
    body = (("--%s\r\nContent-Disposition: form-data; name=\"files\"; filename=\"readings.xlsx\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\n" % boundary).encode()
            + open(book, "rb").read() + ("\r\n--%s--\r\n" % boundary).encode())
    return c.json("/api/upload", raw=body, ctype="multipart/form-data; boundary=" + boundary)


def run_live(c):
    status, text = c.call("/api/run/start", {"mode": "live", "rowId": ""})
    if status != 200:
        fail("run start answered %d: %s" % (status, text[:300]))
    deadline = time.time() + 180
    while True:
        state = c.json("/api/state")
        if not state.get("running"):
            return state
        if time.time() > deadline:
            fail("the run did not end within 180 s")
        time.sleep(0.5)


def main():
    os.makedirs(work, exist_ok=True)
    prefix = os.path.join(work, "wineprefix")
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEARCH="win64",
               WINEDLLOVERRIDES="mscoree,mshtml=", TARVO_NO_DIALOGS="1")
    env.pop("DISPLAY", None)
    # An office PC has none of this machine's certificate locations.
    for name in ("SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "OPENSSL_CONF"):
        env.pop(name, None)
    if not os.path.isdir(os.path.join(prefix, "drive_c")):
        step("creating the Wine prefix")
        subprocess.run(["wineboot", "--init"], env=env, check=True, timeout=300,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=env, timeout=300)
    # Nor a drive onto this machine's files.
    zdrive = os.path.join(prefix, "dosdevices", "z:")
    if os.path.lexists(zdrive):
        os.remove(zdrive)

    # The per-user data folder an earlier run left would be a second trail.
    import glob
    for left in glob.glob(os.path.join(prefix, "drive_c", "users", "*", "AppData", "Local", "Tarvo")):
        shutil.rmtree(left)
    # A new CA each run: one an earlier run left in the store trusts nothing.
    cert, certkey, ca_der = make_certificates(os.path.join(work, "certificates"))
    check_exe_resources(exe)
    folder = os.path.join(prefix, "drive_c", "Kaupungintalo Ääkköset ΩЖ")
    install_dir = "C:\\Kaupungintalo Ääkköset ΩЖ\\"
    shutil.rmtree(folder, ignore_errors=True)
    msiexec(env, "/x", os.path.join(os.path.dirname(exe), "tarvo.msi"), install_dir)  # an earlier run's
    msiexec(env, "/i", os.path.join(os.path.dirname(exe), "tarvo.msi"), install_dir, check=True)
    for name in ("tarvo.exe", "tarvo-term.exe", "tarvo-inspect.exe"):
        if not os.path.exists(os.path.join(folder, name)):
            fail("the installer did not put %s in %s" % (name, folder))
    step("installed per user with msiexec /i tarvo.msi /qn")
    # IT's deployment file, as README says to place it.
    with open(os.path.join(folder, "tarvo_deployment.json"), "w") as f:
        json.dump({"zimbraUrl": "", "syncUrl": "", "syncKey": ""}, f)
    with open(os.path.join(folder, "tarvo_config.json"), "w") as f:
        json.dump({"driverMode": "tn5250", "stepDelayMs": 20, "waitTimeoutMs": 8000,
                   "startupMacro": ["[enter]", "CALL QR417K[enter]"], "stopOnError": True}, f)

    simport, port = free_port(), free_port()
    journal = os.path.join(work, "hostsim_journal.jsonl")
    if os.path.exists(journal):
        os.remove(journal)
    tls = ["--cert", cert, "--key", certkey]
    servers = [start_tool([hostsim, "--port", str(simport), "--journal", journal, "--tls"] + tls,
                          simport, os.path.join(work, "hostsim.log"))]
    mailport, syncport = free_port(), free_port()
    mailbox = os.path.join(work, "mailbox.json")
    with open(mailbox, "w") as f:
        json.dump({"accounts": [{"name": MAIL_USER, "password": MAIL_PASSWORD}], "messages": []}, f)
    servers.append(start_tool([mailsim, "--port", str(mailport), "--tls", "--mailbox", mailbox] + tls,
                              mailport, os.path.join(work, "mailsim.log")))
    syncdb = os.path.join(work, "syncd.db")
    if os.path.exists(syncdb):
        os.remove(syncdb)
    subprocess.run([syncd, "--db", syncdb, "--set-workspace", "ryx"], input=SYNC_KEY + "\n",
                   text=True, check=True, timeout=60, stdout=subprocess.DEVNULL)
    servers.append(start_tool([syncd, "--db", syncdb, "--port", str(syncport)] + tls, syncport,
                              os.path.join(work, "syncd.log")))
    log = open(os.path.join(work, "tarvo-wine.log"), "wb")
    step("starting tarvo.exe in %s" % folder)

    def start_tarvo(program="C:\\Kaupungintalo Ääkköset ΩЖ\\tarvo.exe", cwd=folder):
        p = subprocess.Popen(["wine", program, "-no-browser", "-port", str(port)], cwd=cwd,
                             env=env, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.time() + 120
        while True:
            if p.poll() is not None:
                fail("tarvo.exe ended with status %d before answering" % p.returncode)
            try:
                status, _ = Console(port).call("/api/ping", timeout=2)
                if status == 200:
                    return p
            except OSError:
                pass
            if time.time() > deadline:
                fail("no answer to ping within 120 s")
            time.sleep(0.5)

    def exit_tarvo(p):
        Console(port).call("/api/shutdown", {})
        try:
            code = p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            fail("tarvo.exe did not end within 60 s of Exit")
        if code != 0:
            fail("tarvo.exe ended with status %d" % code)

    proc = None
    try:
        # A start that fails leaves its reason in the start-up log.
        code = subprocess.run(["wine", "C:\\Kaupungintalo Ääkköset ΩЖ\\tarvo.exe", "-frobnicate"],
                              cwd=folder, env=env, stdout=log, stderr=subprocess.STDOUT,
                              timeout=120).returncode
        startup_log = os.path.join(folder, "tarvo_startup.log")
        text = open(startup_log, encoding="utf-8").read() if os.path.exists(startup_log) else ""
        if code != 2 or "flag provided but not defined: -frobnicate" not in text:
            fail("a bad flag gave status %d and start-up log %r" % (code, text))
        step("failed start: status 2, reason in tarvo_startup.log")
        proc = start_tarvo()
        c = Console(port)
        step("ping answered")
        state = c.json("/api/state")
        if "rows" not in state:
            fail("state reply without rows: %s" % list(state)[:10])
        step("state answered")
        # The 32-bit program's room, read inside it: large-address-aware in
        # effect, and a gigabyte block to be had after the start.
        mem = c.json("/api/diag/memory?reserve=1")
        if not (mem.get("addressSpaceBytes", 0) > 3 << 30
                and 0 < mem.get("commitBytes", 0) <= mem.get("peakCommitBytes", 0)
                and mem.get("largestFreeBytes", 0) <= mem.get("freeBytes", 0)
                and mem.get("largestReservableBytes", 0) >= 1 << 30):
            fail("memory figures: %r" % mem)
        step("memory figures: %d MiB of address space, %d MiB committed, a %d MiB block free"
             % (mem["addressSpaceBytes"] >> 20, mem["commitBytes"] >> 20,
                mem["largestReservableBytes"] >> 20))

        secret = "smoke-sync-key-%s" % uuid.uuid4().hex[:8]
        c.json("/api/config", {"syncKey": secret})
        stored = json.load(open(os.path.join(folder, "tarvo_config.json"), encoding="utf-8"))
        if not stored.get("syncKey") or secret in json.dumps(stored):
            fail("sync key not protected in the settings file: %r" % stored.get("syncKey"))
        step("sync key stored protected (DPAPI)")

        connect = {"driverMode": "tn5250", "tn5250Host": "127.0.0.1", "tn5250Port": simport,
                   "tn5250TLS": True, "tn5250InsecureTLS": False}
        mail = {"url": "https://127.0.0.1:%d" % mailport, "username": MAIL_USER,
                "password": MAIL_PASSWORD}
        sync = {"syncMode": "cloud", "syncUrl": "https://127.0.0.1:%d" % syncport,
                "syncWorkspace": "ryx", "syncKey": SYNC_KEY}
        reply = c.json("/api/as400/connect", connect)
        if reply.get("ok"):
            fail("TLS connect succeeded without the CA in the store")
        expect_refusal("TN5250 over TLS", reply.get("error"))
        status, text = c.call("/api/zimbra/login", mail)
        if status == 200:
            fail("mail sign-in succeeded without the CA in the store")
        expect_refusal("mail over https", json.loads(text).get("error"))
        reply = c.json("/api/sync/now", sync)
        if reply.get("ok"):
            fail("sync exchange succeeded without the CA in the store")
        expect_refusal("sync over https", reply.get("error"))

        trust_in_machine_root(env, ca_der)
        step("office CA added to the machine's Root store")
        status, text = c.call("/api/zimbra/login", mail)
        if status != 200:
            fail("mail sign-in with the CA in the store: %d %s" % (status, text[:300]))
        step("mail sign-in over https verified against the Windows store")
        reply = c.json("/api/sync/now", sync)
        if not reply.get("ok"):
            fail("sync exchange with the CA in the store: %s" % reply.get("error"))
        step("sync exchange over https verified against the Windows store")

        book = os.path.join(work, "readings.xlsx")
        workbook(book)
        state = upload(c, book)
        rows = state.get("rows") or []
        if len(rows) != 3:
            fail("upload gave %d rows, expected 3" % len(rows))
        step("workbook uploaded: 3 rows")

        reply = c.json("/api/as400/connect", connect)
        if not reply.get("ok"):
            fail("connect: %s" % reply.get("error"))
        step("connected over TLS, verified, to the simulator on 127.0.0.1:%d" % simport)
        reply = c.json("/api/as400/signon", {"username": "DEMO", "password": "DEMO5250",
                                             "runMacro": True}, timeout=60)
        if not reply.get("ok"):
            fail("sign-on: %s" % reply.get("error"))
        if not (reply.get("parsedScreen") or {}).get("isQR417K"):
            fail("after sign-on and macro the screen is %s, not QR417K"
                 % (reply.get("parsedScreen") or {}).get("state"))
        step("signed on, start-up macro reached QR417K")

        state = run_live(c)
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

        exit_tarvo(proc)
        step("Exit: status 0")

        # A protected key that no longer unprotects (here damaged; also a
        # profile moved to another account) is reported and nothing is sent.
        config_path = os.path.join(folder, "tarvo_config.json")
        stored = json.load(open(config_path, encoding="utf-8"))
        import base64
        blob = bytearray(base64.b64decode(stored["syncKey"]))
        blob[-10] ^= 0x55  # in the signature over the protected data
        stored["syncKey"] = base64.b64encode(bytes(blob)).decode()
        with open(config_path, "w", encoding="utf-8") as f:
            json.dump(stored, f)
        proc = start_tarvo()
        logs = [line.get("message", "") for line in c.json("/api/state").get("logs") or []]
        if not any("can no longer be read on this account" in m for m in logs):
            fail("no log line for the unreadable sync key: %s" % logs[-5:])
        reply = c.json("/api/sync/now", {})
        if reply.get("ok") or "can no longer be read on this account" not in (reply.get("error") or ""):
            fail("sync with an unreadable stored key: %s" % reply)
        step("damaged protected sync key: %s" % reply.get("error"))
        kept = json.load(open(config_path, encoding="utf-8"))["syncKey"]
        if kept != stored["syncKey"]:
            fail("the unreadable stored key was not kept")
        c.json("/api/config", {"syncKey": SYNC_KEY})
        reply = c.json("/api/sync/now", {})
        if not reply.get("ok"):
            fail("sync after entering the key again: %s" % reply.get("error"))
        step("key entered again: sync works and the key is stored protected")
        if SYNC_KEY in open(config_path, encoding="utf-8").read():
            fail("the key entered again is stored in the clear")
        exit_tarvo(proc)

        kept = data_files(folder)
        for name in ("qr417k_audit_log.csv", "tarvo_runs.jsonl", "tarvo_config.json",
                     "tarvo_deployment.json"):
            if name not in kept:
                fail("no %s after the runs" % name)
        msiexec(env, "/i", newer_package(exe, work), install_dir, check=True)
        if not os.path.exists(os.path.join(folder, "tarvo.exe")) or data_files(folder) != kept:
            fail("upgrade: program %s, data files %s (were %s)"
                 % (os.path.exists(os.path.join(folder, "tarvo.exe")), data_files(folder), kept))
        step("upgraded to a newer package: every data file kept (%s)" % ", ".join(sorted(kept)))
        msiexec(env, "/x", os.path.join(work, "tarvo-newer.msi"), install_dir, check=True)
        if os.path.exists(os.path.join(folder, "tarvo.exe")) or data_files(folder) != kept:
            fail("uninstall: program left %s, data files %s (were %s)"
                 % (os.path.exists(os.path.join(folder, "tarvo.exe")), data_files(folder), kept))
        step("uninstalled: the programs are gone, every data file kept")

        # A copy in a folder that takes no files (as under Program Files),
        # started with that folder as its working folder, as Explorer does.
        ro = os.path.join(prefix, "drive_c", "Program Files (x86)", "Tarvo Kiinteä")
        ro_win = "C:\\Program Files (x86)\\Tarvo Kiinteä"
        make_writable(ro)
        shutil.rmtree(ro, ignore_errors=True)
        os.makedirs(ro)
        shutil.copy(exe, os.path.join(ro, "tarvo.exe"))
        make_read_only(ro)
        try:
            subprocess.run(["wine", "cmd", "/c", "echo x> \"%s\\probe.txt\"" % ro_win],
                           env=env, timeout=120, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            if os.path.exists(os.path.join(ro, "probe.txt")):
                fail("the read-only folder took a file under Wine")
            step("%s takes no files under Wine (%s)"
                 % (ro_win, "chattr +i" if os.geteuid() == 0 else "chmod 555"))
            proc = start_tarvo(ro_win + "\\tarvo.exe", ro)
            state = c.json("/api/state")
            where = (state.get("dataFolder") or {}).get("folder") or ""
            if not where.lower().endswith("\\appdata\\local\\tarvo"):
                fail("data folder of the read-only copy: %r" % where)
            data = unix_path(prefix, where)
            logs = [line.get("message", "") for line in state.get("logs") or []]
            if not any("takes no files: settings and the audit trail are kept in " + where in m
                       for m in logs):
                fail("no log line naming the data folder: %s" % logs[-5:])
            c.json("/api/config", {"stepDelayMs": 20, "waitTimeoutMs": 8000, "stopOnError": True})
            if not os.path.exists(os.path.join(data, "tarvo_config.json")):
                fail("settings not saved in %s" % where)
            step("settings saved in %s" % where)
            book = os.path.join(work, "readings-ro.xlsx")
            workbook(book, READINGS_RO)
            if len(upload(c, book).get("rows") or []) != 3:
                fail("upload into the read-only copy did not give 3 rows")
            reply = c.json("/api/as400/connect", connect)
            if not reply.get("ok"):
                fail("connect from the read-only copy: %s" % reply.get("error"))
            reply = c.json("/api/as400/signon", {"username": "DEMO", "password": "DEMO5250",
                                                 "runMacro": True}, timeout=60)
            if not (reply.get("parsedScreen") or {}).get("isQR417K"):
                fail("sign-on from the read-only copy: %s" % reply.get("error"))
            statuses = [r.get("status") for r in run_live(c).get("rows") or []]
            if statuses != ["UPDATED"] * 3:
                fail("row statuses after the read-only copy's live run: %s" % statuses)
            text = open(os.path.join(data, "qr417k_audit_log.csv"), encoding="utf-8").read()
            for _, meter, _, _, _ in READINGS_RO:
                if meter not in text:
                    fail("the audit CSV in %s lacks meter %s" % (where, meter))
            if os.listdir(ro) != ["tarvo.exe"]:
                fail("the read-only folder holds %s" % os.listdir(ro))
            commits = [json.loads(line) for line in open(journal, encoding="utf-8") if line.strip()]
            got = sorted(j["meter"] for j in commits[len(READINGS):])
            if got != sorted(m for _, m, _, _, _ in READINGS_RO):
                fail("the host committed %s from the read-only copy" % got)
            step("live run from the read-only copy: 3 rows UPDATED, trail in %s" % where)
            exit_tarvo(proc)
        finally:
            make_writable(ro)

        # The shared folder's claim files: the same name created twice.
        check = os.path.join(os.path.dirname(os.path.abspath(exe)), "tarvo-claimcheck.exe")
        shutil.copy(check, os.path.join(prefix, "drive_c", "tarvo-claimcheck.exe"))
        result = subprocess.run(["wine", "C:\\tarvo-claimcheck.exe", "C:\\Tarvo claims Ää"],
                                env=env, timeout=120, capture_output=True)
        out = result.stdout.decode("utf-8", "replace")
        if result.returncode != 0 or "ok: second exclusive create of the same name is refused" not in out:
            fail("claim file check under Wine (status %d):\n%s" % (result.returncode, out))
        step("claim file created twice under Wine: the second refused, the holder named")
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
        for server in servers:
            server.terminate()
            server.wait()
        log.close()
        subprocess.run(["wineserver", "-k"], env=env, timeout=60)
    print("wine smoke: ok")


main()
