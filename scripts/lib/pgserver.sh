# A throwaway PostgreSQL cluster on loopback addresses for the tests and benchmarks: a primary on
# 127.0.0.1, a streaming standby on 127.0.0.2 and PgBouncer (transaction pooling, SCRAM, its
# stock ignore_startup_parameters) on 127.0.0.3, all on one port; with "spare", a second
# primary and standby on 127.0.0.4 and 127.0.0.5 with few connection slots, a PgBouncer that
# takes four clients on 127.0.0.6 before the spare primary and one on 127.0.0.7 before its
# standby (a school's two poolers, one before each server), for the tests that stop servers or
# fill their slots; with "standby-pooler" (which brings the standby and the pooler), a PgBouncer
# of its own before the standby on 127.0.0.8, as a school puts one before each server; with
# "file-poolers", two PgBouncers that check the passwords against their auth_file alone, as the
# README shows it, whose roles the tests add (`know`): one before the spare primary on 127.0.0.9,
# which takes a desk's login while its server is gone and holds its query (query_wait_timeout
# 10 s), and one before the primary on 127.0.0.10 with auth_type = md5, which holds the md5 secret
# of a role whose password the server keeps as SCRAM and so cannot log in to it.
#
# Source this file, then call `pg_start [standby] [pooler] [standby-pooler] [spare] [file-poolers]`
# and `pg_stop`. pg_start
# exports LOGINGATE_TEST_PG_HOST, _PORT, _USER and _PASSWORD (a superuser with password
# authentication); with the parts asked for, LOGINGATE_TEST_PG_STANDBY_HOST,
# LOGINGATE_TEST_PGBOUNCER_HOST, LOGINGATE_TEST_PGBOUNCER_STANDBY_HOST,
# LOGINGATE_TEST_PG_SPARE_HOST, _SPARE_STANDBY_HOST,
# LOGINGATE_TEST_PGBOUNCER_SPARE_HOST, LOGINGATE_TEST_PGBOUNCER_SPARE_STANDBY_HOST,
# LOGINGATE_TEST_PGBOUNCER_FILE_SPARE_HOST, LOGINGATE_TEST_PGBOUNCER_MD5_HOST, the
# authority that signed the primary's certificate (LOGINGATE_TEST_PG_CA) and one that signed
# nothing (LOGINGATE_TEST_PG_OTHER_CA), and
# LOGINGATE_TEST_PG_CONTROL, a command that stops and starts a server of the spare pair:
#   $LOGINGATE_TEST_PG_CONTROL stop spare|spare-standby [fast|immediate]
#   $LOGINGATE_TEST_PG_CONTROL start spare|spare-standby [-c name=value...]
#   $LOGINGATE_TEST_PG_CONTROL know file-spare-pooler|md5-pooler < '"role" "secret"' lines
# PGBOUNCER_POOL_SIZE and PGBOUNCER_MAX_CLIENTS set the pooler's limits (default: its own).
#
# PostgreSQL and PgBouncer refuse to run as root: as root, they run as the postgres system user.
# Every server is stopped by pg_stop, by the pid it wrote.

