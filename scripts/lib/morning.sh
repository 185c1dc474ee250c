# A university's morning, for scripts/bench morning [--interval MS] [STUDENTS...]: classes of 40
# desks, each class's logins spread over 2 s; a new class every 1.2 s up to 10,000 students (a
# school's five minutes), and for more, as often as five minutes take (every 0.12 s for 100,000).
# A primary and two streaming standbys, each behind a PgBouncer of its own; every desk names the
# three poolers with target_session_attrs = prefer-standby and load_balance_hosts = random, and
# the primary is stopped with `-m immediate` when half the students have started (its pooler
# stays up without a server). Ours first, each login as a desk makes it (bench/desk_probe starts
# the lookup's helper, logingate-verify, and hands it the pair on a pipe), then the libpq floor
# with the same arrivals and host order rule, each from a fresh state. Every login is a process
# of its own, started on time by bench/morning.
#
# Sourced by scripts/bench after the Release build, with $root and $bin set; call
# morning_run STUDENTS [INTERVAL_MS [TABLE_FILE]]: TABLE_FILE gets the morning's one summary
# line, for a table of sizes.

morning_class=40 morning_spread_ms=2000 morning_window_s=30
# The second standby and its pooler, beside pgserver.sh's primary, standby and their poolers.
morning_standby2=127.0.0.9 morning_pool3=127.0.0.10

# The class interval of a morning of STUDENTS: a school's 1.2 s up to 10,000 students; beyond,
# five minutes for all of them.
morning_interval() { awk -v n="$1" 'BEGIN { printf "%d", (n <= 10000 ? 1200 : int(12000000 / n + 0.5)) }'; }

morning_run() {
  local students=$1
  morning_interval_ms=${2:-$(morning_interval "$students")}
  local table_file=${3:-}
  local classes=$(( (students + morning_class - 1) / morning_class ))
  # The run's bound: the arrivals, and ten seconds past them (5 min 10 s for 10,000 students).
  local bound_s=$(( classes * morning_interval_ms / 1000 + 10 ))
  morning_work=$(mktemp -d /tmp/logingate-morning.XXXXXX)
  morning_driver=
  morning_helper=$(find "$bin/src" -name logingate-verify -type f -perm -u+x 2>/dev/null | head -n 1)
  if [ -z "$morning_helper" ]; then
    echo "morning: the lookup's helper (logingate-verify) is not in the build $bin" >&2; return 1
  fi
  source scripts/lib/pgserver.sh
  trap morning_cleanup EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
  # Four server connections behind each pooler, and room for every desk waiting at once.
  export PGBOUNCER_POOL_SIZE=4 PGBOUNCER_MAX_CLIENTS=500
  pg_start standby-pooler
  # psql and the floor read the password from the environment, never from a command line.
  export PGPASSWORD=$LOGINGATE_TEST_PG_PASSWORD
  local port=$LOGINGATE_TEST_PG_PORT
  morning_pools=("$LOGINGATE_TEST_PGBOUNCER_HOST" "$LOGINGATE_TEST_PGBOUNCER_STANDBY_HOST" "$morning_pool3")
  morning_servers=("$LOGINGATE_TEST_PG_HOST" "$LOGINGATE_TEST_PG_STANDBY_HOST" "$morning_standby2")
  morning_start_standby2 || return 1
  local hosts
  hosts=$(IFS=,; echo "${morning_pools[*]}")
  cat > "$morning_work/aliases.ini" <<INI
[school]
driver = postgresql
host = 127.0.0.1
port = $port
dbname = postgres
user = postgres
password = $LOGINGATE_TEST_PG_PASSWORD
sslmode = disable
; What every desk has: the three poolers, a standby's first where one answers, in a random
; order for each login, and the default deadline of 5 s. The helper looks up in the gate's alias.
[book]
driver = postgresql
host = $hosts
port = $port
dbname = postgres
user = postgres
password = $LOGINGATE_TEST_PG_PASSWORD
sslmode = disable
target_session_attrs = prefer-standby
load_balance_hosts = random
INI
  export LOGINGATE_ALIASES=$morning_work/aliases.ini
  echo "making the school's $students students ..." >&2
  {
    echo '姓名,学生证号,等级'
    seq 1 "$students" | awk '{ printf "user%d,%08d,%d\n", $1, $1, $1 % 10 }'
  } > "$morning_work/students.csv"
  "$bin/tools/logingate-db/logingate-db" init school >/dev/null
  "$bin/tools/logingate-db/logingate-db" import "$morning_work/students.csv" school >/dev/null
  pg_wait_replayed "${morning_servers[0]}" "${morning_servers[1]}"
  pg_wait_replayed "${morning_servers[0]}" "${morning_servers[2]}"

  echo "the morning: $students students in $classes classes of $morning_class, each over $((morning_spread_ms / 1000)) s, a class every $(awk -v i="$morning_interval_ms" 'BEGIN { print i / 1000 }') s; the primary stopped (-m immediate) after $((students / 2)) starts; machine: $(nproc) cores"
  morning_ready
  morning_phase ours "$bin/bench/desk_probe" "$morning_helper" '{}'
  # A morning stopped before its half (see morning_phase) left the primary running.
  if [ ! -f "$PG_TMP/primary/postmaster.pid" ]; then
    echo "starting the primary again ..." >&2
    pg_node_restart primary
  fi
  morning_ready
  # libpq's connect_timeout is for each host; 5 s, as the desks' deadline. libpq 15 has no
  # load_balance_hosts: the floor shuffles the list itself for each lookup (-r).
  PGCONNECT_TIMEOUT=5 PGTARGETSESSIONATTRS=prefer-standby \
    morning_phase floor "$bin/bench/floor_pg_lookup" -r "$hosts" "$port" postgres postgres 1 'user{}'
  morning_report "$students" "$bound_s" "$table_file"
}

