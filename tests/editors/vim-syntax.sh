#!/usr/bin/env bash
# Checks the Vim syntax and filetype detection of editors/vim in headless Vim and in headless
# Neovim, each started without any user configuration and with editors/vim at the front of
# 'runtimepath', as a user who adds that folder would have it. check-vim.vim does the
# checking and writes a report; a missing editor is a failure, not a reason to skip.
# Usage: vim-syntax.sh [REPOSITORY-ROOT]
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "${1:-$here/../..}" && pwd)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

status=0
for editor in vim nvim; do
  if ! command -v "$editor" >/dev/null; then
    echo "FAIL $editor: not installed"
    status=1
    continue
  fi
  case "$editor" in
    vim) start=(vim -Es -N -u NONE -i NONE) ;;
    nvim) start=(nvim --headless -u NONE -i NONE) ;;
  esac
  out="$tmp/$editor.report"
  # The timeout guards against an editor left waiting for input after a failed start.
  VELMOR_ROOT="$root" VELMOR_OUT="$out" VELMOR_CHECK="$here/check-vim.vim" timeout 120 "${start[@]}" \
    --cmd 'let &runtimepath = $VELMOR_ROOT . "/editors/vim," . &runtimepath' \
    -c 'execute "source" fnameescape($VELMOR_CHECK)' </dev/null >"$tmp/$editor.log" 2>&1
  rc=$?
  if [ -s "$out" ] && [ "$(tail -n 1 "$out")" = ok ] && [ "$rc" -eq 0 ]; then
    echo "$editor: $(head -n 1 "$out")"
  else
    status=1
    echo "FAIL $editor (exit status $rc):"
    [ -s "$out" ] && sed 's/^/  /' "$out"
    [ -s "$tmp/$editor.log" ] && { echo "  output of $editor:"; sed 's/^/    /' "$tmp/$editor.log"; }
  fi
done
exit "$status"
