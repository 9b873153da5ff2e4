#!/usr/bin/env bash
# The main job on its embedded default: does all set-up, then builds a sample
# update package and shows what the reader finds in it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
bin=build/default/tools
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
"$bin/pack/pelmora-pack" sample "$work/sample.dpq" --size small --kind 520
"$bin/cli/pelmora-cli" inspect "$work/sample.dpq"
