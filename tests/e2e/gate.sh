#!/usr/bin/env bash
# End to end: the installed-style program in a real X server (Xvfb) under a small window manager
# (openbox), driven with xdotool on a real SQLite alias.
# usage: gate.sh LOGINGATE LOGINGATE_DB ARTIFACT_DIR
set -euo pipefail
gate=$(realpath "$1") admin=$(realpath "$2") artifacts=$3
fail() {
  echo "FAIL: $*" >&2
  for log in gate xvfb openbox; do
    [ -s "${work:-/nonexistent}/$log.log" ] && { echo "--- $log.log" >&2; tail -n 20 "$work/$log.log" >&2; }
  done
  exit 1
}

for tool in Xvfb openbox xdotool xwininfo xprop; do
  if ! command -v "$tool" >/dev/null; then
    [ "${CI:-}" = true ] && fail "$tool is not installed (scripts/install-deps installs it)"
    echo "skipped: $tool is not installed"; exit 77
  fi
done

work=$(mktemp -d /tmp/logingate-e2e.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# A home and a working folder of the program's own, to see that it writes nothing there.
export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME" "$work/cwd" "$XDG_RUNTIME_DIR" "$work/db"
chmod 700 "$XDG_RUNTIME_DIR"
unset XDG_CONFIG_HOME QT_QPA_PLATFORM
printf '[book]\ndriver = sqlite\npath = book.db\n' > "$work/db/aliases.ini"
export LOGINGATE_ALIASES=$work/db/aliases.ini
printf '姓名,学生证号,等级\nalice,Secret01,2\n' > "$work/db/users.csv"
"$admin" init >/dev/null
"$admin" import "$work/db/users.csv" >/dev/null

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

snapshot() { (cd "$work" && find home cwd -printf '%p %s %T@\n' | sort); }
before=$(snapshot)

gate_pid=
launch() {
  [ -f "$work/gate.log" ] && cat "$work/gate.log" >> "$work/all-runs.log"
  (cd "$work/cwd" && exec "$gate") >"$work/gate.log" 2>&1 &
  gate_pid=$!
  wid=$(timeout 20 xdotool search --sync --onlyvisible --name '^登录$' | head -n 1) || true
}
start_gate() {
  launch
  if [ -z "$wid" ]; then
    # Seen twice in full, loaded suite runs and never alone: say what the screen held, then try
    # once more, so that a second failure is a failure of the program, not of the moment.
    echo "WARNING: no login window 20 s after the start; the program is $(kill -0 "$gate_pid" 2>/dev/null && echo running || echo gone)" >&2
    xwininfo -root -tree 2>&1 | grep -v 'has no name' | head -n 20 >&2 || true
    [ -s "$work/gate.log" ] && cat "$work/gate.log" >&2
    kill "$gate_pid" 2>/dev/null || true
    wait "$gate_pid" 2>/dev/null || true
    launch
  fi
  [ -n "$wid" ] || fail "no login window"
  xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || true
  sleep 0.2
}

# Waits for the box with this caption, then answers it with Enter.
answer_box() {
  local box
  box=$(timeout 10 xdotool search --sync --onlyvisible --name "^$1\$" | head -n 1) || fail "no \"$1\" box"
  xdotool windowactivate --sync "$box" >/dev/null 2>&1 || true
  sleep 0.1
  xdotool key Return
  for _ in $(seq 50); do xwininfo -id "$box" 2>/dev/null | grep -q IsViewable || return 0; sleep 0.05; done
  fail "the \"$1\" box did not close"
}

expect_exit() {
  local what=$1 status
  for _ in $(seq 100); do kill -0 "$gate_pid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$gate_pid" 2>/dev/null && { kill "$gate_pid"; fail "$what: the program did not end"; }
  set +e; wait "$gate_pid"; status=$?; set -e
  [ "$status" -eq 0 ] || fail "$what: exit status $status: $(cat "$work/gate.log")"
  echo "ok: $what ends with status 0"
}

attempt() {
  xdotool type --delay 20 "$1"
  xdotool key Tab
  xdotool type --delay 20 "$2"
  xdotool key Return
}

# 1. The window: one, titled, centred, 323x150; a picture of it; then an accepted login.
start_gate
count=$(xdotool search --onlyvisible --name '^登录$' | wc -l)
[ "$count" -eq 1 ] || fail "$count login windows"
geometry=$(xwininfo -id "$wid")
width=$(awk '/^  Width:/ {print $2}' <<<"$geometry")
height=$(awk '/^  Height:/ {print $2}' <<<"$geometry")
x=$(awk '/Absolute upper-left X:/ {print $4}' <<<"$geometry")
y=$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$geometry")
[ "$width" = 323 ] && [ "$height" = 150 ] || fail "client area ${width}x${height}, not 323x150"
cx=$((x + width / 2)) cy=$((y + height / 2))
[ $((cx > 512 ? cx - 512 : 512 - cx)) -le 4 ] || fail "not centred across: client centre x $cx"
[ $((cy > 384 ? cy - 384 : 384 - cy)) -le 30 ] || fail "not centred down: client centre y $cy"
# The window asks for a close box only: no minimise or maximise function in its Motif hints.
functions=$(xprop -id "$wid" _MOTIF_WM_HINTS | awk -F'[=,] *' '{print $3}')
[ $((functions & 0x18)) -eq 0 ] || fail "the window offers minimise or maximise (Motif functions $functions)"
echo "ok: one window \"登录\", client area 323x150, centred, close box only"
if command -v import >/dev/null; then
  mkdir -p "$artifacts"
  import -window root -crop "$((width + 40))x$((height + 60))+$((x - 20))+$((y - 40))" "$artifacts/e2e-login.png" \
    && echo "screenshot: $artifacts/e2e-login.png"
fi
attempt alice Secret01
answer_box 提示
expect_exit "an accepted login"

# 2. Three refusals, then the lock-out message.
start_gate
for _ in 1 2 3; do
  attempt alice wrong
  answer_box 错误
done
answer_box 提示
expect_exit "three refusals"

# 3. Cancel, after a refusal.
start_gate
attempt nobody x
answer_box 错误
xdotool mousemove --window "$wid" 224 132 click 1
expect_exit "cancel"

# 4. The close box.
start_gate
xdotool key alt+F4
expect_exit "the close box"

after=$(snapshot)
[ "$before" = "$after" ] || fail "the program wrote to its home or working folder: $(diff <(echo "$before") <(echo "$after"))"
echo "ok: home and working folder unchanged"
cat "$work/gate.log" >> "$work/all-runs.log"
if grep -q -e Secret01 -e wrong "$work/all-runs.log"; then fail "a typed password appears in the program's output"; fi
echo "ok: no typed password in the program's output"
echo "e2e: 6 passed, 0 failed"
