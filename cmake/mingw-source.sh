# Shared by the scripts that cross-build the Windows libraries (sourced, not run): the cache
# folder, messages, and the distribution's source packages fetched through a private source
# list, so that the machine's own apt configuration is left as it is.

cache=${QM_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmarten/mingw}
mkdir -p "$cache"

say() { echo "setup: $*" >&2; }
fail() { say "$*"; exit 1; }

# The version of the source package behind an installed binary package.
installed_source_version() {
  dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null || fail "package $1 is not installed"
}

# The lists are fetched once per run ($$ is the script's own process in its subshells too).
apt_opts=()
prepare_apt() {
  local d="$cache/apt"
  mkdir -p "$d/lists/partial" "$d/cache/archives/partial"
  cat >"$d/src.sources" <<'EOF'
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
  apt_opts=(-o "Dir::Etc::SourceList=$d/src.sources" -o Dir::Etc::SourceParts=/nonexistent
            -o "Dir::State::Lists=$d/lists" -o "Dir::Cache=$d/cache" -o APT::Sandbox::User=root)
  [ "$(cat "$d/fetched-by" 2>/dev/null)" = "$$" ] && return 0
  apt-get "${apt_opts[@]}" -q update >&2 || fail "apt-get update of the source list failed"
  echo "$$" >"$d/fetched-by"
}

# Downloads and unpacks the source package into $2 (a fresh folder): the wanted version when
# the mirror has it, else the newest one it has. Prints the version unpacked.
fetch_source() {
  local pkg=$1 wanted=$2 dest=$3 v
  prepare_apt
  local versions
  versions=$( (echo "$wanted"; apt-cache "${apt_opts[@]}" showsrc "$pkg" | sed -n 's/^Version: //p' | sort -rV) |
              awk '!seen[$0]++')
  for v in $versions; do
    rm -rf "$dest" && mkdir -p "$dest/dl"
    if (cd "$dest/dl" && apt-get "${apt_opts[@]}" -q source --download-only "$pkg=$v" >/dev/null 2>&1); then
      (cd "$dest" && dpkg-source -x dl/*.dsc src >/dev/null) || fail "unpacking the $pkg $v source failed"
      echo "$v"
      return 0
    fi
  done
  fail "no version of the $pkg source package could be downloaded"
}
