#!/usr/bin/env bash
# The project's front door: installs what the build needs, builds, and runs or tests.
#   ./dev.sh run [ARGS...]   build, then start velmor with ARGS
#   ./dev.sh test            build, then run the whole test suite
set -euo pipefail
cd "$(dirname "$0")"

packages=(g++ cmake ninja-build pkg-config libgmp-dev libgc-dev libedit-dev libgtest-dev
  nlohmann-json3-dev tmux vim neovim)

install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "Installing: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >&2
}

# The editor tests drive the TextMate grammar through Node.js. Debian's npm only where no npm is
# on the machine: some machines carry a Node.js of their own that Debian's npm conflicts with.
install_node() {
  command -v npm >/dev/null && command -v node >/dev/null && return 0
  install_missing nodejs npm
}

build() {
  install_missing "${packages[@]}"
  cmake --preset "${PRESET:-release}" >/dev/null
  cmake --build --preset "${PRESET:-release}" >&2
}

cmd="${1:-}"
[ $# -gt 0 ] && shift
case "$cmd" in
  run)
    build
    exec "build/${PRESET:-release}/velmor" "$@"
    ;;
  test)
    build
    install_node
    tests/editors/node-deps.sh >&2
    ctest --preset "${PRESET:-release}"
    ;;
  *)
    echo "usage: ./dev.sh run [ARGS...] | ./dev.sh test" >&2
    exit 2
    ;;
esac
