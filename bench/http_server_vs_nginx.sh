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
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

tmp="$(mktemp -d)"
hello_pid=""
nginx_pid=""
cleanup() {
  [ -n "$hello_pid" ] && kill "$hello_pid" 2>/dev/null && wait "$hello_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# free_port, start_nginx (restarted on another port when its bind fails).
source scripts/lib/loopback_servers.sh
pids=()

# Our server: it picks its own port and prints it.
"$hello" 127.0.0.1:0 >"$tmp/hello.out" 2>"$tmp/hello.err" &
hello_pid=$!
for _ in $(seq 1 100); do
  grep -q "listening on" "$tmp/hello.out" 2>/dev/null && break
  sleep 0.05
done
hello_port="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$tmp/hello.out")"
[ -n "$hello_port" ] || { echo "hello server did not start" >&2; cat "$tmp/hello.err" >&2; exit 1; }

# nginx in the foreground with its own prefix; one worker process, keep-alive on.
mkdir -p "$tmp/html" "$tmp/logs"
printf 'Hello, world\n' >"$tmp/html/index.html"
nginx_conf() {
  cat >"$tmp/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/html;
    location / { default_type text/plain; }
  }
}
CONF
}
PATH="$(dirname "$nginx_bin"):$PATH" start_nginx "$tmp/nginx.pid" "$tmp/logs/nginx.err" -p "$tmp" \
  -e "$tmp/logs/error.log" -c "$tmp/nginx.conf" ||
  { echo "nginx did not start" >&2; cat "$tmp/logs/error.log" >&2; exit 1; }

rps() {  # url
  wrk "${wrk_args[@]}" "$1" | tee -a "$tmp/wrk.log" | awk '/^Requests\/sec:/ { print $2 }'
}

ours="$(rps "http://127.0.0.1:$hello_port/")"
theirs="$(rps "http://127.0.0.1:$nginx_port/index.html")"
echo "wrk ${wrk_args[*]}"
echo "qv HttpServer (bench_http_hello_server): $ours requests/s"
echo "nginx (1 worker, static file):            $theirs requests/s"
