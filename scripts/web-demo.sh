#!/usr/bin/env bash
# Serves the web updater (build/web/, built by scripts/web.sh when missing) on
# 127.0.0.1 together with a version file and a sample package in a 7z archive,
# and prints the address. Open it in Chrome or Edge, press 连接设备 with the
# device plugged in: the page checks the demo's version file (named by
# pelmora-config.json), and 更新 downloads, unpacks and writes the sample.
# Ctrl-C stops the server and removes what it made.
#
# DEMO_PORT chooses the port (default: any free one).
set -euo pipefail
cd "$(dirname "$0")/.."

[ -f build/web/index.html ] || scripts/web.sh
pack=""
for p in build/default/tools/pack/pelmora-pack build/ci/tools/pack/pelmora-pack; do
  [ -x "$p" ] && { pack="$p"; break; }
done
if [ -z "$pack" ]; then
  scripts/setup.sh
  pack=build/default/tools/pack/pelmora-pack
fi
seven=""
for p in 7zz 7z 7za; do command -v "$p" >/dev/null && { seven="$p"; break; }; done
[ -n "$seven" ] || { echo "web-demo: no 7-Zip program (7zz, 7z) installed: scripts/setup.sh installs it" >&2; exit 1; }

work="$(mktemp -d)"
http_pid=""
cleanup() {
  [ -n "$http_pid" ] && { kill "$http_pid" 2>/dev/null || true; wait "$http_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/www/data" "$work/package"
cp -r build/web/. "$work/www/"
"$pack" sample "$work/package/update.dpq" --size small >/dev/null
"$seven" a -t7z -bd -y "$work/www/data/update.7z" "$work/package/update.dpq" >/dev/null
printf '{"versionFile": "data/version.txt"}\n' >"$work/www/pelmora-config.json"

python3 -u -m http.server "${DEMO_PORT:-0}" --bind 127.0.0.1 --directory "$work/www" >"$work/http.log" 2>&1 &
http_pid=$!
for _ in $(seq 100); do
  grep -q "port [0-9]" "$work/http.log" 2>/dev/null && break
  sleep 0.1
done
port="$(sed -n 's/.* port \([0-9][0-9]*\).*/\1/p' "$work/http.log" | head -n 1)"
[ -n "$port" ] || { echo "web-demo: the HTTP server did not start" >&2; cat "$work/http.log" >&2; exit 1; }
base="http://127.0.0.1:$port"
printf '20991231\r\n%s/data/update.7z\r\n' "$base" >"$work/www/data/version.txt"

echo "web updater: $base/"
echo "  version file: $base/data/version.txt (package: $base/data/update.7z)"
echo "  Ctrl-C stops it."
wait "$http_pid"
