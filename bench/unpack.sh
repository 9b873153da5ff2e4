#!/usr/bin/env bash
# Unpacking figures for the largest sample package, packed by 7-Zip (7z) and by
# bsdtar (zip): in-process unpacking against `bsdtar -xf` of the same archive
# (alternating, medians; target <= 1.0 x), and its peak RSS against that of a
# whole update of the same package into an emulated device (target: no more),
# from the file and over the network from a local server (download, unpacking
# in process, writing). Usage: bench/unpack.sh [BUILD_DIR] [ROUNDS]   (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
rounds="${2:-5}"
cmake --build "$build" --target bench_unpack pelmora-pack pelmora-cli pelmora-devsim >/dev/null
work="$(mktemp -d "${TMPDIR:-/tmp}/pelmora-bench-XXXXXX")"
devsim_pid=""
http_pid=""
cleanup() {
  for p in $devsim_pid $http_pid; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/pkg" "$work/sim" "$work/tmp" "$work/state" "$work/runtime"
chmod 700 "$work/runtime"
"$build/tools/pack/pelmora-pack" sample "$work/pkg/update.dpq" --size max --seed 1 >/dev/null
(cd "$work/pkg" && 7zz a -t7z -bd -y "$work/update.7z" update.dpq >/dev/null)
(cd "$work/pkg" && bsdtar --format zip -cf "$work/update.zip" update.dpq)
ls -l "$work/pkg/update.dpq" | awk '{print "package " $5 " bytes"}'
for a in update.7z update.zip; do
  echo "== $a"
  "$build/bench/bench_unpack" "$work/$a" "$rounds"
done
"$build/tools/devsim/pelmora-devsim" --sim-dir "$work/sim" --device bench:kind3 --report-us 0 --erase-us 0 \
  --ready-file "$work/ready" >"$work/devsim.log" 2>&1 &
devsim_pid=$!
mkdir -p "$work/www" && cp "$work/update.7z" "$work/www/"
port=$((20000 + RANDOM % 20000))
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/www" >"$work/http.log" 2>&1 &
http_pid=$!
for _ in $(seq 100); do [ -s "$work/ready" ] && grep -q "Serving" "$work/http.log" && break; sleep 0.1; done
update() {
  TMPDIR="$work/tmp" XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/runtime" \
    "$build/bench/bench_unpack" --peak-rss "$PWD/$build/tools/cli/pelmora-cli" --sim-dir "$work/sim" update "$@" \
    --national --yes | tail -1
}
echo "== whole update of the same package (pelmora-cli update, emulated kind-3 device, no link delay)"
echo "from the file:         $(update "$work/pkg/update.dpq")"
echo "over the network (7z): $(update --network --endpoint "http://127.0.0.1:$port/update.7z")"
