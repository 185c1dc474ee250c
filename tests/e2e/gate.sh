#!/usr/bin/env bash
# End to end: the program in a real X server (Xvfb) under a small window manager (openbox),
# driven with xdotool on a real SQLite alias, and read through AT-SPI as a screen reader reads it.
# usage: gate.sh LOGINGATE LOGINGATE_DB ARTIFACT_DIR
#
# The environment chooses the rest:
#   LOGINGATE_E2E_SESSION=1     run as on a desktop: under dbus-run-session, whose bus is the
#                               session bus; the gate finds the AT-SPI bus through it. Otherwise
#                               the gate runs with no session bus (none is started for it), and
#                               the AT-SPI bus is announced on the X root window only.
#   LOGINGATE_E2E_ALIASES=FILE  the settings file that the admin tool prepares and that the gate
#                               finds by itself (for an installed program, the system's
#                               /etc/logingate/aliases.ini), instead of one of the test's own.
#   KEEP=1                      keep the working folder.
set -euo pipefail
gate=$(realpath "$1") admin=$(realpath "$2") artifacts=$3
passed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }
fail() {
  echo "FAIL: $*" >&2
  for log in gate xvfb openbox launcher; do
    [ -s "${work:-/nonexistent}/$log.log" ] && { echo "--- $log.log" >&2; tail -n 20 "$work/$log.log" >&2; }
  done
  echo "e2e: $passed passed, 1 failed" >&2
  exit 1
}

for tool in Xvfb openbox xdotool xwininfo xprop import convert compare dbus-daemon dbus-send \
    dbus-update-activation-environment /usr/bin/python3; do
  if ! command -v "$tool" >/dev/null; then
    [ "${CI:-}" = true ] && fail "$tool is not installed (scripts/install-deps installs it)"
    echo "skipped: $tool is not installed"; exit 77
  fi
done
launcher=$(sed -n 's/^Exec=//p' /usr/share/dbus-1/services/org.a11y.Bus.service 2>/dev/null || true)
if [ ! -x "${launcher%% *}" ] || ! /usr/bin/python3 -c 'import pyatspi' 2>/dev/null; then
  [ "${CI:-}" = true ] && fail "AT-SPI is not installed (scripts/install-deps installs it)"
  echo "skipped: AT-SPI (at-spi2-core, python3-pyatspi) is not installed"; exit 77
fi
if [ "${LOGINGATE_E2E_SESSION:-}" = 1 ]; then
  bus=session
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || fail "LOGINGATE_E2E_SESSION=1 runs under dbus-run-session"
else
  bus=none
  unset DBUS_SESSION_BUS_ADDRESS
fi
screenreader=$(dirname "$(realpath "$0")")/screenreader.py

