#!/usr/bin/env bash
# The built package on this machine, as an administrator meets it: installed with apt-get, the
# programs in /usr/bin on the shipped comments-only /etc/logingate/aliases.ini (the window says
# "连接数据库出错！", `logingate-db check` names the cause), then on a real SQLite alias there,
# and with a Chinese name typed through IBus (ime.sh); the desktop entry, the metainfo and the
# manual pages checked where they are installed; the administrator's settings kept across a
# reinstall; then purged, leaving nothing in /etc, /usr or the desk user's home. Needs root; a /etc/logingate that was there is put back afterwards.
# usage: package.sh DEB [ARTIFACT_DIR]
set -euo pipefail
source "$(dirname "$0")/desk.sh"
[ $# -ge 1 ] || { echo "usage: package.sh DEB [ARTIFACT_DIR]" >&2; exit 2; }
deb=$(realpath "$1") artifacts=${2:-build/artifacts}
[ "$(id -u)" -eq 0 ] || { echo "package.sh installs and purges the package: run it as root" >&2; exit 1; }
need Xvfb openbox xdotool xwininfo xprop dbus-run-session dbus-send desktop-file-validate appstreamcli man
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || fail "python3-pyatspi is not installed (scripts/install-deps installs it)"
if dpkg-query -W -f='${Status}\n' logingate 2>/dev/null | grep -q 'ok installed'; then
  fail "logingate is installed on this machine already: remove it first"
fi
# The window is read through AT-SPI, which needs a session bus: the test runs on one of its own.
if [ -z "${LOGINGATE_E2E_BUS:-}" ]; then
  exec env LOGINGATE_E2E_BUS=$$ dbus-run-session -- bash "$0" "$@"
fi

work=$(mktemp -d /tmp/logingate-package.XXXXXX)
logs+=(apt)
etc=/etc/logingate
if [ -e "$etc" ]; then
  mv "$etc" "$work/etc-logingate"
fi
put_back() {
  if dpkg-query -W -f='${Status}\n' logingate 2>/dev/null | grep -q 'ok installed'; then
    dpkg --purge logingate >/dev/null 2>&1 || true
  fi
  rm -rf "$etc"
  [ ! -e "$work/etc-logingate" ] || mv "$work/etc-logingate" "$etc"
}
at_exit+=(put_back)

export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset XDG_CONFIG_HOME LOGINGATE_ALIASES QT_QPA_PLATFORM
home_before=$(cd "$HOME" && find . -printf '%p %s %T@\n' | sort)

# 1. Installed with apt-get, which brings what the package depends on.
DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=600 "$deb" >"$work/apt.log" 2>&1 \
  || fail "apt-get cannot install $deb"
for f in /usr/bin/logingate /usr/bin/logingate-db $etc/aliases.ini \
         /usr/share/man/man1/logingate.1.gz /usr/share/man/man1/logingate-db.1.gz; do
  [ -f "$f" ] || fail "the package does not install $f"
done
grep -qx /etc/logingate/aliases.ini /var/lib/dpkg/info/logingate.conffiles || fail "$etc/aliases.ini is not a conffile"
grep -v '^[[:space:]]*[;#]' "$etc/aliases.ini" | grep -q '[^[:space:]]' && fail "$etc/aliases.ini holds more than comments"
dpkg -L logingate | sort > "$work/files"
version=$(dpkg-deb -f "$deb" Version)
[ "$(logingate-db --version)" = "logingate-db $version" ] || fail "logingate-db --version says \"$(logingate-db --version)\", the package $version"
ok "apt-get installs the package $version: programs, manual pages, a comments-only conffile"

# 2. What the desktop and the manual read, where they are installed.
desktop=/usr/share/applications/org.example.logingate.desktop
metainfo=/usr/share/metainfo/org.example.logingate.metainfo.xml
out=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$out" ] || fail "desktop-file-validate: $out"
grep -qx 'Name=登录' "$desktop" && grep -qx 'Exec=logingate' "$desktop" || fail "the desktop entry: $(cat "$desktop")"
icon=$(sed -n 's/^Icon=//p' "$desktop")
for size in 32x32; do
  [ -f "/usr/share/icons/hicolor/$size/apps/$icon.png" ] || fail "no $size icon $icon in hicolor"
done
grep -q "<id>$icon</id>" "$metainfo" || fail "the metainfo's id is not the icon's $icon"
appstreamcli validate --no-net --strict "$metainfo" >"$work/appstream.log" 2>&1 || fail "appstreamcli: $(cat "$work/appstream.log")"
for page in logingate logingate-db; do
  [ "$(man -w "$page")" = "/usr/share/man/man1/$page.1.gz" ] || fail "man does not find $page(1)"
  out=$(MANWIDTH=80 man --warnings -E UTF-8 -l "/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [ -z "$out" ] || fail "man $page renders with warnings: $out"
done
ok "the desktop entry, the metainfo and the icon validate; both manual pages render without a warning"

desk_start
enable_accessibility

# 3. The shipped file: no alias "book" yet.
set +e; check=$(logingate-db check 2>&1); status=$?; set -e
[ "$status" -eq 1 ] || fail "logingate-db check on the shipped file: status $status: $check"
grep -qF "problem: $etc/aliases.ini: unknown alias \"book\"" <<<"$check" || fail "logingate-db check names no plain cause: $check"
ok "logingate-db check on the shipped file: $(grep '^problem:' <<<"$check")"
gate_start /usr/bin/logingate
xprop -id "$wid" WM_CLASS | grep -q '"logingate"' || fail "the window's WM_CLASS does not match the desktop entry: $(xprop -id "$wid" WM_CLASS)"
xdotool type --delay 20 alice
xdotool key Tab
xdotool type --delay 20 Secret01
xdotool key Return
answer_box 错误 连接数据库出错！
xdotool key alt+F4
expect_exit "the installed gate on the shipped file says 连接数据库出错！ and"

# 4. A real SQLite alias in /etc, set up as the README says.
mkdir -p "$work/db"
printf '姓名,学生证号,等级\nalice,Secret01,2\n' > "$work/db/users.csv"
db=$work/lib/logingate/book.db
printf '[book]\ndriver = sqlite\npath = %s\n' "$db" >> "$etc/aliases.ini"
logingate-db init >/dev/null
[ -n "$(find "$db" -perm -o=r)" ] && [ -n "$(find "$work/lib/logingate" -maxdepth 0 -perm -o=rx)" ] \
  || fail "init made a database that not every desk user may read: $(ls -ld "$work/lib/logingate" "$db")"
logingate-db import "$work/db/users.csv" >/dev/null
logingate-db check > "$work/check.log" || fail "logingate-db check on the SQLite alias: $(cat "$work/check.log")"
gate_start /usr/bin/logingate
xdotool type --delay 20 alice
xdotool key Tab
xdotool type --delay 20 Secret01
xdotool key Return
answer_box 提示 您是合法用户！
expect_exit "the installed gate on a SQLite alias in $etc accepts alice and"

# The installed program takes Chinese names through an input method, as the build does.
bash "$e2e_dir/ime.sh" /usr/bin/logingate /usr/bin/logingate-db "$artifacts" > "$work/ime.log" 2>&1 \
  || fail "the input method test on the installed program: $(cat "$work/ime.log")"
ok "the installed program: $(tail -n 1 "$work/ime.log")"

# 5. A reinstall keeps the administrator's settings.
cp "$etc/aliases.ini" "$work/aliases.admin"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall -o DPkg::Lock::Timeout=600 "$deb" >>"$work/apt.log" 2>&1 \
  || fail "apt-get cannot reinstall $deb"
cmp -s "$etc/aliases.ini" "$work/aliases.admin" || fail "the reinstall changed $etc/aliases.ini"
ok "a reinstall keeps the administrator's $etc/aliases.ini"

# 6. Purged: nothing of it left.
dpkg --purge logingate >>"$work/apt.log" 2>&1 || fail "dpkg --purge logingate failed"
dpkg-query -W -f='${Status}\n' logingate 2>/dev/null | grep -q 'installed' && fail "logingate is still known to dpkg"
while IFS= read -r f; do
  [ "$f" = /. ] && continue
  # A folder may stay where another package has it too; anything else of the package may not.
  if [ -d "$f" ] && [ ! -L "$f" ]; then
    dpkg -S "$f" >/dev/null 2>&1 || fail "purge left the folder $f"
  elif [ -e "$f" ] || [ -L "$f" ]; then
    fail "purge left $f"
  fi
done < "$work/files"
left=$(find /etc /usr -xdev -name '*logingate*' 2>/dev/null)
[ -z "$left" ] || fail "purge left: $left"
home_after=$(cd "$HOME" && find . -printf '%p %s %T@\n' | sort)
[ "$home_before" = "$home_after" ] || fail "the desk user's home changed: $(diff <(echo "$home_before") <(echo "$home_after"))"
ok "dpkg --purge leaves nothing in /etc, /usr or the desk user's home"

grep -q Secret01 "$work/all-runs.log" && fail "a typed password appears in the program's output"
ok "no typed password in the program's output"
echo "package: $passed passed, 0 failed"
