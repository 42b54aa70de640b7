#!/usr/bin/env bash
# The several-hosts lab: network namespaces as hosts on one bridge, built from the shipped
# deployment files with only addresses, ports and paths filled in, then faults and distance with
# notary session loops running. Run as root:
#
#   tests/lab/lab.sh BUILD_DIR SCENARIO...
#
# Scenarios: sessions, distance, host_cut, slow_check, proxy_kill, reload, rolling_upgrade.
# Hosts (10.77.0.N and fd77::N): proxies px1 (.2, keepalived master) and px2 (.3) holding the
# floating 10.77.0.100 and fd77::100; sidecar hosts sc1..sc3 (.11-.13), each with the example
# handler on its own loopback; the upstream host up (.20, nginx as api.x.com); notary hosts n4
# (.31, IPv4) and n6 (.32, IPv6). No host has a default route; all traffic stays on the bridge,
# which lives in a namespace of its own.
#
# Each scenario prints its measurements as "lab: ..." lines and fails the run when a limit is
# missed. Environment, for measuring other files in the same lab:
#   QV_LAB_HAPROXY_CFG      HAProxy configuration for several hosts (deploy/haproxy/haproxy-hosts.cfg)
#   QV_LAB_KEEPALIVED_CONF  keepalived configuration (deploy/keepalived/keepalived.conf)
#   QV_LAB_CHECK_SCRIPT     its HAProxy check (deploy/keepalived/check-haproxy)
#   QV_LAB_NOTARY           the qv-notary executable (BUILD_DIR/qv-notary)
#   QV_LAB_REPORT_ONLY=1    report the limits missed without failing
# Exit status: 0 passed, 1 a limit was missed or the lab failed, 77 namespaces are impossible here.
set -uo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
lab_dir=$(cd "$(dirname "$0")" && pwd)

say() { echo "lab: $*"; }
now_ms() { date +%s%3N; }

# ---- the session loop, run inside a notary host (lab.sh __loop ...) -------------------------
# Runs qv-notary sessions one after another until STOPFILE exists (at most COUNT), appending one
# line per session to OUT: start_ms end_ms status owner_prefix error_text task_id. The owner is
# read from the session id; an open that failed has none ("-"), and stop_loops finds the
# instance that took it by its task id in the sidecars' logs.
if [ "${1:-}" = "__loop" ]; then
  shift
  notary=$1 url=$2 ca=$3 out=$4 stopfile=$5 count=$6 seed=$7
  run="${out%/*}/run-${out##*/}"  # the last session's output, beside the list
  for _ in $(seq 1 "$count"); do
    [ -e "$stopfile" ] && break
    start=$(now_ms)
    task="lab-$start-$RANDOM$RANDOM"
    QV_NOTARY_KEY=$seed "$notary" --sidecar "$url" --sidecar-ca-file "$ca" --ca-file "$ca" \
      --task-id "$task" --op x.post.api.v1 --params '{"post_id":"20"}' >"$run.stdout" 2>"$run.stderr"
    status=$?
    end=$(now_ms)
    owner=$(sed -n 's/^\[open\] session \([0-9a-f]\)[0-9a-f]* .*/\1/p' "$run.stdout" | head -n 1)
    err=$(head -n 1 "$run.stderr" | tr -c '[:print:]\n' ' ' | tr ' ' '_')
    echo "$start $end $status ${owner:--} ${err:--} $task" >>"$out"
  done
  exit 0
fi

build=$(cd "${1:?usage: lab.sh BUILD_DIR SCENARIO...}" && pwd)
shift
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || { echo "usage: lab.sh BUILD_DIR SCENARIO..." >&2; exit 2; }

haproxy_cfg=${QV_LAB_HAPROXY_CFG:-$src/deploy/haproxy/haproxy-hosts.cfg}
keepalived_conf=${QV_LAB_KEEPALIVED_CONF:-$src/deploy/keepalived/keepalived.conf}
check_script=${QV_LAB_CHECK_SCRIPT:-$src/deploy/keepalived/check-haproxy}
notary=${QV_LAB_NOTARY:-$build/qv-notary}
report_only=${QV_LAB_REPORT_ONLY:-0}
delay_bin=$build/tests/lab/qv-lab-delay

# The several-hosts configuration is haproxy.cfg with other addresses: what is left without
# comments, listeners, server lines and the keepalived check's frontend must be the same.
config_core() {
  sed -e '/^ *#/d' -e '/^ *bind /d' -e '/^ *server /d' -e '/^backend qv_instance/d' -e '/^ *$/d' "$1" |
    awk '/^frontend qv_alive/ { skip = 1; next } /^[a-z]/ { skip = 0 } !skip'
}
if [ -z "${QV_LAB_HAPROXY_CFG:-}" ] &&
  ! diff <(config_core "$src/deploy/haproxy/haproxy.cfg") <(config_core "$haproxy_cfg") >&2; then
  echo "lab: haproxy-hosts.cfg differs from haproxy.cfg in more than addresses" >&2
  exit 1
