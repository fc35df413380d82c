#!/usr/bin/env bash
# Installs the npm packages of the TextMate grammar test (tests/editors/package-lock.json)
# into tests/editors/node_modules. Does nothing when they are already installed from the
# current package files, so it can run before every test run; reinstalls with `npm ci` when
# the folder is missing or package.json or package-lock.json has changed since. Messages go
# to standard error.
set -euo pipefail
cd "$(dirname "$0")"

if ! command -v npm >/dev/null || ! command -v node >/dev/null; then
  echo "node-deps.sh: node and npm are needed for the editor tests (./dev.sh test installs them)" >&2
  exit 1
fi

# The stamp records the package files that node_modules was installed from.
stamp=node_modules/.installed-lock
want=$(cat package.json package-lock.json | cksum)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] &&
  [ -f node_modules/vscode-textmate/package.json ] &&
  [ -f node_modules/vscode-oniguruma/release/onig.wasm ]; then
  exit 0
fi

echo "installing the editor tests' npm packages into tests/editors/node_modules" >&2
npm ci --no-audit --no-fund --loglevel=error >&2
echo "$want" > "$stamp"
