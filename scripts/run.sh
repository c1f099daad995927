#!/usr/bin/env bash
# Installs what is missing, builds, starts the bundled billing-host simulator
# on a free loopback port and runs Tarvo against it from build/demo/.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target tarvo tarvo-hostsim tarvo-mailsim

demo="$top/build/demo"
mkdir -p "$demo"
cp build/tarvo "$demo/tarvo"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"

build/tarvo-hostsim --port "$port" --journal "$demo/hostsim_journal.jsonl" &
sim=$!
trap 'kill "$sim" 2>/dev/null || true' EXIT

# The mail stand-in with a few clerk workbooks; its one account gets a
# password made up for this run.
mailport="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mailpw="$(python3 -c 'import secrets; print(secrets.token_urlsafe(9))')"
/usr/bin/python3 tools/mailsim/demo_mailbox.py "$demo/mailbox" clerk@velmora.example "$mailpw"
build/tarvo-mailsim --port "$mailport" --mailbox "$demo/mailbox/mailbox.json" >/dev/null &
mailsim=$!
trap 'kill "$sim" "$mailsim" 2>/dev/null || true' EXIT

# The demo's settings point the TN5250 driver at the simulator; everything
# else keeps what an earlier demo run saved.
python3 - "$demo/tarvo_config.json" "$port" "$mailport" <<'PY'
import json, os, sys
path, port, mailport = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
cfg = {
    "driverMode": "tn5250", "session": "A", "month": "", "stepDelayMs": 180,
    "waitTimeoutMs": 6000, "fieldExitKey": "[fldext]", "clearBlankReason": False,
    "stopOnError": True, "skipAlreadyDone": True, "tn5250Host": "", "tn5250Port": 23,
    "tn5250TLS": False, "tn5250InsecureTLS": False, "tn5250DeviceName": "",
    "startupMacro": ["[enter]", "CALL QR417K[enter]"], "zimbraUrl": "",
    "zimbraQuery": "test has:attachment", "syncMode": "local", "syncUrl": "",
    "syncWorkspace": "ryx", "syncKey": "", "syncFolder": "",
}
if os.path.exists(path):
    try:
        cfg.update(json.load(open(path)))
    except ValueError:
        pass
cfg.update({"driverMode": "tn5250", "tn5250Host": "127.0.0.1", "tn5250Port": port,
            "tn5250TLS": False, "zimbraUrl": "http://127.0.0.1:%d" % mailport})
open(path, "w").write(json.dumps(cfg, indent=2))
PY

workbook="$demo/clerk-$(date +%Y%m).xlsx"
/usr/bin/python3 web/test/make_workbook.py "$workbook"

# Tarvo's banner first, then what a newcomer needs, once the console answers.
rule=0
console=""
set +e
"$demo/tarvo" "$@" | while IFS= read -r line; do
  printf '%s\n' "$line"
  case "$line" in
    *"Local UI   : "*) console="${line##*: }" ;;
    "====="*)
      rule=$((rule + 1))
      if [ "$rule" -eq 3 ]; then
        echo "Console: $console"
        echo "Billing-host simulator on 127.0.0.1:$port (sign on as DEMO / DEMO5250)"
        echo "Demo workbook for the Batch Queue: $workbook"
        echo "Mail stand-in on http://127.0.0.1:$mailport (sign in as clerk@velmora.example / $mailpw)"
      fi
      ;;
  esac
done
rc=${PIPESTATUS[0]}
set -e
exit "$rc"
