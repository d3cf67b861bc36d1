#!/usr/bin/env bash
# quillmarten.exe as a user meets it, under wine on an X display of the test's own, with a
# throwaway wine prefix:
#   1. the product's exe: the window appears titled quillmarten, the data folder is made in
#      the user's Local AppData, the sign-in page is drawn in English and, with the language
#      file saying fa, in Persian; closing the window (Alt+F4) ends it with code 0 each time;
#   2. its test build (the same source, trusting the test panel's authority): signed in
#      through the window with keyboard and mouse against the fake panel, the node list
#      shows, a click on the node connects through the test node, the registry holds the
#      local proxy while connected and the user's own values after Disconnect, a page comes
#      through the proxy, and the dashboard is drawn in both languages.
# Screenshots land in SCREENSHOT_FOLDER for a person to look at.
#
#   wine_window_test.sh QUILLMARTEN_EXE QUILLMARTEN_TEST_EXE SCENE_PROGRAM SCREENSHOT_FOLDER
set -euo pipefail
exe=$1
test_exe=$2
scene_program=$3
shots=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../support/wine_window.sh"
wine_window_need || exit 77
command -v curl >/dev/null || { wine_window_say "curl is missing"; exit 77; }
[ -x "$scene_program" ] || { wine_window_say "$scene_program is missing (the native build makes it)"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qm-wine-window.XXXXXX")
cleanup() {
  wine_window_teardown
  qm_scene_stop
  rm -rf "$work"
}
trap cleanup EXIT
wine_window_setup "$work"
mkdir -p "$shots"

failures=0
check() {
  if eval "$1"; then echo "ok: $2"; else echo "FAILED: $2"; failures=$((failures + 1)); fi
}
finish() {
  if [ "$failures" -ne 0 ] || [ "${1:-}" = aborted ]; then
    echo "--- program output"
    cat "$work/program.log" 2>/dev/null || true
    exit 1
  fi
  exit 0
}
# Waits up to a minute for a condition (a shell expression).
await() {
  local i
  for i in $(seq 1 600); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}
shoot() {
  # Qt paints right after a change; give wine a moment to put the pixels on the display.
  sleep 2
  shot="$shots/$1.png"
  import -window "$window_id" "$shot"
  check '[ -s "$shot" ]' "screenshot $1"
}

user=$(wine cmd /c echo %USERNAME% 2>/dev/null | tr -d '\r')
data="$WINEPREFIX/drive_c/users/$user/AppData/Local/quillmarten"

# --- 1. the product's exe, once per language
for language in en fa; do
  if [ "$language" = fa ]; then printf 'fa' >"$data/language.txt"; fi
  wine_window_start "$exe"
  wine_window_wait quillmarten || finish aborted
  check '[ -d "$data" ]' "the data folder is quillmarten in the user's Local AppData ($language)"
  check '[ "$(xdotool getwindowname "$window_id")" = quillmarten ]' "the window's title is quillmarten ($language)"
  shoot "wine-sign-in-$language"
  wine_window_close
  check '[ "$window_rc" -eq 0 ]' "closing the window ends the program with code 0 ($language, got $window_rc)"
done
rm -f "$data/language.txt"

# --- 2. the test build against the fake panel and the test node
# The user's own proxy, switched off, which the program must put back as it was; nothing is
# ever sent to it.
wine reg add "$qm_internet_settings" /v ProxyEnable /t REG_DWORD /d 0 /f >/dev/null 2>&1
wine reg add "$qm_internet_settings" /v ProxyServer /t REG_SZ /d 10.20.30.40:3128 /f >/dev/null 2>&1
wine reg add "$qm_internet_settings" /v ProxyOverride /t REG_SZ /d '*.corp.example;<local>' /f >/dev/null 2>&1

qm_scene_start "$scene_program" "$work/scene" || finish aborted
proxy_port=$(qm_free_port)

wine_window_start "$test_exe"
wine_window_wait quillmarten || finish aborted
sleep 2
qm_sign_in "${scene_line[panel]}"
check 'qm_await_fetch' "signing in through the window fetches the subscription from the panel"
qm_use_port "$proxy_port"
shoot wine-dashboard-en
qm_connect_node
ours="127.0.0.1:$proxy_port"
check 'await "[ \"\$(qm_reg_value ProxyServer)\" = $ours ]"' "connected: the registry's ProxyServer is $ours"
check '[ "$(qm_reg_value ProxyEnable)" = 0x1 ]' "connected: ProxyEnable is 1"
page=$(curl -sS --noproxy '' --max-time 60 -x "http://$ours" "http://127.0.0.1:${scene_line[origin]}/page" 2>&1 || true)
check '[ "$page" = "through the node" ]' "a page comes through the window's proxy and the test node (got: $page)"
shoot wine-dashboard-connected-en
qm_click 145 151
check 'await "[ \"\$(qm_reg_value ProxyServer)\" = 10.20.30.40:3128 ]"' "disconnected: the user's own ProxyServer is back"
check '[ "$(qm_reg_value ProxyEnable)" = 0x0 ] && [ "$(qm_reg_value ProxyOverride)" = "*.corp.example;<local>" ]' \
      "disconnected: the user's own ProxyEnable and ProxyOverride are back"
# The language button (فارسی) redraws the dashboard in Persian.
qm_click 196 77
shoot wine-dashboard-fa
wine_window_close
check '[ "$window_rc" -eq 0 ]' "closing the signed-in window ends the program with code 0 (got $window_rc)"
finish
