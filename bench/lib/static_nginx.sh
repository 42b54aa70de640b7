# Sourced by bench/http_server_vs_nginx.sh and bench/public_api_vs_nginx.sh: nginx as the
# reference server of a side-by-side measurement with wrk. Owns the check for the tools both
# scripts run and a plain-HTTP nginx on loopback (one worker process, keep-alive without a request
# limit, everything under one directory) started by start_nginx of scripts/lib/loopback_servers.sh.
# The caller sets `pids=()` and calls stop_started on exit.
# shellcheck shell=bash disable=SC2034,SC2154  # variables set for and by the caller

# shellcheck source=scripts/lib/loopback_servers.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/loopback_servers.sh"

nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

# Says which of wrk, curl and nginx are missing; fails when any is.
need_tools() {
  local missing=0 tool
  for tool in wrk curl; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; missing=1; }
  done
  [ -x "$nginx_bin" ] || { echo "nginx is not installed" >&2; missing=1; }
  return "$missing"
}

# nginx serving DIR/html with the given directives added to its server block, its files and logs
# under DIR; waits for its first answer, by which time its worker runs.
# Usage: start_static_nginx DIR SERVER_DIRECTIVES
# Sets nginx_port, nginx_pid and nginx_pids (the master and its worker, whose CPU time counts).
start_static_nginx() {
  static_nginx_dir=$1
  static_nginx_directives=$2
  mkdir -p "$1/html" "$1/logs"
  if ! PATH="$(dirname "$nginx_bin"):$PATH" start_nginx "$1/nginx.pid" "$1/logs/nginx.err" \
    -p "$1" -e "$1/logs/error.log" -c "$1/nginx.conf"; then
    echo "nginx did not start" >&2
    cat "$1/logs/error.log" >&2
    return 1
  fi
  local answered=no
  for _ in $(seq 1 40); do
    if curl -s -o /dev/null "http://127.0.0.1:$nginx_port/"; then answered=yes; break; fi
    sleep 0.05
  done
  [ "$answered" = yes ] || { echo "nginx does not answer on port $nginx_port" >&2; return 1; }
  mapfile -t nginx_pids < <(echo "$nginx_pid"; pgrep -P "$nginx_pid" || true)
}

# The configuration on port $1 (called by start_nginx).
nginx_conf() {
  local dir=$static_nginx_dir
  cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$1;
    root $dir/html;
$static_nginx_directives
  }
}
CONF
}
