#!/usr/bin/env bash
# Compiles the project's sources with Clang's thread-safety analysis (syntax
# only, findings are errors), using the compile commands of a build folder
# (default: build); further arguments name the files to check instead of all.
# scripts/tidy.sh runs the same analysis in its parse; this is the quick one.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
build="${1:-build}"
shift || true
if [ $# -gt 0 ]; then
  files="$*"
else
  files=$(git ls-files '*.cc' | grep -v -E '_test\.cc$|_win32\.cc$|^fuzz/|^bench/|test_host\.cc$|fake_')
fi
python3 - "$build" "$(nproc)" $files <<'PY'
import json, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor
build, jobs, files = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
db = {}
for e in json.load(open(f"{build}/compile_commands.json")):
    db[e["file"]] = e
def flags(e):
    args = shlex.split(e["command"]) if "command" in e else e["arguments"]
    keep, i = [], 1
    while i < len(args):
        a = args[i]
        if a in ("-I", "-isystem", "-D", "-include"):
            # GCC's precompiled header: Clang reads the sources as written.
            if not args[i + 1].endswith("cmake_pch.hxx"):
                keep += [a, args[i + 1]]
            i += 2; continue
        if a.startswith(("-I", "-D", "-std=", "-isystem")):
            keep.append(a)
        i += 1
    return keep
def check(f):
    import os
    path = os.path.abspath(f)
    e = db.get(path)
    if e is None:
        return f, 0, ""
    cmd = ["clang++", "-fsyntax-only", "-Wthread-safety", "-Wthread-safety-beta",
           "-Werror=thread-safety", "-Werror=thread-safety-beta", "-Wno-unknown-warning-option",
           *flags(e), path]
    p = subprocess.run(cmd, cwd=e["directory"], capture_output=True, text=True)
    return f, p.returncode, p.stderr
bad = 0
with ThreadPoolExecutor(jobs) as pool:
    for f, rc, err in pool.map(check, files):
        if rc != 0:
            bad += 1
            sys.stdout.write(err)
if bad:
    print(f"thread-safety: findings in {bad} file(s) above")
    sys.exit(1)
print("thread-safety: clean")
PY
