#!/usr/bin/env bash
# Cross-builds Qt 6 (Core, Gui, Widgets and the Windows platform plugin, static) for
# x86_64-w64-mingw32 from the distribution's own qt6-base source package.
#
#   cmake/mingw-qt.sh    builds Qt unless it is there, then prints the folder it is installed in
#
# Qt is installed once into ${XDG_CACHE_HOME:-$HOME/.cache}/quillmarten/mingw/qt6-base-<version>,
# the version being the one of the host Qt installed here (its moc, uic and rcc run during the
# cross-build, so both must be the same release). A later run uses the folder as it is.
# Everything but the folder goes to standard error.
set -euo pipefail

# Qt is a thousand compile steps; the machine it builds on is usually doing other things too.
jobs=${QM_MINGW_QT_JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
toolchain="$here/mingw-w64.cmake"
source "$here/mingw-source.sh"

command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
  fail "x86_64-w64-mingw32-g++-posix is missing (package g++-mingw-w64-x86-64-posix)"
version=$(installed_source_version qt6-base-dev-tools)
prefix="$cache/qt6-base-$version"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

work="$cache/work/qt6-base"
log="$cache/qt6-base-$version.log"
start=$SECONDS
say "cross-building Qt $version for Windows (once, about ten minutes; kept in $cache)"
rm -rf "$prefix"
# moc, uic and rcc of the host run in the build: only the very same version will do.
got=$(fetch_source qt6-base "$version" "$work")
[ "$got" = "$version" ] || fail "the mirror has no qt6-base $version source (only $got); the host Qt must match"
mkdir -p "$work/build"
: >"$log"

# Widgets and what they need, nothing else. The distribution's tarball leaves out the
# third-party wintab headers, so tablet events are switched off.
configure=(
  -static -release -prefix "$prefix" -qt-host-path /usr -xplatform win32-g++
  -nomake examples -nomake tests -no-opengl -no-icu -no-dbus
  -qt-zlib -qt-libpng -qt-libjpeg -qt-freetype -qt-harfbuzz -qt-pcre -qt-doubleconversion
  -no-feature-sql -no-feature-network -no-feature-testlib -no-feature-printsupport
  -no-feature-concurrent -no-feature-xml -no-feature-tabletevent
  -- -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake -G Ninja
)
if ! (cd "$work/build" && "$work/src/configure" "${configure[@]}" &&
      ninja -j "$jobs" && ninja install) >>"$log" 2>&1; then
  tail -n 25 "$log" >&2
  fail "building Qt $version for Windows failed; the whole log is $log"
fi
touch "$prefix/.complete"
rm -rf "$work"
say "Qt $version built in $((SECONDS - start)) s"
echo "$prefix"
