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
for p in clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev nlohmann-json3-dev libfmt-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

cxx="clang++-16 -std=c++2b -stdlib=libc++ -O1 -g -fsanitize=fuzzer-no-link,address,undefined -DFMT_HEADER_ONLY -I$root/src"
runtime=/usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a
model="json_text language node records share_link subscription/parser"
objs=()
for m in $model; do
  o="$out/$(echo "$m" | tr / _).o"
  $cxx -c "$root/src/core/$m.cpp" -o "$o"
  objs+=("$o")
done

# The XHTTP options parser lives in the protocol module but, like the core's parsers, needs
# no run time.
o="$out/xhttp_options.o"
$cxx -c "$root/src/protocol/xhttp/options.cpp" -o "$o"
objs+=("$o")

status=0
for target in subscription share_link xhttp_options; do
  $cxx -c "$here/${target}_fuzz.cpp" -o "$out/${target}_fuzz.o"
  clang++-16 -stdlib=libc++ -fsanitize=address,undefined "$out/${target}_fuzz.o" "${objs[@]}" "$runtime" \
    -Wl,--no-as-needed -l:libstdc++.so.6 -o "$out/${target}_fuzz"
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  cp "$here/seeds/$target"/* "$corpus/" 2>/dev/null || true
  echo "fuzz: $target for ${seconds}s"
  "$out/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$corpus" >"$out/$target.log" 2>&1 || status=$?
  tail -n 12 "$out/$target.log" | grep -E 'stat::number_of_executed_units|stat::peak_rss_mb|Done|ERROR|SUMMARY' || true
done
exit $status