# The second standby, streaming from the primary, and its pooler, set up as pgserver.sh sets up
# the first.
morning_start_standby2() {
  if ! python3 - "$PG_PORT" "$morning_standby2" "$morning_pool3" <<'PY'
import socket, sys
for address in sys.argv[2:]:
    s = socket.socket()
    s.bind((address, int(sys.argv[1])))
    s.close()
PY
  then
    echo "morning: port $PG_PORT is taken on $morning_standby2 or $morning_pool3" >&2; return 1
  fi
  pg_node_standby standby2 "${morning_servers[0]}" || return 1
  pg_node_start standby2 "$morning_standby2" -c max_connections=100 || return 1
  pg_wait_replayed "${morning_servers[0]}" "$morning_standby2" || return 1
  pgbouncer_start standby2-pooler "$morning_pool3" "$morning_standby2" pooler || return 1
}

morning_cleanup() {
  if [ -n "$morning_driver" ]; then
    # It ends the lookups still running, by their pids, then itself.
    kill -TERM "$morning_driver" 2>/dev/null
    wait "$morning_driver" 2>/dev/null
  fi
  if [ -n "${PG_TMP:-}" ]; then
    pgbouncer_stop standby2-pooler
    pg_node_stop standby2 fast || pg_node_stop standby2 immediate
  fi
  pg_stop
  rm -rf "$morning_work"
}

# Waits until both standbys stream from the primary and have replayed all of it, and the three
# poolers answer a query through a server: the state each side of the morning starts from.
morning_ready() {
  local primary=${morning_servers[0]} standby
  morning_until 60 "both standbys streaming from the primary" \
    morning_query "$primary" "SELECT count(*) >= 2 FROM pg_stat_replication WHERE state = 'streaming'"
  for standby in "${morning_servers[@]:1}"; do pg_wait_replayed "$primary" "$standby"; done
  # A pooler whose server went away refuses logins for its server_login_retry first.
  local pool
  for pool in "${morning_pools[@]}"; do morning_until 60 "a query through the pooler on $pool" morning_query "$pool" 'SELECT true'; done
  morning_until 60 "end of the connections at the poolers" morning_poolers_idle "${morning_pools[@]}"
}

