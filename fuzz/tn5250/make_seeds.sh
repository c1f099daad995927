#!/usr/bin/env bash
# Writes fuzz seeds for tn5250_fuzz into DIR: every host step of the recorded
# sessions and each session's whole host stream, and, when the simulator is
# built (BUILD dir, default ./build), the host bytes of a sign-on, the menu
# and the readings program.
set -euo pipefail
out="${1:?usage: make_seeds.sh DIR [BUILD]}"
build="${2:-build}"
top="$(cd "$(dirname "$0")/../.." && pwd)"
shared="${TARVO_SHARED_DIR:-$top/../shared}"
mkdir -p "$out"
python3 - "$shared/fixtures/5250" "$out" <<'PY'
import glob, json, os, sys
src, out = sys.argv[1], sys.argv[2]
for path in sorted(glob.glob(os.path.join(src, "*.jsonl"))):
    name = os.path.basename(path)[:-6]
    whole = b""
    for i, line in enumerate(open(path)):
        o = json.loads(line)
        if o.get("dir") != "rx" or "hex" not in o:
            continue
        b = bytes.fromhex(o["hex"])
        whole += b
        open(os.path.join(out, "%s-%02d" % (name, i)), "wb").write(b)
    open(os.path.join(out, name + "-all"), "wb").write(whole)
PY
sim="$build/tarvo-hostsim"
if [ -x "$sim" ]; then
  port=$(( 20000 + RANDOM % 20000 ))
  "$sim" --port "$port" >/dev/null 2>&1 &
  pid=$!
  trap 'kill $pid 2>/dev/null || true' EXIT
  sleep 1
  python3 - "$port" "$out" <<'PY'
import socket, sys, time
port, out = int(sys.argv[1]), sys.argv[2]
def ebc(t): return t.encode("cp037")
def rec(payload):
    body = bytes([0x12, 0xA0, 0, 0, 4, 0, 0, 3]) + payload
    n = len(body) + 2
    raw = bytes([n >> 8, n & 0xFF]) + body
    return raw.replace(b"\xff", b"\xff\xff") + b"\xff\xef"
def sba(r, c): return bytes([0x11, r, c])
s = socket.create_connection(("127.0.0.1", port))
s.settimeout(0.5)
got = b""
def pump(seconds):
    global got
    end = time.time() + seconds
    while time.time() < end:
        try:
            b = s.recv(65536)
        except socket.timeout:
            continue
        if not b:
            return
        got += b
        i = 0
        while i + 2 < len(b):
            if b[i] == 0xFF and b[i+1] == 0xFD:
                s.sendall(bytes([0xFF, 0xFB, b[i+2]])); i += 3; continue
            if b[i] == 0xFF and b[i+1] == 0xFB:
                s.sendall(bytes([0xFF, 0xFD, b[i+2]])); i += 3; continue
            if b[i] == 0xFF and b[i+1] == 0xFA and b[i+2] == 0x18:
                s.sendall(b"\xff\xfa\x18\x00IBM-3179-2\xff\xf0")
            if b[i] == 0xFF and b[i+1] == 0xFA and b[i+2] == 0x27:
                s.sendall(b"\xff\xfa\x27\x00\xff\xf0")
            i += 1
pump(2)
s.sendall(rec(bytes([7, 53, 0xF1]) + sba(6, 53) + ebc("DEMO") + sba(7, 53) + ebc("DEMO5250")))
pump(1)
s.sendall(rec(bytes([21, 7, 0xF1]) + sba(21, 7) + ebc("CALL QR417K")))
pump(1)
open(out + "/hostsim-session", "wb").write(got)
PY
fi
ls "$out" | wc -l
