# Sourced by bench/flood_test.sh and bench/load_test.sh: the set-up both share. Owns the stand-in
# upstream (a CA and a server certificate made with openssl, nginx with TLS 1.3 serving one post
# as api.x.com behind an X-Api-Key check), the notary key, the example handler and qv-sidecar in
# front of it (port 0 start-up from scripts/lib/loopback_servers.sh), one honest qv-notary
# session, the sidecar's RSS, threads, fds and CPU ticks read from /proc, median and maximum of a
# column of numbers, and the cleanup that ends every started pid.
# The caller sets `build`, `work` (a fresh directory), `keep_logs` and `pids=()`, may set
# `sidecar_bin`, and installs `trap cleanup EXIT`.
# shellcheck shell=bash disable=SC2034,SC2154  # variables set for and by the caller

# shellcheck source=scripts/lib/loopback_servers.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/loopback_servers.sh"

say() { printf '== %s\n' "$*" >&2; }

# Ends every started server, then removes $work unless the logs are to be kept; keeps the status.
cleanup() {
  local status=$?
  stop_started
  if [ "$keep_logs" = 1 ]; then echo "logs kept in $work"; else rm -rf "$work"; fi
  exit "$status"
}

upstream_host=api.x.com

# $work/ca.pem (given to qv-notary) and the certificate nginx presents for upstream_host and
# 127.0.0.1 ($work/server.pem, $work/server.key), signed by it.  Usage: make_upstream_cert CA_NAME
make_upstream_cert() {
  printf 'subjectAltName=DNS:%s,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n' \
    "$upstream_host" >"$work/server.ext"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" \
    -out "$work/ca.pem" -days 2 -subj "/CN=$1" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/server.key" \
    -out "$work/server.csr" -subj "/CN=$upstream_host" 2>/dev/null
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -out "$work/server.pem" -days 2 -extfile "$work/server.ext" 2>/dev/null
}

# The upstream's configuration on port $1 (called by start_nginx).
nginx_conf() {
  cat >"$work/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1; pid $work/nginx.pid; error_log stderr warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  types { } default_type application/json;
  server {
    listen 127.0.0.1:$1 ssl http2; server_name $upstream_host;
    ssl_certificate $work/server.pem; ssl_certificate_key $work/server.key; ssl_protocols TLSv1.3;
    root $work/www;
    if (\$http_x_api_key != "$api_key") { return 403; }
    location / { }
  }
}
CONF
}

# nginx as upstream_host serving post 20, and the notary key; then the example handler holding
# the API key and qv-sidecar (account LABEL-provider.near, op x.post.api.v1, trusting the notary,
# dialling nginx for upstream_host) with the given extra arguments. The CA is named "qv LABEL CA".
# Usage: start_upstream_and_sidecar LABEL [QV-SIDECAR ARGS...]
# Sets api_key, nginx_port, notary_seed, notary_pub, sidecar_pid, public_port, base (its URL).
start_upstream_and_sidecar() {
  local label=$1
  shift
  api_key=$(openssl rand -hex 12)
  make_upstream_cert "qv $label CA"
  mkdir -p "$work/www/2/tweets" "$work/tmp"
  echo '{"data":{"id":"20","text":"just setting up my twttr","author_id":"12"},"includes":{"users":[{"id":"12","username":"jack"}]}}' \
    >"$work/www/2/tweets/20"
  start_nginx "$work/nginx.pid" "$work/nginx.log" -p "$work" -c "$work/nginx.conf" ||
    { echo "nginx did not start" >&2; return 1; }

  notary_seed=$(openssl rand -hex 32)
  notary_pub=$(QV_NOTARY_KEY="$notary_seed" "$build/qv-notary" --show-key)
  start_handler_and_sidecar "$build" "$work" "$api_key" --account-id "$label-provider.near" \
    --op x.post.api.v1 --trusted-key "$notary_pub" --dial "$upstream_host=127.0.0.1:$nginx_port" \
    "$@" || { echo "the handler or qv-sidecar did not start" >&2; return 1; }
  base="http://127.0.0.1:$public_port"
}

# One whole qv-notary session for post 20, bounded to 30 s, its errors appended to
# $work/notary.log; extra qv-notary arguments follow. Succeeds when the session did.
notary_session() {
  QV_NOTARY_KEY="$notary_seed" timeout 30 "$build/qv-notary" --sidecar "$base" \
    --op x.post.api.v1 --params '{"post_id":"20"}' --ca-file "$work/ca.pem" --json "$@" \
    >/dev/null 2>>"$work/notary.log"
}

# The sidecar's figures from /proc (0 once it has gone).
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$sidecar_pid/status" 2>/dev/null || echo 0; }
threads() { awk '/^Threads/ {print $2}' "/proc/$sidecar_pid/status" 2>/dev/null || echo 0; }
fds() { find "/proc/$sidecar_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$sidecar_pid/stat" 2>/dev/null || echo 0; }

# Highest RSS, threads and fds seen by sample_peaks since reset_peaks.
reset_peaks() { peak_rss=0; peak_thr=0; peak_fd=0; }
reset_peaks
sample_peaks() {
  local r t f
  r=$(rss_kb); t=$(threads); f=$(fds)
  if [ "${r:-0}" -gt "$peak_rss" ]; then peak_rss=$r; fi
  if [ "${t:-0}" -gt "$peak_thr" ]; then peak_thr=$t; fi
  if [ "${f:-0}" -gt "$peak_fd" ]; then peak_fd=$f; fi
}

# Median and maximum of the numbers on stdin, two decimals ("-" for the median of none).
median() { sort -n | awk '{a[NR]=$1} END {if (NR == 0) print "-"; else if (NR % 2) printf "%.2f", a[(NR+1)/2]; else printf "%.2f", (a[NR/2]+a[NR/2+1])/2}'; }
maximum() { sort -n | tail -n 1 | awk '{printf "%.2f", $1}'; }

# Ends qv-sidecar with SIGTERM and sets sidecar_exit to its exit status.
stop_sidecar_by_sigterm() {
  kill -TERM "$sidecar_pid"
  wait "$sidecar_pid"
  sidecar_exit=$?
  forget_pid "$sidecar_pid"
}
