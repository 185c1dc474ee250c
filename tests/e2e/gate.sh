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
source "$(dirname "$0")/desk.sh"
gate=$(realpath "$1") admin=$(realpath "$2") artifacts=$3
need Xvfb openbox xdotool xwininfo xprop import convert compare dbus-daemon dbus-send \
  dbus-update-activation-environment /usr/bin/python3
need_atspi
if [ "${LOGINGATE_E2E_SESSION:-}" = 1 ]; then
  bus=session
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || fail "LOGINGATE_E2E_SESSION=1 runs under dbus-run-session"
else
  bus=none
  unset DBUS_SESSION_BUS_ADDRESS
fi

desk_init
mkdir -p "$work/db"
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

desk_start
desk_accessibility "$bus"

snapshot() { (cd "$work" && find home cwd -printf '%p %s %T@\n' | sort); }
before=$(snapshot)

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

# 2. Three refusals, then the lock-out message; what a screen reader hears meanwhile tells each
# typed name character, and each password character only as a mask.
start_gate
DBUS_SESSION_BUS_ADDRESS=$desktop_bus /usr/bin/python3 "$e2e_dir/screenreader.py" listen > "$work/heard.txt" &
listener=$!
for _ in $(seq 100); do grep -q -x listening "$work/heard.txt" && break; sleep 0.1; done
grep -q -x listening "$work/heard.txt" || fail "the screen reader's listener did not start"
for _ in 1 2 3; do
  attempt alice Kq7Vx2
  answer_box 错误
done
answer_box 提示
expect_exit "three refusals"
masks() { grep -c "^password text '密  码：' insert '\*'$" "$work/heard.txt" || true; }
# The bus delivers the events after the program sent them: up to a few seconds for the last.
for _ in $(seq 50); do [ "$(masks)" -ge 18 ] && break; sleep 0.1; done
kill -TERM "$listener"
wait "$listener" || fail "the screen reader's listener failed: $(cat "$work/heard.txt")"
heard_password=$(sed -n "s/^password text '密  码：' insert //p" "$work/heard.txt" | sort | uniq -c | tr -s ' ')
[ "$heard_password" = " 18 '*'" ] || fail "a screen reader heard the password box say: $heard_password"
grep -q "^text '用户名：' insert 'a'" "$work/heard.txt" || fail "a screen reader did not hear the name typed"
ok "a screen reader hears the name as typed and the password as 18 masks, one for each character"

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

# 6. A PostgreSQL alias whose client library cannot be loaded: the database message, read out,
# and with Qt's logging rules asking for it, the engine's cause on standard error.
grep -q '^qt-debug: ' "$work/all-runs.log" "$work/gate.log" && fail "the gate printed debug output unasked: $(grep -h '^qt-debug: ' "$work/all-runs.log" "$work/gate.log")"
mkdir -p "$work/pg" "$work/badlib"
printf 'not a shared library, only text long enough to be read as a header\n' > "$work/badlib/libpq.so.5"
printf '[book]\ndriver = postgresql\nhost = 127.0.0.1\nport = 9\ndbname = library\nuser = gate\n' > "$work/pg/aliases.ini"
LD_LIBRARY_PATH=$work/badlib LOGINGATE_ALIASES=$work/pg/aliases.ini QT_LOGGING_RULES=logingate.engine=true start_gate
attempt alice Secret01
answer_box 错误 "连接数据库出错！"
ok "a PostgreSQL client library that cannot be loaded: \"连接数据库出错！\", read out"
cause=$(grep '^qt-debug: ' "$work/gate.log" || true)
[[ "$cause" == "qt-debug: cannot load the PostgreSQL client library: "* ]] && [ "$(wc -l <<<"$cause")" -eq 1 ] \
  || fail "with QT_LOGGING_RULES=logingate.engine=true the gate's standard error says: $(cat "$work/gate.log")"
ok "with QT_LOGGING_RULES=logingate.engine=true, the engine's cause on standard error: ${cause#qt-debug: }"
xdotool key alt+F4
expect_exit "a run without a client library"

after=$(snapshot)
[ "$before" = "$after" ] || fail "the program wrote to its home or working folder: $(diff <(echo "$before") <(echo "$after"))"
ok "home and working folder unchanged"
no_password_in_output Secret01 Kq7Vx2
if grep -E '^qt-(warning|critical|fatal): ' "$work/all-runs.log" >&2; then fail "the toolkit warned (above)"; fi
ok "no warning from the toolkit"
echo "e2e ($bus bus): $passed passed, 0 failed"
