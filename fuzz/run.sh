#!/usr/bin/env bash
# Builds the libFuzzer targets of the parsers with clang and runs each for a while.
#   fuzz/run.sh [SECONDS]   (default 60 per target)
# g++ has no libFuzzer and clang with libstdc++ 12 lacks std::expected, so the targets and
# the parsers they call build with clang-16 and libc++; libFuzzer's own runtime is built on
# libstdc++ and is linked beside it.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root="$here/.."
seconds=${1:-60}
out="$here/out"
mkdir -p "$out"

missing=()
for p in clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev nlohmann-json3-dev libfmt-dev libsimdjson-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  # libc++ 16 cannot be installed beside another libc++ (Debian's packages conflict), so apt
  # would remove, say, libc++1-14 to make room. Say so and stop unless that is wanted.
  removed=$(apt-get -s install --no-install-recommends "${missing[@]}" | awk '/^Remv /{print $2}' | tr '\n' ' ')
  if [ -n "$removed" ] && [ "${QM_FUZZ_ALLOW_REMOVALS:-0}" != 1 ]; then
    echo "fuzz: installing ${missing[*]} would remove: $removed" >&2
    echo "fuzz: nothing was changed; run again with QM_FUZZ_ALLOW_REMOVALS=1 to go ahead" >&2
    exit 2
  fi
  [ -z "$removed" ] || echo "fuzz: removing $removed to install ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Every UBSan finding aborts the input, as ASan's do, so libFuzzer stops and keeps it.
# Debian's libsimdjson is built against libstdc++: simdjson is compiled here with the rest.
simdjson_dir="$out/simdjson"
"$root/cmake/fetch-simdjson.sh" "$simdjson_dir"

cxx="clang++-16 -std=c++2b -stdlib=libc++ -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -DFMT_HEADER_ONLY -I$simdjson_dir -I$root/src"
runtime=/usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a
# The pure code each group of targets calls, as paths under src/.
model=$(cd "$root/src" && ls core/model/*.cpp | sed 's/\.cpp$//')
tunnel="protocol/vless/vless protocol/vless/vision"
objects() {
  local list=()
  for m in $1; do
    o="$out/$(echo "$m" | tr / _).o"
    $cxx -c "$root/src/$m.cpp" -o "$o"
    list+=("$o")
  done
  echo "${list[@]}"
}
model_objs=$(objects "$model")
$cxx -c "$simdjson_dir/simdjson.cpp" -o "$out/simdjson.o"
model_objs="$model_objs $out/simdjson.o"
tunnel_objs=$(objects "$tunnel")

# The XHTTP options parser lives in the protocol module but, like the core's parsers, needs
# no run time.
xhttp_objs="$model_objs $(objects protocol/xhttp/options)"

status=0
for target in subscription subscription_readers share_link vision_unpad vless_response xhttp_options; do
  case $target in
    vision_unpad|vless_response) objs=$tunnel_objs ;;
    xhttp_options) objs=$xhttp_objs ;;
    *) objs=$model_objs ;;
  esac
  $cxx -c "$here/${target}_fuzz.cpp" -o "$out/${target}_fuzz.o"
  # shellcheck disable=SC2086
  clang++-16 -stdlib=libc++ -fsanitize=address,undefined -fno-sanitize-recover=all "$out/${target}_fuzz.o" $objs "$runtime" \
    -Wl,--no-as-needed -l:libstdc++.so.6 -o "$out/${target}_fuzz"
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  cp "$here/seeds/${target%_readers}"/* "$corpus/" 2>/dev/null || true
  echo "fuzz: $target for ${seconds}s"
  rc=0
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$out/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$corpus" >"$out/$target.log" 2>&1 || rc=$?
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb|Done' "$out/$target.log" || true
  # Any sanitizer report anywhere in the log fails the run, whatever the exit status said.
  if grep -qE 'runtime error:|ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|SUMMARY: ' \
      "$out/$target.log"; then
    grep -E 'runtime error:|ERROR: |SUMMARY: ' "$out/$target.log" | head -n 20
    [ "$rc" -ne 0 ] || rc=1
  fi
  if [ "$rc" -ne 0 ]; then
    echo "fuzz: $target FAILED (exit $rc); the log is $out/$target.log"
    status=1
  fi
done
exit $status
