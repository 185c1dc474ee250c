# Sourced by the end-to-end scripts: a desk of their own, with a real X server (Xvfb) under a
# small window manager (openbox) and the desktop's accessibility bus; the program started on it,
# its windows found through the window manager's client list, driven with xdotool and read back
# through AT-SPI as a screen reader reads them (screenreader.py).
#
# A script sets `gate` (the program) and calls desk_init, which makes the fresh folder `work`
# with a home and a working folder for the program, then desk_start and desk_accessibility. It
# lists the logs its own processes write in `logs`, its own clean-up functions in `at_exit`, and
# the processes it starts in `pids`. Everything started for the test is ended, by pid, when the
# script exits.

e2e_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
e2e_name=$(basename "$0" .sh)
pids=()
logs=(gate xvfb openbox launcher)
at_exit=()
passed=0
work= a11y_bus=

ok() {
  echo "ok: $*"
  passed=$((passed + 1))
}

fail() {
  local log
  echo "FAIL: $*" >&2
  for log in "${logs[@]}"; do
    [ -s "${work:-/nonexistent}/$log.log" ] && { echo "--- $log.log" >&2; tail -n 20 "$work/$log.log" >&2; }
  done
  echo "$e2e_name: $passed passed, 1 failed" >&2
  exit 1
}

# Skips the test (status 77) when a tool is missing, except in CI, where that is a failure.
need() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      [ "${CI:-}" = true ] && fail "$tool is not installed (scripts/install-deps installs it)"
      echo "skipped: $tool is not installed"; exit 77
    fi
  done
}

# The AT-SPI bus launcher that a session bus starts, and Debian's own Python with the AT-SPI
# bindings (another python3 may come first on PATH).
need_atspi() {
  launcher=$(sed -n 's/^Exec=//p' /usr/share/dbus-1/services/org.a11y.Bus.service 2>/dev/null || true)
  if [ ! -x "${launcher%% *}" ] || ! /usr/bin/python3 -c 'import pyatspi' 2>/dev/null; then
    [ "${CI:-}" = true ] && fail "AT-SPI is not installed (scripts/install-deps installs it)"
    echo "skipped: AT-SPI (at-spi2-core, python3-pyatspi) is not installed"; exit 77
  fi
}

# Every process started for the test carries a marker in its environment, and so does whatever
# it starts in turn: the gate's marker finds what the gate left behind, the desktop's what the
# test's own desktop services did.
marked() { grep -l -s -a -x -z -F "$1" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 || true; }
gate_pid='' wid=''
desk_cleanup() {
  local p i f
  if [ -n "$work" ]; then
    for p in ${gate_pid:+"$gate_pid"} $(marked "$gate_marker") $(marked "$desktop_marker"); do
      kill "$p" 2>/dev/null || true
    done
  fi
  # The last started first: the X server goes after everything that talks to it.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for f in "${at_exit[@]}"; do "$f"; done
  [ -n "${KEEP:-}" ] || [ -z "$work" ] || rm -rf "$work"
}
trap desk_cleanup EXIT

# The working folder, and a home and a working folder of the program's own, to see that it
# writes nothing there.
desk_init() {
  work=$(mktemp -d "/tmp/logingate-$e2e_name.XXXXXX")
  gate_marker=LOGINGATE_E2E_GATE=$work desktop_marker=LOGINGATE_E2E_DESKTOP=$work
  export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime
  mkdir -p "$HOME" "$work/cwd" "$XDG_RUNTIME_DIR" "$work/desktop/runtime"
  chmod 700 "$XDG_RUNTIME_DIR" "$work/desktop/runtime"
  unset XDG_CONFIG_HOME QT_QPA_PLATFORM AT_SPI_BUS_ADDRESS
}

