#!/usr/bin/env bash
# End to end: a school's cluster on its bad day. Two PgBouncers, one before the primary and one
# before its standby, named in that order by the desk's settings; the primary stopped at once
# (-m immediate), so that its pooler takes the desk's connection and has no server to give it.
# The real program under Xvfb logs the student in through the standby's pooler within
# connect_timeout, and a screen reader hears "您是合法用户！".
# usage: failover.sh LOGINGATE LOGINGATE_DB
#
# Needs the test cluster of scripts/test (its spare pair and their two poolers), which it stops
# and starts again: the tests that stop or fill the spare pair do not run beside it.
set -euo pipefail
source "$(dirname "$0")/desk.sh"
gate=$(realpath "$1") admin=$(realpath "$2")
need Xvfb openbox xdotool xwininfo xprop dbus-daemon psql /usr/bin/python3
need_atspi
if [ -z "${LOGINGATE_TEST_PGBOUNCER_SPARE_STANDBY_HOST:-}" ]; then
  [ "${CI:-}" = true ] && fail "CI is set but the test cluster is not there; run the tests with scripts/test"
  echo "skipped: no test cluster (scripts/test starts one)"; exit 77
fi
primary=$LOGINGATE_TEST_PG_SPARE_HOST standby=$LOGINGATE_TEST_PG_SPARE_STANDBY_HOST port=$LOGINGATE_TEST_PG_PORT
control() { $LOGINGATE_TEST_PG_CONTROL "$@"; }
as_superuser() {
  PGPASSWORD=$LOGINGATE_TEST_PG_PASSWORD psql -X -q -v ON_ERROR_STOP=1 -h "$primary" -p "$port" \
    -U "$LOGINGATE_TEST_PG_USER" -d postgres "$@" >/dev/null
}

desk_init
# A role of the test's own on the spare pair, with its own schema.
role=lg_e2e_$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n') password=pw-$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')
as_superuser <<SQL || fail "cannot make the test's role on $primary"
CREATE ROLE $role LOGIN PASSWORD '$password';
CREATE SCHEMA $role AUTHORIZATION $role;
ALTER ROLE $role SET search_path = $role;
SQL
stopped=
cleanup_cluster() {
  if [ -n "$stopped" ]; then
    control start spare >/dev/null 2>&1 || echo "cannot start the spare primary again" >&2
    # Until the primary's pooler serves again, for the tests that use it next.
    for _ in $(seq 200); do
      PGPASSWORD=$password psql -X -q -w -h "$LOGINGATE_TEST_PGBOUNCER_SPARE_HOST" -p "$port" -U "$role" -d postgres \
        -c 'SELECT 1' >/dev/null 2>&1 && break
      sleep 0.1
    done
  fi
  as_superuser -c "DROP OWNED BY $role; DROP ROLE $role" 2>/dev/null || true
}
at_exit+=(cleanup_cluster)

mkdir -p "$work/db"
cat > "$work/db/aliases.ini" <<INI
[book]
driver = postgresql
host = $LOGINGATE_TEST_PGBOUNCER_SPARE_HOST, $LOGINGATE_TEST_PGBOUNCER_SPARE_STANDBY_HOST
port = $port
dbname = postgres
user = $role
password = $password
sslmode = disable
connect_timeout = 5
INI
export LOGINGATE_ALIASES=$work/db/aliases.ini
printf '姓名,学生证号,等级\nalice,Secret01,2\n' > "$work/db/users.csv"
"$admin" init >/dev/null || fail "logingate-db init failed"
"$admin" import "$work/db/users.csv" >/dev/null || fail "logingate-db import failed"
control replayed "$primary" "$standby" || fail "the standby did not replay the import"

desk_start
desk_accessibility none

# 1. Both servers up: the login is answered by the primary's pooler.
start_gate
attempt alice Secret01
answer_box 提示 "您是合法用户！"
expect_exit "a login with both servers up"

# 2. The primary lost at once: its pooler still takes the connection, and the login is answered
# through the standby's within connect_timeout.
control stop spare immediate || fail "cannot stop the spare primary"
stopped=1
for round in 1 2; do
  start_gate
  attempt alice Secret01
  begun=$(date +%s%N)
  wait_window 提示 10 >/dev/null || fail "no answer to login $round with the primary lost"
  took=$((($(date +%s%N) - begun) / 1000000))
  # The box shows as the answer comes: half a second more at most, for the window to be seen.
  [ "$took" -le 5500 ] || fail "login $round with the primary lost took $took ms, past connect_timeout (5 s)"
  answer_box 提示 "您是合法用户！"
  ok "login $round with the primary lost: \"您是合法用户！\", after $took ms, read out"
  expect_exit "login $round with the primary lost"
done
no_password_in_output Secret01
echo "e2e failover: $passed passed, 0 failed"
