#!/usr/bin/env bash
# Keeps the shape of the build: every project include of a source file must be
# allowed by the table of layers below, and the core layers (up to the dialog
# models, the emulator and the tools) include no Qt header. Prints each file
# and include the table does not allow and exits 1; exits 0 when all is well.
#
#   text <- config <- package, net <- device <- session, emulator, dialog models,
#        the desktop program's platform pieces (desktop)
#        <- the desktop program (app, dialog views, resources), tools, web, fuzz
#
# Tests and benchmarks may include anything and are not checked.
set -euo pipefail
cd "$(dirname "$0")/.."

# The layer a path (a file of the tree or an included path) belongs to; empty for
# folders the table does not check.
layer_of() {
  case "$1" in
    text/*) echo text ;;
    config/*) echo config ;;
    package/*) echo package ;;
    net/*) echo net ;;
    device/*) echo device ;;
    session/*) echo session ;;
    emulator/*) echo emulator ;;
    desktop/*) echo desktop ;;
    dialogs/*_model.* | dialogs/dialog_result.* | dialogs/dialog_units.*) echo dialog_models ;;
    app/* | dialogs/* | resources/*) echo ui ;;
    tools/*) echo tools ;;
    web/*) echo web ;;
    fuzz/*) echo fuzz ;;
    *) echo "" ;;
  esac
}

# What each layer may include (its own layer first).
declare -A allowed=(
  [text]="text"
  [config]="config text"
  [package]="package config text"
  [net]="net config text"
  [device]="device package net config text"
  [session]="session device package net config text"
  [emulator]="emulator device package net config text"
  [dialog_models]="dialog_models device package net config text"
  [desktop]="desktop device package net config text"
  [ui]="ui desktop dialog_models session emulator device package net config text"
  [tools]="tools session emulator dialog_models device package net config text"
  [web]="web session emulator dialog_models device package net config text"
  [fuzz]="fuzz session emulator device package net config text"
)
# Layers that must not include Qt.
no_qt=" text config package net device session emulator desktop dialog_models tools fuzz "

failures=0
while IFS= read -r file; do
  layer=$(layer_of "$file")
  [ -n "$layer" ] || continue
  while IFS= read -r line; do
    if [[ "$line" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
      included="${BASH_REMATCH[1]}"
      target=$(layer_of "$included")
      # Includes outside the checked folders (generated headers, tests) are not ours to rank.
      [ -n "$target" ] || continue
      if [[ " ${allowed[$layer]} " != *" $target "* ]]; then
        echo "$file: #include \"$included\" ($target) is not allowed in $layer (allowed: ${allowed[$layer]})"
        failures=$((failures + 1))
      fi
    elif [[ "$no_qt" == *" $layer "* && "$line" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<(Q[A-Za-z/]*)\> ]]; then
      echo "$file: #include <${BASH_REMATCH[1]}> is a Qt header; $layer has no Qt"
      failures=$((failures + 1))
    fi
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include' "$file" || true)
done < <(git ls-files -- '*.h' '*.hpp' '*.cpp' '*.cc')

if [ "$failures" -gt 0 ]; then
  echo "$failures include(s) break the layers"
  exit 1
fi
echo "every include keeps the layers"
