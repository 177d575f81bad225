# Restarts, drains and the access log under load: sourced by tests/load/run inside its network
# namespace, with its $mode, $work, $server_binary, $client_cpus and record(). Every phase runs
# the server with --workers 4 from a copy of the binary of its own, so that a new build can be
# installed at that path (renamed into place, as install(1) does) while it runs.
#
#   restart baseline   wrk for a while with no restart: the rate to compare with
#   restart wrk        wrk while SIGHUP comes every few seconds, a new binary installed half way:
#                      no socket error, no answer but 2xx, and the workers run the new file
#   restart h2load     the same with h2load --h1
#   abandoned upgrade  wrk while an upgrade is given up (a new worker is stopped before it can
#                      report ready): the new workers that served drain, no socket error
#   hup then quit      wrk while SIGQUIT follows SIGHUP by 10 ms, a second copy on the port: the
#                      upgrade ends quietly, no socket error, the master exits 0
#   handover           a second copy started on the port, then SIGQUIT to the first: no error
#                      (net.ipv4.tcp_migrate_req moves the first copy's queued connections)
#   access log         h2load sends a fixed number of requests: one well-formed line for each

if [ "$mode" = short ]; then
  restart_seconds=6; restart_every=1; log_requests=20000
else
  restart_seconds=20; restart_every=2; log_requests=200000
fi
restart_workers=4
restart_connections=50
# The master and its workers share up to four CPUs of their own; the clients keep theirs.
if [ "$(nproc)" -ge 12 ]; then restart_cpus=10-13; else restart_cpus=0-$(( $(nproc) - 1 )); fi

restart_dir=$work/restarts
mkdir -p "$restart_dir"
restart_binary=$restart_dir/http_server
sysctl -q -w net.ipv4.tcp_migrate_req=1

install_restart_binary() {
  cp "$server_binary" "$restart_binary.new" && mv -f "$restart_binary.new" "$restart_binary"
}

# Starts a master with its workers from the installed copy; its pid in $1's variable name.
start_master() {
  local var=$1 label=$2; shift 2
  (
    for fd in /proc/self/fd/*; do
      fd=${fd##*/}
      [ "$fd" -gt 2 ] 2>/dev/null && eval "exec $fd>&-" 2>/dev/null || true
    done
    exec taskset -c "$restart_cpus" "$restart_binary" --workers "$restart_workers" "$@" \
      </dev/null >"$work/$label.out" 2>"$work/$label.err"
  ) &
  printf -v "$var" '%s' "$!"
  for _ in $(seq 1 200); do
    grep -q '^Press Ctrl+C to stop' "$work/$label.out" 2>/dev/null && return 0
    sleep 0.05
  done
  record "check FAIL $label: no banner within 10 s; stderr: $(head -c 300 "$work/$label.err")"
  return 1
}

# Stops a master with SIGTERM; it must leave with status 0 within 10 s.
stop_master() {
  local pid=$1 label=$2 status=0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    record "check FAIL $label: master still running 10 s after SIGTERM"
  fi
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || record "check FAIL $label: master exited with status $status"
}

# wrk's figures from its output in $1: requests, socket errors (all kinds), non-2xx answers.
wrk_requests() { awk '/requests in/ { print $1 }' "$1"; }
wrk_errors() {
  awk '/Socket errors/ { gsub(",", ""); print $4 + $6 + $8 + $10; found = 1 } END { if (!found) print 0 }' "$1"
}
# wrk's line of socket errors by kind in $1 ("connect 0, read 1, write 0, timeout 0"), or none.
wrk_error_kinds() { awk '/Socket errors/ { sub(/^ *Socket errors: */, ""); print; found = 1 } END { if (!found) print "none" }' "$1"; }
wrk_non_2xx() { awk '/Non-2xx/ { print $NF; found = 1 } END { if (!found) print 0 }' "$1"; }
wrk_rate() { awk '/^Requests\/sec/ { printf "%d", $2 }' "$1"; }

