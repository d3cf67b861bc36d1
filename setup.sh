#!/usr/bin/env bash
# Sets up a Debian 12 machine for quillmarten, builds it, then runs it or its tests.
#
#   ./setup.sh run          install what building and running the window needs, build the
#                           program alone, open its window
#   ./setup.sh test [ARGS]  install what the tests need as well, then, each step timed:
#                           build and run every test (ARGS go to each ctest run); run the
#                           suites whose peers are libssl or libcurl once more under an
#                           unusual openssl.cnf (tests/support/openssl_unusual.cnf); build
#                           the programs in Release; then, side by side, ASan+UBSan over every
#                           suite and TSan over those that touch the run time (build-address/,
#                           build-thread/, their output in build/sanitizers.log), and the
#                           Windows cross-build with its tests under wine
#
# The Windows part cross-builds the C libraries and Qt once into a cache folder (by
# cmake/mingw-libs.sh and cmake/mingw-qt.sh; the program's modules in build-win/) and runs
# the tests under wine in a throwaway wine prefix.
#
# QM_SANITIZE=address (ASan+UBSan) or QM_SANITIZE=thread (TSan) with `test` builds that one
# sanitizer build and runs every test under it, nothing else. QM_JOBS sets how many jobs
# each build and test run takes (all cores by default). Needs root (or sudo) only when a
# package is missing.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mode=${1:-}
[ $# -gt 0 ] && shift

# What building the program and opening its window take (xvfb for a machine without a
# display, as the README shows).
run_packages=(
  build-essential
  cmake
  ninja-build
  pkg-config
  ccache
  libasio-dev
  libssl-dev
  libcurl4-openssl-dev
  ca-certificates
  libnghttp2-dev
  libbrotli-dev
  nlohmann-json3-dev
  libsimdjson-dev
  libfmt-dev
  qt6-base-dev
  qt6-base-dev-tools
  fonts-dejavu-core
  fonts-noto-core
  libsecret-1-dev
  xvfb
)
# What the tests add: their libraries and peer programs, a secret service, the tools the
# window's wine test drives it with, and the Windows cross-build with wine.
test_packages=(
  openssl
  iproute2
  nghttp2-server
  libsecret-tools
  gnome-keyring
  dbus
  libgtest-dev
  libgmock-dev
  googletest
  libbenchmark-dev
  nginx-light
  curl
  xdotool
  imagemagick
  g++-mingw-w64-x86-64-posix
  mingw-w64-tools
  wine
  wine64
)

install_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "setup: installing ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

jobs=${QM_JOBS:-$(nproc)}
# Asio 1.22 frees coroutine frames with a sized delete that ASan takes for a mismatch.
export ASAN_OPTIONS=${ASAN_OPTIONS:-alloc_dealloc_mismatch=0}
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$here/tests/tsan.supp}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/tests/lsan.supp}
sanitize=${QM_SANITIZE:-}

# build FOLDER BUILD_TYPE SANITIZER [TARGET ...]: configures FOLDER (warnings fatal, as in
# every build of this script) and builds everything or only the targets named. The
# CMake options in QM_CMAKE_OPTIONS come last.
build() {
  local folder=$1 type=$2 sanitizer=$3
  shift 3
  # shellcheck disable=SC2086
  cmake -S "$here" -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DQM_SANITIZE="$sanitizer" \
    -DQM_WERROR=ON ${QM_CMAKE_OPTIONS:-} >/dev/null
  cmake --build "$folder" -j "$jobs" ${1:+--target "$@"}
}

# step NAME COMMAND...: runs the command and says how long it took; its status is the
# command's.
step() {
  local name=$1 start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  echo "setup: $name: $((SECONDS - start)) s$([ $rc -eq 0 ] || echo ", failed")"
  return $rc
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

# run_tests FOLDER [CTEST ARGS]
run_tests() {
  local folder=$1 rc=0
  shift
  (cd "$folder" && with_secret_service ctest --output-on-failure -j "$jobs" "$@") || rc=$?
  return $rc
}

# The suites whose peers are libssl or libcurl, under a valid but unusual openssl.cnf: every
# such peer must set in code what its test relies on.
run_tests_unusual_openssl() {
  OPENSSL_CONF="$here/tests/support/openssl_unusual.cnf" run_tests "$here/build" -L tls "$@"
}

# ASan+UBSan over every suite, then TSan over the suites that touch the run time (the pure
# parsers and rules have no threads to race).
sanitizer_checks() {
  local rc=0
  step "ASan+UBSan build" build "$here/build-address" RelWithDebInfo address || return 1
  step "ASan+UBSan suite" run_tests "$here/build-address" "$@" || rc=1
  step "TSan build" build "$here/build-thread" RelWithDebInfo thread || return 1
  step "TSan suite (run time)" run_tests "$here/build-thread" -L runtime "$@" || rc=1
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
  # shellcheck disable=SC2086
  cmake -S "$here" -B "$here/build-win" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" "${lib_args[@]}" -DQM_MINGW_QT="$qt" \
    -DQM_WERROR=ON ${QM_CMAKE_OPTIONS:-} >/dev/null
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
    install_packages "${run_packages[@]}"
    QM_CMAKE_OPTIONS="-DQM_TESTS=OFF" build "$here/build" RelWithDebInfo "" quillmarten
    # The program reads no command line; without a display it says how to see the window.
    exec "$here/build/src/app/quillmarten"
    ;;
  test)
    install_packages "${run_packages[@]}" "${test_packages[@]}"
    export QM_CMAKE_OPTIONS="-DQM_TESTS=ON"
    if [ -n "$sanitize" ]; then
      # Sanitizers have no mingw build: one sanitizer build and its tests, nothing else.
      step "build ($sanitize)" build "$here/build-$sanitize" RelWithDebInfo "$sanitize" || exit 1
      step "suite ($sanitize)" run_tests "$here/build-$sanitize" "$@"
      exit
    fi
    started=$SECONDS
    rc=0
    step "build" build "$here/build" RelWithDebInfo "" || exit 1
    step "suite" run_tests "$here/build" "$@" || rc=1
    step "libssl and libcurl suites under an unusual openssl.cnf" run_tests_unusual_openssl "$@" || rc=1
    # A packager's plain Release build (-O3), the product's programs only.
    step "Release build" build "$here/build-release" Release "" quillmarten quillmarten-engine || rc=1
    # The sanitizer builds run beside the Windows part, which spends much of its time in
    # wine; their output goes to a log of its own.
    sanitizer_log="$here/build/sanitizers.log"
    sanitizer_checks "$@" >"$sanitizer_log" 2>&1 &
    sanitizers=$!
    win_rc=0
    step "Windows build" build_windows || win_rc=$?
    [ $win_rc -ne 0 ] || step "Windows suite under wine" run_windows_tests "$@" || win_rc=$?
    [ $win_rc -eq 0 ] || rc=$win_rc
    if wait $sanitizers; then
      grep -E '^setup: ' "$sanitizer_log" || true
    else
      rc=1
      tail -n 80 "$sanitizer_log"
    fi
    echo "setup: all: $((SECONDS - started)) s"
    exit $rc
    ;;
  *)
    echo "usage: $0 run|test [args]" >&2
    exit 2
    ;;
esac
