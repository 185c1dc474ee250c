#!/usr/bin/env bash
# The built package on this machine, as an administrator meets it: installed with apt-get, the
# programs in /usr/bin on the shipped comments-only /etc/logingate/aliases.ini (the window says
# "连接数据库出错！", `logingate-db check` names the cause), then the end-to-end test (gate.sh)
# against the installed programs on a real SQLite alias there, with no session bus and with one,
# and a Chinese name typed through IBus (ime.sh); the desktop entry, the metainfo, the icons and
# the manual pages checked where they are installed; the administrator's settings kept across a
# reinstall; then purged, leaving nothing in /etc, /usr or the desk user's home. Needs root; a
# /etc/logingate that was there is put back afterwards.
# The lookup helper is checked as installed (logingate:logingate 6755, the user and group made), and a throwaway
# desk user tries the desk (deskuser.sh); purge removes the statoverride and the group.
#
# With --private-etc it runs in a mount namespace of its own whose /etc is an overlay of the
# real one: dpkg, addgroup and useradd then change /etc in the namespace alone, for a machine
# whose other users read its /etc/logingate meanwhile (/usr and /var/lib/dpkg change for all,
# until the purge at the end).
# usage: package.sh [--private-etc] DEB [ARTIFACT_DIR]
set -euo pipefail
if [ "${1:-}" = --private-etc ]; then
  shift
  scratch=$(mktemp -d /tmp/logingate-package-etc.XXXXXX)
  set +e
  unshare -m --propagation private bash -c '
    set -euo pipefail
    scratch=$1
    shift
    mount -t tmpfs tmpfs "$scratch"
    mkdir "$scratch/upper" "$scratch/work"
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" /etc
    exec bash "$@"
  ' package "$scratch" "$0" "$@"
  status=$?
  rmdir "$scratch"
  exit "$status"
