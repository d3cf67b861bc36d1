# Shell functions for driving a Windows window program under wine on a private X display:
# sourced by the window's wine test and the start-up benchmark.
#
#   wine_window_setup FOLDER   an X server of its own (Xvfb) and a fresh wine prefix, both in
#                              FOLDER, with free fonts in the prefix; wine_window_teardown
#                              stops both and removes the prefix
#   wine_window_start EXE      starts EXE; its process id in $window_pid
#   wine_window_wait TITLE     waits (up to a minute) until a visible window has exactly that
#                              title; its X id in $window_id
#   wine_window_close          Alt+F4 to the window, as a user would close it, then waits for
#                              the program; its exit code in $window_rc
#
# The functions work under `set -e`: a search that finds nothing is not an error here.
# Nothing here reaches beyond the machine: the display is a local socket, and wine's prefix
# is a folder of the caller's.

wine_window_say() { echo "wine-window: $*" >&2; }

wine_window_need() {
  local tool
  for tool in wine wineserver Xvfb xdotool import; do
    command -v "$tool" >/dev/null || { wine_window_say "$tool is missing"; return 1; }
  done
}

wine_window_setup() {
  wine_window_folder=$1
  mkdir -p "$wine_window_folder"
  # Xvfb picks a free display number itself and writes it to the descriptor.
  local number_file="$wine_window_folder/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$number_file" >/dev/null 2>&1 &
  wine_window_xvfb=$!
  local i
  for i in $(seq 1 300); do
    [ -s "$number_file" ] && break
    sleep 0.1
  done
  [ -s "$number_file" ] || { wine_window_say "Xvfb did not start"; return 1; }
  export DISPLAY=":$(tr -d '\n' <"$number_file")"
  export WINEPREFIX="$wine_window_folder/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  wineserver -p
  wine cmd /c exit >/dev/null 2>&1 || { wine_window_say "the wine prefix could not be made"; return 1; }
  # wine has no Windows UI font; the window names these among its fallbacks.
  local fonts="$WINEPREFIX/drive_c/windows/Fonts" face
  mkdir -p "$fonts"
  for face in /usr/share/fonts/truetype/noto/NotoSans-Regular.ttf /usr/share/fonts/truetype/noto/NotoSans-Bold.ttf \
              /usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf /usr/share/fonts/truetype/noto/NotoSansArabic-Bold.ttf \
              /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf; do
    [ -f "$face" ] && cp "$face" "$fonts/"
  done
  # wine reads the fonts folder when its server starts.
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w
  wineserver -p
  return 0
}

wine_window_teardown() {
  [ -n "${WINEPREFIX:-}" ] && { wineserver -k >/dev/null 2>&1 || true; }
  [ -n "${wine_window_xvfb:-}" ] && { kill "$wine_window_xvfb" 2>/dev/null || true; wait "$wine_window_xvfb" 2>/dev/null || true; }
  [ -n "${wine_window_folder:-}" ] && rm -rf "$wine_window_folder/prefix"
  return 0
}

wine_window_start() {
  wine "$@" >>"$wine_window_folder/program.log" 2>&1 &
  window_pid=$!
}

wine_window_wait() {
  local title=$1 i
  window_id=""
  for i in $(seq 1 600); do
    window_id=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | tail -n 1 || true)
    [ -n "$window_id" ] && return 0
    kill -0 "$window_pid" 2>/dev/null || { wine_window_say "the program ended before its window appeared"; return 1; }
    sleep 0.1
  done
  wine_window_say "no window titled '$title' within a minute"
  return 1
}

wine_window_close() {
  xdotool key --window "$window_id" alt+F4 2>/dev/null || true
  local i
  for i in $(seq 1 300); do
    kill -0 "$window_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$window_pid" 2>/dev/null; then
    wine_window_say "the program was still running 30 s after its window was closed"
    kill "$window_pid" 2>/dev/null || true
  fi
  window_rc=0
  wait "$window_pid" || window_rc=$?
}

# --- quillmarten's own window (English layout, 720 by 600)
#
#   qm_scene_start PROGRAM FOLDER  starts qm-wine-scene; its lines in ${scene_line[...]}, the
#                                  panel's authority as a Windows path in QM_TEST_PANEL_ROOTS
#   qm_scene_stop
#   qm_free_port                   prints a port on 127.0.0.1 that nothing listens on
#   qm_sign_in SITE                fills the sign-in form and presses Sign in
#   qm_await_fetch                 waits until the panel has served the subscription
#   qm_use_port PORT               sets the local proxy's port and applies the settings
#   qm_connect_node                clicks the node's row (after qm_use_port's notice)
#   qm_reg_value NAME              a value of the user's Internet Settings key, or nothing

qm_internet_settings='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
declare -A scene_line
scene_pid=""

qm_click() { xdotool mousemove --window "$window_id" "$1" "$2" click 1; sleep 0.3; }
qm_type() { xdotool type --delay 20 -- "$1"; }

qm_scene_start() {
  coproc scene { exec "$1" "$2"; }
  scene_pid=$scene_PID
  exec {scene_out}<&"${scene[0]}" {scene_in}>&"${scene[1]}"
  local name value
  while read -r name value <&"$scene_out"; do
    [ "$name" = ready ] && break
    scene_line[$name]=$value
  done
  [ -n "${scene_line[panel]:-}" ] || { wine_window_say "the test servers did not start"; return 1; }
  QM_TEST_PANEL_ROOTS=$(winepath -w "$2/panel-ca.pem" 2>/dev/null)
  export QM_TEST_PANEL_ROOTS
}

qm_scene_stop() {
  [ -n "$scene_pid" ] || return 0
  exec {scene_in}>&- 2>/dev/null || true
  kill "$scene_pid" 2>/dev/null || true
  wait "$scene_pid" 2>/dev/null || true
  scene_pid=""
}

qm_free_port() {
  local candidate
  for candidate in $(shuf -i 20000-29999 -n 50); do
    if ! ss -Hltn "sport = :$candidate" | grep -q .; then echo "$candidate"; return 0; fi
  done
  return 1
}

qm_sign_in() {
  qm_click 300 152; qm_type "$1"
  qm_click 300 188; qm_type "user@example.test"
  qm_click 300 224; qm_type "correct horse"
  xdotool key Return
}

qm_await_fetch() {
  local name value i
  for i in $(seq 1 600); do
    if read -r -t 0.1 name value <&"$scene_out" && [ "$name" = fetched ]; then
      # The dashboard is drawn right after the list arrives.
      sleep 2
      return 0
    fi
  done
  return 1
}

qm_use_port() {
  qm_click 145 472; xdotool key ctrl+a; qm_type "$1"
  xdotool key Return
  sleep 1
}

# The "Settings updated" notice above the list has moved the node's row down one line.
qm_connect_node() { qm_click 114 317; }

qm_reg_value() {
  wine reg query "$qm_internet_settings" /v "$1" 2>/dev/null | tr -d '\r' |
    awk -v n="$1" '$1 == n { print $NF }'
}
