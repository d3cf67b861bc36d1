#!/usr/bin/env bash
# Puts simdjson's single-file source (simdjson.cpp and simdjson.h) of the version the build
# machine has installed into DIR, from Debian's source package. Debian ships simdjson built
# for the host's libstdc++ only; the Windows build and the fuzz build (libc++) compile it
# themselves. A source list of its own leaves the system's apt configuration untouched.
#   cmake/fetch-simdjson.sh DIR
set -euo pipefail
dir=$1
[ -f "$dir/simdjson.cpp" ] && [ -f "$dir/simdjson.h" ] && exit 0
full=$(dpkg-query -W -f='${Version}' libsimdjson-dev)
upstream=${full%-*}
work=$(mktemp -d "${TMPDIR:-/tmp}/qm-simdjson.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$dir"
cat >"$work/src.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
apt_opts=(-o "Dir::Etc::SourceList=$work/src.sources" -o Dir::Etc::SourceParts=/nonexistent
          -o "Dir::State::Lists=$work/lists" -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" update -q >/dev/null
(cd "$work" && apt-get "${apt_opts[@]}" source --download-only -q "simdjson=$full" >/dev/null 2>&1)
tar -xzf "$work/simdjson_${upstream}.orig.tar.gz" -C "$work" --wildcards '*/singleheader/simdjson.cpp' '*/singleheader/simdjson.h'
cp "$work"/simdjson-*/singleheader/simdjson.cpp "$work"/simdjson-*/singleheader/simdjson.h "$dir/"
