#!/usr/bin/env bash
# End to end: a Chinese name composed through a real input method into the name box of the real
# program, and a login with it. IBus runs a table engine of Debian's ibus-table on a made-up
# table (names-table.txt: the keys "lxy" compose 林小雨). In the password box the input method
# stays off: the same keys reach it as they are, so the password "lxy12345" logs in, where a
# composing box would have turned it into "林小雨2345".
# usage: ime.sh LOGINGATE LOGINGATE_DB ARTIFACT_DIR
set -euo pipefail
source "$(dirname "$0")/desk.sh"
need Xvfb openbox xdotool xwininfo xprop dbus-run-session dbus-send dbus-update-activation-environment \
  ibus-daemon ibus ibus-table-createdb /usr/bin/python3
need_atspi
engine=/usr/libexec/ibus-engine-table
if [ ! -x "$engine" ]; then
  [ "${CI:-}" = true ] && fail "ibus-table is not installed (scripts/install-deps installs it)"
  echo "skipped: ibus-table is not installed"; exit 77
fi
# IBus and AT-SPI talk over a session bus: the test runs on a bus of its own.
if [ -z "${LOGINGATE_E2E_BUS:-}" ]; then
  exec env LOGINGATE_E2E_BUS=$$ dbus-run-session -- bash "$0" "$@"
fi

gate=$(realpath "$1") admin=$(realpath "$2") artifacts=$3
desk_init
logs+=(ibus)
mkdir -p "$work/db"
printf '[book]\ndriver = sqlite\npath = book.db\n' > "$work/db/aliases.ini"
export LOGINGATE_ALIASES=$work/db/aliases.ini
printf '姓名,学生证号,等级\n林小雨,lxy12345,2\n' > "$work/db/users.csv"
"$admin" init >/dev/null
"$admin" import "$work/db/users.csv" >/dev/null

desk_start
desk_accessibility session

# IBus with only the test's engine, in a home of its own; settings in memory.
ibus_home=$work/ibus
mkdir -p "$ibus_home/.ibus/byo-tables" "$work/components"
ibus-table-createdb -n "$ibus_home/.ibus/byo-tables/names.db" -s "$e2e_dir/names-table.txt" >/dev/null
cat > "$work/components/names.xml" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<component>
  <name>org.freedesktop.IBus.Table</name>
  <description>Table Component</description>
  <exec>$engine --ibus</exec>
  <version>1</version>
  <author>logingate tests</author>
  <license>LGPL</license>
  <engines>
    <engine>
      <name>table:names</name>
      <longname>Test names</longname>
      <language>zh_CN</language>
      <license>LGPL</license>
      <author>logingate tests</author>
      <layout>us</layout>
    </engine>
  </engines>
</component>
EOF
export IBUS_COMPONENT_PATH=$work/components IBUS_ADDRESS=unix:path=$work/ibus.socket
export GSETTINGS_BACKEND=memory
HOME=$ibus_home ibus-daemon --address="$IBUS_ADDRESS" --panel=disable --emoji-extension=disable \
  --config=disable --cache=none >"$work/ibus.log" 2>&1 &
pids+=($!)
ready=
for _ in $(seq 200); do
  if HOME=$ibus_home ibus list-engine 2>/dev/null | grep -q 'table:names'; then ready=1; break; fi
  sleep 0.1
done
[ -n "$ready" ] || fail "ibus-daemon did not offer the test's engine within 20 s"
HOME=$ibus_home ibus engine table:names || fail "ibus cannot switch to the test's engine"
address_file=$(find "$ibus_home/.config/ibus/bus" -type f | head -n 1)
[ -n "$address_file" ] || fail "ibus-daemon wrote no address file"

QT_IM_MODULE=ibus IBUS_ADDRESS_FILE=$address_file start_gate

# The name box: "lxy" composes 林小雨, the space takes it.
xdotool type --delay 30 lxy
xdotool key space
read_screen field text 用户名： 林小雨 3 >/dev/null || fail "the name box does not hold the composed 林小雨"
ok "the input method composes 林小雨 in the name box"
if command -v import >/dev/null; then
  mkdir -p "$artifacts"
  import -window "$wid" "$artifacts/e2e-ime.png" && echo "screenshot: $artifacts/e2e-ime.png"
fi

# The password box: the same keys arrive as typed, eight characters (composed, they would be
# seven: 林小雨2345). A screen reader learns their number, not the characters.
xdotool key Tab
xdotool type --delay 30 lxy12345
read_screen field "password text" "密  码：" "" 8 >/dev/null \
  || fail "the password box does not hold the 8 characters typed, or tells its text"
xdotool key Return
answer_box 提示 您是合法用户！
ok "林小雨 logs in with the password typed as keys, the input method off in the password box"
expect_exit "the login through the input method"

no_password_in_output lxy12345
echo "ime: $passed passed, 0 failed"
