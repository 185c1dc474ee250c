# Starts and stops a throwaway PostgreSQL server on 127.0.0.1 for the tests and benchmarks.
# Source this file, then call pg_start and pg_stop. pg_start exports LOGINGATE_TEST_PG_HOST,
# _PORT, _USER and _PASSWORD (a superuser with password authentication) for the tests.

pg_bindir() {
  local d
  for d in /usr/lib/postgresql/*/bin; do
    [ -x "$d/initdb" ] && { echo "$d"; return 0; }
  done
  return 1
}

pg_free_port() {
  python3 - <<'PY' 2>/dev/null || echo $((20000 + RANDOM % 20000))
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

# PostgreSQL refuses to run as root: as root, run its commands as the postgres system user.
pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

pg_start() {
  local bindir
  bindir=$(pg_bindir) || { echo "pgserver: no PostgreSQL server installed (initdb not found)" >&2; return 1; }
  PG_TMP=$(mktemp -d /tmp/logingate-pg.XXXXXX)
  chmod 755 "$PG_TMP"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$PG_TMP"
  PG_DATA="$PG_TMP/data"
  PG_PORT=$(pg_free_port)
  local password
  password="lg-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
  printf '%s\n' "$password" > "$PG_TMP/pwfile"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$PG_TMP/pwfile"
  chmod 600 "$PG_TMP/pwfile"
  if ! pg_as_owner "$bindir/initdb" -D "$PG_DATA" -U postgres --pwfile="$PG_TMP/pwfile" \
        --auth-local=scram-sha-256 --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 \
        >"$PG_TMP/initdb.log" 2>&1; then
    echo "pgserver: initdb failed:" >&2; cat "$PG_TMP/initdb.log" >&2; return 1
  fi
  rm -f "$PG_TMP/pwfile"
  if ! pg_as_owner "$bindir/pg_ctl" -D "$PG_DATA" -l "$PG_TMP/server.log" -w -t 30 \
        -o "-c listen_addresses=127.0.0.1 -p $PG_PORT -k $PG_TMP -c fsync=off -c max_connections=50" \
        start >/dev/null 2>&1; then
    echo "pgserver: the server did not start:" >&2; cat "$PG_TMP/server.log" >&2; return 1
  fi
  export LOGINGATE_TEST_PG_HOST=127.0.0.1
  export LOGINGATE_TEST_PG_PORT=$PG_PORT
  export LOGINGATE_TEST_PG_USER=postgres
  export LOGINGATE_TEST_PG_PASSWORD=$password
  echo "pgserver: PostgreSQL running on 127.0.0.1:$PG_PORT (data in $PG_DATA)" >&2
}

pg_stop() {
  [ -n "${PG_DATA:-}" ] || return 0
  local bindir
  bindir=$(pg_bindir)
  pg_as_owner "$bindir/pg_ctl" -D "$PG_DATA" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$PG_TMP"
  unset PG_DATA PG_TMP
}