fi
source "$(dirname "$0")/desk.sh"
[ $# -ge 1 ] || { echo "usage: package.sh [--private-etc] DEB [ARTIFACT_DIR]" >&2; exit 2; }
deb=$(realpath "$1") artifacts=$(realpath -m "${2:-build/artifacts}")
[ "$(id -u)" -eq 0 ] || { echo "package.sh installs and purges the package: run it as root" >&2; exit 1; }
need Xvfb openbox xdotool xwininfo xprop dbus-daemon dbus-run-session identify desktop-file-validate \
  appstreamcli man /usr/bin/python3
need_atspi
if dpkg-query -W -f='${Status}\n' logingate 2>/dev/null | grep -q 'ok installed'; then
  fail "logingate is installed on this machine already: remove it first"
fi
unset DBUS_SESSION_BUS_ADDRESS LOGINGATE_ALIASES LOGINGATE_E2E_BUS LOGINGATE_E2E_SESSION LOGINGATE_E2E_ALIASES
# As on a desk: a UTF-8 locale, in which the window manager's tools print the window titles.
export LANG=C.UTF-8 LC_ALL=C.UTF-8

gate=/usr/bin/logingate
desk_init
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
helper=/usr/libexec/logingate/logingate-verify
getent group logingate >/dev/null || fail "the package made no group logingate"
getent passwd logingate >/dev/null || fail "the package made no user logingate"
[ "$(stat -c '%U:%G %a' /var/lib/logingate-verify)" = "logingate:logingate 700" ] \
  || fail "the helper's folder of locks is $(ls -ld /var/lib/logingate-verify)"
[ "$(stat -c '%U:%G %a' "$helper")" = "logingate:logingate 6755" ] || fail "the helper is $(ls -l "$helper")"
[ "$(dpkg-statoverride --list "$helper")" = "logingate logingate 6755 $helper" ] || fail "no statoverride for $helper"
ok "the lookup helper is installed logingate:logingate 6755, through a statoverride; the user and group logingate exist"

# 2. What the desktop and the manual read, where they are installed.
desktop=/usr/share/applications/org.example.logingate.desktop
metainfo=/usr/share/metainfo/org.example.logingate.metainfo.xml
out=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$out" ] || fail "desktop-file-validate: $out"
grep -qx 'Name=登录' "$desktop" && grep -qx 'Exec=logingate' "$desktop" || fail "the desktop entry: $(cat "$desktop")"
icon=$(sed -n 's/^Icon=//p' "$desktop")
# Each size at 100% and, drawn twice as large, at 200% (the theme's Scale=2 folders).
for size in 32x32:32 32x32@2:64 48x48:48 48x48@2:96; do
  png=/usr/share/icons/hicolor/${size%:*}/apps/$icon.png pixels=${size#*:}
  [ "$(identify -format '%m %wx%h' "$png" 2>&1)" = "PNG ${pixels}x$pixels" ] \
    || fail "no ${size%:*} icon of ${pixels}x$pixels pixels: $(identify "$png" 2>&1)"
done
grep -q "<id>$icon</id>" "$metainfo" || fail "the metainfo's id is not the icon's $icon"
appstreamcli validate --no-net --strict "$metainfo" >"$work/appstream.log" 2>&1 || fail "appstreamcli: $(cat "$work/appstream.log")"
for page in logingate logingate-db; do
  [ "$(man -w "$page")" = "/usr/share/man/man1/$page.1.gz" ] || fail "man does not find $page(1)"
  out=$(MANWIDTH=80 man --warnings -E UTF-8 -l "/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [ -z "$out" ] || fail "man $page renders with warnings: $out"
done
ok "the desktop entry, the metainfo and the icons of 32 and 48 pixels at 100% and 200% validate; both manual pages render without a warning"

desk_start
desk_accessibility none

# 3. The shipped file: no alias "book" yet.
set +e; check=$(logingate-db check 2>&1); status=$?; set -e
[ "$status" -eq 1 ] || fail "logingate-db check on the shipped file: status $status: $check"
grep -qF "problem: $etc/aliases.ini: unknown alias \"book\"" <<<"$check" || fail "logingate-db check names no plain cause: $check"
ok "logingate-db check on the shipped file: $(grep '^problem:' <<<"$check")"
start_gate
xprop -id "$wid" WM_CLASS | grep -q '"logingate"' || fail "the window's WM_CLASS does not match the desktop entry: $(xprop -id "$wid" WM_CLASS)"
attempt alice Secret01
answer_box 错误 连接数据库出错！
xdotool key alt+F4
expect_exit "the installed gate on the shipped file says 连接数据库出错！ and"
grep -q '^qt-debug: ' "$work/gate.log" && fail "the installed gate printed debug output unasked: $(cat "$work/gate.log")"
no_password_in_output Secret01

# 4. A real SQLite alias in /etc, set up as the README says; the end-to-end tests then run the
# installed programs on it, without a session bus and with one, and through an input method.
db=$work/lib/logingate/book.db
printf '\n[book]\ndriver = sqlite\npath = %s\n' "$db" >> "$etc/aliases.ini"
# Runs an end-to-end test ($2...) whose output goes to $work/$1.log, and reports its summary
# (a desktop service may still write to the log as the test's desk goes down).
e2e() {
  local log=$work/$1.log; shift
  "$@" > "$log" 2>&1 || fail "on the installed programs, $(tail -n 30 "$log")"
  ok "on the installed programs, $(grep -E '^[a-z0-9 ()]+: [0-9]+ passed, 0 failed$' "$log" | tail -n 1)"
}
e2e gate env LOGINGATE_E2E_ALIASES=$etc/aliases.ini \
  bash "$e2e_dir/gate.sh" "$gate" /usr/bin/logingate-db "$artifacts/package"
e2e gate-session env LOGINGATE_E2E_ALIASES=$etc/aliases.ini LOGINGATE_E2E_SESSION=1 \
  dbus-run-session -- bash "$e2e_dir/gate.sh" "$gate" /usr/bin/logingate-db "$artifacts/package/session"
[ "$(stat -c '%U:%G %a' "$db")" = "root:logingate 640" ] && [ -n "$(find "$work/lib/logingate" -maxdepth 0 -perm -o=rx)" ] \
  || fail "init made a database that is not root:logingate 640 in a folder all may enter: $(ls -ld "$work/lib/logingate" "$db")"
logingate-db check > "$work/check.log" || fail "logingate-db check on the SQLite alias: $(cat "$work/check.log")"
ok "logingate-db init made the database root:logingate 640; check finds no problem"
e2e ime bash "$e2e_dir/ime.sh" "$gate" /usr/bin/logingate-db "$artifacts/package"

# 5. The desk locked to /etc, as the README's "Install on the desks" does: a desk user's own
# settings file and LOGINGATE_ALIASES, each naming a database that is not there, change nothing
# for the gate or the tool, and the tool names both as not read.
mkdir -p "$work/desk/config/logingate"
printf '[book]\ndriver = sqlite\npath = %s\n' "$work/desk/mine.db" > "$work/desk/config/logingate/aliases.ini"
printf '[book]\ndriver = sqlite\npath = %s\n' "$work/desk/named.db" > "$work/desk/named.ini"
{ printf '[logingate]\nuser_settings = ignore\n\n'; cat "$etc/aliases.ini"; } > "$work/aliases.locked"
cat "$work/aliases.locked" > "$etc/aliases.ini"
why=$(XDG_CONFIG_HOME=$work/desk/config LOGINGATE_ALIASES=$work/desk/named.ini logingate-db why alice) || fail "logingate-db why alice on the locked desk: $why"
grep -qxF "settings  $etc/aliases.ini (alone: its [logingate] section says user_settings = ignore, so no other settings file counts)" <<<"$why" \
  && grep -qxF "not read  $work/desk/named.ini (ignored: user_settings = ignore in $etc/aliases.ini)" <<<"$why" \
  && grep -qxF "not read  $work/desk/config/logingate/aliases.ini (ignored: user_settings = ignore in $etc/aliases.ini)" <<<"$why" \
  || fail "logingate-db why on the locked desk does not name the files it reads and ignores: $why"
XDG_CONFIG_HOME=$work/desk/config LOGINGATE_ALIASES=$work/desk/named.ini start_gate
attempt alice Secret01
answer_box 提示
expect_exit "the installed gate on the locked desk, with a desk user's own settings, accepts alice and"
[ ! -e "$work/desk/mine.db" ] && [ ! -e "$work/desk/named.db" ] || fail "a desk user's own settings were read"
ok "the desk locked to $etc/aliases.ini: a desk user's own settings and LOGINGATE_ALIASES change nothing"

# 6. A desk user's side of it, with a user of its own.
bash "$e2e_dir/deskuser.sh" > "$work/deskuser.log" 2>&1 || fail "as a desk user: $(tail -n 40 "$work/deskuser.log")"
ok "as a desk user: $(grep -c '^ok: ' "$work/deskuser.log") checks of deskuser.sh passed"

# 7. A reinstall keeps the administrator's settings.
cp "$etc/aliases.ini" "$work/aliases.admin"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall -o DPkg::Lock::Timeout=600 "$deb" >>"$work/apt.log" 2>&1 \
  || fail "apt-get cannot reinstall $deb"
cmp -s "$etc/aliases.ini" "$work/aliases.admin" || fail "the reinstall changed $etc/aliases.ini"
ok "a reinstall keeps the administrator's $etc/aliases.ini"

# 8. Purged: nothing of it left, the statoverride and the group gone.
dpkg --purge logingate >>"$work/apt.log" 2>&1 || fail "dpkg --purge logingate failed"
dpkg-statoverride --list "$helper" >/dev/null && fail "purge left the statoverride of $helper"
getent group logingate >/dev/null && fail "purge left the group logingate"
getent passwd logingate >/dev/null && fail "purge left the user logingate"
[ -e /var/lib/logingate-verify ] && fail "purge left /var/lib/logingate-verify"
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
ok "dpkg --purge leaves nothing in /etc, /usr or the desk user's home, no statoverride and no group"

echo "package: $passed passed, 0 failed"
