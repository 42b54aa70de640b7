#!/usr/bin/env bash
# The real qv-sidecar's public API against nginx serving the same bytes, measured with wrk in one
# run on loopback: the description document (latency at 1 connection, requests/s at 32), a flood
# of requests for an unknown session id (404) and a flood while in-flight is full (503). For each
# it reports requests/s, p50 and p99 latency, and the server's CPU time per 1,000 requests.
#
# Usage: bench/public_api_vs_nginx.sh [-d SECONDS] [LABEL=SIDECAR_BINARY ...]
#   default: after=build/qv-sidecar. Give two binaries (e.g. before=build-base/qv-sidecar
#   after=build/qv-sidecar) to compare builds side by side in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=5
if [ "${1:-}" = "-d" ]; then
  duration="$2"
  shift 2
fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("after=build/qv-sidecar")
for t in "${targets[@]}"; do
  bin="${t#*=}"
  [ -x "$bin" ] || { echo "missing $bin" >&2; exit 1; }
done
# need_tools, start_static_nginx (on a free port, restarted on another when its bind fails),
# port_from_log.
source bench/lib/static_nginx.sh
need_tools || exit 1
command -v openssl >/dev/null || { echo "openssl is not installed" >&2; exit 1; }

tmp="$(mktemp -d)"
pids=()
cleanup() {
  stop_started
  rm -rf "$tmp"
}
trap cleanup EXIT

clk_tck="$(getconf CLK_TCK)"
# CPU ticks (user + system) of a process and its children threads, and of its child processes.
cpu_ticks() {  # pid...
  local total=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat")))
  done
  echo "$total"
}

# A trusted notary key: its raw public key in hex.
openssl genpkey -algorithm ed25519 -out "$tmp/notary.pem" 2>/dev/null
key_hex="$(openssl pkey -in "$tmp/notary.pem" -pubout -outform DER | tail -c 32 | od -An -tx1 |
  tr -d ' \n')"
unknown_id="0123456789abcdef0123456789abcdef"
signature="$(printf '%0128d' 0)"

# wrk scripts: signed-looking POSTs (credible headers, fresh timestamp, wrong signature).
write_post_script() {  # file path body content-length
  cat >"$1" <<LUA
wrk.method = "POST"
wrk.path = "$2"
wrk.body = "$3"
wrk.headers["X-QV-Timestamp"] = "$(date +%s)"
wrk.headers["X-QV-Key"] = "$key_hex"
wrk.headers["X-QV-Signature"] = "$signature"
wrk.headers["Content-Type"] = "application/json"
LUA
}

# Starts a sidecar; sets sidecar_pid and sidecar_port.
start_sidecar() {  # binary log extra-args...
  local bin="$1" log="$2"
  shift 2
  QV_LOG_STYLE=never "$bin" --account-id provider.near --handler-url http://127.0.0.1:9/ \
    --op x.post.api.v1 --trusted-key "$key_hex" --listen 127.0.0.1:0 \
    --control-listen 127.0.0.1:0 "$@" 2>"$log" &
  sidecar_pid=$!
  pids+=("$sidecar_pid")
  sidecar_port="$(port_from_log "$log" "$sidecar_pid" \
    's/.* listening on 127\.0\.0\.1:\([0-9]*\), ops: .*/\1/p')" ||
    { echo "sidecar $bin did not start" >&2; cat "$log" >&2; exit 1; }
}

stop_sidecar() {
  kill "$sidecar_pid" 2>/dev/null || true
  wait "$sidecar_pid" 2>/dev/null || true
  forget_pid "$sidecar_pid"
}

# Keeps one open-session request reading a body that never comes (holds an in-flight slot).
hold_slot() {  # port
  local port="$1"
  exec 7<>"/dev/tcp/127.0.0.1/$port"
  printf 'POST /v2/sessions HTTP/1.1\r\nHost: x\r\nX-QV-Timestamp: %s\r\nX-QV-Key: %s\r\nX-QV-Signature: %s\r\nContent-Length: 60000\r\n\r\n' \
    "$(date +%s)" "$key_hex" "$signature" >&7
  sleep 0.3
}
release_slot() { exec 7>&- 7<&- || true; }

# Runs wrk and prints: requests/s p50 p99 cpu-ms-per-1000 (CPU of the given pids).
measure() {  # seconds connections url script pid...
  local secs="$1" conns="$2" url="$3" script="$4"
  shift 4
  local threads=2
  [ "$conns" -lt 2 ] && threads=1
  local args=(-t"$threads" -c"$conns" -d"${secs}s" --latency)
  [ -n "$script" ] && args+=(-s "$script")
  local before after out
  before="$(cpu_ticks "$@")"
  out="$(wrk "${args[@]}" "$url")"
  after="$(cpu_ticks "$@")"
  echo "$out" >>"$tmp/wrk.log"
  local requests rps p50 p99
  requests="$(echo "$out" | awk '/requests in/ { print $1 }')"
  rps="$(echo "$out" | awk '/^Requests\/sec:/ { print $2 }')"
  p50="$(echo "$out" | awk '$1 == "50%" { print $2 }')"
  p99="$(echo "$out" | awk '$1 == "99%" { print $2 }')"
  local cpu_ms=$(((after - before) * 1000 / clk_tck))
  local per_k="n/a"
  [ "${requests:-0}" -gt 0 ] && per_k="$(awk -v c="$cpu_ms" -v r="$requests" \
    'BEGIN { printf "%.1f", c * 1000 / r }')"
  printf '%10s %9s %9s %9s\n' "$rps" "$p50" "$p99" "$per_k"
}