fi

skip() { echo "lab: SKIPPED: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
for tool in ip haproxy keepalived nginx curl socat iptables-legacy ip6tables-legacy openssl; do
  command -v "$tool" >/dev/null || { echo "lab: $tool is not installed (scripts/test installs it)" >&2; exit 1; }
done
for exe in "$build/qv-sidecar" "$build/qv-example-handler" "$notary"; do
  [ -x "$exe" ] || { echo "lab: $exe is missing" >&2; exit 1; }
done

# ---- names, state and teardown ---------------------------------------------------------------
P="qvlab$$-"
hosts=(px1 px2 sc1 sc2 sc3 up n4 n6)
declare -A addr=([px1]=2 [px2]=3 [sc1]=11 [sc2]=12 [sc3]=13 [up]=20 [n4]=31 [n6]=32)
work=$(mktemp -d /run/qvlab-XXXXXX) || exit 1
chmod 755 "$work"
pids=()
declare -A sidecar_pid
failures=0

miss() {
  say "LIMIT MISSED: $*"
  failures=$((failures + 1))
}

# Ends a process by pid: SIGTERM, up to 5 s, then SIGKILL.
end_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}

haproxy_pids() {  # the master (or the daemon) of a proxy host and its workers
  local pid
  pid=$(cat "$work/$1/haproxy.pid" 2>/dev/null) || return 0
  for p in $pid; do echo "$p"; pgrep -P "$p" 2>/dev/null; done
}