# run_wrk SECONDS OUTPUT [WRK_ARGS...]
run_wrk() {
  local seconds=$1 out=$2; shift 2
  timeout -k 5 $(( seconds + 20 )) taskset -c "$client_cpus" wrk -t2 -c"$restart_connections" \
    -d"${seconds}s" "$@" http://127.0.0.1:8080/users/123 >"$out" 2>&1 || true
}

# Sends SIGHUP to master $1 every $restart_every seconds for $restart_seconds seconds, and installs
# a new copy of the binary half way; counts the restarts in $restarts_sent.
restart_repeatedly() {
  local pid=$1 elapsed=0
  restarts_sent=0
  while [ "$elapsed" -lt "$restart_seconds" ]; do
    sleep "$restart_every"
    elapsed=$(( elapsed + restart_every ))
    [ "$elapsed" -lt "$restart_seconds" ] || break
    [ "$elapsed" -eq $(( restart_seconds / 2 )) ] && install_restart_binary
    kill -HUP "$pid"
    restarts_sent=$(( restarts_sent + 1 ))
  done
}

# Every worker of master $1 runs the file now installed, not a replaced one.
check_workers_run_new_binary() {
  local pid=$1 label=$2 worker stale=0 count=0
  sleep 1  # the last restart's new workers are up
  for worker in $(cat "/proc/$pid/task/$pid/children" 2>/dev/null); do
    count=$(( count + 1 ))
    [ "$(readlink "/proc/$worker/exe")" = "$restart_binary" ] || stale=$(( stale + 1 ))
  done
  if [ "$count" -ge "$restart_workers" ] && [ "$stale" -eq 0 ]; then
    record "check PASS $label: all $count workers run the binary installed half way"
  else
    record "check FAIL $label: $stale of $count workers run a replaced file"
  fi
}

check_zero() {
  local label=$1 what=$2 value=$3
  if [ "${value:-x}" = 0 ]; then
    record "check PASS $label: 0 $what"
  else
    record "check FAIL $label: ${value:-no figure for} $what"
  fi
}

# --- Restarts under wrk ----------------------------------------------------------------------

install_restart_binary
record "phase restart-baseline"
start_master master restart-baseline && {
  run_wrk "$restart_seconds" "$work/restart-baseline.wrk"
  baseline_rate=$(wrk_rate "$work/restart-baseline.wrk")
  record "figure wrk without restarts: $(wrk_requests "$work/restart-baseline.wrk") requests in ${restart_seconds} s, ${baseline_rate:-?}/s"
  stop_master "$master" restart-baseline
}

record "phase restart-wrk"
start_master master restart-wrk && {
  run_wrk "$restart_seconds" "$work/restart-wrk.wrk" &
  load_pid=$!
  restart_repeatedly "$master"
  wait "$load_pid" || true
  rate=$(wrk_rate "$work/restart-wrk.wrk")
  record "figure wrk with a SIGHUP every ${restart_every} s: $(wrk_requests "$work/restart-wrk.wrk") requests, ${rate:-?}/s (${baseline_rate:-?}/s without), $restarts_sent restarts, socket errors $(wrk_errors "$work/restart-wrk.wrk"), non-2xx $(wrk_non_2xx "$work/restart-wrk.wrk")"
  check_zero "restarts under wrk" "socket errors" "$(wrk_errors "$work/restart-wrk.wrk")"
  check_zero "restarts under wrk" "non-2xx answers" "$(wrk_non_2xx "$work/restart-wrk.wrk")"
  if grep -q 'restart failed' "$work/restart-wrk.err"; then
    record "check FAIL restarts under wrk: $(grep -m1 'restart failed' "$work/restart-wrk.err")"
  fi
  check_workers_run_new_binary "$master" "restarts under wrk"
  stop_master "$master" restart-wrk
}

# --- Restarts under h2load --------------------------------------------------------------------

