# Sourced by the edge tests with the interpreter's path as $1: velmor, a scratch directory
# to work in (removed at exit), and failed, set to 1 by a row that does not hold.
set -u
velmor="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failed=0
