#!/usr/bin/env bash
# Requests per second of the HTTP server layer (bench_http_hello_server) and of nginx serving a
# small static file, measured with wrk in the same run, on loopback.
# Usage: bench/http_server_vs_nginx.sh [BUILD_DIR] [WRK_ARGS...]   (default: build, -t2 -c32 -d5s)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
shift || true
wrk_args=("$@")
[ ${#wrk_args[@]} -gt 0 ] || wrk_args=(-t2 -c32 -d5s)

hello="$build/bench/bench_http_hello_server"
[ -x "$hello" ] || { echo "missing $hello (build target bench_http_hello_server)" >&2; exit 1; }
# need_tools, start_static_nginx (on a free port, restarted on another when its bind fails).
source bench/lib/static_nginx.sh
need_tools || exit 1

tmp="$(mktemp -d)"
pids=()
cleanup() {
  stop_started
  rm -rf "$tmp"
}
trap cleanup EXIT

# Our server: it picks its own port and prints it.
"$hello" 127.0.0.1:0 >"$tmp/hello.out" 2>"$tmp/hello.err" &
hello_pid=$!
pids+=("$hello_pid")
hello_port="$(port_from_log "$tmp/hello.out" "$hello_pid" 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p')" ||
  { echo "hello server did not start" >&2; cat "$tmp/hello.err" >&2; exit 1; }

# nginx in the foreground with its own prefix; one worker process, keep-alive on.
mkdir -p "$tmp/html"
printf 'Hello, world\n' >"$tmp/html/index.html"
start_static_nginx "$tmp" "    location / { default_type text/plain; }" || exit 1

rps() {  # url
  wrk "${wrk_args[@]}" "$1" | tee -a "$tmp/wrk.log" | awk '/^Requests\/sec:/ { print $2 }'
}

ours="$(rps "http://127.0.0.1:$hello_port/")"
theirs="$(rps "http://127.0.0.1:$nginx_port/index.html")"
echo "wrk ${wrk_args[*]}"
echo "qv HttpServer (bench_http_hello_server): $ours requests/s"
echo "nginx (1 worker, static file):            $theirs requests/s"
