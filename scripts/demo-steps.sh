# shellcheck shell=bash
# Sourced by scripts/demo (bash): the demo's messages and its window placement, apart so that
# its test can run them on their own.

demo_kiosk_title="Карточка гостя"
demo_server_title="PallwickServer"

# demo_build_note BUILD LOG: what the build step is about to do. Only a first build (no build
# files yet) takes minutes; a build that is there is brought up to date, which takes seconds.
demo_build_note() {
  local build=$1 log=$2
  if [[ ! -f "$build/build.ninja" ]]; then
    printf 'building (release) in %s; the first build takes a few minutes (log: %s)\n' \
      "$build" "$log"
  elif ninja -C "$build" -n 2>/dev/null | grep -q '^ninja: no work to do'; then
    printf 'reusing the build in %s: it is up to date (log: %s)\n' "$build" "$log"
  else
    printf 'reusing the build in %s and building what changed (log: %s)\n' "$build" "$log"
  fi
}

# demo_window_on_display TITLE: the id of the visible window with exactly this title; empty
# when there is none (which is no failure: the demo runs with errexit and pipefail).
demo_window_on_display() {
  { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null || true; } | head -n 1
}

# demo_has_window_manager: whether a window manager runs on the display ($DISPLAY).
demo_has_window_manager() {
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'
}

# demo_place_server_window [SECONDS]: without a window manager both windows open at the top
# left corner of the screen, and the desktop server's window covers the kiosk's name, privilege
# and VIP fields. Waits (60 s unless told otherwise) until both windows are shown, then moves the
# server's window into the kiosk's free space, left below the clear button and above the status
# line, and raises it there. Under a window manager it leaves both windows where the manager put
# them. Prints what it did.
demo_place_server_window() {
  local seconds=${1:-60} kiosk='' server='' deadline left top bottom
  # shellcheck disable=SC2034 # set by the geometry's eval
  local WINDOW X Y WIDTH HEIGHT SCREEN
  if demo_has_window_manager; then
    printf 'the window manager places the windows\n'
    return 0
  fi
  deadline=$((SECONDS + seconds))
  while :; do
    [[ -n "$kiosk" ]] || kiosk=$(demo_window_on_display "$demo_kiosk_title")
    [[ -n "$server" ]] || server=$(demo_window_on_display "$demo_server_title")
    [[ -n "$kiosk" && -n "$server" ]] && break
    if ((SECONDS >= deadline)); then
      printf 'the windows did not open within %s s; they stay where they are\n' "$seconds"
      return 0
    fi
    sleep 0.2
  done
  eval "$(xdotool getwindowgeometry --shell "$kiosk")"
  # The kiosk's left column: the fields and the clear button take its top 340 pixels, the status
  # line its bottom 120 at most (a wrapped error text).
  left=$((X + 8))
  top=$((Y + 340))
  bottom=$((Y + HEIGHT - 120))
  eval "$(xdotool getwindowgeometry --shell "$server")"
  local y=$((top + (bottom - top - HEIGHT) / 2))
  ((y < top)) && y=$top
  xdotool windowmove "$server" "$left" "$y" windowraise "$server"
  printf 'no window manager: the window "%s" moved to %s,%s, off the kiosk'"'"'s fields\n' \
    "$demo_server_title" "$left" "$y"
}

# demo_instructions PORT: how to start the server and swipe a card, for a person or xdotool.
demo_instructions() {
  cat <<TEXT

  1. In the window "$demo_server_title" press "Стартовать сервер": the server serves on port $1.
     Without a mouse at hand, let xdotool press it:
       xdotool search --name '^$demo_server_title\$' windowraise mousemove --window %1 121 61 click 1
  2. In the window "$demo_kiosk_title" swipe a card: a card reader types the card and Enter within
     100 ms a key. Without a reader, let xdotool type like one:
       xdotool search --name "$demo_kiosk_title" windowfocus --sync type --delay 20 ';1001?'
       xdotool key Return
     Cards of the demo database:
       ;1001?  Иванова Анна Сергеевна, VIP, photo
       ;1002?  Петров Пётр Ильич, not VIP, photo
       ;1003?  a card of two guests (the first is shown)
       ;1004?  a guest without VIP flag and photo
       ;1005?  a blocked card (the database's error text)
       ;9999?  nobody's card: "OK" and empty fields
     Slow typing (more than 100 ms a key) is not a card: it goes to the focused control.
  Closing both windows ends the demo; Ctrl+C here ends both programs.

TEXT
}
