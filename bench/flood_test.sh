#!/usr/bin/env bash
# Flood test of qv-sidecar on loopback (not part of the test run): starts nginx (standing in for
# api.x.com), the example handler and qv-sidecar with --max-per-ip 8 --max-connections-per-ip 32,
# then runs each flood below from many client addresses in 127.0.0.0/8 (bench/flood_client.py
# binds every socket to its address) while an honest qv-notary runs whole sessions back to back
# from 127.0.0.10. Prints, per flood: honest sessions completed/attempted, their median and
# maximum wall time against the idle median of the same run, the flood's own counts, and the
# sidecar's peak RSS, threads and fds; and the same figures 10 s after the last flood.
# Every flood is bounded in time (--seconds) and connections, and stops by itself.
# Usage: bench/flood_test.sh [--sidecar PATH] [--seconds S] [--only NAME] [--keep-logs]
#   --sidecar PATH   the qv-sidecar to test (default build/qv-sidecar; qv-notary and the
#                    handler always come from build/)
set -uo pipefail
cd "$(dirname "$0")/.."
build=build
sidecar_bin=$build/qv-sidecar
seconds=12
only=""
keep_logs=0
while [ $# -gt 0 ]; do
  case "$1" in
    --sidecar) sidecar_bin="${2:?}"; shift ;;
    --seconds) seconds="${2:?}"; shift ;;
    --only) only="${2:?}"; shift ;;
    --keep-logs) keep_logs=1 ;;
    *) echo "flood_test: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
for exe in "$sidecar_bin" "$build/qv-notary" "$build/qv-example-handler"; do
  [ -x "$exe" ] || { echo "flood_test: $exe missing (build it first)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/qv-flood-XXXXXX)
pids=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do [ -n "$pid" ] && kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do [ -n "$pid" ] && wait "$pid" 2>/dev/null; done
  if [ "$keep_logs" = 1 ]; then echo "logs kept in $work"; else rm -rf "$work"; fi
  exit "$status"
}
trap cleanup EXIT
say() { printf '== %s\n' "$*" >&2; }

free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return; fi
  done
}
wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "flood_test: nothing listens on port $1 ($2)" >&2; exit 1
}

host=api.x.com
api_key=$(openssl rand -hex 12)
nginx_port=$(free_port); public_port=$(free_port); control_port=$(free_port); handler_port=$(free_port)

# --- upstream (nginx with TLS 1.3 and a CA made here), handler, sidecar -------------------------
printf 'subjectAltName=DNS:%s,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n' \
  "$host" >"$work/server.ext"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" \
  -out "$work/ca.pem" -days 2 -subj "/CN=qv flood CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/server.key" \
  -out "$work/server.csr" -subj "/CN=$host" 2>/dev/null
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -out "$work/server.pem" -days 2 -extfile "$work/server.ext" 2>/dev/null
mkdir -p "$work/www/2/tweets" "$work/tmp"
echo '{"data":{"id":"20","text":"just setting up my twttr","author_id":"12"},"includes":{"users":[{"id":"12","username":"jack"}]}}' \
  >"$work/www/2/tweets/20"
cat >"$work/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1; pid $work/nginx.pid; error_log stderr warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  types { } default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port ssl http2; server_name $host;
    ssl_certificate $work/server.pem; ssl_certificate_key $work/server.key; ssl_protocols TLSv1.3;
    root $work/www;
    if (\$http_x_api_key != "$api_key") { return 403; }
    location / { }
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" 2>"$work/nginx.log" & pids+=($!)
wait_port "$nginx_port" nginx
QV_EXAMPLE_LISTEN="127.0.0.1:$handler_port" QV_EXAMPLE_CREDENTIAL="$api_key" \
  QV_EXAMPLE_CONTROL_URL="http://127.0.0.1:$control_port" "$build/qv-example-handler" 2>"$work/handler.log" & pids+=($!)
wait_port "$handler_port" handler

notary_seed=$(openssl rand -hex 32)
notary_pub=$(QV_NOTARY_KEY="$notary_seed" "$build/qv-notary" --show-key)
"$sidecar_bin" --listen "127.0.0.1:$public_port" --account-id flood-provider.near \
  --op x.post.api.v1 --trusted-key "$notary_pub" --dial "$host=127.0.0.1:$nginx_port" \
  --handler-url "http://127.0.0.1:$handler_port" --control-listen "127.0.0.1:$control_port" \
  --max-per-ip 8 --max-connections-per-ip 32 2>"$work/sidecar.log" & sidecar=$!
pids+=($sidecar)
wait_port "$public_port" qv-sidecar
base="http://127.0.0.1:$public_port"

