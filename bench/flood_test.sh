#!/usr/bin/env bash
# Flood test of qv-sidecar on loopback (not part of the test run): starts nginx (standing in for
# api.x.com), the example handler and qv-sidecar with --max-per-ip 8 --max-connections-per-ip 32,
# then runs each flood below from many client addresses in 127.0.0.0/8 (bench/flood_client.py
# binds every socket to its address) while an honest qv-notary runs whole sessions back to back
# from 127.0.0.10. Prints, per flood: honest sessions completed/attempted, their median (also as
# a multiple of the idle median of the same run) and maximum wall time, the flood's own counts,
# the sidecar's peak RSS, threads and fds, and its threads (all, and connection workers), fds
# and RSS 10 s after that flood's end while honest sessions go on, against the goal of threads
# within 16 of the idle base and RSS within 1.5 times the idle RSS once sessions have run.
# Every flood is bounded in time (--seconds) and connections, and stops by itself.
# The last rows flood from 600 and 2,000 addresses with one connection each.
# Usage: bench/flood_test.sh [--build DIR] [--sidecar PATH] [--seconds S] [--only NAME]
#                            [--keep-logs]
#   --build DIR      where qv-notary, the handler and (by default) qv-sidecar are (build/)
#   --sidecar PATH   the qv-sidecar to test (default DIR/qv-sidecar)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
build=build
sidecar_bin=""
seconds=12
only=""
keep_logs=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="${2:?}"; shift ;;
    --sidecar) sidecar_bin="${2:?}"; shift ;;
    --seconds) seconds="${2:?}"; shift ;;
    --only) only="${2:?}"; shift ;;
    --keep-logs) keep_logs=1 ;;
    *) echo "flood_test: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
[ -n "$sidecar_bin" ] || sidecar_bin=$build/qv-sidecar
for exe in "$sidecar_bin" "$build/qv-notary" "$build/qv-example-handler"; do
  [ -x "$exe" ] || { echo "flood_test: $exe missing (build it first)" >&2; exit 2; }
done

# One connection from each of 2,000 addresses needs more descriptors than the usual 1024, in the
# flood client and in the sidecar (which may hold twice its cap while evicted ones wind down).
hard=$(ulimit -Hn)
want=16384
[ "$hard" != unlimited ] && [ "$hard" -lt "$want" ] && want=$hard
ulimit -n "$want" || { echo "flood_test: cannot raise the descriptor limit" >&2; exit 2; }

# Upstream, handler and qv-sidecar (port 0 start-up), notary sessions, /proc figures, cleanup.
source bench/lib/upstream_and_sidecar.sh
work=$(mktemp -d /tmp/qv-flood-XXXXXX)
pids=()
trap cleanup EXIT

start_upstream_and_sidecar flood --max-per-ip 8 --max-connections-per-ip 32 ||
  { echo "flood_test: the servers did not start" >&2; exit 1; }

# One honest session from 127.0.0.10; appends "ok|fail seconds" to $1.
honest_session() {
  local t0 t1 result=fail
  t0=$(date +%s.%N)
  notary_session --source-address 127.0.0.10 && result=ok
  t1=$(date +%s.%N)
  echo "$result $(echo "$t1 - $t0" | bc -l)" >>"$1"
}
# Sessions back to back until the stop file appears.
honest_loop() {
  while [ ! -e "$2" ]; do honest_session "$1"; done
}

