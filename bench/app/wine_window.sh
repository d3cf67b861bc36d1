#!/usr/bin/env bash
# Figures of quillmarten.exe under wine, on an X display and wine prefix of their own:
#   - the size of the exe;
#   - start time to the first shown window, beside a plain Win32 window program's, measured
#     alternately in the same run (median of 5 starts each);
#   - its resident memory (the wine process's VmRSS) idle on the sign-in page, and signed in
#     and connected with 1,000 tunnels held open through its local HTTP proxy.
#
#   bench/app/wine_window.sh [WINDOWS_BUILD [NATIVE_BUILD]]   (defaults build-win and build)
#
# Needs the Windows build with its tests (quillmarten.exe, quillmarten-test.exe and
# qm-trivial-window.exe), the native build's qm-wine-scene, and python3 for the tunnels.
# Everything stays on 127.0.0.1.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
win=$(cd "${1:-$here/build-win}" && pwd)
native=$(cd "${2:-$here/build}" && pwd)
source "$here/tests/support/wine_window.sh"
wine_window_need

exe="$win/src/app/quillmarten.exe"
test_exe="$win/tests/app/quillmarten-test.exe"
trivial="$win/tests/app/qm-trivial-window.exe"
work=$(mktemp -d "${TMPDIR:-/tmp}/qm-wine-bench.XXXXXX")
trap 'wine_window_teardown; qm_scene_stop; rm -rf "$work"' EXIT
wine_window_setup "$work"

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$window_pid/status"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-44s %12s\n' "figure" "value"
printf '%-44s %12s\n' "quillmarten.exe size (bytes)" "$(stat -c %s "$exe")"
printf '%-44s %12s\n' "plain Win32 window exe size (bytes)" "$(stat -c %s "$trivial")"

# Start to a shown window, alternating so that both see the same machine load.
: >"$work/start-quillmarten"
: >"$work/start-trivial"
for round in 1 2 3 4 5; do
  for program in trivial quillmarten; do
    if [ "$program" = trivial ]; then path=$trivial title=trivial; else path=$exe title=quillmarten; fi
    started=$(date +%s%N)
    wine_window_start "$path"
    wine_window_wait "$title"
    echo $(( ($(date +%s%N) - started) / 1000000 )) >>"$work/start-$program"
    wine_window_close
  done
done
q=$(median <"$work/start-quillmarten")
t=$(median <"$work/start-trivial")
printf '%-44s %12s\n' "start to shown window, plain Win32 (ms)" "$t"
printf '%-44s %12s\n' "start to shown window, quillmarten.exe (ms)" "$q"
printf '%-44s %12s\n' "ratio quillmarten / plain" "$(awk -v a="$q" -v b="$t" 'BEGIN { printf "%.2f", a / b }')"

# Memory: the test build (the product's source, trusting the test panel) signed in.
qm_scene_start "$native/tests/app/qm-wine-scene" "$work/scene"
port=$(qm_free_port)
wine_window_start "$test_exe"
wine_window_wait quillmarten
sleep 3
printf '%-44s %12s\n' "RSS idle on the sign-in page (KiB)" "$(rss_kib)"
qm_sign_in "${scene_line[panel]}"
qm_await_fetch
qm_use_port "$port"
qm_connect_node
for i in $(seq 1 600); do
  [ "$(qm_reg_value ProxyServer)" = "127.0.0.1:$port" ] && break
  sleep 0.1
done
sleep 2
printf '%-44s %12s\n' "RSS connected, no tunnel (KiB)" "$(rss_kib)"

# 1,000 CONNECT tunnels to a local server that holds every connection open.
python3 - "$port" "$work/tunnels-up" <<'PY' &
import socket, sys, time, os
proxy_port, flag = int(sys.argv[1]), sys.argv[2]
hold = socket.socket(); hold.bind(("127.0.0.1", 0)); hold.listen(2048)
target = hold.getsockname()[1]
held, tunnels = [], []
hold.setblocking(False)
def drain():
    while True:
        try: held.append(hold.accept()[0])
        except BlockingIOError: return
for i in range(1000):
    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=60)
    s.sendall(f"CONNECT 127.0.0.1:{target} HTTP/1.1\r\nHost: 127.0.0.1:{target}\r\n\r\n".encode())
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = s.recv(4096)
        if not chunk: raise SystemExit(f"tunnel {i}: the proxy closed the connection")
        reply += chunk
    if not reply.startswith(b"HTTP/1.1 200"): raise SystemExit(f"tunnel {i}: {reply[:40]!r}")
    tunnels.append(s)
    drain()
deadline = time.time() + 60
while len(held) < 1000 and time.time() < deadline:
    drain(); time.sleep(0.05)
open(flag, "w").write(str(len(held)))
time.sleep(600)
PY
tunnels_pid=$!
for i in $(seq 1 3000); do
  [ -s "$work/tunnels-up" ] && break
  kill -0 "$tunnels_pid" 2>/dev/null || break
  sleep 0.1
done
sleep 2
printf '%-44s %12s\n' "tunnels open through the proxy" "$(cat "$work/tunnels-up" 2>/dev/null || echo none)"
printf '%-44s %12s\n' "RSS with those tunnels open (KiB)" "$(rss_kib)"
kill "$tunnels_pid" 2>/dev/null || true
wait "$tunnels_pid" 2>/dev/null || true
qm_click 145 151
sleep 2
wine_window_close