# The scans of user_info that each server made (primary, standby, second standby), from its
# own statistics: each answered lookup reads the table once, on the server that answered it,
# and nothing else of a morning reads it. A server that does not answer counts "-".
morning_scans() {
  local server
  for server in "$@"; do
    psql -X -q -t -A -w -h "$server" -p "$LOGINGATE_TEST_PG_PORT" -U postgres -d postgres -c \
      "SELECT coalesce(seq_scan, 0) + coalesce(idx_scan, 0) FROM pg_catalog.pg_stat_user_tables WHERE relid = 'public.user_info'::regclass" \
      2>/dev/null || echo -
  done | paste -sd ' '
}

morning_query() {   # morning_query ADDRESS SQL: succeeds when the query answers "t"
  [ "$(psql -X -q -t -A -w -h "$1" -p "$LOGINGATE_TEST_PG_PORT" -U postgres -d postgres -c "$2" 2>/dev/null)" = t ]
}

morning_until() {   # morning_until SECONDS WHAT COMMAND...: polls COMMAND until it succeeds
  local seconds=$1 what=$2; shift 2
  local deadline=$(( $(date +%s) + seconds ))
  until "$@"; do
    if [ "$(date +%s)" -ge "$deadline" ]; then
      echo "morning: no $what after $seconds s" >&2
      MORNING_SAY=1 "$@"
      return 1
    fi
    sleep 0.2
  done
}