# Threads of the sidecar whose name is $1.
named_threads() {
  grep -lx "$1" /proc/"$sidecar_pid"/task/*/comm 2>/dev/null | wc -l
}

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
  pids+=("$fp")  # cleanup ends both on an early exit
  sleep 1  # the flood takes hold before the first honest session
  honest_loop "$sessions" "$stop" & local hp=$!
  pids+=("$hp")
  reset_peaks
  while kill -0 "$fp" 2>/dev/null; do
    sample_peaks
    sleep 0.5
  done
  wait "$fp"
  local flood_end; flood_end=$(date +%s.%N)
  # Honest sessions go on after the flood (a second loop starts before the first one stops, so
  # there is no gap): 10 s after the flood's end the threads and RSS must be back near the idle
  # base although the workers keep being used.
  local after_sessions="$work/after.$name" after_stop="$work/after-stop.$name"
  : >"$after_sessions"
  honest_loop "$after_sessions" "$after_stop" & local ap=$!
  pids+=("$ap")
  touch "$stop"; wait "$hp"
  forget_pid "$fp"; forget_pid "$hp"
  local cpu1; cpu1=$(cpu_ticks)
  sleep "$(echo "x = $flood_end + 10 - $(date +%s.%N); if (x > 0) x else 0" | bc -l)"
  local thr10 rss10 fd10 workers10
  thr10=$(threads); rss10=$(rss_kb); fd10=$(fds); workers10=$(named_threads qv-http-worker)
  touch "$after_stop"; wait "$ap"; forget_pid "$ap"
  local after="$thr10/$workers10/$fd10/$rss10"
  local goal=ok
  { [ "$thr10" -le $((base_thr + 16)) ] &&
    [ "$(echo "$rss10 <= 1.5 * $warm_rss" | bc -l)" = 1 ]; } || goal=MISS
  local after_ok after_att
  after_ok=$(grep -c '^ok' "$after_sessions"); after_att=$(wc -l <"$after_sessions")
  local ok att med mx
  ok=$(grep -c '^ok' "$sessions"); att=$(wc -l <"$sessions")
  med=$(awk '$1 == "ok" {print $2}' "$sessions" | median)
  mx=$(awk '$1 == "ok" {print $2}' "$sessions" | maximum)
  local ratio=-
  [ "$med" != "-" ] && ratio=$(echo "scale=1; $med / $idle_med" | bc -l)
  results+=("$(printf '%-16s %9s %6s %6s %6s %6s %7s %7s %5s %20s %6s %4s  %s' "$name" "$ok/$att" "$med" "${ratio}x" "${mx:--}" \
    "$(echo "scale=2; ($cpu1 - $cpu0) / $(getconf CLK_TCK)" | bc -l)" "$peak_rss" "$peak_thr" "$peak_fd" "$after" \
    "$after_ok/$after_att" "$goal" "$(cat "$work/flood.$name")")")
}

# --- the runs -------------------------------------------------------------------------------
sleep 1
base_rss=$(rss_kb); base_thr=$(threads); base_fd=$(fds)
say "idle: RSS ${base_rss} kB, threads $base_thr ($(named_threads qv-http-worker) connection workers), fds $base_fd; load $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$work/sessions.idle"
# One session to warm up (not counted), then twelve: the median they give is the yardstick of
# every row, so it must not rest on a handful.
honest_session "$work/sessions.warmup"
for _ in $(seq 1 12); do honest_session "$work/sessions.idle"; done
idle_med=$(awk '$1 == "ok" {print $2}' "$work/sessions.idle" | median)
# The RSS goal's base: the idle sidecar once it has served sessions (their code and libraries'
# pages are resident from then on, flood or not).
warm_rss=$(rss_kb)
say "idle sessions: $(grep -c '^ok' "$work/sessions.idle")/12, median ${idle_med} s"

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
# One client holding the server with signed or credible requests (it is a notary, or has seen
# one signed request or one session id): one signed output call replayed on 512 connections from
# one address; signed long polls (100 per connection) and forged-header description requests
# (400) pipelined and never read; a known session id's result calls declaring 24 MiB bodies that
# never come, from 8 addresses.
run hold-replay replay-session 1 512 --seed "$notary_seed"
run hold-pipepoll pipeline-polls 1 4 --seed "$notary_seed" --depth 100
run hold-pipeforged pipeline-forged 1 1 --seed "$notary_seed" --depth 400
run hold-sessid session-id 8 32 --seed "$notary_seed"
# One connection from each of many addresses (127.0.1.1 and up): no address holds more than
# another, so only the rules for the oldest unproven connection or request make room.
run head-600x1 partial-head 600 1 --wide
run head-2000x1 partial-head 2000 1 --wide
run slowbody-600x1 slow-body 600 1 --wide
run slowbody-2000x1 slow-body 2000 1 --wide
run forged-600x1 forged-open 600 1 --wide
run forged-2000x1 forged-open 2000 1 --wide

say "settling 10 s"
sleep 10
after_rss=$(rss_kb); after_thr=$(threads); after_fd=$(fds)

# --- summary --------------------------------------------------------------------------------
echo
echo "sidecar: $sidecar_bin; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "idle session median: ${idle_med} s (3x: $(echo "scale=2; 3 * $idle_med" | bc -l) s)"
echo "idle base: threads $base_thr, fds $base_fd, RSS $base_rss kB ($warm_rss kB after the first 13 sessions)"
echo "+10s: 10 s after the flood's end, with honest sessions going on (counted under 'after'):"
echo "  threads/qv-http-worker threads/fds/RSS kB; goal: threads <= $((base_thr + 16)) (idle base + 16)"
echo "  and RSS <= $(echo "1.5 * $warm_rss / 1" | bc) kB (1.5 x $warm_rss kB, the idle RSS after the first 13 sessions)"
printf '%-16s %9s %6s %6s %6s %6s %7s %7s %5s %20s %6s %4s  %s\n' flood "honest" "median" "/idle" "max" "cpu s" \
  "RSS kB" threads fds "+10s thr/wrk/fd/RSS" "after" "goal" "flood client"
for line in "${results[@]}"; do echo "$line"; done
printf '%-28s %s\n' "RSS kB idle/after 10 s" "$base_rss / $after_rss"
printf '%-28s %s\n' "threads idle/after 10 s" "$base_thr / $after_thr"
printf '%-28s %s\n' "fds idle/after 10 s" "$base_fd / $after_fd"
printf '%-28s %s\n' "room made at the total cap" \
  "$(grep -c "closing the busiest address's oldest unauthenticated one" "$work/sidecar.log")"
printf '%-28s %s\n' "global / per-IP refusals" \
  "$(grep -c 'too many open connections ([0-9]*), closing a new one' "$work/sidecar.log") / $(grep -c 'too many open connections from one address, closing a new one' "$work/sidecar.log")"
stop_sidecar_by_sigterm
printf '%-28s %s\n' "sidecar exit on SIGTERM" "$sidecar_exit"