teardown() {
  local status=$? left
  trap - EXIT INT TERM
  touch "$work/stop"
  for h in px1 px2; do for p in $(haproxy_pids "$h"); do end_pid "$p"; done; done
  for p in "${pids[@]}"; do end_pid "$p"; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  # Whatever still runs on a lab host (an old HAProxy process finishing after a reload, a
  # keepalived script): ended by pid.
  for h in "${hosts[@]}"; do
    for p in $(ip netns pids "$P$h" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
  done
  for h in "${hosts[@]}" sw; do ip netns del "$P$h" 2>/dev/null; done
  left=$(ip netns list | grep -c "^$P" || true)
  if [ "$left" != 0 ]; then
    echo "lab: $left namespaces left behind" >&2
    status=1
  fi
  if [ "$status" != 0 ] && [ "$status" != 77 ]; then
    for log in "$work"/*/*.log; do
      [ -s "$log" ] && { echo "---- ${log#"$work"/}"; tail -n 15 "$log"; }
    done
  fi
  if [ "${QV_LAB_KEEP:-0}" = 1 ]; then echo "lab: files kept in $work"; else rm -rf "$work"; fi
  exit "$status"
}
trap teardown EXIT
trap 'exit 1' INT TERM

# A command on a host. Processes started in the background call ip netns exec themselves, so
# that $! is their own pid (ip netns exec execs the program).
in_ns() { local h=$1; shift; ip netns exec "$P$h" "$@"; }

# ---- hosts -----------------------------------------------------------------------------------
ip netns add "${P}probe" 2>/dev/null || skip "network namespaces cannot be made here"
ip netns del "${P}probe"
topology_start=$(now_ms)
ip netns add "${P}sw" && ip -n "${P}sw" link add br0 type bridge && ip -n "${P}sw" link set br0 up ||
  { echo "lab: no bridge" >&2; exit 1; }
for h in "${hosts[@]}"; do
  n=${addr[$h]}
  mkdir -p "$work/$h"
  ip netns add "$P$h" &&
    ip link add eth0 netns "$P$h" type veth peer name "v-$h" netns "${P}sw" &&
    ip -n "${P}sw" link set "v-$h" master br0 up &&
    in_ns "$h" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 &&
    ip -n "$P$h" link set lo up &&
    ip -n "$P$h" addr add "10.77.0.$n/24" dev eth0 &&
    ip -n "$P$h" addr add "fd77::$n/64" dev eth0 nodad &&
    ip -n "$P$h" link set eth0 up || { echo "lab: host $h failed" >&2; exit 1; }
done
for h in px1 px2; do
  in_ns "$h" sysctl -qw net.ipv4.ip_nonlocal_bind=1 net.ipv6.ip_nonlocal_bind=1
done
# No way out: no host has a default route.
for h in "${hosts[@]}"; do
  if in_ns "$h" ip route get 1.1.1.1 >/dev/null 2>&1; then
    echo "lab: host $h has a route out" >&2; exit 1
  fi
done
# VRRPv3 for IPv6 speaks from the link-local addresses.
for _ in $(seq 1 50); do
  ok=1
  for h in px1 px2; do
    in_ns "$h" ip -6 addr show dev eth0 scope link | grep -q "inet6 fe80" || ok=0
    in_ns "$h" ip -6 addr show dev eth0 | grep -q tentative && ok=0
  done
  [ "$ok" = 1 ] && break
  sleep 0.1
done
say "topology: ${#hosts[@]} hosts and the switch in $(($(now_ms) - topology_start)) ms"

# ---- certificates ----------------------------------------------------------------------------
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" \
  -out "$work/ca.pem" -days 2 -subj "/CN=qv lab CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
issue() {  # NAME SUBJECT_ALT_NAMES -> $work/NAME.pem and NAME.key
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/$1.key" \
    -out "$work/$1.csr" -subj "/CN=$1" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" \
    >"$work/$1.ext"
  openssl x509 -req -in "$work/$1.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -out "$work/$1.pem" -days 2 -extfile "$work/$1.ext" 2>/dev/null
}
issue api.x.com "DNS:api.x.com"
issue provider "DNS:provider.lab,IP:10.77.0.100,IP:fd77::100"
cat "$work/provider.pem" "$work/provider.key" >"$work/haproxy.pem"

# ---- the upstream host -----------------------------------------------------------------------
api_key=$(openssl rand -hex 12)
mkdir -p "$work/up/www/2/tweets" "$work/up/tmp"
echo '{"data":{"id":"20","text":"just setting up my twttr"}}' >"$work/up/www/2/tweets/20"
cat >"$work/up/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/up/nginx.pid;
error_log stderr warn;
events { worker_connections 512; }
http {
  access_log off;
  client_body_temp_path $work/up/tmp; proxy_temp_path $work/up/tmp; fastcgi_temp_path $work/up/tmp;
  uwsgi_temp_path $work/up/tmp; scgi_temp_path $work/up/tmp;
  types { }
  default_type application/json;
  server {
    listen 10.77.0.20:443 ssl http2;
    server_name api.x.com;
    ssl_certificate $work/api.x.com.pem;
    ssl_certificate_key $work/api.x.com.key;
    ssl_protocols TLSv1.3;
    root $work/up/www;
    if (\$http_x_api_key != "$api_key") { return 403; }
    location / { }
  }
}
CONF
ip netns exec "${P}up" nginx -p "$work/up" -c "$work/up/nginx.conf" 2>"$work/up/nginx.log" &
pids+=($!)

# ---- the sidecar hosts, from the shipped env files -------------------------------------------
notary_seed=$(openssl rand -hex 32)
notary_pub=$(QV_NOTARY_KEY=$notary_seed "$notary" --show-key)

# Sets VAR=VALUE in an env file: its first "VAR=" or "#VAR=" line, or a new line at the end.
set_var() {
  local file=$1 var=$2 value=$3
  if grep -q "^#\?$var=" "$file"; then
    sed -i "0,/^#\?$var=.*/s||$var=$value|" "$file"
  else
    echo "$var=$value" >>"$file"
  fi
}

# The operator's files of host scN: env (shared values) and N.env (this instance's).
write_env_files() {
  local n=$1 h=sc$1 token=$2
  cp "$src/deploy/env" "$work/$h/env"
  set_var "$work/$h/env" QV_ACCOUNT_ID lab-provider.near
  set_var "$work/$h/env" QV_OPS x.post.api.v1
  set_var "$work/$h/env" QV_TRUSTED_KEYS "$notary_pub"
  set_var "$work/$h/env" QV_DRAIN_TIMEOUT_SECS 15
  set_var "$work/$h/env" QV_PROXY_PROTOCOL true
  set_var "$work/$h/env" QV_TRUSTED_PROXIES 10.77.0.2,10.77.0.3
  set_var "$work/$h/env" QV_DIAL api.x.com=10.77.0.20:443
  set_var "$work/$h/env" QV_LOG_STYLE never
  cp "$src/deploy/instance.env" "$work/$h/$n.env"
  set_var "$work/$h/$n.env" QV_LISTEN "10.77.0.1$n:8801"
  set_var "$work/$h/$n.env" QV_CONTROL_LISTEN 127.0.0.1:8901
  set_var "$work/$h/$n.env" QV_METRICS_LISTEN "10.77.0.1$n:9101"
  set_var "$work/$h/$n.env" QV_SESSION_ID_PREFIX "$n"
  set_var "$work/$h/$n.env" QV_HANDLER_URL http://127.0.0.1:9001
  set_var "$work/$h/$n.env" QV_CONTROL_TOKEN "$token"
  chmod 600 "$work/$h/env" "$work/$h/$n.env"
}

# As systemd's EnvironmentFile would: env, then N.env over it, nothing else from our shell.
start_sidecar() {
  local n=$1 h=sc$1
  ip netns exec "$P$h" env -i PATH=/usr/bin:/bin bash -c \
    "set -a; . '$work/$h/env'; . '$work/$h/$n.env'; set +a; exec '$build/qv-sidecar'" \
    2>>"$work/$h/sidecar.log" &
  sidecar_pid[$n]=$!
  pids+=($!)
}

wait_listening() {  # HOST ADDR:PORT [SECONDS]
  local h=$1 target=$2
  for _ in $(seq 1 $((${3:-10} * 10))); do
    in_ns "$h" bash -c "exec 3<>/dev/tcp/${target%:*}/${target##*:}" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "lab: nothing listens on $target in $h" >&2
  return 1
}

for n in 1 2 3; do
  token=$(openssl rand -hex 16)
  write_env_files "$n" "$token"
  ip netns exec "${P}sc$n" env QV_EXAMPLE_LISTEN=127.0.0.1:9001 QV_EXAMPLE_CREDENTIAL="$api_key" \
    QV_EXAMPLE_CONTROL_URL=http://127.0.0.1:8901 QV_EXAMPLE_CONTROL_TOKEN="$token" \
    "$build/qv-example-handler" 2>"$work/sc$n/handler.log" &
  pids+=($!)
  start_sidecar "$n"
done
wait_listening up 10.77.0.20:443 || exit 1
for n in 1 2 3; do
  wait_listening "sc$n" "10.77.0.1$n:8801" || exit 1
  wait_listening "sc$n" 127.0.0.1:9001 || exit 1
done

# ---- the proxy pair --------------------------------------------------------------------------
# The shipped configuration with the lab's addresses, ports and paths.
proxy_config() {
  local h=$1
  sed -e "s|203\.0\.113\.10|10.77.0.100|g; s|2001:db8::10|fd77::100|g" \
    -e "s|10\.0\.0\.\([0-9]*\)|10.77.0.\1|g" \
    -e "s|/run/haproxy/admin.sock|$work/$h/admin.sock|" \
    -e "s|/etc/haproxy/certs/qv-sidecar.pem|$work/haproxy.pem|" \
    -e "s|/etc/haproxy/qv-sidecar-instances.map|$work/instances.map|" \
    "$haproxy_cfg" >"$work/$h/haproxy.cfg"
}
printf '1 qv_instance1\n2 qv_instance2\n3 qv_instance3\n' >"$work/instances.map"

start_haproxy() {
  local h=$1
  rm -f "$work/$h/haproxy.pid"
  in_ns "$h" haproxy -f "$work/$h/haproxy.cfg" -p "$work/$h/haproxy.pid" \
    >>"$work/$h/haproxy.log" 2>&1 || { echo "lab: haproxy did not start on $h" >&2; return 1; }
  for _ in $(seq 1 50); do [ -s "$work/$h/haproxy.pid" ] && return 0; sleep 0.1; done
  return 1
}

# A reload as the operator does it: SIGUSR2 to the master (systemctl reload) in master-worker
# mode; otherwise a new process that takes over with -sf.
reload_haproxy() {
  local h=$1 old
  old=$(head -n 1 "$work/$h/haproxy.pid")
  if grep -q "^ *master-worker" "$work/$h/haproxy.cfg"; then
    kill -USR2 "$old"
  else
    in_ns "$h" haproxy -f "$work/$h/haproxy.cfg" -p "$work/$h/haproxy.pid" -sf "$old" \
      >>"$work/$h/haproxy.log" 2>&1
  fi
}

# `show servers state qv_open` of a proxy: "NAME OP_STATE" per server (2 up, 0 down).
servers_state() {
  echo "show servers state qv_open" | socat -t 1 stdio "unix-connect:$work/$1/admin.sock" 2>/dev/null |
    awk '$1 ~ /^[0-9]+$/ { print $4, $6 }'
}
server_state() { servers_state "$1" | awk -v s="instance$2" '$1 == s { print $2 }'; }

holds_address() { in_ns "$1" ip -4 addr show dev eth0 | grep -q "10\.77\.0\.100/"; }
holds_address6() { in_ns "$1" ip -6 addr show dev eth0 | grep -q "fd77::100/"; }

start_keepalived() {
  local h=$1 priority=$2
  mkdir -p "$work/$h/ka"
  install -m 755 "$check_script" "$work/$h/ka/check-haproxy"
  sed -e "s|203\.0\.113\.10|10.77.0.100|g; s|2001:db8::10|fd77::100|g" \
    -e "s|/etc/keepalived/check-haproxy|$work/$h/ka/check-haproxy|" \
    -e "s|priority 250|priority $priority|" "$keepalived_conf" >"$work/$h/ka/keepalived.conf"
  ip netns exec "$P$h" keepalived -n -l -D -f "$work/$h/ka/keepalived.conf" -p "$work/$h/ka/k.pid" \
    -r "$work/$h/ka/v.pid" -c "$work/$h/ka/c.pid" >"$work/$h/keepalived.log" 2>&1 &
  pids+=($!)
}

for h in px1 px2; do
  proxy_config "$h"
  start_haproxy "$h" || exit 1
done
start_keepalived px1 250
start_keepalived px2 240

# The backup may win first; the test begins once the master holds both addresses and sees every
# instance up.
# It must hold for a second on end (keepalived on a loaded machine may step aside once).
lab_ready() {
  holds_address px1 && holds_address6 px1 && ! holds_address px2 &&
    [ "$(servers_state px1 | awk '$2 == 2' | wc -l)" = 3 ]
}
ready_start=$(now_ms)
steady=0
for _ in $(seq 1 300); do
  if lab_ready; then steady=$((steady + 1)); else steady=0; fi
  [ "$steady" -ge 5 ] && break
  sleep 0.2
done
if [ "$steady" -lt 5 ]; then
  echo "lab: px1 never held the floating addresses for a second on end within 60 s" >&2
  for h in px1 px2; do
    in_ns "$h" curl -s -o /dev/null --max-time 2 http://127.0.0.1:8405/haproxy-alive
    rc=$?
    echo "lab: $h: haproxy processes $(haproxy_pids "$h" | tr '\n' ' ')alive check status $rc" >&2
  done
  exit 1
fi
say "services ready $(($(now_ms) - ready_start)) ms after the proxies started"

# ---- session loops and their accounts --------------------------------------------------------
url_of() { [ "$1" = n6 ] && echo "https://[fd77::100]" || echo "https://10.77.0.100"; }

# One session from a notary host, printed as the loop records it.
one_session() {  # HOST TAG
  local out="$work/$1/one-$2"
  rm -f "$out"
  in_ns "$1" bash "$lab_dir/lab.sh" __loop "$notary" "$(url_of "$1")" "$work/ca.pem" "$out" \
    "$work/never" 1 "$notary_seed"
  cat "$out"
}

loop_pids=()
start_loops() {  # TAG LOOPS_PER_NOTARY_HOST
  local tag=$1 per=$2
  rm -f "$work/stop-$tag"
  loop_pids=()
  for h in n4 n6; do
    for i in $(seq 1 "$per"); do
      ip netns exec "$P$h" bash "$lab_dir/lab.sh" __loop "$notary" "$(url_of "$h")" "$work/ca.pem" \
        "$work/$h/loop-$tag-$i" "$work/stop-$tag" 400 "$notary_seed" &
      loop_pids+=($!)
      pids+=($!)
    done
  done
}
stop_loops() {  # TAG; waits for the sessions in flight to end (at most 90 s)
  touch "$work/stop-$1"
  for p in "${loop_pids[@]}"; do
    for _ in $(seq 1 900); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    end_pid "$p"
  done
  cat "$work"/n4/loop-"$1"-* "$work"/n6/loop-"$1"-* 2>/dev/null >"$work/sessions-$1"
  attribute_owners "$work/sessions-$1"
}
# An open that failed after it reached an instance (the instance logged "session ID opened: ...
# task TASK") belongs to that instance, like its sessions: fills in the owner of such lines.
attribute_owners() {  # SESSIONS_FILE
  local start end status owner err task id
  : >"$1.owned"
  while read -r start end status owner err task; do
    if [ "$owner" = - ] && [ -n "$task" ]; then
      id=$(grep -h -o -E "session [0-9a-f]+ opened: op [^ ]+ task $task( |\$)" "$work"/sc*/sidecar.log 2>/dev/null |
        head -n 1 | awk '{ print $2 }')
      [ -n "$id" ] && owner=${id:0:1}
    fi
    echo "$start $end $status $owner $err $task" >>"$1.owned"
  done <"$1"
  mv "$1.owned" "$1"
}
count_sessions() { wc -l <"$work/sessions-$1"; }
# Waits until the loops of TAG have finished N more sessions than when called (at most S s).
wait_sessions() {  # TAG N S
  local from
  from=$(cat "$work"/n4/loop-"$1"-* "$work"/n6/loop-"$1"-* 2>/dev/null | wc -l)
  for _ in $(seq 1 $(($3 * 10))); do
    [ "$(cat "$work"/n4/loop-"$1"-* "$work"/n6/loop-"$1"-* 2>/dev/null | wc -l)" -ge $((from + $2)) ] && return 0
    sleep 0.1
  done
  say "only $(($(cat "$work"/n4/loop-"$1"-* "$work"/n6/loop-"$1"-* 2>/dev/null | wc -l) - from)) of $2 sessions in $3 s"
}
failed_sessions() { awk '$3 != 0' "$work/sessions-$1"; }
show_failures() { failed_sessions "$1" | awk -v t0="$2" '{ printf "lab:   failed %+d..%+d ms owner %s: %s\n", $1 - t0, $2 - t0, $4, $5 }'; }

wait_state() {  # PROXY INSTANCE STATE LIMIT_MS -> prints ms waited, or fails
  local start
  start=$(now_ms)
  while [ $(($(now_ms) - start)) -le "$4" ]; do
    [ "$(server_state "$1" "$2")" = "$3" ] && { echo $(($(now_ms) - start)); return 0; }
    sleep 0.05
  done
  return 1
}

# ---- scenarios -------------------------------------------------------------------------------
scenario_sessions() {
  local owners
  : >"$work/sessions-plain"
  for i in 1 2 3 4 5 6; do
    for h in n4 n6; do one_session "$h" "s$i" >>"$work/sessions-plain"; done
  done
  owners=$(awk '$3 == 0 { print $4 }' "$work/sessions-plain" | sort -u | tr '\n' ' ')
  say "sessions: $(count_sessions plain) from n4 (IPv4) and n6 (IPv6), $(failed_sessions plain | wc -l) failed, served by prefixes: $owners"
  [ "$(failed_sessions plain | wc -l)" = 0 ] || { miss "a session failed"; show_failures plain 0; }
  [ "$(echo "$owners" | wc -w)" -ge 2 ] || miss "sessions were served by fewer than two sidecar hosts"
}

distance_runs() {  # HOST TAG COUNT -> sessions-TAG
  : >"$work/sessions-$2"
  for i in $(seq 1 "$3"); do one_session "$1" "$2$i" >>"$work/sessions-$2"; done
}
queue_rules() {  # HOST -A|-D: both directions of the host's lab traffic through queue 0
  local h=$1 op=$2
  in_ns "$h" iptables-legacy -t mangle "$op" OUTPUT -d 10.77.0.0/24 -j NFQUEUE --queue-num 0 --queue-bypass
  in_ns "$h" iptables-legacy -t mangle "$op" PREROUTING -s 10.77.0.0/24 -j NFQUEUE --queue-num 0 --queue-bypass
  in_ns "$h" ip6tables-legacy -t mangle "$op" OUTPUT -d fd77::/64 -j NFQUEUE --queue-num 0 --queue-bypass
  in_ns "$h" ip6tables-legacy -t mangle "$op" PREROUTING -s fd77::/64 -j NFQUEUE --queue-num 0 --queue-bypass
}
with_distance() {  # HOST DELAY_MS LOSS COMMAND...
  local h=$1 delay=$2 loss=$3 dpid
  shift 3
  ip netns exec "$P$h" "$delay_bin" 0 "$delay" "$loss" >"$work/$h/delay.log" 2>&1 &
  dpid=$!
  pids+=("$dpid")
  for _ in $(seq 1 50); do grep -q ready "$work/$h/delay.log" && break; sleep 0.1; done
  queue_rules "$h" -A
  "$@"
  queue_rules "$h" -D
  end_pid "$dpid"
  wait "$dpid" 2>/dev/null
  say "  $h: $(tail -n 1 "$work/$h/delay.log")"
}
far_runs() {  # the RTT as measured (the median of 5 TCP connects), then the sessions
  for _ in 1 2 3 4 5; do
    in_ns n4 curl -s -o /dev/null -w '%{time_connect}\n' --max-time 3 --cacert "$work/ca.pem" \
      https://10.77.0.100/.well-known/qv-provider.json
  done | awk '{ printf "%d\n", $1 * 1000 }' | sort -n | sed -n 3p >"$work/rtt"
  say "distance: a TCP connect from n4 to the floating address takes $(cat "$work/rtt") ms (median of 5)"
  distance_runs n4 far 6
}
scenario_distance() {
  if [ ! -x "$delay_bin" ]; then
    miss "distance: $delay_bin is missing (libnetfilter-queue-dev not installed when built)"
    return
  fi
  local base median worst rtt
  distance_runs n4 near 3
  base=$(awk '$3 == 0 { print $2 - $1 }' "$work/sessions-near" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  best_near=$(awk '$3 == 0 { print $2 - $1 }' "$work/sessions-near" | sort -n | head -n 1)
  say "distance: no delay, session median ${base} ms, fastest ${best_near} ms (n4)"
  with_distance n4 50 0 far_runs
  # The delay program and a loaded machine add to the nominal 100 ms: count in the RTT measured.
  rtt=$(cat "$work/rtt" 2>/dev/null)
  [ "${rtt:-0}" -ge 100 ] || rtt=100
  median=$(awk '$3 == 0 { print $2 - $1 }' "$work/sessions-far" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  worst=$(awk '$3 == 0 { print $2 - $1 }' "$work/sessions-far" | sort -n | tail -n 1)
  best=$(awk '$3 == 0 { print $2 - $1 }' "$work/sessions-far" | sort -n | head -n 1)
  # Round trips: what the distance added to the undelayed session of the same machine, over
  # the RTT (the wall time over the RTT is printed too: it includes the machine's own work).
  say "distance: 50 ms each way (RTT ${rtt} ms): $(count_sessions far) sessions, $(failed_sessions far | wc -l) failed, median ${median} ms (wall/RTT $(awk -v m="$median" -v r="$rtt" 'BEGIN { printf "%.1f", m / r }')), slowest ${worst} ms; round trips added by distance: median $(awk -v m="$median" -v b="$base" -v r="$rtt" 'BEGIN { printf "%.1f", (m - b) / r }'), slowest $(awk -v m="$worst" -v b="$base" -v r="$rtt" 'BEGIN { printf "%.1f", (m - b) / r }')"
  [ "$(failed_sessions far | wc -l)" = 0 ] || { miss "a session at 100 ms RTT failed"; show_failures far 0; }
  # The requirement: at 100 ms RTT sessions complete in at most 15 round trips, counted as what
  # the distance adds to the same machine's undelayed session (its own work is not a round trip)
  # over the RTT measured, for the median session, and for the fastest one (the pair that the
  # load of a shared machine disturbs least). A whole session takes about 14; more than 15 means
  # a call or a connection more per session.
  say "distance: round trips at 100 ms RTT: median session $(awk -v m="${median:-0}" -v b="${base:-0}" -v r="$rtt" 'BEGIN { printf "%.1f", (m - b) / r }'), fastest $(awk -v m="${best:-0}" -v b="${best_near:-0}" -v r="$rtt" 'BEGIN { printf "%.1f", (m - b) / r }') (limit 15)"
  [ -n "$median" ] && [ -n "$base" ] && [ $((median - base)) -le $((15 * rtt)) ] ||
    miss "the median session at 100 ms RTT took more than 15 round trips"
  [ -n "$best" ] && [ -n "$best_near" ] && [ $((best - best_near)) -le $((15 * rtt)) ] ||
    miss "the fastest session at 100 ms RTT took more than 15 round trips"
  with_distance n6 0 0.02 distance_runs n6 lossy 10
  median=$(awk '$3 == 0 { print $2 - $1 }' "$work/sessions-lossy" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  worst=$(awk '$3 == 0 { print $2 - $1 }' "$work/sessions-lossy" | sort -n | tail -n 1)
  say "distance: 2 % loss each way (n6, IPv6): $(count_sessions lossy) sessions, $(failed_sessions lossy | wc -l) failed, median ${median:-?} ms, slowest ${worst:-?} ms"
  [ "$(failed_sessions lossy | wc -l)" = 0 ] || { miss "a session with 2 % loss failed"; show_failures lossy 0; }
}

scenario_host_cut() {
  local t_cut t_down t_up down_ms up_ms lost_other waited base
  start_loops cut 2
  wait_sessions cut 6 30
  t_cut=$(now_ms)
  ip -n "${P}sw" link set v-sc2 down
  if down_ms=$(wait_state px1 2 0 10000); then
    t_down=$((t_cut + down_ms))
    say "host cut: sc2 cut off, marked down after $down_ms ms"
    [ "$down_ms" -le 2500 ] || miss "sc2 marked down after $down_ms ms (limit 2500)"
  else
    t_down=$((t_cut + 10000))
    miss "sc2 not marked down within 10 s"
  fi
  sleep 4  # the cut lasts 4 s
  t_up=$(now_ms)
  say "host cut: sc2 cut off for $((t_up - t_cut)) ms"
  ip -n "${P}sw" link set v-sc2 up
  if up_ms=$(wait_state px1 2 2 15000); then
    say "host cut: sc2 back, up again after $up_ms ms"
    [ "$up_ms" -le 5000 ] || miss "sc2 back in service after $up_ms ms (limit 5000)"
  else
    miss "sc2 not back in service within 15 s"
  fi
  wait_sessions cut 4 30
  stop_loops cut
  # Sessions of the other hosts, and opens that found no host: none may fail. Sessions that sc2
  # owned while it was cut off are its own loss.
  lost_other=$(failed_sessions cut | awk '$4 != "2"' | wc -l)
  say "host cut: $(count_sessions cut) sessions, $(failed_sessions cut | wc -l) failed, of them $lost_other not owned by sc2"
  show_failures cut "$t_cut"
  [ "$lost_other" = 0 ] || miss "$lost_other sessions of other hosts (or opens) lost"
  # Opens meant for sc2 went elsewhere: no session begun during the cut (before it was marked
  # down) waited 3 s longer than the usual session.
  waited=$(awk -v a="$t_cut" -v b="$t_down" '$1 >= a - 100 && $1 <= b && $3 == 0 && $4 != "2" { print $2 - $1 }' \
    "$work/sessions-cut" | sort -n | tail -n 1)
  base=$(awk -v a="$t_cut" '$1 < a && $3 == 0 { print $2 - $1 }' "$work/sessions-cut" | sort -n |
    awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] + 0 }')
  say "host cut: sessions begun before sc2 was marked down took at most ${waited:-0} ms (usual ${base} ms)"
  [ "${waited:-0}" -le $((base + 3000)) ] || miss "an open waited more than 3 s during the cut"
}

scenario_slow_check() {
  local worst=2 state
  # sc3's sidecar frozen for 2 s: its kernel still accepts, its /healthz answers late.
  kill -STOP "${sidecar_pid[3]}"
  local start
  start=$(now_ms)
  while [ $(($(now_ms) - start)) -lt 2000 ]; do
    state=$(server_state px1 3)
    [ "$state" = 2 ] || worst=$state
    sleep 0.1
  done
  kill -CONT "${sidecar_pid[3]}"
  for _ in $(seq 1 20); do state=$(server_state px1 3); [ "$state" = 2 ] || worst=$state; sleep 0.1; done
  say "slow check: sc3 frozen 2 s, lowest state seen $worst (2 up, 0 down)"
  [ "$worst" = 2 ] || miss "a busy host whose check answered slowly was marked down"
}

kill_haproxy() {  # HOST: SIGKILL to the master (or daemon) and every worker
  local p
  for p in $(haproxy_pids "$1"); do kill -9 "$p" 2>/dev/null; done
}

scenario_proxy_kill() {
  local t_kill moved="" resumed="" in_flight unreached lost
  start_loops kill 2
  wait_sessions kill 6 30
  t_kill=$(now_ms)
  kill_haproxy px1
  for _ in $(seq 1 100); do
    if [ -z "$moved" ] && holds_address px2; then moved=$(($(now_ms) - t_kill)); fi
    if [ -z "$resumed" ] && in_ns n4 curl -s -o /dev/null --max-time 0.3 --cacert "$work/ca.pem" \
      "https://10.77.0.100/.well-known/qv-provider.json"; then
      resumed=$(($(now_ms) - t_kill))
    fi
    [ -n "$moved" ] && [ -n "$resumed" ] && break
    sleep 0.05
  done
  say "proxy kill: px1's HAProxy killed; address on px2 after ${moved:-never} ms, served again after ${resumed:-never} ms"
  [ -n "$resumed" ] && [ "$resumed" -le 1500 ] || miss "service resumed after ${resumed:-never} ms (limit 1500)"
  wait_sessions kill 6 30
  stop_loops kill
  in_flight=$(awk -v t="$t_kill" '$1 <= t && $2 >= t' "$work/sessions-kill" | wc -l)
  lost=$(failed_sessions kill | wc -l)
  # A connection refused, or a TLS handshake to the proxy that failed, came before any request
  # byte was written: such a call never reached a server and is sent again, so none may be lost.
  unreached=$(failed_sessions kill | grep -c "connect_to_server\|Couldn't_connect\|Connection_refused\|SSL_connect_error" || true)
  say "proxy kill: $(count_sessions kill) sessions, $in_flight in flight at the kill, $lost lost, $unreached of them for a connection that never reached a server (refused or TLS connect failed)"
  show_failures kill "$t_kill"
  [ "$unreached" = 0 ] || miss "$unreached sessions lost for a connection that never reached a server"
  [ "$lost" -le "$in_flight" ] || miss "more sessions lost than were in flight"
  # Bring px1 back: keepalived gives it the address again.
  start_haproxy px1
  for _ in $(seq 1 100); do holds_address px1 && break; sleep 0.1; done
}

scenario_reload() {
  local lost t0
  start_loops reload 2
  wait_sessions reload 4 30
  t0=$(now_ms)
  for _ in 1 2 3; do
    reload_haproxy px1
    wait_sessions reload 4 30
  done
  stop_loops reload
  lost=$(failed_sessions reload | wc -l)
  say "reload: 3 reloads of px1's HAProxy, $(count_sessions reload) sessions, $lost lost"
  show_failures reload "$t0"
  [ "$lost" = 0 ] || miss "$lost sessions lost across reloads"
}

scenario_rolling_upgrade() {
  local lost t0 up_ms drained
  start_loops roll 2
  wait_sessions roll 4 30
  t0=$(now_ms)
  for n in 1 2 3; do
    # The unit's stop: SIGTERM drains; then the new version starts with the same files.
    kill -TERM "${sidecar_pid[$n]}"
    for _ in $(seq 1 300); do kill -0 "${sidecar_pid[$n]}" 2>/dev/null || break; sleep 0.1; done
    wait "${sidecar_pid[$n]}" 2>/dev/null
    drained=$(grep -o "drain ended: .*" "$work/sc$n/sidecar.log" | tail -n 1)
    start_sidecar "$n"
    wait_listening "sc$n" "10.77.0.1$n:8801" || true
    if up_ms=$(wait_state px1 "$n" 2 15000); then
      say "rolling upgrade: sc$n restarted (${drained:-no drain line}), up again after $up_ms ms"
    else
      miss "sc$n not up within 15 s of its restart"
    fi
  done
  wait_sessions roll 4 30
  stop_loops roll
  lost=$(failed_sessions roll | wc -l)
  say "rolling upgrade: $(count_sessions roll) sessions, $lost lost"
  show_failures roll "$t0"
  [ "$lost" = 0 ] || miss "$lost sessions lost in the rolling upgrade"
}

for s in "${scenarios[@]}"; do
  case "$s" in
    sessions | distance | host_cut | slow_check | proxy_kill | reload | rolling_upgrade)
      t=$(now_ms)
      "scenario_$s"
      say "$s took $(($(now_ms) - t)) ms"
      ;;
    *) echo "lab: unknown scenario $s" >&2; exit 2 ;;
  esac
done

if [ "$failures" -gt 0 ]; then
  if [ "$report_only" = 1 ]; then
    say "$failures limits missed (reported only)"
    exit 0
  fi
  exit 1
fi
say "all limits met"
exit 0