# Starts Xvfb and openbox and exports DISPLAY.
desk_start() {
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  exec 3>&-
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
  [ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  export DISPLAY=:$(cat "$work/display")
  HOME=$work/wm openbox --sm-disable >"$work/openbox.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 400); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && return 0
    sleep 0.05
  done
  fail "openbox did not start within 20 s"
}

# The desktop's accessibility, in a home of its own, switched on as a screen reader does.
#   desk_accessibility session   on a desktop: the session bus (the script runs under
#                                dbus-run-session) starts the AT-SPI bus launcher, and the
#                                program finds the AT-SPI bus through it.
#   desk_accessibility none      the program runs with no session bus: the launcher runs in a
#                                desktop session of its own, which the program cannot see, and
#                                leaves the bus's address on the X root window.
desk_accessibility() {
  local desktop_env=(env "$desktop_marker" HOME="$work/desktop" XDG_RUNTIME_DIR="$work/desktop/runtime" DISPLAY="$DISPLAY")
  if [ "$1" = session ]; then
    [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || fail "a desk with a session bus runs under dbus-run-session"
    desktop_bus=$DBUS_SESSION_BUS_ADDRESS
    "${desktop_env[@]}" dbus-update-activation-environment "$desktop_marker" HOME XDG_RUNTIME_DIR DISPLAY
    dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set \
      string:org.a11y.Status string:IsEnabled variant:boolean:true >/dev/null \
      || fail "the session bus did not start the AT-SPI bus"
    a11y_bus=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress) \
      || fail "the AT-SPI bus launcher does not name its bus"
    a11y_bus=${a11y_bus#"${a11y_bus%%[![:space:]]*}"}
  else
    unset DBUS_SESSION_BUS_ADDRESS
    exec 4>"$work/desktop/bus"
    "${desktop_env[@]}" dbus-daemon --session --nofork --print-address=4 >/dev/null 2>&1 &
    pids+=($!)
    exec 4>&-
    for _ in $(seq 100); do [ -s "$work/desktop/bus" ] && break; sleep 0.05; done
    desktop_bus=$(head -n 1 "$work/desktop/bus")
    [ -n "$desktop_bus" ] || fail "the desktop's session bus did not start"
    "${desktop_env[@]}" DBUS_SESSION_BUS_ADDRESS="$desktop_bus" $launcher --launch-immediately >"$work/launcher.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 200); do xprop -root AT_SPI_BUS 2>/dev/null | grep -q = && break; sleep 0.05; done
    xprop -root AT_SPI_BUS 2>/dev/null | grep -q = || fail "no AT-SPI bus on the root window"
    a11y_bus=$(xprop -root AT_SPI_BUS | sed -n 's/^AT_SPI_BUS(STRING) = "\(.*\)"$/\1/p')
  fi
  # As on a desktop, where the registry has run since the session began: started through the
  # bus (which activates it) and answering calls before the program registers with it. (The
  # toolkit's bridge waits for the registry's answer before the window shows.)
  registry_answers 30 || fail "the AT-SPI registry does not answer on $a11y_bus"
}

# Whether the AT-SPI registry answers a call on the desk's AT-SPI bus within $1 seconds.
registry_answers() {
  dbus-send --bus="$a11y_bus" --print-reply --reply-timeout=$(($1 * 1000)) --dest=org.a11y.atspi.Registry \
    /org/a11y/atspi/accessible/root org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1
}

# What the desk and the program $gate_pid are doing, for a failure that found no window.
desk_state() {
  local t
  registry_answers 2 && echo "the AT-SPI registry answers" || echo "the AT-SPI registry does not answer within 2 s"
  echo "windows: $(for id in $(client_windows); do
    xprop -id "$id" -notype _NET_WM_NAME 2>/dev/null | sed 's/^_NET_WM_NAME = //'; done | tr '\n' ' ')"
  for t in /proc/"$gate_pid"/task/*; do
    [ -r "$t/stat" ] && echo "thread $(cat "$t/comm" 2>/dev/null): $(awk '{print "state " $3}' "$t/stat"), waits in $(cat "$t/wchan" 2>/dev/null)"
  done
}

# What a screen reader finds (see screenreader.py for what it is asked).
read_screen() { DBUS_SESSION_BUS_ADDRESS=$desktop_bus /usr/bin/python3 "$e2e_dir/screenreader.py" "$@"; }

# The window manager's client windows.
client_windows() { xprop -root -notype _NET_CLIENT_LIST 2>/dev/null | grep -o '0x[0-9a-f]*' || true; }

# The window manager's client windows titled exactly $1 that are on screen. Each window is asked
# about on its own, so one that goes away meanwhile is just not listed. (xdotool's search ends
# with an X error instead when any window goes away during it, which a start under load makes
# likely: the previous run's windows are still being destroyed.)
windows_titled() {
  local id
  for id in $(client_windows); do
    [ "$(xprop -id "$id" -notype _NET_WM_NAME 2>/dev/null)" = "_NET_WM_NAME = \"$1\"" ] || continue
    xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && echo "$id"
  done
  return 0
}

# Waits up to $2 seconds for a window titled $1 and prints its id.
wait_window() {
  local until=$((SECONDS + $2)) w
  while :; do
    w=$(windows_titled "$1" | head -n 1)
    [ -n "$w" ] && { echo "$w"; return 0; }
    [ $SECONDS -lt $until ] || return 1
    sleep 0.05
  done
}

# The client area of a window: width, height and its centre.
geometry() {
  local g
  g=$(xwininfo -id "$1")
  width=$(awk '/^  Width:/ {print $2}' <<<"$g")
  height=$(awk '/^  Height:/ {print $2}' <<<"$g")
  x=$(awk '/Absolute upper-left X:/ {print $4}' <<<"$g")
  y=$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$g")
  cx=$((x + width / 2)) cy=$((y + height / 2))
}
centred() { [ $((cx > 512 ? cx - 512 : 512 - cx)) -le 4 ] && [ $((cy > 384 ? cy - 384 : 384 - cy)) -le 30 ]; }

# Starts the program $gate (with arguments, if given) in $work/cwd and waits for its window; one
# start, one window. Its output, of every start, collects in $work/all-runs.log.
start_gate() {
  [ -f "$work/gate.log" ] && cat "$work/gate.log" >> "$work/all-runs.log"
  (cd "$work/cwd" && exec env "$gate_marker" QT_MESSAGE_PATTERN='qt-%{type}: %{message}' "$gate" "$@") \
    >"$work/gate.log" 2>&1 &
  gate_pid=$!
  wid=$(wait_window 登录 20) || fail "no login window 20 s after the start; the program is $(kill -0 "$gate_pid" 2>/dev/null && echo running || echo gone)
$(desk_state)"
  xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || true
  sleep 0.2
}

# Types a name, Tab, a password, Enter.
attempt() {
  xdotool type --delay 20 "$1"
  xdotool key Tab
  xdotool type --delay 20 "$2"
  xdotool key Return
}

# Waits for the box with caption $1, checks that it is centred, reads it as a screen reader
# when its text $2 is given, then answers it with Enter.
answer_box() {
  local box
  box=$(wait_window "$1" 10) || fail "no \"$1\" box"
  geometry "$box"
  centred || fail "the \"$1\" box is not centred: client centre $cx,$cy"
  if [ -n "${2:-}" ]; then
    read_screen alert "$1" "$2" >/dev/null || fail "a screen reader does not hear \"$2\" in the \"$1\" box"
  fi
  xdotool windowactivate --sync "$box" >/dev/null 2>&1 || true
  sleep 0.1
  xdotool key Return
  for _ in $(seq 50); do xwininfo -id "$box" 2>/dev/null | grep -q IsViewable || return 0; sleep 0.05; done
  fail "the \"$1\" box did not close"
}

# Waits for the program to end; checks its exit status 0 and that it left nothing running.
expect_exit() {
  local what=$1 status p
  for _ in $(seq 100); do kill -0 "$gate_pid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$gate_pid" 2>/dev/null && { kill "$gate_pid"; fail "$what: the program did not end"; }
  set +e; wait "$gate_pid"; status=$?; set -e
  [ "$status" -eq 0 ] || fail "$what: exit status $status: $(cat "$work/gate.log")"
  for p in $(marked "$gate_marker"); do
    kill "$p" 2>/dev/null || true
    fail "$what: the program left a process behind: $(tr '\0' ' ' </proc/"$p"/cmdline 2>/dev/null)"
  done
  ok "$what ends with status 0, nothing left running"
}

# Fails when a typed password ($@) appears in the output of any of the program's starts.
no_password_in_output() {
  local password
  [ ! -f "$work/gate.log" ] || cat "$work/gate.log" >> "$work/all-runs.log"
  : > "$work/gate.log"
  for password in "$@"; do
    if grep -q -F -- "$password" "$work/all-runs.log"; then fail "a typed password appears in the program's output"; fi
  done
  ok "no typed password in the program's output"
}
