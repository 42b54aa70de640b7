#!/usr/bin/env bash
# Load test of qv-sidecar on loopback (not part of the test run): starts nginx (standing in for
# api.x.com), the example handler and qv-sidecar with per-IP limits on (--max-per-ip 8
# --max-connections-per-ip 32), then floods it with wrk and small python3 clients while real
# qv-notary sessions run, samples the sidecar's RSS, threads and fds, and prints a summary.
# Every client here shares the source address 127.0.0.1, so the notary's unauthenticated first
# request (the description GET) competes with the flood under the same per-IP caps: sessions
# completed during floods are a pessimistic figure (real floods come from other addresses).
# Usage: bench/load_test.sh [--keep-logs]   (needs build/qv-sidecar, qv-notary, qv-example-handler)
# shellcheck disable=SC2119  # notary_session takes optional extra qv-notary arguments
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
build=build
keep_logs=0; [ "${1:-}" = --keep-logs ] && keep_logs=1
for exe in qv-sidecar qv-notary qv-example-handler; do
  [ -x "$build/$exe" ] || { echo "load_test: $build/$exe missing (build it first)" >&2; exit 2; }
done
command -v wrk >/dev/null || { echo "load_test: wrk missing" >&2; exit 2; }

# Upstream, handler and qv-sidecar (port 0 start-up), notary sessions, /proc figures, cleanup.
source bench/lib/upstream_and_sidecar.sh
work=$(mktemp -d /tmp/qv-load-XXXXXX)
pids=()
trap cleanup EXIT

start_upstream_and_sidecar load --max-per-ip 8 --max-connections-per-ip 32 ||
  { echo "load_test: the servers did not start" >&2; exit 1; }

# --- measurement helpers ---------------------------------------------------------------------
alive() { kill -0 "$sidecar_pid" 2>/dev/null; }
# Samples every 0.5 s while the given pid runs.
watch_pid() { while kill -0 "$1" 2>/dev/null; do sample_peaks; sleep 0.5; done; sample_peaks; }

# Real notary sessions in a loop until the stop file appears; prints "ok fail".
notary_loop() {
  local ok=0 fail=0
  while [ ! -e "$1" ]; do
    if notary_session; then ok=$((ok + 1)); else fail=$((fail + 1)); fi
  done
  echo "$ok $fail"
}
# Runs "$@" (a flood) with a notary loop alongside; writes sessions to $work/sessions.<name>.
with_sessions() {
  local name=$1; shift
  rm -f "$work/stop"
  notary_loop "$work/stop" >"$work/sessions.$name" & local nl=$!
  "$@" & local fl=$!
  pids+=("$nl" "$fl")  # cleanup ends both on an early exit
  watch_pid "$fl"; wait "$fl"
  touch "$work/stop"; wait "$nl"
  forget_pid "$nl"; forget_pid "$fl"
}

# wrk script: counts statuses and Retry-After values; extra headers come from $work/headers.lua.
cat >"$work/count.lua" <<'LUA'
local threads = {}
function setup(thread) table.insert(threads, thread) end
local extra_file = os.getenv("QV_WRK_HEADERS") or ""
if extra_file ~= "" then for k, v in pairs(dofile(extra_file)) do wrk.headers[k] = v end end
wrk.method = os.getenv("QV_WRK_METHOD") or "GET"
if wrk.method == "POST" then wrk.body = "{}"; wrk.headers["Content-Type"] = "application/json" end
function init(args) counts = {}; retry = {} end
function response(status, headers, body)
  counts[status] = (counts[status] or 0) + 1
  local r = headers["Retry-After"]
  if r then retry[r] = (retry[r] or 0) + 1 end
end
function done(summary, latency, requests)
  local total, ra = {}, {}
  for _, t in ipairs(threads) do
    for k, v in pairs(t:get("counts")) do total[k] = (total[k] or 0) + v end
    for k, v in pairs(t:get("retry")) do ra[k] = (ra[k] or 0) + v end
  end
  local s = ""
  for k, v in pairs(total) do s = s .. k .. ":" .. v .. " " end
  local r = ""
  for k, v in pairs(ra) do r = r .. k .. ":" .. v .. " " end
  io.write(string.format("STATUS %s\nRETRY %s\nRATE %.0f\nERRORS connect=%d read=%d write=%d timeout=%d\n",
    s, r, summary.requests / (summary.duration / 1e6), summary.errors.connect, summary.errors.read,
    summary.errors.write, summary.errors.timeout))
end
LUA
flood_wrk() {  # name method path [headers.lua]
  QV_WRK_METHOD=$2 QV_WRK_HEADERS=${4:-} wrk -t2 -c64 -d10s --timeout 5s -s "$work/count.lua" \
    "$base$3" >"$work/wrk.$1" 2>&1
}

# Slow clients: N connections each sending one header byte per second for S seconds, then
# checks how many were closed by the server. Prints "opened closed_by_server".
cat >"$work/slow.py" <<'PY'
import socket, sys, time
port, n, secs = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
msg = b"GET /.well-known/qv-provider.json HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 4096
socks, closed = [], 0
for _ in range(n):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=2); s.setblocking(False); socks.append(s)
    except OSError:
        closed += 1
opened = len(socks)
alive = list(socks)
for i in range(secs):
    nxt = []
    for s in alive:
        try:
            s.send(msg[i:i + 1]); nxt.append(s)
        except OSError:
            closed += 1; s.close()
    alive = nxt
    time.sleep(1)
for s in alive:  # a peer that has closed shows as EOF / reset on read
    try:
        if s.recv(1) == b"": closed += 1
    except BlockingIOError:
        pass
    except OSError:
        closed += 1
    s.close()
