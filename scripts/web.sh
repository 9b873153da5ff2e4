#!/usr/bin/env bash
# Builds the web updater into build/web/: the core in WebAssembly with Debian's
# emscripten (in build/web-core), then the page with esbuild after TypeScript's
# type check (npm packages as pinned in web/package-lock.json). Installs what is
# missing first.
# Usage: scripts/web.sh [--test]   (--test also runs the browser tests, which
# need the native tools of build/ci: pelmora-devsim, pelmora-cli, pelmora-pack)
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for p in emscripten node-acorn chromium; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "web: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian's emscripten runs its JavaScript optimiser with Debian's acorn.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
jobs="${PELMORA_JOBS:-$(nproc)}"

(cd web && npm ci --no-audit --no-fund --loglevel=error && npm run --silent check)
emcmake cmake -S . -B build/web-core -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/web-core -j"$jobs"
node web/build.mjs build/web build/web-core/web

if [ "${1:-}" = "--test" ]; then
  (cd web && npm test)
fi
