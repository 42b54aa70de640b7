#!/usr/bin/env bash
# A rolling restart under load, as an operator runs one: N qv-sidecar instances (default 2) behind
# HAProxy with the shipped deploy/haproxy configuration (ports and paths filled in), notary
# clients running whole qv-notary sessions back to back through it, and every instance restarted
# in turn: SIGTERM, wait for the exit, start again with the same prefix and ports, wait until its
# /healthz answers 200 and HAProxy shows it UP again. Reports the sessions attempted, completed
# and failed while the restarts ran (each failure with its step and error), and each instance's
# stop time (SIGTERM to exit).
#
# Usage: bench/rolling_restart.sh [--instances N] [--rounds R] [--clients C] [--drain-secs S]
#                                 [--no-drain] [--min-sessions M] [--keep-logs]
#   --rounds R        restart every instance R times (default 1)
#   --clients C       notary clients running sessions at once (default 2)
#   --drain-secs S    the instances' --drain-timeout-secs (default 30)
#   --no-drain        run the instances without a drain (the stop closes open sessions at once)
#   --min-sessions M  after the last restart, keep the clients running until M sessions were
#                     attempted since the restarts began (default 20; bounded by 120 s)
# Bounded in count and time; every process started is ended by pid on every exit path.
set -euo pipefail
cd "$(dirname "$0")/.."

instances=2 rounds=1 clients=2 drain_secs=30 drain=1 min_sessions=20 keep_logs=0
while [ $# -gt 0 ]; do
  case $1 in
    --instances) instances=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    --drain-secs) drain_secs=$2; shift 2 ;;
    --no-drain) drain=0; shift ;;
    --min-sessions) min_sessions=$2; shift 2 ;;
    --keep-logs) keep_logs=1; shift ;;
    *) echo "usage: $0 [--instances N] [--rounds R] [--clients C] [--drain-secs S] [--no-drain] [--min-sessions M] [--keep-logs]" >&2; exit 2 ;;
  esac
done
if [ "$instances" -lt 2 ] || [ "$instances" -gt 9 ]; then echo "--instances: 2 to 9" >&2; exit 2; fi

build=${BUILD:-build}
for exe in qv-sidecar qv-notary qv-example-handler; do
  [ -x "$build/$exe" ] || { echo "missing $build/$exe: build it first" >&2; exit 1; }
