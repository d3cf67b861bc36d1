#!/usr/bin/env bash
# quillmarten.exe as a user meets it, under wine on a display of the test's own: the window
# appears with its title, the data folder is made in the user's Local AppData, the sign-in
# page is drawn in English and in Persian (screenshots kept for a person to look at), and
# closing the window ends the program with code 0.
#
#   wine_window_test.sh QUILLMARTEN_EXE SCREENSHOT_FOLDER
set -euo pipefail
exe=$1
shots=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../support/wine_window.sh"
wine_window_need || exit 77

work=$(mktemp -d "${TMPDIR:-/tmp}/qm-wine-window.XXXXXX")
trap 'wine_window_teardown; rm -rf "$work"' EXIT
wine_window_setup "$work"
mkdir -p "$shots"

failures=0
check() {
  if eval "$1"; then echo "ok: $2"; else echo "FAILED: $2"; failures=$((failures + 1)); fi
}

user=$(wine cmd /c echo %USERNAME% 2>/dev/null | tr -d '\r')
data="$WINEPREFIX/drive_c/users/$user/AppData/Local/quillmarten"

# One start per language; the second finds the language file the user would have left.
for language in en fa; do
  if [ "$language" = fa ]; then printf 'fa' >"$data/language.txt"; fi
  wine_window_start "$exe"
  if ! wine_window_wait quillmarten; then
    failures=$((failures + 1))
    break
  fi
  check '[ -d "$data" ]' "the data folder is quillmarten in the user's Local AppData ($language)"
  check '[ "$(xdotool getwindowname "$window_id")" = quillmarten ]' "the window's title is quillmarten ($language)"
  # Qt paints right after mapping; give wine a moment to put the pixels on the display.
  sleep 2
  import -window "$window_id" "$shots/wine-sign-in-$language.png"
  check '[ -s "$shots/wine-sign-in-$language.png" ]' "screenshot of the sign-in page ($language)"
  wine_window_close
  check '[ "$window_rc" -eq 0 ]' "closing the window ends the program with code 0 ($language, got $window_rc)"
done

if [ "$failures" -ne 0 ]; then
  echo "--- program output"
  cat "$work/program.log" 2>/dev/null || true
  exit 1
fi