# morning_phase NAME PROGRAM ARGS...: one morning, the primary stopped halfway. Leaves the
# driver's figures in $morning_work/NAME.out, the lookups' errors in NAME.errors, in
# NAME.connections the number of connections the three poolers took and how many of them got as
# far as logging in, and in NAME.scans each server's scans of user_info before the morning, at
# the stop and after it (the primary's last count is the one at the stop).
morning_phase() {
  local name=$1; shift
  local logs=("$PG_TMP/pooler/pgbouncer.log" "$PG_TMP/standby-pooler/pgbouncer.log" "$PG_TMP/standby2-pooler/pgbouncer.log")
  local from=() log
  for log in "${logs[@]}"; do from+=("$(stat -c %s "$log")"); done
  echo "the morning, $name ..." >&2
  # Other work on the machine takes its processors from the desks: the report says how much,
  # as the share of the last 10 s in which something waited for a processor (the kernel's
  # pressure figure; the 1-minute load average where there is none, which still counts the
  # previous morning's queue).
  if [ -r /proc/pressure/cpu ]; then
    awk '$1 == "some" { sub("avg10=", "", $2); print $2 "%"; exit }' /proc/pressure/cpu
  else
    echo "load $(cut -d ' ' -f 1 /proc/loadavg)"
  fi > "$morning_work/$name.load"
  morning_scans "${morning_servers[@]}" > "$morning_work/$name.scans"
  # The fault: each server's count of scans (an immediate stop loses the primary's), the
  # standbys' read beside the primary's, and the primary stopped as soon as its own is read.
  cat > "$morning_work/$name.fault" <<SH
source $(printf '%q' "$root/scripts/lib/morning.sh")
export LOGINGATE_TEST_PG_PORT=$LOGINGATE_TEST_PG_PORT
morning_scans $(printf '%q ' "${morning_servers[@]:1}") > $(printf '%q' "$morning_work/$name.fault.standbys") &
primary=\$(morning_scans $(printf '%q' "${morning_servers[0]}"))
bash $(printf '%q' "$root/scripts/lib/pgserver.sh") $(printf '%q' "$PG_TMP") stop primary immediate
status=\$?
wait
echo "\$primary \$(cat $(printf '%q' "$morning_work/$name.fault.standbys"))" >> $(printf '%q' "$morning_work/$name.scans")
exit \$status
SH
  # More than 400 desks' processes alive at once would only slow each other down (and take
  # gigabytes): the driver stops the morning there.
  "$bin/bench/morning" -n "$students" -c "$morning_class" -s "$morning_spread_ms" -i "$morning_interval_ms" \
    -W "$morning_window_s" -m 400 -e "$morning_work/$name.errors" -f "bash $morning_work/$name.fault" \
    -w "pooler=$(cat "$PG_TMP/pooler/pgbouncer.pid")" -w "standby-pooler=$(cat "$PG_TMP/standby-pooler/pgbouncer.pid")" \
    -w "standby2-pooler=$(cat "$PG_TMP/standby2-pooler/pgbouncer.pid")" \
    -w "primary=$(head -n 1 "$PG_TMP/primary/postmaster.pid")" -w "standby=$(head -n 1 "$PG_TMP/standby/postmaster.pid")" \
    -w "standby2=$(head -n 1 "$PG_TMP/standby2/postmaster.pid")" \
    -- "$@" > "$morning_work/$name.out" &
  morning_driver=$!
  local status=0
  wait "$morning_driver" || status=$?
  morning_driver=
  if [ "$status" != 0 ]; then
    echo "morning: the driver failed ($status):" >&2; cat "$morning_work/$name.out" >&2; tail -n 5 "$morning_work/$name.errors" >&2
    return 1
  fi
  if [ -z "$(morning_figure "$name" stopped)" ] && [ "$(morning_figure "$name" fault_command_ms 2)" != 0 ]; then
    echo "morning: the primary did not stop:" >&2; tail -n 5 "$morning_work/$name.errors" >&2; return 1
  fi
  # A pooler notices that a desk waiting for a server has gone only when it hands it one or its
  # query_wait_timeout (120 s) ends the wait: only then has it logged every connection.
  echo "waiting for the poolers to let go of the desks that stopped waiting (up to 3 min) ..." >&2
  morning_until 180 "end of the desks' connections at the poolers" morning_poolers_idle "${morning_pools[@]}"
  local i
  for i in "${!logs[@]}"; do morning_connections "${logs[i]}" "${from[i]}"; done > "$morning_work/$name.connections"
  # A server's backend reports its counts when it has been idle for a while (10 s): the last
  # counts are read once they account for every answered lookup, or after 30 s as they are.
  [ "$(wc -l < "$morning_work/$name.scans")" = 2 ] || echo "- - -" >> "$morning_work/$name.scans"
  morning_until 30 "statistics for every answered lookup" \
    morning_scans_cover "$name" "$(morning_figure "$name" answered)" || true
  tail -n 1 "$morning_work/$name.scans.last" >> "$morning_work/$name.scans"
}

# morning_scans_cover SIDE ANSWERED: reads the servers' counts again into SIDE.scans.last, and
# succeeds when the scans since the start (the primary's until the stop) are as many as the
# answered lookups.
morning_scans_cover() {
  morning_scans "${morning_servers[@]}" >> "$morning_work/$1.scans.last"
  { cat "$morning_work/$1.scans"; tail -n 1 "$morning_work/$1.scans.last"; } | awk -v answered="$2" '
    { for (i = 1; i <= 3; ++i) v[NR, i] = $i }
    END {
      if (v[1, 1] == "-" || v[2, 1] == "-") exit 1
      total = v[2, 1] - v[1, 1]
      for (i = 2; i <= 3; ++i) { if (v[3, i] == "-" || v[1, i] == "-") exit 1; total += v[3, i] - v[1, i] }
      exit !(total >= answered)
    }'
}

