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

cache=${QM_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmarten/mingw}
# Qt is a thousand compile steps; the machine it builds on is usually doing other things too.
jobs=${QM_MINGW_QT_JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
toolchain="$here/mingw-w64.cmake"
mkdir -p "$cache"

say() { echo "setup: $*" >&2; }
fail() { say "$*"; exit 1; }

command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
  fail "x86_64-w64-mingw32-g++-posix is missing (package g++-mingw-w64-x86-64-posix)"
version=$(dpkg-query -W -f='${source:Version}' qt6-base-dev-tools 2>/dev/null) ||
  fail "the host Qt tools are missing (packages qt6-base-dev qt6-base-dev-tools)"
prefix="$cache/qt6-base-$version"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# A private source list, so that the machine's own apt configuration is left as it is.
apt_dir="$cache/apt-qt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
cat >"$apt_dir/src.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/src.sources" -o Dir::Etc::SourceParts=/nonexistent
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o APT::Sandbox::User=root)

work="$cache/work/qt6-base"
log="$cache/qt6-base-$version.log"
start=$SECONDS
say "cross-building Qt $version for Windows (once, about ten minutes; kept in $cache)"
rm -rf "$work" "$prefix"
mkdir -p "$work/dl" "$work/build"
{
  apt-get "${apt_opts[@]}" -q update
  (cd "$work/dl" && apt-get "${apt_opts[@]}" -q source --download-only "qt6-base=$version")
} >"$log" 2>&1 || { tail -n 15 "$log" >&2; fail "downloading the qt6-base $version source failed; the log is $log"; }
(cd "$work" && dpkg-source -x dl/*.dsc src) >>"$log" 2>&1 ||
  fail "unpacking the qt6-base $version source failed; the log is $log"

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
