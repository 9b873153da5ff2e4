#!/usr/bin/env bash
# README.md's command blocks as an owner meets them, top to bottom. The blocks
# that use the tools (the tools, settings and history blocks) run for real, in
# one shell, in that order, with a home of their own: they must end without a
# failing command. The others set up, build, test or install the whole project,
# which CI does in its own stages; of those, every script, preset and file they
# name must exist.
#   scripts/check_readme.sh [TOOLS_DIR]   (default build/ci/tools)
set -euo pipefail
cd "$(dirname "$0")/.."
tools="${1:-build/ci/tools}"
work="$(mktemp -d)"
# The tools block works in these fixed places, as an owner would type it.
places=(/tmp/sim /tmp/sim.ready /tmp/www /tmp/s.dpq)
cleanup() { rm -rf "$work" "${places[@]}"; }
trap cleanup EXIT
rm -rf "${places[@]}"

python3 - "$work" <<'EOF'
import re, sys
work = sys.argv[1]
text = open("README.md", encoding="utf-8").read()
blocks = re.findall(r"```sh\n(.*?)```", text, re.S)
uses_tools = [b for b in blocks if "$B/" in b]
if len(uses_tools) < 3:
    sys.exit("check_readme: expected the tools, settings and history blocks to use $B/")
with open(work + "/run.sh", "w", encoding="utf-8") as f:
    f.write("set -euo pipefail\ntrap 'kill $(jobs -p) 2>/dev/null || true' EXIT\n")
    for b in uses_tools:
        f.write(b + "\n")
with open(work + "/named.txt", "w", encoding="utf-8") as f:
    for b in blocks:
        if b in uses_tools:
            continue
        for line in b.splitlines():
            line = line.split("#", 1)[0]
            for word in re.findall(r"(?:^|\s)((?:scripts|bench)/[\w./-]+)", line):
                f.write("file " + word + "\n")
            for preset in re.findall(r"--preset[ =](\w+)", line):
                f.write("preset " + preset + "\n")
EOF

failed=0
while read -r kind name; do
  case "$kind" in
    file) [ -e "$name" ] || { echo "README names $name, which does not exist"; failed=1; } ;;
    preset) grep -q "\"name\": \"$name\"" CMakePresets.json || { echo "README names preset $name, which does not exist"; failed=1; } ;;
  esac
done <"$work/named.txt"

# A home and state of their own, so the owner's journal and settings stay untouched.
mkdir -m 700 "$work/home" "$work/runtime"
if ! (cd "$PWD" && env -u XDG_STATE_HOME -u PELMORA_SIM_DIR HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" \
      B="$tools" timeout 300 bash "$work/run.sh") >"$work/out.txt" 2>&1; then
  echo "README: a command of the tools blocks failed:"
  cat "$work/out.txt"
  failed=1
fi
[ "$failed" -eq 0 ] && echo "README: the tools blocks run as written; every script and preset named exists"
exit "$failed"
