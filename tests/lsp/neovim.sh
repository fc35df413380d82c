#!/usr/bin/env bash
# Runs Neovim headless with its built-in LSP client against velmor-lsp (neovim.lua) and
# compares what the client saw with what it must see. Usage: neovim.sh VELMOR-LSP
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
server="$1"
case "$server" in */*) server="$(cd "$(dirname "$server")" && pwd)/$(basename "$server")" ;; esac
command -v nvim >/dev/null || { echo "nvim is not installed"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$here/broken.vel" "$tmp/broken.vel"
VELMOR_LSP="$server" VELMOR_FILE="$tmp/broken.vel" VELMOR_OUT="$tmp/out" HOME="$tmp" \
  timeout 60 nvim --headless -u NONE -i NONE -n -c "luafile $here/neovim.lua" > "$tmp/log" 2>&1
status=$?
expected='diagnostic 3:12-3:14 = is expected for after let but not found
diagnostics cleared
definition broken.vel 1:5-1:11'
if [ ! -f "$tmp/out" ]; then
  echo "Neovim wrote nothing (status $status):"
  cat "$tmp/log"
  exit 1
fi
if [ "$(cat "$tmp/out")" != "$expected" ]; then
  echo "Neovim's client saw:"
  cat "$tmp/out"
  echo "expected:"
  echo "$expected"
  exit 1
fi
echo "Neovim's client: diagnostic, change and definition as expected"
