# Sourced by the end-to-end scripts: a desk of their own, a real X server (Xvfb) under a small
# window manager (openbox), driven with xdotool and read back through AT-SPI (atspi.py).
#
# The script sets `work` (a fresh folder) before it calls desk_start, lists what its own
# processes write in `logs` and its own clean-up functions in `at_exit`. Everything started here
# is ended, by pid, when the script exits.

e2e_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
pids=()
logs=(gate xvfb openbox)
at_exit=()
passed=0

fail() {
  echo "FAIL: $*" >&2
  for log in "${logs[@]}"; do
    [ -s "${work:-/nonexistent}/$log.log" ] && { echo "--- $log.log" >&2; tail -n 20 "$work/$log.log" >&2; }
  done
  exit 1
}

ok() {
  echo "ok: $*"
  passed=$((passed + 1))
}

desk_cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for f in "${at_exit[@]}"; do "$f"; done
  [ -n "${KEEP:-}" ] || [ -z "${work:-}" ] || rm -rf "$work"
}
trap desk_cleanup EXIT

# Skips the test (status 77) when a tool is missing, except in CI, where that is a failure.
need() {
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      [ "${CI:-}" = true ] && fail "$tool is not installed (scripts/install-deps installs it)"
      echo "skipped: $tool is not installed"; exit 77
    fi
  done
}

# Starts Xvfb and openbox and exports DISPLAY.
desk_start() {
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  exec 3>&-
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
  [ -s "$work/display" ] || fail "Xvfb did not start"
  export DISPLAY=:$(cat "$work/display")
  HOME=$work/wm openbox --sm-disable >"$work/openbox.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 400); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && return 0
    sleep 0.05
  done
  fail "openbox did not start within 20 s"
}

# Starts the program (its command line in "$@") in $work/cwd and waits for its login window.
gate_pid='' wid=''
gate_start() {
  mkdir -p "$work/cwd"
  [ -f "$work/gate.log" ] && cat "$work/gate.log" >> "$work/all-runs.log"
  (cd "$work/cwd" && exec "$@") >"$work/gate.log" 2>&1 &
  gate_pid=$!
  wid=$(timeout 20 xdotool search --sync --onlyvisible --name '^登录$' | head -n 1) || true
  [ -n "$wid" ] || fail "no login window 20 s after the start"
  xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || true
  sleep 0.2
}

# What a screen reader finds in the window titled $1: one line per object, "role<TAB>name<TAB>text".
# Debian's own Python, which has the AT-SPI bindings (another python3 may come first on PATH).
window_text() {
  /usr/bin/python3 "$e2e_dir/atspi.py" "$1" 10 || fail "no window \"$1\" through AT-SPI"
}

# Waits for the box with caption $1, checks through AT-SPI that it says $2, then answers it with Enter.
answer_box() {
  local box
  box=$(timeout 10 xdotool search --sync --onlyvisible --name "^$1\$" | head -n 1) || fail "no \"$1\" box"
  if [ -n "${2:-}" ]; then
    window_text "$1" > "$work/box.txt"
    grep -qF -- "$2" "$work/box.txt" || fail "the \"$1\" box does not say \"$2\": $(cat "$work/box.txt")"
  fi
  xdotool windowactivate --sync "$box" >/dev/null 2>&1 || true
  sleep 0.1
  xdotool key Return
  for _ in $(seq 50); do xwininfo -id "$box" 2>/dev/null | grep -q IsViewable || return 0; sleep 0.05; done
  fail "the \"$1\" box did not close"
}

# Waits for the program to end and checks its exit status 0.
expect_exit() {
  local status
  for _ in $(seq 100); do kill -0 "$gate_pid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$gate_pid" 2>/dev/null && { kill "$gate_pid"; fail "$1: the program did not end"; }
  set +e; wait "$gate_pid"; status=$?; set -e
  [ "$status" -eq 0 ] || fail "$1: exit status $status"
  cat "$work/gate.log" >> "$work/all-runs.log"
  : > "$work/gate.log"
  ok "$1 ends with status 0"
}

# Asks the accessibility bus to tell programs that an assistive technology listens, as a screen
# reader does; the program then publishes its windows there.
enable_accessibility() {
  dbus-send --session --dest=org.a11y.Bus --print-reply=literal /org/a11y/bus \
    org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled variant:boolean:true \
    >/dev/null || fail "cannot enable accessibility on the session bus"
}