print(opened, closed)
PY

# Connection-open flood: opens connections as fast as it can for S seconds, never sends a byte,
# keeps at most K open (closing the oldest). Prints "connects refused_or_reset".
cat >"$work/connflood.py" <<'PY'
import collections, socket, sys, time
port, secs, keep = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
q, n, bad, end = collections.deque(), 0, 0, time.time() + secs
while time.time() < end:
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=1); n += 1; q.append(s)
    except OSError:
        bad += 1
    while len(q) > keep: q.popleft().close()
for s in q: s.close()
print(n, bad)
PY

probe() {  # status of one plain request (000 when there is no answer)
  curl -s -o /dev/null -m 5 -w '%{http_code}' "$base/.well-known/qv-provider.json" 2>/dev/null
}

# --- the runs -------------------------------------------------------------------------------
sleep 1
base_rss=$(rss_kb); base_thr=$(threads); base_fd=$(fds)
say "baseline: RSS ${base_rss} kB, threads $base_thr, fds $base_fd; one warm-up session"
notary_loop_once=$(notary_session && echo ok || echo FAIL)
say "warm-up session: $notary_loop_once"

say "1a: unauthenticated POST /v2/sessions flood (wrk -c64 10s)"
with_sessions unauth_post flood_wrk unauth_post POST /v2/sessions
say "1b: unauthenticated GET description flood (wrk -c64 10s)"
with_sessions unauth_get flood_wrk unauth_get GET /.well-known/qv-provider.json
say "2: signed-looking POST /v2/sessions flood (trusted key, bad signature)"
# Trusted key, fresh timestamp (made just now; the 30 s skew covers the 10 s run), random
# signature: passes the header pre-check, fails verification. A Lua table for wrk.
python3 - "$notary_pub" >"$work/signed.lua" <<'PY'
import os, sys, time
print('return { ["X-QV-Key"] = "%s", ["X-QV-Timestamp"] = "%d", ["X-QV-Signature"] = "%s" }'
      % (sys.argv[1], int(time.time()), os.urandom(64).hex()))
PY
with_sessions signed flood_wrk signed POST /v2/sessions "$work/signed.lua"
say "3: 200 slow clients, one header byte per second for 15 s"
slow_run() {
  python3 "$work/slow.py" "$public_port" 200 15 >"$work/slow.out" 2>&1 &
  local sp=$!
  sleep 7; probe >"$work/slow.probe"; wait "$sp"
}
with_sessions slow slow_run
say "4: connection-open flood (10 s, up to 500 silent connections held)"
conn_run() {
  python3 "$work/connflood.py" "$public_port" 10 500 >"$work/conn.out" 2>&1 &
  local cp=$!
  sleep 5; probe >"$work/conn.probe"; wait "$cp"
}
with_sessions conn conn_run

say "settling 10 s"
sleep 10
after_rss=$(rss_kb); after_thr=$(threads); after_fd=$(fds)
final_probe=$(probe)
alive_end=no; alive && alive_end=yes

# --- summary --------------------------------------------------------------------------------
field() { awk -v k="$2" '$1 == k { $1 = ""; sub(/^ /, ""); print }' "$work/wrk.$1"; }
count_status() { field "$1" STATUS | tr ' ' '\n' | awk -F: -v s="$2" '$1 == s {print $2}'; }
echo
printf '%-28s %9s %-34s %-18s %s\n' flood req/s statuses retry-after "sessions ok/fail"
for f in unauth_post unauth_get signed; do
  printf '%-28s %9s %-34s %-18s %s\n' "$f" "$(field $f RATE)" "$(field $f STATUS)" \
    "$(field $f RETRY)" "$(tr ' ' / <"$work/sessions.$f")"
  printf '%-28s %s\n' "" "wrk socket errors: $(field $f ERRORS)"
done
read -r slow_open slow_closed <"$work/slow.out" || true
printf '%-28s %s\n' "slow (200 x 1 B/s, 15 s)" \
  "opened $slow_open, closed by server $slow_closed, probe mid-run $(cat "$work/slow.probe"), sessions ok/fail $(tr ' ' / <"$work/sessions.slow")"
read -r conn_n conn_bad <"$work/conn.out" || true
printf '%-28s %s\n' "connect flood (10 s)" \
  "connects $conn_n, failed $conn_bad, probe mid-run $(cat "$work/conn.probe"), sessions ok/fail $(tr ' ' / <"$work/sessions.conn")"
printf '%-28s %s\n' "evictions logged" \
  "$(grep -c 'too many unauthenticated connections from one address, closing the oldest' "$work/sidecar.log")"
printf '%-28s %s\n' "per-IP / global refusals" \
  "$(grep -c 'too many open connections from one address, closing a new one' "$work/sidecar.log") / $(grep -c 'too many open connections (' "$work/sidecar.log")"
printf '%-28s %s\n' "sidecar error lines" "$(grep -ci 'error\|critical' "$work/sidecar.log")"
printf '%-28s %s\n' "RSS kB base/peak/after" "$base_rss / $peak_rss / $after_rss"
printf '%-28s %s\n' "threads base/peak/after" "$base_thr / $peak_thr / $after_thr"
printf '%-28s %s\n' "fds base/peak/after" "$base_fd / $peak_fd / $after_fd"
printf '%-28s %s\n' "alive at end / final probe" "$alive_end / $final_probe"
stop_sidecar_by_sigterm
printf '%-28s %s\n' "sidecar exit on SIGTERM" "$sidecar_exit"
[ "$alive_end" = yes ] && [ "$sidecar_exit" = 0 ]