record "phase restart-h2load"
install_restart_binary
start_master master restart-h2load && {
  timeout -k 5 $(( restart_seconds + 20 )) taskset -c "$client_cpus" h2load --h1 -t2 \
    -c"$restart_connections" -D "$restart_seconds" http://127.0.0.1:8080/users/123 \
    >"$work/restart-h2load.out" 2>&1 &
  load_pid=$!
  restart_repeatedly "$master"
  wait "$load_pid" || true
  h2_summary=$(grep -m1 '^requests:' "$work/restart-h2load.out")
  h2_codes=$(grep -m1 '^status codes:' "$work/restart-h2load.out")
  record "figure h2load --h1 with a SIGHUP every ${restart_every} s: $h2_summary; $h2_codes; $restarts_sent restarts"
  h2_bad=$(awk '/^requests:/ { gsub(",", ""); print $10 + $12 + $14 }' "$work/restart-h2load.out")
  h2_non_2xx=$(awk '/^status codes:/ { gsub(",", ""); print $5 + $7 + $9 }' "$work/restart-h2load.out")
  check_zero "restarts under h2load" "failed, errored or timed-out requests" "$h2_bad"
  check_zero "restarts under h2load" "non-2xx answers" "$h2_non_2xx"
  check_workers_run_new_binary "$master" "restarts under h2load"
  stop_master "$master" restart-h2load
}

# --- An abandoned upgrade under wrk -----------------------------------------------------------

record "phase abandoned-upgrade"
start_master master abandoned-upgrade --watchdog off && {
  # Long enough for the new workers' 10 s to report ready to run out, and for their drain; a
  # connection per request, so that the new workers take some.
  run_wrk 18 "$work/abandoned-upgrade.wrk" -H 'Connection: close' &
  load_pid=$!
  sleep 1
  abandoned=0
  # The stopper sends the SIGHUP and stops the upgrade's first new worker as it is forked, before
  # it runs: it can never report ready, and the three others take connections meanwhile.
  stopped_worker=$(timeout -k 5 20 "$stress" stop-new-worker --server-pid "$master" \
    2>"$work/abandoned-upgrade.stop.err") || true
  if [ -n "$stopped_worker" ]; then
    for _ in $(seq 1 240); do
      grep -q 'restart failed' "$work/abandoned-upgrade.err" && break
      sleep 0.05
    done
    kill -CONT "$stopped_worker" 2>/dev/null || true
    grep -q 'did not report ready' "$work/abandoned-upgrade.err" && abandoned=1
  fi
  wait "$load_pid" || true
  record "figure wrk through an abandoned upgrade: $(wrk_requests "$work/abandoned-upgrade.wrk") requests, socket errors $(wrk_errors "$work/abandoned-upgrade.wrk"), non-2xx $(wrk_non_2xx "$work/abandoned-upgrade.wrk")"
  if [ "$abandoned" -eq 1 ]; then
    record "check PASS abandoned upgrade: given up after 10 s, the old workers go on serving"
  else
    record "check FAIL abandoned upgrade: not given up (stopped worker: ${stopped_worker:-none}): $(head -c 300 "$work/abandoned-upgrade.err") $(head -c 300 "$work/abandoned-upgrade.stop.err")"
  fi
  check_zero "abandoned upgrade under wrk" "socket errors" "$(wrk_errors "$work/abandoned-upgrade.wrk")"
  check_zero "abandoned upgrade under wrk" "non-2xx answers" "$(wrk_non_2xx "$work/abandoned-upgrade.wrk")"
  stop_master "$master" abandoned-upgrade
}

# --- SIGHUP then SIGQUIT under wrk ------------------------------------------------------------

