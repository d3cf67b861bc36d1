#!/usr/bin/env bash
# Sets up a Debian 12 machine for quillmarten, builds it, then runs it or its tests.
#
#   ./setup.sh run          install what is missing, build, start the program
#   ./setup.sh test [ARGS]  install what is missing, build, run every test (ARGS go to ctest)
#
# `test` then cross-builds the core and the platform adapters for Windows with mingw-w64
# (in build-win/) and runs their tests under wine in a throwaway wine prefix.
#
# QM_SANITIZE=address (ASan+UBSan) or QM_SANITIZE=thread (TSan) builds and tests
# a sanitizer build in a folder of its own. Needs root (or sudo) only when a
# package is missing.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mode=${1:-}
[ $# -gt 0 ] && shift

packages=(
  build-essential
  cmake
  ninja-build
  pkg-config
  ccache
  libasio-dev
  libssl-dev
  openssl
  libcurl4-openssl-dev
  ca-certificates
  iproute2
  libnghttp2-dev
  nghttp2-server
  libbrotli-dev
  nlohmann-json3-dev
  libfmt-dev
  qt6-base-dev
  fonts-noto-core
  libsecret-1-dev
  libsecret-tools
  gnome-keyring
  dbus
  libgtest-dev
  libgmock-dev
  googletest
  libbenchmark-dev
  nginx-light
  curl
  xvfb
  g++-mingw-w64-x86-64-posix
  mingw-w64-tools
  wine
  wine64
)

install_packages() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "setup: installing ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

jobs=$(nproc)
# Asio 1.22 frees coroutine frames with a sized delete that ASan takes for a mismatch.
export ASAN_OPTIONS=${ASAN_OPTIONS:-alloc_dealloc_mismatch=0}
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$here/tests/tsan.supp}
sanitize=${QM_SANITIZE:-}
build="$here/build${sanitize:+-$sanitize}"

build_native() {
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE="$sanitize" >/dev/null
  cmake --build "$build" -j "$jobs"
}

# Tests of the credential store talk to a Secret Service: give them a private
# session bus with an unlocked throwaway keyring when the tools are there. The keyring lives
# in a folder of its own, so a login keyring left in the user's home with another password
# cannot make the unlock fail.
with_secret_service() {
  if command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null; then
    local keyrings rc=0
    keyrings=$(mktemp -d "${TMPDIR:-/tmp}/qm-keyring.XXXXXX")
    XDG_DATA_HOME="$keyrings" dbus-run-session -- bash -c 'echo -n quillmarten-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$@"' bash "$@" || rc=$?
    rm -rf "$keyrings"
    return $rc
  else
    "$@"
  fi
}

run_tests() {
  local rc=0
  (cd "$build" && with_secret_service ctest --output-on-failure -j "$jobs" "$@") || rc=$?
  return $rc
}

build_windows() {
  cmake -S "$here" -B "$here/build-win" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" >/dev/null
  cmake --build "$here/build-win" -j "$jobs"
}

# One fresh wine prefix per run. wine's own services inherit ctest's output pipe and make
# every test wait for them unless a persistent wineserver and the prefix exist first.
run_windows_tests() {
  local rc=0 prefix
  prefix=$(mktemp -d "${TMPDIR:-/tmp}/qm-wine.XXXXXX")
  export WINEPREFIX="$prefix" WINEDEBUG=-all
  wineserver -p
  wine cmd /c exit >/dev/null 2>&1 || true
  # wine's own server now and then hangs or dies under load; a test that fails that way gets
  # one more run, and a hang costs a minute, not ctest's default five.
  (cd "$here/build-win" && ctest --output-on-failure -j "$jobs" --timeout 60 --repeat until-pass:2 "$@") || rc=$?
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
  return $rc
}

case "$mode" in
  run)
    install_packages
    build_native
    exec "$build/src/app/quillmarten" "$@"
    ;;
  test)
    install_packages
    rc=0
    build_native || rc=$?
    [ $rc -ne 0 ] || run_tests "$@" || rc=$?
    # Sanitizers have no mingw build; the cross-build runs with the plain one.
    if [ -z "$sanitize" ]; then
      win_rc=0
      build_windows || win_rc=$?
      [ $win_rc -ne 0 ] || run_windows_tests "$@" || win_rc=$?
      [ $win_rc -eq 0 ] || rc=$win_rc
    fi
    exit $rc
    ;;
  *)
    echo "usage: $0 run|test [args]" >&2
    exit 2
    ;;
esac