# Succeeds when no pooler on these addresses holds a client's connection open: none waiting to
# be taken, none taken, none that the client closed and the pooler has not (/proc/net/tcp).
morning_poolers_idle() {
  local address a b c d local_addresses=()
  for address in "$@"; do
    IFS=. read -r a b c d <<< "$address"
    local_addresses+=("$(printf '%02X%02X%02X%02X:%04X' "$d" "$c" "$b" "$a" "$LOGINGATE_TEST_PG_PORT")")
  done
  awk -v list="${local_addresses[*]}" '
    BEGIN { n = split(list, l, " "); for (i = 1; i <= n; ++i) ours[l[i]] = 1 }
    ($2 in ours) && ($4 == "01" || $4 == "03" || $4 == "08") { open_ones++; states[$2 " state " $4]++ }
    END {
      if (ENVIRON["MORNING_SAY"] != "")
        for (s in states) printf "morning: %d connections at %s (of /proc/net/tcp)\n", states[s], s > "/dev/stderr"
      exit open_ones > 0
    }' /proc/net/tcp
}

# morning_connections LOG FROM_BYTE: the client connections a pooler logged after the byte, and
# how many of them logged in. A connection that logs in says so; one turned away before it
# (a pooler without its server does that) is seen only as it closes; and one that logged in
# is not always seen closing. A client's connection is known by the pooler's slot and the
# client's address, which a later connection may have again once the first has closed.
morning_connections() {
  tail -c +"$(( $2 + 1 ))" "$1" | awk '
    match($0, / C-0x[0-9a-f]+: [^ ]*@[0-9.:]+ /) {
      split(substr($0, RSTART + 1, RLENGTH - 2), part, " ")
      key = part[1] " " substr(part[2], index(part[2], "@"))
      if ($0 ~ / login attempt: /) { connections++; logins++; open[key] = 1 }
      else if ($0 ~ / closing because: /) { if (!open[key]) connections++; delete open[key] }
    }
    END { print connections + 0, logins + 0 }'
}

