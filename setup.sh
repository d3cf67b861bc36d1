#!/usr/bin/env bash
# Sets up a Debian 12 machine for quillmarten, builds it, then runs it or its tests.
#
#   ./setup.sh run          install what is missing, build the program alone, open its window
#   ./setup.sh test [ARGS]  install what is missing, build, run every test (ARGS go to ctest)
#
# `test` then cross-builds for Windows with mingw-w64 (the C libraries once into a cache
# folder, by cmake/mingw-libs.sh; the program's modules in build-win/) and runs the tests
# under wine in a throwaway wine prefix.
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
  libsimdjson-dev
  libfmt-dev
  qt6-base-dev
  qt6-base-dev-tools
  fonts-dejavu-core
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
  xdotool
  imagemagick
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

# build_native [TARGET]: everything, or only what TARGET needs.
build_native() {
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE="$sanitize" >/dev/null
  cmake --build "$build" -j "$jobs" ${1:+--target "$1"}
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

# The Windows build's C libraries, cross-built once into a cache folder (cmake/mingw-libs.sh
# prints where); the build then includes the protocol stack and the HTTP client.
build_windows() {
  local libs qt
  libs=$("$here/cmake/mingw-libs.sh") || return 1
  qt=$("$here/cmake/mingw-qt.sh") || return 1
  local -a lib_args
  mapfile -t lib_args <<<"$libs"
  cmake -S "$here" -B "$here/build-win" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" "${lib_args[@]}" -DQM_MINGW_QT="$qt" >/dev/null
  cmake --build "$here/build-win" -j "$jobs"
}

# Ends every process still running in the wine prefix $1 (wine's own services outlive a
# crashed wineserver), then removes the prefix.
end_wine_prefix() {
  local prefix=$1 pid
  WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
  for pid in $(env -u WINEPREFIX grep -lsxzF "WINEPREFIX=$prefix" /proc/[0-9]*/environ | cut -d/ -f3); do
    [ "$pid" = $$ ] || kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$prefix"
}

# One fresh wine prefix per run. wine's own services inherit ctest's output pipe and make
# every test wait for them unless a persistent wineserver and the prefix exist first.
# Each test binary may take a minute (its TIMEOUT); a failure is a failure, never retried.
run_windows_tests() {
  local rc=0 prefix
  prefix=$(mktemp -d "${TMPDIR:-/tmp}/qm-wine.XXXXXX")
  trap 'end_wine_prefix "'"$prefix"'"' EXIT
  export WINEPREFIX="$prefix" WINEDEBUG=-all
  wineserver -p
  wine cmd /c exit >/dev/null 2>&1 || true
  (cd "$here/build-win" && ctest --output-on-failure -j "$jobs" "$@") || rc=$?
  end_wine_prefix "$prefix"
  trap - EXIT
  return $rc
}

case "$mode" in
  run)
    install_packages
    build_native quillmarten
    # The program reads no command line; without a display it says how to see the window.
    exec "$build/src/app/quillmarten"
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