# The bytes nginx serves: taken from a sidecar (description, 404 and 503 bodies).
start_sidecar "${targets[-1]#*=}" "$tmp/probe.log" --max-sessions 1 --max-inflight 2
curl -s "http://127.0.0.1:$sidecar_port/.well-known/qv-provider.json" >"$tmp/description.json"
not_found_body="$(curl -s -X POST -H "X-QV-Timestamp: $(date +%s)" -H "X-QV-Key: $key_hex" \
  -H "X-QV-Signature: $signature" "http://127.0.0.1:$sidecar_port/v2/sessions/$unknown_id/tls")"
hold_slot "$sidecar_port"
busy_body="$(curl -s "http://127.0.0.1:$sidecar_port/.well-known/qv-provider.json")"
release_slot
stop_sidecar
case "$not_found_body" in *unknown*) ;; *) echo "no 404 body: $not_found_body" >&2; exit 1 ;; esac
case "$busy_body" in *busy*) ;; *) echo "no 503 body: $busy_body" >&2; exit 1 ;; esac

# nginx: one worker, keep-alive, same bodies; the refusals close the connection as ours do.
mkdir -p "$tmp/html/.well-known"
cp "$tmp/description.json" "$tmp/html/.well-known/qv-provider.json"
start_static_nginx "$tmp" "    default_type application/json;
    location /v2/sessions/ {
      keepalive_timeout 0;
      return 404 '$not_found_body';
    }
    location = /busy {
      keepalive_timeout 0;
      add_header Retry-After 1 always;
      return 503 '$busy_body';
    }" || exit 1

write_post_script "$tmp/unknown.lua" "/v2/sessions/$unknown_id/tls" "" 0
nginx_base="http://127.0.0.1:$nginx_port"
# The held request's body deadline (about 5 s) ends its slot: the 503 rows stay within it.
busy_secs=$((duration < 4 ? duration : 4))

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; wrk ${duration}s per row"
printf '%-34s %-8s %10s %9s %9s %9s\n' "case" "server" "req/s" "p50" "p99" "cpu-ms/1k"
row() {  # case server result
  printf '%-34s %-8s %s\n' "$1" "$2" "$3"
}

for scenario in doc1 doc32 notfound busy; do
  for t in "${targets[@]}"; do
    label="${t%%=*}"
    bin="${t#*=}"
    extra=()
    [ "$scenario" = busy ] && extra=(--max-sessions 1 --max-inflight 2)
    start_sidecar "$bin" "$tmp/$label.$scenario.log" "${extra[@]}"
    base="http://127.0.0.1:$sidecar_port"
    curl -s -o /dev/null "$base/.well-known/qv-provider.json"
    case "$scenario" in
      doc1) row "description, 1 connection" "$label" \
              "$(measure "$duration" 1 "$base/.well-known/qv-provider.json" "" "$sidecar_pid")" ;;
      doc32) row "description, 32 connections" "$label" \
               "$(measure "$duration" 32 "$base/.well-known/qv-provider.json" "" "$sidecar_pid")" ;;
      notfound) row "unknown session 404, 32 conns" "$label" \
                  "$(measure "$duration" 32 "$base" "$tmp/unknown.lua" "$sidecar_pid")" ;;
      busy)
        hold_slot "$sidecar_port"
        row "in-flight full 503, 32 conns" "$label" \
          "$(measure "$busy_secs" 32 "$base/.well-known/qv-provider.json" "" "$sidecar_pid")"
        release_slot ;;
    esac
    stop_sidecar
  done
  case "$scenario" in
    doc1) row "description, 1 connection" nginx \
            "$(measure "$duration" 1 "$nginx_base/.well-known/qv-provider.json" "" "${nginx_pids[@]}")" ;;
    doc32) row "description, 32 connections" nginx \
             "$(measure "$duration" 32 "$nginx_base/.well-known/qv-provider.json" "" "${nginx_pids[@]}")" ;;
    notfound) row "unknown session 404, 32 conns" nginx \
                "$(measure "$duration" 32 "$nginx_base" "$tmp/unknown.lua" "${nginx_pids[@]}")" ;;
    busy) row "in-flight full 503, 32 conns" nginx \
            "$(measure "$busy_secs" 32 "$nginx_base/busy" "" "${nginx_pids[@]}")" ;;
  esac
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