# A second copy holds the port too, so that no connection is refused once the first one's
# listeners close: every socket error wrk sees is then one of the first copy's connections.
record "phase hup-then-quit"
start_master master hup-then-quit && {
  run_wrk 4 "$work/hup-then-quit.wrk" &
  load_pid=$!
  sleep 1
  start_master second hup-then-quit-second
  kill -HUP "$master"
  sleep 0.01
  kill -QUIT "$master"
  status=0
  for _ in $(seq 1 200); do kill -0 "$master" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$master" 2>/dev/null; then
    kill -KILL "$master"
    record "check FAIL hup then quit: master still running 10 s after SIGQUIT"
  fi
  wait "$master" || status=$?
  wait "$load_pid" || true
  [ "$status" -eq 0 ] || record "check FAIL hup then quit: master exited with status $status"
  record "figure wrk through SIGHUP then SIGQUIT 10 ms later, a second copy on the port: $(wrk_requests "$work/hup-then-quit.wrk") requests, socket errors $(wrk_errors "$work/hup-then-quit.wrk"), non-2xx $(wrk_non_2xx "$work/hup-then-quit.wrk")"
  check_zero "hup then quit under wrk" "socket errors" "$(wrk_errors "$work/hup-then-quit.wrk")"
  check_zero "hup then quit under wrk" "non-2xx answers" "$(wrk_non_2xx "$work/hup-then-quit.wrk")"
  check_zero "hup then quit" "lines on standard error" "$(wc -l <"$work/hup-then-quit.err")"
  stop_master "$second" hup-then-quit-second
}

# --- A second copy takes over the port --------------------------------------------------------

record "phase handover"
start_master first handover-first && {
  run_wrk "$restart_seconds" "$work/handover.wrk" &
  load_pid=$!
  sleep $(( restart_seconds / 2 ))
  start_master second handover-second
  kill -QUIT "$first"
  wait "$load_pid" || true
  status=0
  for _ in $(seq 1 200); do kill -0 "$first" 2>/dev/null || break; sleep 0.05; done
  wait "$first" || status=$?
  [ "$status" -eq 0 ] || record "check FAIL handover: the drained copy exited with status $status"
  record "figure second copy started, then SIGQUIT to the first, under wrk: $(wrk_requests "$work/handover.wrk") requests, socket errors $(wrk_errors "$work/handover.wrk") ($(wrk_error_kinds "$work/handover.wrk")), non-2xx $(wrk_non_2xx "$work/handover.wrk")"
  check_zero "handover to a second copy" "socket errors" "$(wrk_errors "$work/handover.wrk")"
  check_zero "handover to a second copy" "non-2xx answers" "$(wrk_non_2xx "$work/handover.wrk")"
  stop_master "$second" handover-second
}

# --- The access log under load ----------------------------------------------------------------

record "phase access-log"
start_master master access-log --access-log "$work/access.log" && {
  timeout -k 5 120 taskset -c "$client_cpus" h2load --h1 -t2 -c"$restart_connections" \
    -n "$log_requests" -H 'User-Agent: load "test" \x' 'http://127.0.0.1:8080/users/123?a="b"' \
    >"$work/access-log.h2load" 2>&1 || true
  stop_master "$master" access-log
  done_requests=$(awk '/^requests:/ { gsub(",", ""); print $8 }' "$work/access-log.h2load")
  lines=$(wc -l <"$work/access.log")
  # The combined format, with every client byte printable: quotes only as \" inside a field.
  malformed=$(grep -cvE '^127\.0\.0\.1 - - \[[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}:[0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\] "GET /users/123\?a=\\"b\\" HTTP/1\.1" 200 [0-9]+ "-" "load \\"test\\" \\\\x"$' "$work/access.log" || true)
  record "figure access log under h2load: $done_requests requests answered, $lines lines, $malformed malformed"
  if [ "$lines" -eq "$log_requests" ] && [ "${done_requests:-0}" -eq "$log_requests" ] && [ "$malformed" -eq 0 ]; then
    record "check PASS access log: one well-formed line for each of $log_requests requests"
  else
    record "check FAIL access log: $lines lines (${malformed} malformed) for ${done_requests:-?} of $log_requests requests"
  fi
}
