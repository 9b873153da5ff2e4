#!/usr/bin/env bash
# Fails when a core file (config, text, package, device, net, session, emulator)
# includes a Qt header: the core has no Qt and no UI.
set -euo pipefail
cd "$(dirname "$0")/.."
hits=$(git ls-files -- 'config/*' 'text/*' 'package/*' 'device/*' 'net/*' 'session/*' 'emulator/*' \
  | xargs -r grep -l -E '^\s*#\s*include\s*[<"]Q[A-Za-z]' || true)
if [ -n "$hits" ]; then
  echo "core files include Qt headers:"; echo "$hits"; exit 1
fi
echo "core is free of Qt"
