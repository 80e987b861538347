#!/usr/bin/env bash
# The demo's own steps, without a build of the programs (argument: the scripts folder):
# - the settings-file step (ini-set.sh): a file it creates is readable by its owner only,
#   whatever the umask; an existing file keeps its mode and its other lines; a key is set in its
#   section;
# - the build note: "a few minutes" only for a first build;
# - the printed commands that press the start button and type a card;
# - on the X display the test runs on ($DISPLAY, a private Xvfb), the placement of the desktop
#   server's window, with stand-in windows of the programs' titles and sizes.
set -euo pipefail
scripts=$1
# shellcheck source=/dev/null
source "$scripts/ini-set.sh"
# shellcheck source=/dev/null
source "$scripts/demo-steps.sh"

folder=$(mktemp -d)
children=()
cleanup() {
  local pid
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${children[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$folder"
}
trap cleanup EXIT
failures=0
check() {
  if [[ "$2" != "$3" ]]; then
    printf 'FAIL %s: got [%s], expected [%s]\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}
# contains NAME TEXT LINE: TEXT holds LINE as one whole line.
contains() {
  if ! grep -qxF -- "$3" <<<"$2"; then
    printf 'FAIL %s: no line [%s] in:\n%s\n' "$1" "$3" "$2"
    failures=$((failures + 1))
  fi
}
# waits up to a minute for the command to succeed.
await() {
  local tries
  for ((tries = 0; tries < 600; tries++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# --- settings files
umask 022
for name in Tarnwell.ini LunaroVipcustomerInfo.ini; do
  ini_set "$folder/$name" HOST IP 127.0.0.1
  ini_set "$folder/$name" host port 3005
  check "$name mode" "$(stat -c %a "$folder/$name")" 600
  check "$name content" "$(cat "$folder/$name")" $'[HOST]\nIP=127.0.0.1\nport=3005'
done

printf '; kept\n[Connection]\nDBName=old\n' >"$folder/existing.ini"
chmod 640 "$folder/existing.ini"
ini_set "$folder/existing.ini" Connection DBName /data/demo.fdb
check "existing mode" "$(stat -c %a "$folder/existing.ini")" 640
check "existing content" "$(cat "$folder/existing.ini")" $'; kept\n[Connection]\nDBName=/data/demo.fdb'

# --- the build note: a folder without build files, one with nothing to do, one with work
mkdir -p "$folder/none" "$folder/done" "$folder/work"
: >"$folder/done/build.ninja"
# shellcheck disable=SC2016 # $out is ninja's
printf 'rule make\n  command = touch $out\nbuild program: make\n' >"$folder/work/build.ninja"
check "first build" "$(demo_build_note "$folder/none" L)" \
  "building (release) in $folder/none; the first build takes a few minutes (log: L)"
check "build up to date" "$(demo_build_note "$folder/done" L)" \
  "reusing the build in $folder/done: it is up to date (log: L)"
check "build with work" "$(demo_build_note "$folder/work" L)" \
  "reusing the build in $folder/work and building what changed (log: L)"

# --- the printed commands
instructions=$(demo_instructions 3005)
contains "start command" "$instructions" \
  "       xdotool search --name '^PallwickServer\$' windowraise mousemove --window %1 121 61 click 1"
contains "start step" "$instructions" \
  '  1. In the window "PallwickServer" press "Стартовать сервер": the server serves on port 3005.'
contains "typing command" "$instructions" \
  "       xdotool search --name \"Карточка гостя\" windowfocus --sync type --delay 20 ';1001?'"

# --- the windows on the display, without and with a window manager
# A window of the title and size at the screen's top left corner, as a program opens it where no
# window manager places it.
open_window() {
  xmessage -title "$1" -geometry "$2+0+0" -buttons '' "$1" 2>/dev/null &
  children+=($!)
}
shown() { [[ -n "$(demo_window_on_display "$1")" ]]; }
# The window's geometry as X Y WIDTH HEIGHT.
geometry() {
  # shellcheck disable=SC2034 # set by the eval
  local WINDOW X Y WIDTH HEIGHT SCREEN
  eval "$(xdotool getwindowgeometry --shell "$1")"
  printf '%s %s %s %s\n' "$X" "$Y" "$WIDTH" "$HEIGHT"
}
# Whether the first window is above the second: xwininfo lists the root's children top first.
above() {
  local order
  order=$(xwininfo -root -children | grep -oE '^ +0x[0-9a-f]+' | tr -d ' ')
  [[ $(grep -nx "$(printf '0x%x' "$1")" <<<"$order" | cut -d: -f1) -lt \
    $(grep -nx "$(printf '0x%x' "$2")" <<<"$order" | cut -d: -f1) ]]
}

demo_kiosk_title="Kiosk stand-in"
demo_server_title="Server stand-in"

check "no windows" "$(demo_place_server_window 1)" \
  "the windows did not open within 1 s; they stay where they are"

# The server's window opens first, the kiosk's over it, while the placement already waits.
demo_place_server_window >"$folder/placed" &
placing=$!
open_window "$demo_server_title" 243x216
await shown "$demo_server_title"
open_window "$demo_kiosk_title" 1280x1024
wait "$placing"
server=$(demo_window_on_display "$demo_server_title")
kiosk=$(demo_window_on_display "$demo_kiosk_title")
read -r x y width height < <(geometry "$server")
read -r kx ky kwidth kheight < <(geometry "$kiosk")
check "placement message" "$(cat "$folder/placed")" \
  "no window manager: the window \"$demo_server_title\" moved to $x,$y, off the kiosk's fields"
check "server window size" "$width x $height" "243 x 216"
check "kiosk window" "$kx $ky $kwidth $kheight" "0 0 1280 1024"
# The kiosk's fields and clear button end 340 pixels down its left column, its status line takes
# at most the bottom 120, the name field is 507 pixels wide.
check "server window in the free space" \
  "$((x >= 0 && x + width <= 507 && y >= 340 && y + height <= kheight - 120))" 1
above "$server" "$kiosk" || {
  printf 'FAIL the server window is not above the kiosk window\n'
  failures=$((failures + 1))
}

openbox >/dev/null 2>&1 &
children+=($!)
await demo_has_window_manager
check "under a window manager" "$(demo_place_server_window 5)" "the window manager places the windows"

if ((failures > 0)); then
  exit 1
fi
echo "demo steps: all checks passed"
