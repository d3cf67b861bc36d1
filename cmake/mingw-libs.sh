#!/usr/bin/env bash
# Cross-builds the C libraries the Windows build links (OpenSSL, nghttp2, brotli, libcurl) from
# the distribution's own source packages, static, for x86_64-w64-mingw32.
#
#   cmake/mingw-libs.sh    builds what is missing, then prints the CMake arguments that point
#                          the cross-build at the libraries, one a line
#
# Each library is installed once into a folder of its own under the cache folder,
# ${XDG_CACHE_HOME:-$HOME/.cache}/quillmarten/mingw/<package>-<version>, and a later run uses it
# as it is. The version wanted is the one of the native development package installed here, so
# that both builds link the same code; when the mirror does not serve that source, the newest
# version it does serve is taken and noted in <package>.built-for-<wanted>.
# Everything but the final arguments goes to standard error.
set -euo pipefail

jobs=${QM_MINGW_JOBS:-$(nproc)}
triple=x86_64-w64-mingw32
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
toolchain="$here/mingw-w64.cmake"

source "$here/mingw-source.sh"

# Builds one library unless its folder is there. $1 package, $2 the native package whose
# version is wanted, then the name of the function that builds it (run in the unpacked source
# with $prefix set). Prints the folder.
build_lib() {
  local pkg=$1 native=$2 builder=$3 wanted built note
  wanted=$(installed_source_version "$native")
  note="$cache/$pkg.built-for-$wanted"
  built=$wanted
  [ -f "$note" ] && built=$(cat "$note")
  local prefix="$cache/$pkg-$built"
  if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    return 0
  fi
  local work="$cache/work/$pkg"
  say "cross-building $pkg for Windows (once; kept in $cache)"
  built=$(fetch_source "$pkg" "$wanted" "$work")
  prefix="$cache/$pkg-$built"
  rm -rf "$prefix"
  local log="$cache/$pkg-$built.log" start=$SECONDS
  if ! (cd "$work/src" && prefix="$prefix" "$builder") >"$log" 2>&1; then
    tail -n 25 "$log" >&2
    fail "building $pkg $built for Windows failed; the whole log is $log"
  fi
  touch "$prefix/.complete"
  echo "$built" >"$note"
  rm -rf "$work"
  say "$pkg $built built in $((SECONDS - start)) s"
  echo "$prefix"
}

cmake_lib() {
  cmake -S . -B qm-build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib "$@"
  cmake --build qm-build -j "$jobs"
  cmake --install qm-build
}

build_openssl() {
  # libssl is for libcurl and the test servers; the product's own TLS needs libcrypto only.
  ./Configure mingw64 --cross-compile-prefix=$triple- CC=gcc-posix CXX=g++-posix \
    --prefix="$prefix" --libdir=lib no-shared no-tests no-module no-engine no-legacy
  make -j "$jobs" build_libs
  make install_dev
}

build_nghttp2() {
  cmake_lib -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DHAVE_CLOCK_GETTIME=0
}

build_brotli() {
  # This version always builds both kinds; only the static libraries are kept.
  cmake_lib -DBROTLI_DISABLE_TESTS=ON
  local name
  for name in common dec enc; do
    mv "$prefix/lib/libbrotli$name-static.a" "$prefix/lib/libbrotli$name.a"
  done
  rm -rf "$prefix/lib/"*.dll.a "$prefix/bin" "$prefix/lib/pkgconfig"
}

build_curl() {
  # HTTP and HTTPS over OpenSSL and nothing else; the roots are given by the program.
  cmake_lib -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$openssl" \
    -DOPENSSL_USE_STATIC_LIBS=ON \
    -DCURL_USE_SCHANNEL=OFF -DCURL_WINDOWS_SSPI=OFF -DUSE_WIN32_IDN=OFF -DUSE_LIBIDN2=OFF \
    -DUSE_NGHTTP2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBPSL=OFF -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCURL_CA_FALLBACK=OFF
}

command -v $triple-gcc-posix >/dev/null || fail "$triple-gcc-posix is missing (package g++-mingw-w64-x86-64-posix)"
openssl=$(build_lib openssl libssl-dev build_openssl)
nghttp2=$(build_lib nghttp2 libnghttp2-dev build_nghttp2)
brotli=$(build_lib brotli libbrotli-dev build_brotli)
export openssl QM_MINGW_FIND_ROOT=$openssl
curl=$(build_lib curl libcurl4-openssl-dev build_curl)
rm -rf "$cache/work"

echo "-DQM_MINGW_OPENSSL=$openssl"
echo "-DQM_MINGW_NGHTTP2=$nghttp2"
echo "-DQM_MINGW_BROTLI=$brotli"
echo "-DQM_MINGW_CURL=$curl"