# --- measurement helpers ---------------------------------------------------------------------
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$sidecar/status" 2>/dev/null || echo 0; }
threads() { awk '/^Threads/ {print $2}' "/proc/$sidecar/status" 2>/dev/null || echo 0; }
fds() { ls "/proc/$sidecar/fd" 2>/dev/null | wc -l; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$sidecar/stat" 2>/dev/null || echo 0; }

# One honest session from 127.0.0.10; appends "ok|fail seconds" to $1.
honest_session() {
  local t0 t1 result=fail
  t0=$(date +%s.%N)
  QV_NOTARY_KEY="$notary_seed" timeout 30 "$build/qv-notary" --sidecar "$base" \
    --source-address 127.0.0.10 --op x.post.api.v1 --params '{"post_id":"20"}' \
    --ca-file "$work/ca.pem" --json >/dev/null 2>>"$work/notary.log" && result=ok
  t1=$(date +%s.%N)
  echo "$result $(echo "$t1 - $t0" | bc -l)" >>"$1"
}
# Sessions back to back until the stop file appears.
honest_loop() {
  while [ ! -e "$2" ]; do honest_session "$1"; done
}
median() { sort -n | awk '{a[NR]=$1} END {if (NR == 0) print "-"; else if (NR % 2) printf "%.2f", a[(NR+1)/2]; else printf "%.2f", (a[NR/2]+a[NR/2+1])/2}'; }
maximum() { sort -n | tail -n 1 | awk '{printf "%.2f", $1}'; }

# Waits until the sidecar is back near its idle descriptor count (at most 20 s).
settle() {
  for _ in $(seq 1 40); do
    [ "$(fds)" -le $((base_fd + 4)) ] && return 0
    sleep 0.5
  done
}

results=()
# run NAME MODE ADDRESSES PER_ADDRESS [extra flood_client args]
run() {
  local name=$1 mode=$2 addrs=$3 per=$4; shift 4
  [ -n "$only" ] && [[ "$name" != *"$only"* ]] && return 0
  settle
  say "$name: $mode, $per connections x $addrs addresses, ${seconds} s"
  local sessions="$work/sessions.$name" stop="$work/stop.$name"
  : >"$sessions"
  local cpu0; cpu0=$(cpu_ticks)
  python3 bench/flood_client.py --port "$public_port" --mode "$mode" --addresses "$addrs" \
    --per-address "$per" --seconds "$seconds" --key "$notary_pub" "$@" \
    >"$work/flood.$name" 2>&1 & local fp=$!
  sleep 1  # the flood takes hold before the first honest session
  honest_loop "$sessions" "$stop" & local hp=$!
  local prss=0 pthr=0 pfd=0 r t f
  while kill -0 "$fp" 2>/dev/null; do
    r=$(rss_kb); t=$(threads); f=$(fds)
    [ "${r:-0}" -gt "$prss" ] && prss=$r
    [ "${t:-0}" -gt "$pthr" ] && pthr=$t
    [ "${f:-0}" -gt "$pfd" ] && pfd=$f
    sleep 0.5
  done
  wait "$fp"
  touch "$stop"; wait "$hp"
  local cpu1; cpu1=$(cpu_ticks)
  local ok att med mx
  ok=$(grep -c '^ok' "$sessions"); att=$(wc -l <"$sessions")
  med=$(awk '$1 == "ok" {print $2}' "$sessions" | median)
  mx=$(awk '$1 == "ok" {print $2}' "$sessions" | maximum)
  results+=("$(printf '%-22s %7s %8s %8s %6s %8s %7s %5s  %s' "$name" "$ok/$att" "$med" "${mx:--}" \
    "$(echo "scale=2; ($cpu1 - $cpu0) / $(getconf CLK_TCK)" | bc -l)" "$prss" "$pthr" "$pfd" \
    "$(cat "$work/flood.$name")")")
}

# --- the runs -------------------------------------------------------------------------------
sleep 1
base_rss=$(rss_kb); base_thr=$(threads); base_fd=$(fds)
say "idle: RSS ${base_rss} kB, threads $base_thr, fds $base_fd; load $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$work/sessions.idle"
for _ in 1 2 3 4 5 6; do honest_session "$work/sessions.idle"; done
idle_med=$(awk '$1 == "ok" {print $2}' "$work/sessions.idle" | median)
say "idle sessions: $(grep -c '^ok' "$work/sessions.idle")/6, median ${idle_med} s"

run head-8 partial-head 8 40
run head-16 partial-head 16 40
run head-32 partial-head 32 40
run get-8 get-loop 8 16
run get-32 get-loop 32 16
run forged-8 forged-open 8 16
run forged-32 forged-open 32 16
run slowbody-6 slow-body 6 32
run slowbody-32 slow-body 32 32
run plainbody-6 slow-body 6 32 --no-notary-headers
run plainbody-32 slow-body 32 32 --no-notary-headers

say "settling 10 s"
sleep 10
after_rss=$(rss_kb); after_thr=$(threads); after_fd=$(fds)

# --- summary --------------------------------------------------------------------------------
echo
echo "sidecar: $sidecar_bin; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "idle session median: ${idle_med} s (3x: $(echo "scale=2; 3 * $idle_med" | bc -l) s)"
printf '%-22s %7s %8s %8s %6s %8s %7s %5s  %s\n' flood "honest" "median" "max" "cpu s" \
  "RSS kB" threads fds "flood client"
for line in "${results[@]}"; do echo "$line"; done
printf '%-28s %s\n' "RSS kB idle/after 10 s" "$base_rss / $after_rss"
printf '%-28s %s\n' "threads idle/after 10 s" "$base_thr / $after_thr"
printf '%-28s %s\n' "fds idle/after 10 s" "$base_fd / $after_fd"
printf '%-28s %s\n' "room made at the total cap" \
  "$(grep -c "closing the busiest address's oldest unauthenticated one" "$work/sidecar.log")"
printf '%-28s %s\n' "global / per-IP refusals" \
  "$(grep -c 'too many open connections ([0-9]*), closing a new one' "$work/sidecar.log") / $(grep -c 'too many open connections from one address, closing a new one' "$work/sidecar.log")"
kill -TERM "$sidecar"
wait "$sidecar"; code=$?
pids=("${pids[@]/$sidecar}")
printf '%-28s %s\n' "sidecar exit on SIGTERM" "$code"