pg_bindir() {
  local d
  for d in /usr/lib/postgresql/*/bin; do
    [ -x "$d/initdb" ] && { echo "$d"; return 0; }
  done
  return 1
}

# pg_free_port ADDRESS...: sets PG_PORT to a TCP port free on every address given, and keeps it
# for this run until pg_stop.
#
# Two things could take a port between its choice and the servers' start, and each is kept out:
# - An outgoing connection, to which the kernel hands a port of its ephemeral range
#   (/proc/sys/net/ipv4/ip_local_port_range): the port is chosen outside that range, so no
#   connect() of any process is given it.
# - Another test run on this machine (helpers, CI jobs, and the end-to-end test that starts a
#   cluster of its own inside this one): each chosen port is reserved with flock(1) on
#   /tmp/logingate-pg-port-N.lock, which the one run that holds it keeps for its whole life.
#   flock rather than a folder made with mkdir: the kernel lets the lock go when the last process
#   holding the file closes it, so a run that is killed before its pg_stop leaves no stale lock
#   behind. The servers inherit the descriptor, so the port stays reserved for as long as they
#   run; pg_stop closes the shell's own. The lock files stay (removing one could let two runs
#   lock two different files of one name), and hold nothing but a lock.
# A port is then tried with bind() on every address, as a server of another kind may listen on it.
# Handing the servers a port they bind themselves is not open to us: the primary, its standby and
# the poolers share one port number on several addresses, which none of them can choose alone.
pg_free_port() {
  local low high port fd _
  read -r low high < /proc/sys/net/ipv4/ip_local_port_range || return 1
  # Ports from 10000 to 65535 outside [low, high].
  local below=$(( low > 10000 ? low - 10000 : 0 )) above=$(( high < 65535 ? 65535 - high : 0 ))
  if [ $(( below + above )) -eq 0 ]; then
    echo "pgserver: no port outside the ephemeral range $low-$high" >&2; return 1
  fi
  for _ in $(seq 200); do
    port=$(( (SRANDOM % (below + above)) ))
    if [ "$port" -lt "$below" ]; then port=$(( 10000 + port )); else port=$(( high + 1 + port - below )); fi
    { exec {fd}>>"/tmp/logingate-pg-port-$port.lock"; } 2>/dev/null || continue
    if flock -n "$fd" && python3 - "$port" "$@" <<'PY'
import socket, sys
port = int(sys.argv[1])
for address in sys.argv[2:]:
    s = socket.socket()
    try:
        s.bind((address, port))
    except OSError:
        sys.exit(1)
    finally:
        s.close()
PY
    then
      PG_PORT=$port PG_PORT_LOCK_FD=$fd
      return 0
    fi
    exec {fd}>&-
  done
  return 1
}

pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# A file only the servers' owner can read.
pg_private_file() {   # pg_private_file PATH < content
  (umask 077; cat > "$1")
  [ "$(id -u)" -eq 0 ] && chown postgres: "$1"
  return 0
}

# A certificate authority, the primary's certificate for 127.0.0.1 signed by it, and a second
# authority that signed nothing, in $PG_TMP/tls.
pg_make_certificates() {
  local d=$PG_TMP/tls
  mkdir -p "$d"
  local key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  {
    openssl req -x509 "${key[@]}" -days 2 -subj "/CN=logingate test authority" -keyout "$d/ca.key" -out "$d/ca.crt" &&
    openssl req -x509 "${key[@]}" -days 2 -subj "/CN=logingate stranger authority" -keyout "$d/other.key" -out "$d/other.crt" &&
    openssl req "${key[@]}" -subj "/CN=127.0.0.1" -keyout "$d/server.key" -out "$d/server.csr" &&
    printf 'subjectAltName = IP:127.0.0.1\n' > "$d/server.ext" &&
    openssl x509 -req -in "$d/server.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
      -extfile "$d/server.ext" -out "$d/server.crt"
  } >"$PG_TMP/tls.log" 2>&1 || { echo "pgserver: cannot make the certificates:" >&2; cat "$PG_TMP/tls.log" >&2; return 1; }
  chmod 600 "$d/server.key"
  [ "$(id -u)" -eq 0 ] && chown -R postgres: "$d"
  chmod 755 "$d"
  chmod 644 "$d/ca.crt" "$d/other.crt" "$d/server.crt"
}

# pg_node_init NAME: a new cluster in $PG_TMP/NAME with the run's superuser password, reachable
# with a password from every loopback address, replication included.
pg_node_init() {
  local name=$1 dir=$PG_TMP/$1
  if ! pg_as_owner "$PG_BIN/initdb" -D "$dir" -U postgres --pwfile="$PG_TMP/pwfile" \
        --auth-local=scram-sha-256 --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 \
        >"$PG_TMP/$name.initdb.log" 2>&1; then
    echo "pgserver: initdb of $name failed:" >&2; cat "$PG_TMP/$name.initdb.log" >&2; return 1
  fi
  printf 'host all all 127.0.0.0/8 scram-sha-256\nhost replication all 127.0.0.0/8 scram-sha-256\n' \
    | pg_as_owner tee -a "$dir/pg_hba.conf" >/dev/null
}

# pg_node_standby NAME PRIMARY_ADDRESS: a streaming standby of the primary, from its base backup.
pg_node_standby() {
  local name=$1 dir=$PG_TMP/$1
  # The password comes from a file: not on a command line, not in the environment of a server.
  if ! PGPASSFILE=$PG_TMP/pgpass pg_as_owner "$PG_BIN/pg_basebackup" -D "$dir" -R -X stream \
        -h "$2" -p "$PG_PORT" -U postgres -w </dev/null >"$PG_TMP/$name.basebackup.log" 2>&1; then
    echo "pgserver: the base backup for $name failed:" >&2; cat "$PG_TMP/$name.basebackup.log" >&2; return 1
  fi
}

# pg_node_start NAME ADDRESS [-c name=value...]: starts the server and remembers how, for
# pg_node_restart.
pg_node_start() {
  local name=$1
  printf '%s\n' "${@:2}" > "$PG_TMP/$name.how"
  pg_node_run "$@"
}

# pg_node_restart NAME [-c name=value...]: starts it again as before, with further settings
# for this run only.
pg_node_restart() {
  local name=$1 how=()
  mapfile -t how < "$PG_TMP/$name.how"
  pg_node_run "$name" "${how[@]}" "${@:2}"
}

pg_node_run() {
  local name=$1 address=$2; shift 2
  mkdir -p "$PG_TMP/$name.sock"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$PG_TMP/$name.sock"
  if ! pg_as_owner "$PG_BIN/pg_ctl" -D "$PG_TMP/$name" -l "$PG_TMP/$name.log" -w -t 60 \
        -o "-c listen_addresses=$address -p $PG_PORT -k $PG_TMP/$name.sock -c fsync=off $*" \
        start >/dev/null 2>&1; then
    echo "pgserver: $name did not start:" >&2; tail -n 20 "$PG_TMP/$name.log" >&2; return 1
  fi
}

pg_node_stop() {   # pg_node_stop NAME [fast|immediate]
  [ -f "$PG_TMP/$1/postmaster.pid" ] || return 0
  pg_as_owner "$PG_BIN/pg_ctl" -D "$PG_TMP/$1" -m "${2:-fast}" -w -t 60 stop >/dev/null 2>&1
}

# pgbouncer_start NAME ADDRESS SERVER_ADDRESS [POOLER]: PgBouncer in transaction mode in front of
# the server, with SCRAM for its clients; it reads each role's password from the server through
# auth_query, so that roles made after it started log in too. Before a standby, which cannot make
# the role auth_query logs in as, it shares the role of the pooler named POOLER, started before it
# on the primary (the role and its function come to the standby from there).
pgbouncer_start() {
  local name=$1 address=$2 server=$3 dir=$PG_TMP/$1
  mkdir -p "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
  if [ -n "${4:-}" ]; then
    pg_as_owner cat "$PG_TMP/$4/userlist.txt" | pg_private_file "$dir/userlist.txt"
  else
    pgbouncer_role "$server" "$dir/userlist.txt" || return 1
  fi
  pgbouncer_run "$name" "$address" "$server"
}

# pgbouncer_role SERVER_ADDRESS USERLIST: the role PgBouncer's auth_query logs in as, made on the
# server, and its password in the pooler's auth_file.
pgbouncer_role() {
  local auth_password
  auth_password="lg-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
  PGPASSFILE=$PG_TMP/pgpass pg_as_owner "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$1" \
    -p "$PG_PORT" -U postgres -d postgres -w >/dev/null <<SQL || { echo "pgserver: cannot set up the pooler's role" >&2; return 1; }
CREATE ROLE lg_pooler LOGIN PASSWORD '$auth_password';
CREATE FUNCTION public.lg_pooler_lookup(role text, OUT name text, OUT secret text)
  LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog
  AS 'SELECT rolname::text, rolpassword FROM pg_authid WHERE rolname = role AND rolcanlogin';
REVOKE ALL ON FUNCTION public.lg_pooler_lookup(text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.lg_pooler_lookup(text) TO lg_pooler;
SQL
  printf '"lg_pooler" "%s"\n' "$auth_password" | pg_private_file "$2"
}

pgbouncer_run() {   # pgbouncer_run NAME ADDRESS SERVER_ADDRESS
  local name=$1 address=$2 server=$3 dir=$PG_TMP/$1
  {
    echo "[databases]"
    echo "* = host=$server port=$PG_PORT"
    echo "[pgbouncer]"
    echo "listen_addr = $address"
    echo "listen_port = $PG_PORT"
    echo "unix_socket_dir ="
    echo "pidfile = $dir/pgbouncer.pid"
    echo "logfile = $dir/pgbouncer.log"
    echo "auth_type = ${PGBOUNCER_AUTH_TYPE:-scram-sha-256}"
    echo "auth_file = $dir/userlist.txt"
    if [ -z "${PGBOUNCER_FILE_ONLY:-}" ]; then
      echo "auth_user = lg_pooler"
      echo "auth_query = SELECT name, secret FROM public.lg_pooler_lookup(\$1)"
    fi
    echo "pool_mode = transaction"
    # A pooler whose server was away serves again a second after it is back, not fifteen.
    echo "server_login_retry = 1"
    [ -n "${PGBOUNCER_POOL_SIZE:-}" ] && echo "default_pool_size = $PGBOUNCER_POOL_SIZE"
    [ -n "${PGBOUNCER_MAX_CLIENTS:-}" ] && echo "max_client_conn = $PGBOUNCER_MAX_CLIENTS"
    [ -n "${PGBOUNCER_QUERY_WAIT_TIMEOUT:-}" ] && echo "query_wait_timeout = $PGBOUNCER_QUERY_WAIT_TIMEOUT"
  } > "$dir/pgbouncer.ini"
  if ! pg_as_owner pgbouncer -d -q "$dir/pgbouncer.ini"; then
    echo "pgserver: PgBouncer did not start:" >&2; tail -n 20 "$dir/pgbouncer.log" >&2; return 1
  fi
  local _
  for _ in $(seq 100); do
    PGPASSFILE=$PG_TMP/pgpass "$PG_BIN/pg_isready" -q -h "$address" -p "$PG_PORT" -U lg_pooler && return 0
    sleep 0.05
  done
  echo "pgserver: PgBouncer does not answer:" >&2; tail -n 20 "$dir/pgbouncer.log" >&2; return 1
}

# pgbouncer_file_start NAME ADDRESS SERVER_ADDRESS: PgBouncer with an auth_file alone, which
# starts empty and to which the tests add their roles (pgbouncer_know).
pgbouncer_file_start() {
  local dir=$PG_TMP/$1
  mkdir -p "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
  pg_private_file "$dir/userlist.txt" < /dev/null
  PGBOUNCER_FILE_ONLY=1 pgbouncer_run "$@"
}

# pgbouncer_know NAME < lines: the auth_file lines ('"role" "secret"') added to the pooler's,
# which reads them again; it has when its log says so, as its next login is served after that.
pgbouncer_know() {
  local dir=$PG_TMP/$1 before _
  cat >> "$dir/userlist.txt"
  before=$(grep -c 'got SIGHUP' "$dir/pgbouncer.log" || true)
  kill -HUP "$(cat "$dir/pgbouncer.pid")"
  for _ in $(seq 200); do
    [ "$(grep -c 'got SIGHUP' "$dir/pgbouncer.log" || true)" -gt "$before" ] && return 0
    sleep 0.05
  done
  echo "pgserver: PgBouncer $1 did not read its auth_file again" >&2; return 1
}

pgbouncer_stop() {
  local pidfile=$PG_TMP/$1/pgbouncer.pid pid _
  [ -f "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.05; done
}

# Waits until the standby has replayed everything the primary had written when it was called.
pg_wait_replayed() {   # pg_wait_replayed PRIMARY_ADDRESS STANDBY_ADDRESS
  local psql=("$PG_BIN/psql" -X -q -t -A -w -p "$PG_PORT" -U postgres -d postgres)
  local lsn _
  lsn=$(PGPASSFILE=$PG_TMP/pgpass "${psql[@]}" -h "$1" -c 'SELECT pg_current_wal_lsn()')
  for _ in $(seq 200); do
    [ "$(PGPASSFILE=$PG_TMP/pgpass "${psql[@]}" -h "$2" -c "SELECT pg_last_wal_replay_lsn() >= '$lsn'")" = t ] && return 0
    sleep 0.05
  done
  echo "pgserver: the standby on $2 did not catch up" >&2; return 1
}

pg_start() {
  local part standby= pooler= spare= standby_pooler= file_poolers=
  for part in "$@"; do
    case $part in
      standby) standby=1 ;; pooler) pooler=1 ;; spare) spare=1 ;;
      standby-pooler) standby=1 pooler=1 standby_pooler=1 ;;
      file-poolers) file_poolers=1 ;;
      *) echo "pgserver: unknown part $part" >&2; return 1 ;;
    esac
  done
  PG_BIN=$(pg_bindir) || { echo "pgserver: no PostgreSQL server installed (initdb not found)" >&2; return 1; }
  command -v python3 >/dev/null || { echo "pgserver: python3 is needed to find a free port" >&2; return 1; }
  if [ -n "$pooler$file_poolers" ] && ! command -v pgbouncer >/dev/null; then
    echo "pgserver: PgBouncer is not installed" >&2; return 1
  fi
  PG_TMP=$(mktemp -d /tmp/logingate-pg.XXXXXX)
  chmod 755 "$PG_TMP"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$PG_TMP"
  pg_free_port 127.0.0.1 127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5 127.0.0.6 127.0.0.7 ${standby_pooler:+127.0.0.8} ${file_poolers:+127.0.0.9 127.0.0.10} \
    || { echo "pgserver: no free port" >&2; return 1; }
  local password
  password="lg-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
  printf '%s\n' "$password" | pg_private_file "$PG_TMP/pwfile"
  printf '*:%s:*:postgres:%s\n' "$PG_PORT" "$password" | pg_private_file "$PG_TMP/pgpass"

  pg_make_certificates || return 1
  pg_node_init primary || return 1
  # TLS on the primary only: the spare pair is the server without it.
  pg_node_start primary 127.0.0.1 -c max_connections=100 -c ssl=on -c "ssl_cert_file=$PG_TMP/tls/server.crt" \
    -c "ssl_key_file=$PG_TMP/tls/server.key" || return 1
  export LOGINGATE_TEST_PG_HOST=127.0.0.1
  export LOGINGATE_TEST_PG_CA=$PG_TMP/tls/ca.crt LOGINGATE_TEST_PG_OTHER_CA=$PG_TMP/tls/other.crt
  export LOGINGATE_TEST_PG_PORT=$PG_PORT
  export LOGINGATE_TEST_PG_USER=postgres
  export LOGINGATE_TEST_PG_PASSWORD=$password
  if [ -n "$standby" ]; then
    pg_node_standby standby 127.0.0.1 || return 1
    pg_node_start standby 127.0.0.2 -c max_connections=100 || return 1
    export LOGINGATE_TEST_PG_STANDBY_HOST=127.0.0.2
  fi
  if [ -n "$pooler" ]; then
    pgbouncer_start pooler 127.0.0.3 127.0.0.1 || return 1
    export LOGINGATE_TEST_PGBOUNCER_HOST=127.0.0.3
  fi
  if [ -n "$standby_pooler" ]; then
    # The pooler's role reaches the standby through replication.
    pg_wait_replayed 127.0.0.1 127.0.0.2 || return 1
    pgbouncer_start standby-pooler 127.0.0.8 127.0.0.2 pooler || return 1
    export LOGINGATE_TEST_PGBOUNCER_STANDBY_HOST=127.0.0.8
  fi
  if [ -n "$spare" ]; then
    # Ten slots, three of them kept for superusers: seven for the roles of the tests.
    pg_node_init spare || return 1
    pg_node_start spare 127.0.0.4 -c max_connections=10 -c superuser_reserved_connections=3 || return 1
    pg_node_standby spare-standby 127.0.0.4 || return 1
    pg_node_start spare-standby 127.0.0.5 -c max_connections=10 -c superuser_reserved_connections=3 || return 1
    PGBOUNCER_MAX_CLIENTS=4 pgbouncer_start spare-pooler 127.0.0.6 127.0.0.4 || return 1
    pg_wait_replayed 127.0.0.4 127.0.0.5 || return 1
    pgbouncer_start spare-standby-pooler 127.0.0.7 127.0.0.5 spare-pooler || return 1
    export LOGINGATE_TEST_PGBOUNCER_SPARE_HOST=127.0.0.6 LOGINGATE_TEST_PGBOUNCER_SPARE_STANDBY_HOST=127.0.0.7
    export LOGINGATE_TEST_PG_SPARE_HOST=127.0.0.4
    export LOGINGATE_TEST_PG_SPARE_STANDBY_HOST=127.0.0.5
    export LOGINGATE_TEST_PG_CONTROL="bash $(realpath "${BASH_SOURCE[0]}") $PG_TMP"
  fi
  if [ -n "$file_poolers" ]; then
    if [ -n "$spare" ]; then
      PGBOUNCER_QUERY_WAIT_TIMEOUT=10 pgbouncer_file_start file-spare-pooler 127.0.0.9 127.0.0.4 || return 1
      export LOGINGATE_TEST_PGBOUNCER_FILE_SPARE_HOST=127.0.0.9
    fi
    PGBOUNCER_AUTH_TYPE=md5 pgbouncer_file_start md5-pooler 127.0.0.10 127.0.0.1 || return 1
    export LOGINGATE_TEST_PGBOUNCER_MD5_HOST=127.0.0.10
    export LOGINGATE_TEST_PG_CONTROL="bash $(realpath "${BASH_SOURCE[0]}") $PG_TMP"
  fi
  if [ -n "$standby" ]; then pg_wait_replayed 127.0.0.1 127.0.0.2 || return 1; fi
  echo "pgserver: PostgreSQL on 127.0.0.1:$PG_PORT${standby:+, standby on 127.0.0.2}${pooler:+, PgBouncer on 127.0.0.3}${standby_pooler:+ and before the standby on 127.0.0.8}${spare:+, spare pair on 127.0.0.4 and 127.0.0.5 with PgBouncer on 127.0.0.6 and 127.0.0.7}${file_poolers:+, PgBouncers with an auth_file alone on ${spare:+127.0.0.9 and }127.0.0.10} (in $PG_TMP)" >&2
}

pg_stop() {
  [ -n "${PG_TMP:-}" ] || return 0
  pgbouncer_stop standby-pooler
  pgbouncer_stop pooler
  pgbouncer_stop spare-pooler
  pgbouncer_stop spare-standby-pooler
  pgbouncer_stop file-spare-pooler
  pgbouncer_stop md5-pooler
  local name
  for name in spare-standby spare standby primary; do pg_node_stop "$name" fast || pg_node_stop "$name" immediate; done
  rm -rf "$PG_TMP"
  unset PG_TMP
  pg_release_port
}

# Lets this run's port go (pg_free_port's lock), once its servers are stopped.
pg_release_port() {
  [ -n "${PG_PORT_LOCK_FD:-}" ] || return 0
  exec {PG_PORT_LOCK_FD}>&-
  unset PG_PORT_LOCK_FD
}

# Run as a command: the tests' control of the spare pair.
#   pgserver.sh DIR stop NAME [fast|immediate]
#   pgserver.sh DIR start NAME [-c name=value...]
#   pgserver.sh DIR replayed PRIMARY_ADDRESS STANDBY_ADDRESS
#   pgserver.sh DIR know POOLER < lines
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  PG_TMP=$1 PG_BIN=$(pg_bindir)
  PG_PORT=$(awk -F: 'NR == 1 { print $2 }' "$PG_TMP/pgpass")
  case $2 in
    stop) pg_node_stop "$3" "${4:-fast}" ;;
    start) pg_node_restart "$3" "${@:4}" ;;
    replayed) pg_wait_replayed "$3" "$4" ;;
    know) pgbouncer_know "$3" ;;
    *) echo "pgserver: unknown command $2" >&2; exit 2 ;;
  esac
fi
