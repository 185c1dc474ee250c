#!/usr/bin/env bash
# The installed package from a desk user's side: a throwaway user (made here, removed at the
# end) at a desk whose /etc/logingate/aliases.ini is locked and names a SQLite database that
# init made as root (then a PostgreSQL server on loopback whose desks' role `gate` may only read
# user_info, its password only in /etc/logingate/gate.pgpass, 0640 root:logingate). As that user:
# sqlite3 and psql with every credential the user can read cannot read user_info, no file the
# user can read under /etc/logingate or in the home holds a student number, logingate-db export
# fails, and the real window (under Xvfb, the desk's own) logs a roster's student in and refuses
# the others with the same messages; LOGINGATE_ALIASES, a ~/.config/logingate/aliases.ini and a
# ~/.pg_service.conf of the user's own, naming a table of the user's own, change nothing.
# Run as root by package.sh, with the package installed; /etc/logingate/aliases.ini is put back.
# usage: deskuser.sh
#        deskuser.sh --at-desk sqlite|postgresql   (as the desk user, by the above)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
numbers=(Secret01 Bob-2027 Cq-55821)

if [ "${1:-}" = --at-desk ]; then
  variant=$2
  source "$here/desk.sh"
  gate=/usr/bin/logingate
  e2e_name=deskuser-$variant
  need Xvfb openbox xdotool xwininfo xprop dbus-daemon dbus-send sqlite3 psql /usr/bin/python3
  need_atspi
  desk_init
  # What this user may read: no student number in any of it, no password of the desks' role.
  readable=$(find /etc/logingate "$HOME" "$DESK_HOME" -type f -readable 2>/dev/null)
  for f in $readable; do
    for n in "${numbers[@]}" Gate-e2e-pw; do
      grep -qF -- "$n" "$f" && fail "$f, which the desk user may read, holds a secret"
    done
  done
  ok "no file the desk user may read under /etc/logingate or in the home holds a student number or the role's password ($(wc -w <<<"$readable") files)"
  if [ "$variant" = sqlite ]; then
    out=$(sqlite3 -readonly "$DESK_DB" 'SELECT * FROM user_info' 2>&1) && fail "sqlite3 read the database as the desk user: $out"
    ok "sqlite3 -readonly as the desk user: ${out//$'\n'/ }"
  else
    for pass in "" "passfile=/etc/logingate/gate.pgpass" "password=$(cat /etc/logingate/gate.pgpass 2>/dev/null | cut -d: -f5)"; do
      out=$(psql -w -X "host=127.0.0.1 port=$DESK_PG_PORT dbname=library user=gate connect_timeout=5 $pass" \
        -c 'SELECT * FROM user_info' 2>&1) && fail "psql read user_info as the desk user ($pass): $out"
    done
    ok "psql as the desk user, with every credential it may read, cannot read user_info"
  fi
  out=$(logingate-db export "$HOME/all.csv" 2>&1) && fail "logingate-db export as the desk user: $out"
  [ ! -e "$HOME/all.csv" ] || fail "logingate-db export left $HOME/all.csv"
  ok "logingate-db export as the desk user writes nothing"

  if [ "$variant" = sqlite ]; then
    # One lookup at a time for this user, and none the user can stop: a lookup that has not been
    # handed its whole request holds the user's turn, and a second one waits for it (the kernel's
    # /proc/locks shows the one holding and the one waiting, by pid).
    helper=/usr/libexec/logingate/logingate-verify
    turn=$HOME/turn
    mkfifo "$turn"
    "$helper" < "$turn" > "$HOME/first.out" 2>&1 & first=$!
    exec 3>"$turn"
    in_locks() { for _ in $(seq 200); do grep -qE -- "$1" /proc/locks && return 0; sleep 0.05; done; return 1; }
    in_locks "FLOCK +ADVISORY +WRITE +$first " || fail "the first lookup took no turn: $(cat /proc/locks)"
    printf '3\nbob7\nWrong-1' | "$helper" > "$HOME/second.out" 2>&1 & second=$!
    in_locks "-> FLOCK +ADVISORY +WRITE +$second " || fail "the second lookup does not wait for the first: $(cat /proc/locks)"
    [ ! -s "$HOME/second.out" ] || fail "the second lookup answered during the first's turn: $(cat "$HOME/second.out")"
    kill -STOP "$first" 2>/dev/null && fail "the desk user stopped a lookup under way"
    exec 3>&-
    wait "$first" || true
    wait "$second" || fail "the second lookup ended with status $?"
    [ "$(cat "$HOME/second.out")" = wrong ] || fail "the second lookup answered $(cat "$HOME/second.out")"
    rm -f "$turn" "$HOME/first.out" "$HOME/second.out"
    ok "one lookup at a time for the desk user, who cannot stop one under way"
  fi

  desk_start
  desk_accessibility none
  start_gate
  attempt alice Secret01
  answer_box 提示 "您是合法用户！"
  expect_exit "the desk user's window accepts alice and"
  start_gate
  attempt bob Wrong-1
  answer_box 错误 "密码错误!"
  attempt mallory x
  answer_box 错误 "用户名mallory错误!"
  xdotool key alt+F4
  expect_exit "the desk user's window refuses a wrong password and an unknown name with their messages, and"

  # A table of the user's own, in which mallory logs in and alice does not.
  own=$HOME/own.db
  sqlite3 "$own" 'CREATE TABLE user_info("姓名" text PRIMARY KEY, "学生证号" text, "等级" integer);
                  INSERT INTO user_info VALUES ('"'mallory','x',9), ('alice','other',1)"
  printf '[book]\ndriver = sqlite\npath = %s\n' "$own" > "$HOME/own.ini"
  mkdir -p "$HOME/.config/logingate"
  printf '[book_pg]\nhost=127.0.0.1\nport=9\n[book]\nhost=127.0.0.1\nport=9\ndbname=mine\n' > "$HOME/.pg_service.conf"
  for how in variable config service; do
    rm -f "$HOME/.config/logingate/aliases.ini"
    env=()
    case $how in
      variable) env=(LOGINGATE_ALIASES="$HOME/own.ini") ;;
      config) cp "$HOME/own.ini" "$HOME/.config/logingate/aliases.ini" ;;
      service) env=(PGSERVICE=book PGSERVICEFILE="$HOME/.pg_service.conf") ;;
    esac
    [ ${#env[@]} -eq 0 ] || export "${env[@]}"
    start_gate
    unset LOGINGATE_ALIASES PGSERVICE PGSERVICEFILE
    attempt mallory x
    answer_box 错误 "用户名mallory错误!"
    attempt alice Secret01
    answer_box 提示 "您是合法用户！"
    expect_exit "under the lock, the user's own $how leaves the outcome as it was:"
  done
  no_password_in_output "${numbers[@]}"
  echo "$e2e_name: $passed passed, 0 failed"
  exit 0
fi

[ "$(id -u)" -eq 0 ] || { echo "deskuser.sh makes a user: run it as root" >&2; exit 1; }
etc=/etc/logingate
base=$(mktemp -d /tmp/logingate-deskuser.XXXXXX)
chmod 755 "$base"
user=lgdesk$$
cp -p "$etc/aliases.ini" "$base/aliases.saved"
pg_started=
cleanup() {
  cat "$base/aliases.saved" > "$etc/aliases.ini"
  rm -f "$etc/gate.pgpass"
  [ -z "$pg_started" ] || pg_stop >/dev/null 2>&1 || true
  id "$user" >/dev/null 2>&1 && userdel -r "$user" >/dev/null 2>&1
  rm -rf "$base"
}
trap cleanup EXIT
useradd -m -d "$base/home" -s /bin/bash -U "$user"
chmod 700 "$base/home"
export DESK_HOME=$base/home
# The scripts where the desk user may read them.
mkdir "$base/e2e"
cp "$here/deskuser.sh" "$here/desk.sh" "$here/screenreader.py" "$base/e2e/"
chmod -R a+rX "$base/e2e"

at_desk() {
  setpriv --reuid="$user" --regid="$user" --init-groups \
    env -i PATH=/usr/bin:/bin HOME="$base/home" USER="$user" LANG=C.UTF-8 LC_ALL=C.UTF-8 CI="${CI:-}" \
      DESK_HOME="$base/home" DESK_DB="${DESK_DB:-}" DESK_PG_PORT="${DESK_PG_PORT:-}" \
      bash "$base/e2e/deskuser.sh" --at-desk "$1"
}

# 1. SQLite: the file made by init as root, the roster imported as root.
export DESK_DB=$base/lib/book.db
printf '[logingate]\nuser_settings = ignore\n\n[book]\ndriver = sqlite\npath = %s\n' "$DESK_DB" > "$etc/aliases.ini"
printf '姓名,学生证号,等级\nalice,%s,2\nbob,%s,1\ncarol,%s,-1\n' "${numbers[@]}" > "$base/roster.csv"
(umask 077 && logingate-db init && logingate-db import "$base/roster.csv") > "$base/admin.log" 2>&1 \
  || { cat "$base/admin.log"; echo "FAIL: init and import as root" >&2; exit 1; }
rm "$base/roster.csv"
[ "$(stat -c '%U:%G %a' "$DESK_DB")" = "root:logingate 640" ] || { echo "FAIL: $(ls -l "$DESK_DB")" >&2; exit 1; }
echo "ok: init and an import as root leave $DESK_DB root:logingate 640"
at_desk sqlite

# 2. PostgreSQL: the desks' role may only read, its password in gate.pgpass alone.
source "$here/../../scripts/lib/pgserver.sh"
pg_start >"$base/pg.log" 2>&1 || { cat "$base/pg.log"; echo "FAIL: no PostgreSQL server" >&2; exit 1; }
pg_started=1
export DESK_PG_PORT=$LOGINGATE_TEST_PG_PORT
su_psql() { PGPASSWORD=$LOGINGATE_TEST_PG_PASSWORD psql -q -X -v ON_ERROR_STOP=1 \
  "host=127.0.0.1 port=$DESK_PG_PORT user=$LOGINGATE_TEST_PG_USER dbname=$1" -c "$2"; }
su_psql postgres "CREATE DATABASE library"
su_psql library "CREATE ROLE gate LOGIN PASSWORD 'Gate-e2e-pw' CONNECTION LIMIT 20;
  CREATE TABLE user_info(\"姓名\" text PRIMARY KEY, \"学生证号\" text, \"等级\" integer);
  INSERT INTO user_info VALUES ('alice', '${numbers[0]}', 2), ('bob', '${numbers[1]}', 1), ('carol', '${numbers[2]}', -1);
  GRANT SELECT ON user_info TO gate;
  REVOKE TEMPORARY ON DATABASE library FROM PUBLIC;"
printf '127.0.0.1:%s:library:gate:Gate-e2e-pw\n' "$DESK_PG_PORT" > "$etc/gate.pgpass"
chmod 644 "$etc/gate.pgpass"
printf '[logingate]\nuser_settings = ignore\n\n[book]\ndriver = postgresql\nhostaddr = 127.0.0.1\nport = %s\ndbname = library\nuser = gate\npassfile = gate.pgpass\n' \
  "$DESK_PG_PORT" > "$etc/aliases.ini"
logingate-db init > "$base/admin.log" 2>&1 || { cat "$base/admin.log"; echo "FAIL: init as root" >&2; exit 1; }
[ "$(stat -c '%U:%G %a' "$etc/gate.pgpass")" = "root:logingate 640" ] || { echo "FAIL: init left $(ls -l "$etc/gate.pgpass")" >&2; exit 1; }
logingate-db check > "$base/check.log" 2>&1 || { cat "$base/check.log"; echo "FAIL: check as root" >&2; exit 1; }
if grep -E 'of the gate may|a desk user may read|holds a password' "$base/check.log"; then
  echo "FAIL: check warns of the desks' setup" >&2; exit 1
fi
echo "ok: init gives gate.pgpass to root:logingate 640; check finds nothing a desk user may read or do"
at_desk postgresql
echo "deskuser: both desks passed"