work=$(mktemp -d /tmp/logingate-e2e.XXXXXX)
pids=()
# Every process started for the test carries this in its environment, and so does whatever it
# starts in turn: the gate's marker finds what the gate left behind, the desktop's what the test's
# own desktop services did.
gate_marker=LOGINGATE_E2E_GATE=$work desktop_marker=LOGINGATE_E2E_DESKTOP=$work
marked() { grep -l -s -a -x -z -F "$1" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 || true; }
gate_pid=
cleanup() {
  local p i
  for p in ${gate_pid:+"$gate_pid"} $(marked "$gate_marker") $(marked "$desktop_marker"); do
    kill "$p" 2>/dev/null || true
  done
  # The last started first: the X server goes after everything that talks to it.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# A home and a working folder of the program's own, to see that it writes nothing there.
export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME" "$work/cwd" "$XDG_RUNTIME_DIR" "$work/db" "$work/desktop/runtime"
chmod 700 "$XDG_RUNTIME_DIR" "$work/desktop/runtime"
unset XDG_CONFIG_HOME QT_QPA_PLATFORM AT_SPI_BUS_ADDRESS
printf '姓名,学生证号,等级\nalice,Secret01,2\n' > "$work/db/users.csv"
if [ -n "${LOGINGATE_E2E_ALIASES:-}" ]; then
  LOGINGATE_ALIASES=$LOGINGATE_E2E_ALIASES "$admin" init >/dev/null
  LOGINGATE_ALIASES=$LOGINGATE_E2E_ALIASES "$admin" import "$work/db/users.csv" --replace >/dev/null
  unset LOGINGATE_ALIASES
else
  printf '[book]\ndriver = sqlite\npath = book.db\n' > "$work/db/aliases.ini"
  export LOGINGATE_ALIASES=$work/db/aliases.ini
  "$admin" init >/dev/null
  "$admin" import "$work/db/users.csv" >/dev/null
fi

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=:$(cat "$work/display")
HOME=$work/wm openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
wm_up=
for _ in $(seq 400); do
  if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window; then wm_up=1; break; fi
  sleep 0.05
done
[ -n "$wm_up" ] || fail "openbox did not start within 20 s"

# The desktop's accessibility, in a home of its own. On a desktop the session bus starts the
# AT-SPI bus launcher, and a screen reader switches accessibility on; without a session bus for
# the gate, the launcher runs in a desktop session of its own, which the gate cannot see, and
# leaves the bus's address on the root window.
desktop_env=(env "$desktop_marker" HOME="$work/desktop" XDG_RUNTIME_DIR="$work/desktop/runtime" DISPLAY="$DISPLAY")
if [ "$bus" = session ]; then
  desktop_bus=$DBUS_SESSION_BUS_ADDRESS
  "${desktop_env[@]}" dbus-update-activation-environment "$desktop_marker" HOME XDG_RUNTIME_DIR DISPLAY
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set \
    string:org.a11y.Status string:IsEnabled variant:boolean:true >/dev/null \
    || fail "the session bus did not start the AT-SPI bus"
else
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
fi
read_screen() { DBUS_SESSION_BUS_ADDRESS=$desktop_bus /usr/bin/python3 "$screenreader" "$@"; }

snapshot() { (cd "$work" && find home cwd -printf '%p %s %T@\n' | sort); }
before=$(snapshot)

# The window manager's client windows titled exactly $1 that are on screen. Each window is asked
# about on its own, so one that goes away meanwhile is just not listed. (xdotool's search ends
# with an X error instead when any window goes away during it, which a start under load makes
# likely: the previous run's windows are still being destroyed.)
windows_titled() {
  local id
  for id in $(xprop -root -notype _NET_CLIENT_LIST 2>/dev/null | grep -o '0x[0-9a-f]*'); do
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

# Starts the program (with arguments, if given) and waits for its window; one start, one window.
start_gate() {
  [ -f "$work/gate.log" ] && cat "$work/gate.log" >> "$work/all-runs.log"
  (cd "$work/cwd" && exec env "$gate_marker" QT_MESSAGE_PATTERN='qt-%{type}: %{message}' "$gate" "$@") \
    >"$work/gate.log" 2>&1 &
  gate_pid=$!
  wid=$(wait_window 登录 20) || fail "no login window 20 s after the start; the program is $(kill -0 "$gate_pid" 2>/dev/null && echo running || echo gone)"
  xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || true
  sleep 0.2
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

attempt() {
  xdotool type --delay 20 "$1"
  xdotool key Tab
  xdotool type --delay 20 "$2"
  xdotool key Return
}

# A picture of the window's client area without the name box, whose cursor blinks, and with the
# pointer away from the buttons.
picture() {
  xdotool mousemove 0 0
  sleep 0.2
  import -window "$wid" "$work/shot.png"
  convert "$work/shot.png" -fill black -draw 'rectangle 136,32 285,51' "$1"
}

# 1. The window: one, titled, centred, 323x150, as a screen reader reads it; then an accepted login.
start_gate
count=$(windows_titled 登录 | wc -l)
[ "$count" -eq 1 ] || fail "$count login windows"
geometry "$wid"
[ "$width" = 323 ] && [ "$height" = 150 ] || fail "client area ${width}x${height}, not 323x150"
centred || fail "not centred: client centre $cx,$cy"
# The window asks for a close box only: no minimise or maximise function in its Motif hints.
functions=$(xprop -id "$wid" _MOTIF_WM_HINTS | awk -F'[=,] *' '{print $3}')
[ $((functions & 0x18)) -eq 0 ] || fail "the window offers minimise or maximise (Motif functions $functions)"
icons=$(xprop -id "$wid" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | sort -u | tr '\n' ' ')
[ "$icons" = "Icon (32 x 32) Icon (48 x 48) " ] || fail "the window's icons: $icons, not 32x32 and 48x48"
ok "one window \"登录\", client area 323x150, centred, close box only, an icon of 32 and 48 pixels"
read_screen window >/dev/null || fail "a screen reader does not find the login window"
ok "a screen reader finds the window, its boxes named by their labels, and its buttons"
picture "$work/plain.png"
mkdir -p "$artifacts"
import -window root -crop "$((width + 40))x$((height + 60))+$((x - 20))+$((y - 40))" "$artifacts/e2e-login.png" \
  && echo "screenshot: $artifacts/e2e-login.png"
attempt alice Secret01
answer_box 提示
expect_exit "an accepted login"

# 2. Three refusals, then the lock-out message.
start_gate
for _ in 1 2 3; do
  attempt alice Kq7Vx2
  answer_box 错误
done
answer_box 提示
expect_exit "three refusals"

# 3. Cancel, after a refusal that a screen reader reads out.
start_gate
attempt nobody x
answer_box 错误 "用户名nobody错误!"
xdotool mousemove --window "$wid" 224 132 click 1
expect_exit "cancel"

# 4. The close box.
start_gate
xdotool key alt+F4
expect_exit "the close box"

# 5. The toolkit's own options on the command line change nothing: not the style, the style
# sheet, the direction, the geometry, the title or the display.
printf 'QWidget { background: red; font-size: 20px; }\n' > "$work/red.qss"
start_gate -stylesheet "$work/red.qss" -style fusion -reverse -qwindowgeometry 200x100+0+0 \
  -qwindowtitle other -platform offscreen -display :99 -name other
geometry "$wid"
[ "$width" = 323 ] && [ "$height" = 150 ] && centred || fail "with arguments: client area ${width}x${height} at centre $cx,$cy"
picture "$work/arguments.png"
differ=$(compare -metric AE "$work/plain.png" "$work/arguments.png" null: 2>&1 || true)
[ "$differ" = 0 ] || fail "with arguments the window looks different ($differ pixels)"
ok "the toolkit's own options on the command line leave the window as it is"
xdotool key alt+F4
expect_exit "a start with arguments"

# 6. A PostgreSQL alias whose client library cannot be loaded: the database message, read out.
mkdir -p "$work/pg" "$work/badlib"
printf 'not a shared library, only text long enough to be read as a header\n' > "$work/badlib/libpq.so.5"
printf '[book]\ndriver = postgresql\nhost = 127.0.0.1\nport = 9\ndbname = library\nuser = gate\n' > "$work/pg/aliases.ini"
LD_LIBRARY_PATH=$work/badlib LOGINGATE_ALIASES=$work/pg/aliases.ini start_gate
attempt alice Secret01
answer_box 错误 "连接数据库出错！"
ok "a PostgreSQL client library that cannot be loaded: \"连接数据库出错！\", read out"
xdotool key alt+F4
expect_exit "a run without a client library"

after=$(snapshot)
[ "$before" = "$after" ] || fail "the program wrote to its home or working folder: $(diff <(echo "$before") <(echo "$after"))"
ok "home and working folder unchanged"
cat "$work/gate.log" >> "$work/all-runs.log"
if grep -q -e Secret01 -e Kq7Vx2 "$work/all-runs.log"; then fail "a typed password appears in the program's output"; fi
ok "no typed password in the program's output"
if grep -E '^qt-(warning|critical|fatal): ' "$work/all-runs.log" >&2; then fail "the toolkit warned (above)"; fi
ok "no warning from the toolkit"
echo "e2e ($bus bus): $passed passed, 0 failed"