done
command -v haproxy >/dev/null || { echo "haproxy is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/qv-rolling.XXXXXX)
pids=()
client_pids=()
# shellcheck source=bench/lib/upstream_and_sidecar.sh
source bench/lib/upstream_and_sidecar.sh

finish() {
  local status=$?
  # The clients first (they stop after their current session), then every server.
  touch "$work/stop" 2>/dev/null || true
  local pid
  for pid in "${client_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  cleanup_status=$status
  stop_started
  if [ "$keep_logs" = 1 ]; then echo "logs kept in $work"; else rm -rf "$work"; fi
  exit "$cleanup_status"
}
trap finish EXIT
trap 'exit 130' INT TERM

now_ms() { date +%s%3N; }

# --- the upstream stand-in, the certificate (also HAProxy's: it names 127.0.0.1) and the key
say "upstream and notary key"
api_key=$(openssl rand -hex 12)
make_upstream_cert "qv rolling CA"
mkdir -p "$work/www/2/tweets" "$work/tmp"
echo '{"data":{"id":"20","text":"rolling"}}' >"$work/www/2/tweets/20"
start_nginx "$work/nginx.pid" "$work/nginx.log" -p "$work" -c "$work/nginx.conf" ||
  { echo "nginx did not start" >&2; exit 1; }
notary_seed=$(openssl rand -hex 32)
notary_pub=$(QV_NOTARY_KEY="$notary_seed" "$build/qv-notary" --show-key)
cat "$work/server.pem" "$work/server.key" >"$work/haproxy.pem"

# --- the instances: instance i has prefix i, its handler, and fixed public, control and
# metrics ports (kept across restarts)
declare -a pub_port ctl_port met_port sidecar_pids stop_ms
drain_args=()
[ "$drain" = 1 ] && drain_args=(--drain-timeout-secs "$drain_secs")

# Starts instance $1's qv-sidecar on its ports; waits until /healthz answers 200 (bounded).
# Fixed on both sides: the example handlers answer only /handle calls that carry it.
control_token=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')

start_sidecar() {
  local i=$1 log="$work/sidecar$1.log"
  QV_LOG=info QV_LOG_STYLE=never "$build/qv-sidecar" --account-id rolling-provider.near \
    --op x.post.api.v1 --trusted-key "$notary_pub" --dial "$upstream_host=127.0.0.1:$nginx_port" \
    --handler-url "http://127.0.0.1:${handler_ports[$i]}" \
    --listen "127.0.0.1:${pub_port[$i]}" --control-listen "127.0.0.1:${ctl_port[$i]}" \
    --metrics-listen "127.0.0.1:${met_port[$i]}" --session-id-prefix "$i" \
    --proxy-protocol --trusted-proxy 127.0.0.1 --control-token "$control_token" \
    "${drain_args[@]}" 2>>"$log" &
  sidecar_pids[i]=$!
  pids+=("${sidecar_pids[$i]}")
  for _ in $(seq 1 150); do
    if curl -fs -m 1 "http://127.0.0.1:${met_port[$i]}/healthz" >/dev/null 2>&1; then return 0; fi
    kill -0 "${sidecar_pids[$i]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "instance $i did not become healthy:" >&2
  tail -n 5 "$log" >&2
  return 1
}

declare -a handler_ports
say "starting $instances instances$([ "$drain" = 1 ] && echo " with --drain-timeout-secs $drain_secs" || echo " without a drain")"
for i in $(seq 1 "$instances"); do
  for attempt in 1 2 3 4 5; do
    pub_port[i]=$(free_port); ctl_port[i]=$(free_port); met_port[i]=$(free_port)
    start_example_handler "$build" "$work/handler$i.log" 127.0.0.1:0 "$api_key" \
      "http://127.0.0.1:${ctl_port[$i]}" "$control_token" || exit 1
    handler_ports[i]=$handler_port
    if start_sidecar "$i"; then break; fi
    kill "$handler_pid" 2>/dev/null || true; wait "$handler_pid" 2>/dev/null || true
    forget_pid "$handler_pid"
    [ "$attempt" = 5 ] && exit 1
    echo "instance $i: trying other ports" >&2
  done
done

# --- HAProxy with the shipped configuration: only its ports and paths changed
haproxy_conf() {
  local port=$1
  awk -v n="$instances" -v port="$port" -v dir="$work" \
    -v pubs="${pub_port[*]}" -v mets="${met_port[*]}" '
    BEGIN { split(pubs, pub, " "); split(mets, met, " ") }
    function point(line, i, example) {
      gsub("127\\.0\\.0\\.1:880" example, "127.0.0.1:" pub[i], line)
      gsub("port 910" example, "port " met[i], line)
      gsub("instance" example, "instance" i, line)
      return line
    }
    /^ *(chroot|user|group|daemon)( |$)/ || /log \/dev\/log/ { next }
    /instance2/ { for (i = 2; i <= n; i++) print point($0, i, 2); next }
    /instance1/ { print point($0, 1, 1); next }
    { line = $0
      sub("bind :443 ", "bind 127.0.0.1:" port " ", line)
      sub("bind :::443 ", "bind ::1:" port " ", line)
      gsub("/etc/haproxy/certs/qv-sidecar.pem", dir "/haproxy.pem", line)
      gsub("/etc/haproxy/qv-sidecar-instances.map", dir "/instances.map", line)
      gsub("/run/haproxy/admin.sock", dir "/admin.sock", line)
      print line }' deploy/haproxy/haproxy.cfg
}
: >"$work/instances.map"
for i in $(seq 1 "$instances"); do echo "$i qv_instance$i" >>"$work/instances.map"; done
for _ in 1 2 3 4 5; do
  proxy_port=$(free_port)
  haproxy_conf "$proxy_port" >"$work/haproxy.cfg"
  haproxy -c -q -f "$work/haproxy.cfg" || { echo "bad HAProxy configuration" >&2; exit 1; }
  haproxy -db -f "$work/haproxy.cfg" 2>"$work/haproxy.log" &
  haproxy_pid=$!
  pids+=("$haproxy_pid")
  for _ in $(seq 1 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$proxy_port") 2>/dev/null && break
    sleep 0.1
  done
  if (exec 3<>"/dev/tcp/127.0.0.1/$proxy_port") 2>/dev/null; then break; fi
  kill "$haproxy_pid" 2>/dev/null || true; wait "$haproxy_pid" 2>/dev/null || true
  forget_pid "$haproxy_pid"
done

# HAProxy's status of instance $1 in qv_open ("UP", "DOWN", ...), from the admin socket.
proxy_status() {
  python3 - "$work/admin.sock" "instance$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
try:
    s.connect(sys.argv[1])
    s.sendall(b"show stat\n")
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
except OSError:
    sys.exit(0)
lines = data.decode().splitlines()
if not lines:
    sys.exit(0)
head = lines[0].lstrip("# ").split(",")
col = head.index("status")
for line in lines[1:]:
    row = line.split(",")
    if len(row) > col and row[0] == "qv_open" and row[1] == sys.argv[2]:
        print(row[col])
PY
}
wait_proxy_up() {
  for _ in $(seq 1 120); do
    case $(proxy_status "$1") in UP*) return 0 ;; esac
    sleep 0.25
  done
  echo "HAProxy does not show instance $1 UP" >&2
  return 1
}
for i in $(seq 1 "$instances"); do wait_proxy_up "$i"; done

# --- the notary clients: whole sessions back to back; one line per session in results.C:
# START_MS END_MS STATUS MESSAGE (bounded: 2000 sessions or 600 s per client)
client() {
  local c=$1 started ended out status
  local until=$(($(date +%s) + 600))
  for _ in $(seq 1 2000); do
    [ -e "$work/stop" ] && break
    [ "$(date +%s)" -lt "$until" ] || break
    started=$(now_ms)
    status=0
    out=$(QV_NOTARY_KEY="$notary_seed" timeout 60 "$build/qv-notary" \
      --sidecar "https://127.0.0.1:$proxy_port" --sidecar-ca-file "$work/ca.pem" \
      --ca-file "$work/ca.pem" --op x.post.api.v1 --params '{"post_id":"20"}' --json \
      2>&1 >/dev/null) || status=$?
    ended=$(now_ms)
    echo "$started $ended $status $(echo "$out" | tr '\n' ' ' | cut -c1-300)" >>"$work/results.$c"
  done
}
say "running $clients notary clients through HAProxy on port $proxy_port"
for c in $(seq 1 "$clients"); do
  client "$c" &
  client_pids+=("$!")
done
sleep 2

# --- the rolling restart
restart_began=$(now_ms)
for r in $(seq 1 "$rounds"); do
  for i in $(seq 1 "$instances"); do
    pid=${sidecar_pids[$i]}
    t0=$(now_ms)
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
    t1=$(now_ms)
    forget_pid "$pid"
    stop_ms[i]="${stop_ms[$i]:-}$((t1 - t0)) "
    say "round $r: instance $i stopped $((t1 - t0)) ms after SIGTERM"
    start_sidecar "$i" || exit 1
    wait_proxy_up "$i"
    say "round $r: instance $i healthy and UP in HAProxy $(($(now_ms) - t1)) ms after its exit"
    sleep 1
  done
done
restart_ended=$(now_ms)
# Enough sessions attempted since the restarts began (bounded to 120 s more).
count_attempted() { cat "$work"/results.* 2>/dev/null | awk -v t="$restart_began" '$1 >= t' | wc -l; }
for _ in $(seq 1 1200); do
  [ "$(count_attempted)" -ge "$min_sessions" ] && break
  sleep 0.1
done
touch "$work/stop"
for pid in "${client_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
client_pids=()

# --- the report: sessions that started from the first SIGTERM on (a session under way then
# is counted too: it started earlier but ended after it)
during=$(cat "$work"/results.* | awk -v t="$restart_began" '$2 >= t')
attempted=$(echo "$during" | grep -c . || true)
completed=$(echo "$during" | awk '$3 == 0' | grep -c . || true)
failed=$((attempted - completed))
echo "rolling restart: $instances instances, $rounds round(s), $clients clients, $([ "$drain" = 1 ] && echo "--drain-timeout-secs $drain_secs" || echo "no drain")"
echo "restarts took $(((restart_ended - restart_began) / 1000)) s"
within=$(echo "$during" | awk -v t="$restart_ended" '$1 < t' | grep -c . || true)
echo "sessions during the restarts: attempted $attempted, completed $completed, failed $failed ($within of them started before the last restart was done)"
for i in $(seq 1 "$instances"); do
  echo "instance $i stop times (SIGTERM to exit, ms): ${stop_ms[$i]}"
  grep -h "draining: \|drain ended: \|drain time of" "$work/sidecar$i.log" | sed 's/^/  /' || true
done
if [ "$failed" -gt 0 ]; then
  echo "failures (start ms, end ms, exit status, message):"
  echo "$during" | awk '$3 != 0' | sed 's/^/  /'
fi