# morning_verdicts FIGURE...: "all ok", or the figures that were over.
morning_verdicts() {
  if [ $# = 0 ]; then echo "all ok"; return; fi
  local list=$1; shift
  while [ $# -gt 0 ]; do list+=", $1"; shift; done
  echo "over: $list"
}

morning_figure() {   # morning_figure SIDE KEY [FIELD]: one figure of the driver's output
  awk -v k="$2" -v f="${3:-1}" '$1 == k { print $(f + 1); exit }' "$morning_work/$1.out"
}

morning_per() { awk -v c="$1" -v a="$2" 'BEGIN { if (a > 0) printf "%.2f", c / a; else print "n/a" }'; }

morning_report() {
  local students=$1 bound_s=$2 table_file=${3:-} side
  local -A v
  for side in ours floor; do
    local key field
    for key in answered refused killed span_s rate driver_cpu lookups_cpu stopped; do v[$side.$key]=$(morning_figure $side $key); done
    v[$side.alive]=$(morning_figure $side stopped 2)
    for field in 1 2 3 4; do
      v[$side.all$field]=$(morning_figure $side all $field)
      v[$side.lag$field]=$(morning_figure $side lag $field)
      v[$side.fork$field]=$(morning_figure $side fork_us $field)
    done
    v[$side.lookup_ms]=$(morning_figure $side lookups_cpu 2)
    v[$side.stop_ms]=$(morning_figure $side fault_command_ms)
    for field in 1 2 3 4 5 6 7; do v[$side.fault$field]=$(morning_figure $side fault $field); done
    for key in pooler standby-pooler standby2-pooler primary standby standby2 machine; do
      v[$side.cpu.$key]=$(awk -v k="$key" '$1 == "cpu" && $2 == k { print $3 "% (mean " $4 "%)"; exit }' "$morning_work/$side.out")
    done
    # Processor time over the run, in core-seconds: the desks' processes (the helper with each
    # of ours), and the servers' and poolers' (from their mean share of a core).
    v[$side.desks_s]=$(awk -v p="${v[$side.lookups_cpu]}" -v s="${v[$side.span_s]}" 'BEGIN { printf "%.1f", p * s / 100 }')
    v[$side.servers_s]=$(awk -v s="${v[$side.span_s]}" '$1 == "cpu" && $2 != "machine" { t += $4 } END { printf "%.1f", t * s / 100 }' "$morning_work/$side.out")
    read -r "v[$side.connections]" "v[$side.logins]" <<< "$(awk '{ c += $1; l += $2 } END { print c + 0, l + 0 }' "$morning_work/$side.connections")"
    # Each server's share of the answered lookups: while all were up (from the start to the
    # stop), and after the stop (the standbys').
    read -r "v[$side.up0]" "v[$side.up1]" "v[$side.up2]" "v[$side.after1]" "v[$side.after2]" <<< "$(awk '
      { for (i = 1; i <= 3; ++i) v[NR, i] = $i }
      function share(x, t) { return (x == "-" || t <= 0) ? "-" : sprintf("%.1f", 100 * x / t) }
      END {
        for (i = 1; i <= 3; ++i) up[i] = (v[1, i] == "-" || v[2, i] == "-") ? "-" : v[2, i] - v[1, i]
        for (i = 2; i <= 3; ++i) after[i] = (v[2, i] == "-" || v[3, i] == "-") ? "-" : v[3, i] - v[2, i]
        t = 0; for (i = 1; i <= 3; ++i) if (up[i] != "-") t += up[i]
        a = 0; for (i = 2; i <= 3; ++i) if (after[i] != "-") a += after[i]
        print share(up[1], t), share(up[2], t), share(up[3], t), share(after[2], a), share(after[3], a)
      }' "$morning_work/$side.scans")"
    v[$side.load]=$(cat "$morning_work/$side.load")
    # No answer, no times.
    if [ "${v[$side.answered]}" = 0 ]; then for field in 1 2 3 4; do v[$side.all$field]=-; done; fi
    if [ -z "${v[$side.fault1]}" ]; then for field in 1 2 3 4 5 6 7; do v[$side.fault$field]=-; done; v[$side.stop_ms]=-; fi
    if [ "${v[$side.fault2]}" = 0 ]; then for field in 4 5 6 7; do v[$side.fault$field]=-; done; fi
    v[$side.per_answer]=$(morning_per "${v[$side.connections]}" "${v[$side.answered]}")
    v[$side.logins_per_answer]=$(morning_per "${v[$side.logins]}" "${v[$side.answered]}")
  done
  row() { printf '%-50s %18s %18s\n' "$1" "$2" "$3"; }
  echo
  echo "ours: bench/desk_probe starting logingate-verify, a login as the window makes it; floor: bench/floor_pg_lookup, libpq alone with the same host list in a random order for each lookup, prefer-standby, and connect_timeout 5 s for each host"
  row "" ours floor
  row "answered" "${v[ours.answered]}" "${v[floor.answered]}"
  row "refused" "${v[ours.refused]}" "${v[floor.refused]}"
  row "  of them killed (no answer in 60 s, or stopped)" "${v[ours.killed]}" "${v[floor.killed]}"
  row "start to answer, p50 / p95 (ms)" "${v[ours.all1]} / ${v[ours.all2]}" "${v[floor.all1]} / ${v[floor.all2]}"
  row "start to answer, p99 / max (ms)" "${v[ours.all3]} / ${v[ours.all4]}" "${v[floor.all3]} / ${v[floor.all4]}"
  row "the stop of the primary took (ms, its counts read first)" "${v[ours.stop_ms]}" "${v[floor.stop_ms]}"
  row "the $morning_window_s s after the stop began: started" "${v[ours.fault1]}" "${v[floor.fault1]}"
  row "  answered / refused" "${v[ours.fault2]} / ${v[ours.fault3]}" "${v[floor.fault2]} / ${v[floor.fault3]}"
  row "  start to answer, p50 / p95 (ms)" "${v[ours.fault4]} / ${v[ours.fault5]}" "${v[floor.fault4]} / ${v[floor.fault5]}"
  row "  start to answer, p99 / max (ms)" "${v[ours.fault6]} / ${v[ours.fault7]}" "${v[floor.fault6]} / ${v[floor.fault7]}"
  row "answered lookups per second" "${v[ours.rate]}" "${v[floor.rate]}"
  row "the run, first start to last end (s)" "${v[ours.span_s]}" "${v[floor.span_s]}"
  row "answered by each server's pooler while all were up" "" ""
  row "  primary / standby / standby 2 (%)" "${v[ours.up0]} / ${v[ours.up1]} / ${v[ours.up2]}" "${v[floor.up0]} / ${v[floor.up1]} / ${v[floor.up2]}"
  row "  after the stop: standby / standby 2 (%)" "${v[ours.after1]} / ${v[ours.after2]}" "${v[floor.after1]} / ${v[floor.after2]}"
  row "connection attempts at the poolers" "${v[ours.connections]}" "${v[floor.connections]}"
  row "  per answered lookup" "${v[ours.per_answer]}" "${v[floor.per_answer]}"
  row "  that logged in, per answered lookup" "${v[ours.logins_per_answer]}" "${v[floor.logins_per_answer]}"
  echo "peak processor time, % of one core, busiest second (and mean):"
  for key in pooler standby-pooler standby2-pooler primary standby standby2; do row "  $key" "${v[ours.cpu.$key]}" "${v[floor.cpu.$key]}"; done
  row "  the lookups themselves (mean)" "${v[ours.lookups_cpu]}%" "${v[floor.lookups_cpu]}%"
  row "    processor time of one lookup (ms)" "${v[ours.lookup_ms]}" "${v[floor.lookup_ms]}"
  # The desks share this machine's processors with the poolers and servers, as real desks do not.
  local rate demand_ours demand_floor
  rate=$(awk -v c=$morning_class -v i="$morning_interval_ms" 'BEGIN { printf "%.1f", c * 1000 / i }')
  demand_ours=$(awk -v r="$rate" -v m="${v[ours.lookup_ms]}" -v n="$(nproc)" 'BEGIN { printf "%.2f of %d", r * m / 1000, n }')
  demand_floor=$(awk -v r="$rate" -v m="${v[floor.lookup_ms]}" -v n="$(nproc)" 'BEGIN { printf "%.2f of %d", r * m / 1000, n }')
  row "    at $rate arrivals a second (cores)" "$demand_ours" "$demand_floor"
  row "  the whole machine, % of all cores" "${v[ours.cpu.machine]}" "${v[floor.cpu.machine]}"
  row "processor time over the run (core-seconds)" "" ""
  row "  the desks' processes" "${v[ours.desks_s]}" "${v[floor.desks_s]}"
  row "  the servers and the poolers" "${v[ours.servers_s]}" "${v[floor.servers_s]}"
  row "  waiting for a processor, 10 s before it" "${v[ours.load]}" "${v[floor.load]}"
  echo "the driver: starts late against the timetable by p50 / p99 / max, and its own processor time:"
  row "  lag (ms)" "${v[ours.lag1]} / ${v[ours.lag3]} / ${v[ours.lag4]}" "${v[floor.lag1]} / ${v[floor.lag3]} / ${v[floor.lag4]}"
  row "  a fork, p50 / p99 (µs)" "${v[ours.fork1]} / ${v[ours.fork3]}" "${v[floor.fork1]} / ${v[floor.fork3]}"
  row "  driver (% of one core)" "${v[ours.driver_cpu]}" "${v[floor.driver_cpu]}"
  for side in ours floor; do
    [ -s "$morning_work/$side.errors" ] || continue
    echo "what $side's lookups said on standard error, the most frequent lines (count, line):"
    # awk reads to the end, where head would stop the pipe early and fail it.
    sort "$morning_work/$side.errors" | uniq -c | sort -rn | awk 'NR <= 3' | cut -c 1-160
  done
  for side in ours floor; do
    [ -n "${v[$side.stopped]}" ] || continue
    echo "note: $side's morning was stopped after ${v[$side.stopped]} starts, with ${v[$side.alive]} lookups alive at once; the rest count as refused"
  done
  # A driver that fell behind spread the load more kindly than the timetable asks.
  awk -v l="${v[ours.lag4]}" -v m="${v[floor.lag4]}" 'BEGIN { if (l > 100 || m > 100) print "note: the driver started lookups more than 100 ms late; the machine was short of processor time" }'

  echo
  echo "summary:"
  # A figure that could not be measured ("-", "n/a") is over.
  verdict() { awk -v a="$1" -v t="$2" 'BEGIN { print (a ~ /^[0-9.]+$/ && a + 0 <= t + 0) ? "ok" : "over" }'; }
  within() { awk -v a="$1" -v lo="$2" -v hi="$3" 'BEGIN { print (a ~ /^[0-9.]+$/ && a + 0 >= lo && a + 0 <= hi) ? "ok" : "over" }'; }
  local over=() ratio run_verdict share_verdict
  line() {   # line FIGURE VALUE TARGET VERDICT [SHORT NAME for the table]
    printf '%-48s %10s  target %-9s %s\n' "$1" "$2" "$3" "$4"
    [ "$4" = ok ] || over+=("${5:-$1}")
  }
  line "morning, ours refused" "${v[ours.refused]}" "0" "$(verdict "${v[ours.refused]}" 0)" refused
  line "morning, p99 start to answer (ms)" "${v[ours.all3]}" "<= 1000" "$(verdict "${v[ours.all3]}" 1000)" p99
  line "morning, p99 in the $morning_window_s s after the stop (ms)" "${v[ours.fault6]}" "<= 2000" \
    "$(verdict "${v[ours.fault6]}" 2000)" "p99 after the stop"
  share_verdict=$( [ "$(within "${v[ours.up1]}" 40 60)" = ok ] && [ "$(within "${v[ours.up2]}" 40 60)" = ok ] && echo ok || echo over)
  line "morning, each standby's pooler's share, all up (%)" "${v[ours.up1]} / ${v[ours.up2]}" "50 ± 10" "$share_verdict" shares
  line "morning, connection attempts per answered lookup" "${v[ours.per_answer]}" "<= 1.5" "$(verdict "${v[ours.per_answer]}" 1.5)" connections
  ratio=$(awk -v a="${v[ours.all3]}" -v b="${v[floor.all3]}" 'BEGIN { if (a ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ && b > 0) printf "%.3f", a / b; else print "n/a" }')
  line "morning, answered p99 / the floor's" "$ratio" "<= 1.3" "$(verdict "$ratio" 1.3)" "p99 / floor"
  # A morning stopped short did not keep up with the arrivals, however short it was.
  if [ -n "${v[ours.stopped]}" ]; then run_verdict=over; else run_verdict=$(verdict "${v[ours.span_s]}" "$bound_s"); fi
  line "morning, the run (s)" "${v[ours.span_s]}" "<= $bound_s" "$run_verdict" run
  printf '%-48s %10s  (reported as it is)\n' "morning, the floor refused" "${v[floor.refused]}"
  # The lookups that the stop catches in flight each pay the lost pooler's share of the
  # deadline: in a small school they alone are the p99.
  [ "$students" -ge 1000 ] || echo "note: below 1,000 students the p99 figures are the few lookups that the stop caught (each waits its pooler's share of the 5 s deadline); their targets are for a school of 1,000 or more"
  # One line for a table of sizes: where the targets begin to fail.
  if [ -n "$table_file" ]; then
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s / %s\t%s\t%s\t%s\n' "$students" "$morning_interval_ms" "${v[ours.refused]}" \
      "${v[ours.all3]}" "${v[ours.fault6]}" "$ratio" "${v[ours.span_s]} (<= $bound_s)" "${v[ours.per_answer]}" \
      "${v[ours.up1]}" "${v[ours.up2]}" "${v[ours.desks_s]}" "${v[ours.lag3]}" \
      "$(morning_verdicts "${over[@]}")" >> "$table_file"
  fi
}
