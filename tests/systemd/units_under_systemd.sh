#!/usr/bin/env bash
# The package and its units under a real systemd: takes or builds the .deb, boots systemd as
# PID 1 of private namespaces (everything that would act on the machine masked, the journal on
# a tmpfs), installs the package there with dpkg, and sets up two instances from the shipped
# templates as the README tells an operator to: the shared /etc/qv-sidecar/env, one NAME.env
# per instance copied from examples/instance.env, one example handler serving both, nginx as
# the upstream host (TLS 1.3). Then it checks, with whole qv-notary sessions:
#   - Type=notify: "systemctl start" returns once READY=1 came, with the status text set;
#   - journal priorities: a warning line is filed at priority 4, an info line at 6;
#   - the watchdog is fed while the sidecar serves (WatchdogSec tightened to 4 s here);
#   - systemctl reload (SIGHUP) keeps the process serving: same pid, another session;
#   - process_start_time_seconds is scraped under ProcSubset=pid;
#   - no restart (NRestarts=0), and Result=success after systemctl stop;
#   - the configuration files are readable by root only: env as installed, and env and every
#     NAME.env after an upgrade, even when they were left readable by all before it;
#   - an upgrade (the same package with a higher version) restarts the running instances on
#     the new program, one after another: b stops only once a is serving again;
#   - removing the package with an instance running stops it in order, and the purge removes
#     every NAME.env with the rest.
# Everything is torn down on every path: systemd powered off (PID 1 killed after a bound), the
# cgroup folders removed, the servers ended by pid, the package purged, the files removed.
# Usage: units_under_systemd.sh BUILD_DIR [PACKAGE_DIR]     Exit 77 (skipped) where it cannot run.
set -euo pipefail

build=$(cd "${1:?usage: units_under_systemd.sh BUILD_DIR [PACKAGE_DIR]}" && pwd)
# A folder holding this build's .deb already (CTest's package.build makes one); without it the
# test builds the package itself.
package_dir=${2:-}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $* (+$(( ($(date +%s%N) - t0) / 1000000 )) ms)"; }
t0=$(date +%s%N)

[ "$(id -u)" = 0 ] || skip "needs root (systemd in namespaces, dpkg)"
for tool in unshare nsenter cpack dpkg-deb nginx openssl curl; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -x /lib/systemd/systemd ] || skip "systemd is not installed"
for exe in qv-notary qv-example-handler; do
  [ -x "$build/$exe" ] || fail "$build/$exe is not built"
done
# The machine's own installation and configuration are never touched.
if dpkg-query -W -f='${Status}' qv-sidecar 2>/dev/null | grep -q "installed"; then
  skip "qv-sidecar is installed on this machine"
fi
[ ! -e /etc/qv-sidecar ] || skip "/etc/qv-sidecar exists on this machine"
if [ -d /sys/fs/cgroup/unified ]; then
  cgroot=/sys/fs/cgroup/unified  # the cgroup2 tree of a hybrid layout
elif [ -f /sys/fs/cgroup/cgroup.controllers ]; then
  cgroot=/sys/fs/cgroup
else
  skip "no cgroup2 tree"
fi

# shellcheck source=scripts/lib/loopback_servers.sh
source "$source_dir/scripts/lib/loopback_servers.sh"
work=$(mktemp -d /tmp/qv-systemd-XXXXXX)
cg="$cgroot/qv-systemd-test-$$"
pids=()
launcher_pid=""
pid1=""
installed=0

in_ns() { timeout 120 nsenter -t "$pid1" -a "$@"; }
sctl() { in_ns systemctl "$@"; }
prop() { sctl show -p "$2" --value "$1"; }
# dpkg inside the namespace, where the maintainer scripts find systemd running. While another
# dpkg or apt holds the lock (packages installed by hand on a shared machine), it waits.
dpkg_in_ns() {
  for _ in $(seq 1 300); do
    if in_ns env DEBIAN_FRONTEND=noninteractive dpkg "$@" >"$work/dpkg.log" 2>&1; then return 0; fi
    grep -q "lock" "$work/dpkg.log" || { cat "$work/dpkg.log" >&2; return 1; }
    sleep 1
  done
  return 1
}

cleanup() {
  local status=$?
  set +e
  if [ "$status" != 0 ] && [ -n "$pid1" ] && kill -0 "$pid1" 2>/dev/null; then
    echo "---- journal of the instances"
    in_ns journalctl --no-pager -n 60 -u 'qv-sidecar@*' 2>&1 | tail -n 60
  fi
  for log in "$work"/*.log; do
    if [ "$status" != 0 ] && [ -s "$log" ]; then echo "---- $(basename "$log")"; tail -n 20 "$log"; fi
  done
  if [ -n "$pid1" ] && kill -0 "$pid1" 2>/dev/null; then
    timeout 10 nsenter -t "$pid1" -a systemctl --no-block poweroff >/dev/null 2>&1
    for _ in $(seq 1 100); do kill -0 "$pid1" 2>/dev/null || break; sleep 0.1; done
    # PID 1 of the namespace: killing it ends every process in it.
    if kill -0 "$pid1" 2>/dev/null; then echo "systemd did not power off; killing it"; kill -9 "$pid1"; fi
  fi
  [ -n "$launcher_pid" ] && wait "$launcher_pid" 2>/dev/null
  stop_started
  rm -f /etc/qv-sidecar/a.env /etc/qv-sidecar/b.env
  # Made by the package (the test skips where it existed): gone with the purge, or left empty
  # when the purge left files behind.
  rmdir /etc/qv-sidecar 2>/dev/null
  if [ "$installed" = 1 ] || dpkg-query -W -f='${Status}' qv-sidecar 2>/dev/null | grep -q "ok"; then
    for _ in $(seq 1 120); do
      dpkg --purge qv-sidecar >"$work/purge.log" 2>&1 && break
      grep -q "lock" "$work/purge.log" || break
      sleep 1
    done
    dpkg-query -W qv-sidecar >/dev/null 2>&1 && echo "WARNING: purging qv-sidecar failed" >&2
  fi
  if [ -d "$cg" ]; then
    for _ in $(seq 1 50); do
      find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null
      [ -d "$cg" ] || break
      sleep 0.1
    done
    [ -d "$cg" ] && echo "WARNING: $cg is left" >&2
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

if [ -n "$package_dir" ] && compgen -G "$package_dir/*.deb" >/dev/null; then
  step "taking the package built in $package_dir"
  debs=("$package_dir"/*.deb)
  deb=${debs[0]}
else
  step "building the package with cpack"
  cpack -G DEB -B "$work/deb" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
    fail "cpack failed: $(tail -n 5 "$work/cpack.log")"
  deb=$(ls "$work"/deb/*.deb)
fi
version=$(dpkg-deb --field "$deb" Version)
# The next build: the same package with a higher version, for the upgrade.
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: $version+next1/" "$work/next/DEBIAN/control"
dpkg-deb -b "$work/next" "$work/next.deb" >/dev/null

step "booting systemd in private namespaces"
masked=(systemd-tmpfiles-setup.service systemd-tmpfiles-setup-dev.service
  systemd-tmpfiles-clean.timer systemd-sysctl.service systemd-binfmt.service
  proc-sys-fs-binfmt_misc.automount systemd-modules-load.service kmod-static-nodes.service
  systemd-timesyncd.service systemd-udevd.service systemd-udev-trigger.service
  systemd-udev-settle.service systemd-firstboot.service systemd-sysusers.service
  systemd-machine-id-commit.service systemd-random-seed.service systemd-repart.service
  systemd-pstore.service systemd-journal-flush.service systemd-update-utmp.service
  systemd-remount-fs.service ldconfig.service systemd-update-done.service
  systemd-hwdb-update.service systemd-journal-catalog-update.service systemd-pcrphase.service
  systemd-pcrphase-sysinit.service timers.target getty.target)
# Every unit this machine has enabled (nginx, haproxy, prometheus and the like).
for wanted in /etc/systemd/system/*.wants/*; do
  [ -e "$wanted" ] || [ -L "$wanted" ] && masked+=("$(basename "$wanted")")
done
cat >"$work/inner.sh" <<INNER
#!/bin/sh
set -e
mount --make-rprivate /
mount -t tmpfs -o mode=755,nosuid,nodev tmpfs /run
mkdir -p /run/systemd/system /run/lock
mount -t tmpfs -o mode=2755 tmpfs /var/log/journal
# A machine's policy-rc.d (a container's "start no services") would keep deb-systemd-invoke
# from restarting and stopping the units; an empty, non-executable file stands in for it here.
if [ -e /usr/sbin/policy-rc.d ]; then
  : >/run/no-policy-rc.d
  mount --bind /run/no-policy-rc.d /usr/sbin/policy-rc.d
fi
# Without man-db's auto-update flag its trigger skips rebuilding the manual page index, which
# takes seconds for two pages that are gone again at the end.
[ ! -d /var/lib/man-db ] || mount -t tmpfs -o mode=755 tmpfs /var/lib/man-db
umount -R /sys/fs/cgroup
mount -t cgroup2 -o nsdelegate cgroup2 /sys/fs/cgroup
for unit in ${masked[*]}; do ln -sf /dev/null "/run/systemd/system/\$unit"; done
printf '[Unit]\nDescription=qv systemd test\nWants=basic.target\nAfter=basic.target\n' \
  >/run/systemd/system/qv-test.target
export container=qv-test
exec /lib/systemd/systemd --system --unit=qv-test.target --show-status=no
INNER
chmod 755 "$work/inner.sh"
mkdir "$cg"
(
  echo "$BASHPID" >"$cg/cgroup.procs"
  exec unshare --pid --fork --mount --uts --ipc --cgroup --mount-proc --propagation private \
    "$work/inner.sh"
) >"$work/systemd.log" 2>&1 &
launcher_pid=$!
for _ in $(seq 1 100); do
  pid1=$(cat "/proc/$launcher_pid/task/"*/children 2>/dev/null | awk '{ print $1 }') || true
  [ -n "$pid1" ] && break
  sleep 0.05
done
[ -n "$pid1" ] || fail "systemd did not start"
booted=""
for _ in $(seq 1 150); do
  booted=$(timeout 5 nsenter -t "$pid1" -a systemctl is-system-running 2>/dev/null) || true
  case "$booted" in running | degraded) break ;; esac
  kill -0 "$pid1" 2>/dev/null || fail "systemd ended: $(tail -n 5 "$work/systemd.log")"
  sleep 0.1
done
case "$booted" in running | degraded) ;; *) fail "systemd is $booted after 15 s" ;; esac

step "installing $(basename "$deb")"
dpkg_in_ns -i "$deb" || fail "installing the package failed"
installed=1
for f in /usr/bin/qv-sidecar /usr/bin/qv-notary /lib/systemd/system/qv-sidecar@.service \
  /etc/qv-sidecar/env /usr/share/doc/qv-sidecar/examples/instance.env; do
  [ -e "$f" ] || fail "$f is not installed"
done
[ "$(prop qv-sidecar@a.service LoadState)" = loaded ] || fail "systemd does not know the units"
mode=$(stat -c %a /etc/qv-sidecar/env)
[ "$mode" = 600 ] || fail "/etc/qv-sidecar/env is installed with mode $mode, not 600"

step "starting nginx (TLS 1.3) as the upstream host"
host=api.x.com
api_key=$(openssl rand -hex 12)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" \
  -out "$work/ca.pem" -days 2 -subj "/CN=qv systemd test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/server.key" \
  -out "$work/server.csr" -subj "/CN=$host" 2>/dev/null
printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' "$host" >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -out "$work/server.pem" -days 2 -extfile "$work/server.ext" 2>/dev/null
mkdir -p "$work/www/2/tweets" "$work/tmp"
echo '{"data":{"id":"20","text":"under systemd"}}' >"$work/www/2/tweets/20"
nginx_conf() {
  cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log stderr warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  types { }
  default_type application/json;
  server {
    listen 127.0.0.1:$1 ssl;
    server_name $host;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    ssl_protocols TLSv1.3;
    root $work/www;
    if (\$http_x_api_key != "$api_key") { return 403; }
    location / { }
  }
}
CONF
}
start_nginx "$work/nginx.pid" "$work/nginx.log" -p "$work" -c "$work/nginx.conf" ||
  fail "nginx did not start"

step "configuring two instances from the shipped templates"
seed=$(openssl rand -hex 32)
notary_key=$(QV_NOTARY_KEY="$seed" /usr/bin/qv-notary --show-key)
handler_port=$(free_port)
# The shared settings, as the README's step 2 says (the rest of the template stays commented).
cat >>/etc/qv-sidecar/env <<ENV
QV_ACCOUNT_ID=systemd-test.near
QV_OPS=x.post.api.v1
QV_TRUSTED_KEYS=$notary_key
QV_DIAL=$host=127.0.0.1:$nginx_port
ENV
# One NAME.env per instance from the template, every value changed (here to free ports).
declare -A public_port control_port metrics_port token
for name in a b; do
  public_port[$name]=$(free_port)
  control_port[$name]=$(free_port)
  metrics_port[$name]=$(free_port)
  token[$name]=$(openssl rand -hex 24)
  prefix=$([ "$name" = a ] && echo 1 || echo 2)
  sed -e "s/^QV_LISTEN=.*/QV_LISTEN=127.0.0.1:${public_port[$name]}/" \
    -e "s/^QV_CONTROL_LISTEN=.*/QV_CONTROL_LISTEN=127.0.0.1:${control_port[$name]}/" \
    -e "s/^QV_METRICS_LISTEN=.*/QV_METRICS_LISTEN=127.0.0.1:${metrics_port[$name]}/" \
    -e "s/^QV_SESSION_ID_PREFIX=.*/QV_SESSION_ID_PREFIX=$prefix/" \
    -e "s|^QV_HANDLER_URL=.*|QV_HANDLER_URL=http://127.0.0.1:$handler_port|" \
    -e "s/^QV_CONTROL_TOKEN=.*/QV_CONTROL_TOKEN=${token[$name]}/" \
    /usr/share/doc/qv-sidecar/examples/instance.env >"/etc/qv-sidecar/$name.env"
  # Readable by all, as an operator's copy may be: the upgrade below makes it 0600.
  chmod 644 "/etc/qv-sidecar/$name.env"
  for var in QV_LISTEN QV_CONTROL_LISTEN QV_METRICS_LISTEN QV_HANDLER_URL QV_CONTROL_TOKEN; do
    grep -q "^$var=." "/etc/qv-sidecar/$name.env" || fail "the template does not set $var"
  done
done
# Here only: a tight watchdog, so that a watchdog not fed ends instance a within the test.
in_ns mkdir -p /run/systemd/system/qv-sidecar@a.service.d
printf '[Service]\nWatchdogSec=4s\n' | in_ns tee \
  /run/systemd/system/qv-sidecar@a.service.d/watchdog.conf >/dev/null
sctl daemon-reload

# journal_has UNIT TEXT: whether the unit's journal holds TEXT within 10 s (journald reads the
# service's output stream on its own time).
journal_has() {
  for _ in $(seq 1 100); do
    in_ns journalctl --no-pager -o cat -u "$1.service" | grep -qF "$2" && return 0
    sleep 0.1
  done
  return 1
}

notary() {  # notary INSTANCE [qv-notary args...]
  local name=$1
  shift
  QV_NOTARY_KEY="$seed" timeout 60 /usr/bin/qv-notary \
    --sidecar "http://127.0.0.1:${public_port[$name]}" --op x.post.api.v1 \
    --params '{"post_id":"20"}' --ca-file "$work/ca.pem" --json "$@"
}

step "starting qv-sidecar@a"
start_ns=$(date +%s%N)
# As the README says, with --runtime so that the links go to the namespace's /run, not /etc.
sctl enable --runtime --now qv-sidecar@a.service || fail "qv-sidecar@a did not start"
start_ms=$(( ($(date +%s%N) - start_ns) / 1000000 ))
# Type=notify: start returns only after READY=1, which carries the status text.
[ "$(prop qv-sidecar@a.service ActiveState)" = active ] || fail "qv-sidecar@a is not active"
status_text=$(prop qv-sidecar@a.service StatusText)
[ "$status_text" = "serving on 127.0.0.1:${public_port[a]}" ] ||
  fail "StatusText is '$status_text': READY=1 did not come with the status"
main_pid=$(prop qv-sidecar@a.service MainPID)
echo "systemctl enable --now qv-sidecar@a: ${start_ms} ms to READY=1 ($status_text)"

step "a session before the handler runs fails and is logged as a warning"
if notary a >"$work/failed.json" 2>"$work/failed.log"; then fail "a session without a handler succeeded"; fi

step "starting the example handler for both instances"
start_example_handler "$build" "$work/handler.log" "127.0.0.1:$handler_port" "$api_key" \
  "http://127.0.0.1:${control_port[a]},http://127.0.0.1:${control_port[b]}" \
  "${token[a]},${token[b]}" || fail "the example handler did not start"

step "sessions through qv-sidecar@a, with a reload between them"
notary a >"$work/s1.json" 2>"$work/s1.log" || fail "session 1 failed: $(cat "$work/s1.log")"
grep -q '"status":200' "$work/s1.json" || fail "the upstream did not answer 200: $(cat "$work/s1.json")"
sctl reload qv-sidecar@a.service || fail "systemctl reload failed"
journal_has qv-sidecar@a "SIGHUP received: static notary keys, nothing to reload" ||
  fail "no reload line"
notary a >"$work/s2.json" 2>"$work/s2.log" || fail "session 2 (after reload) failed: $(cat "$work/s2.log")"
grep -q '"session_id":"1' "$work/s2.json" || fail "session ids of a start with 1: $(cat "$work/s2.json")"
[ "$(prop qv-sidecar@a.service MainPID)" = "$main_pid" ] || fail "the reload replaced the process"
metrics=$(curl -s --max-time 10 "http://127.0.0.1:${metrics_port[a]}/metrics") ||
  fail "no metrics scrape"
grep -q "^process_start_time_seconds " <<<"$metrics" ||
  fail "process_start_time_seconds is missing under the unit"

step "qv-sidecar@b from the same templates serves its own sessions"
sctl enable --runtime --now qv-sidecar@b.service || fail "qv-sidecar@b did not start"
notary b >"$work/b1.json" 2>"$work/b1.log" || fail "session on b failed: $(cat "$work/b1.log")"
grep -q '"session_id":"2' "$work/b1.json" || fail "session ids of b start with 2: $(cat "$work/b1.json")"

step "journal priorities, watchdog and restarts of qv-sidecar@a"
journal() { in_ns journalctl --no-pager -o cat -u qv-sidecar@a.service "$@"; }
journal -p 4..4 | grep -q "handler error" || fail "the handler error is not at priority 4"
journal -p 6..6 | grep -q "control API on" || fail "the start-up line is not at priority 6"
if journal -p 4..4 | grep -q "control API on"; then fail "an info line is at priority 4"; fi
if journal | grep -q "^<[0-9]>"; then fail "priority prefixes are left in the messages"; fi
journal | grep -q "watchdog on" || fail "the watchdog was not asked for"
[ "$(prop qv-sidecar@a.service WatchdogTimestampMonotonic)" != 0 ] || fail "the watchdog was never fed"
[ "$(prop qv-sidecar@a.service NRestarts)" = 0 ] || fail "qv-sidecar@a was restarted"
[ "$(prop qv-sidecar@a.service ActiveState)" = active ] || fail "qv-sidecar@a is not active"

step "upgrading the package with both instances running"
# As an older package left it (installed readable by all).
chmod 644 /etc/qv-sidecar/env
declare -A pid_before
for name in a b; do pid_before[$name]=$(prop "qv-sidecar@$name.service" MainPID); done
dpkg_in_ns -i "$work/next.deb" || fail "the upgrade failed"
[ "$(dpkg-query -W -f='${Version}' qv-sidecar)" = "$version+next1" ] || fail "not upgraded"
for name in a b; do
  pid=$(prop "qv-sidecar@$name.service" MainPID)
  [ "$(prop "qv-sidecar@$name.service" ActiveState)" = active ] || fail "$name is down after the upgrade"
  [ "$pid" != "${pid_before[$name]}" ] || fail "the upgrade did not restart qv-sidecar@$name"
  exe=$(in_ns readlink "/proc/$pid/exe")  # MainPID counts in the namespace
  [ "$exe" = /usr/bin/qv-sidecar ] || fail "qv-sidecar@$name runs $exe after the upgrade"
done
for file in /etc/qv-sidecar/env /etc/qv-sidecar/a.env /etc/qv-sidecar/b.env; do
  mode=$(stat -c %a "$file")
  [ "$mode" = 600 ] || fail "$file has mode $mode after the upgrade, not 600"
done
# One after another: a was serving again (READY=1, its active state entered) before b left
# its active state for the restart.
a_ready=$(prop qv-sidecar@a.service ActiveEnterTimestampMonotonic)
b_left=$(prop qv-sidecar@b.service ActiveExitTimestampMonotonic)
echo "upgrade: qv-sidecar@a ready at ${a_ready} us, qv-sidecar@b stopping at ${b_left} us"
[ "$a_ready" -le "$b_left" ] ||
  fail "qv-sidecar@b was stopped before qv-sidecar@a was serving again (the instances restarted together)"
notary b >"$work/b2.json" 2>"$work/b2.log" || fail "session on b after the upgrade failed"

step "stopping qv-sidecar@a"
stop_ns=$(date +%s%N)
sctl stop qv-sidecar@a.service
stop_ms=$(( ($(date +%s%N) - stop_ns) / 1000000 ))
[ "$(prop qv-sidecar@a.service Result)" = success ] ||
  fail "Result=$(prop qv-sidecar@a.service Result) after the stop"
journal_has qv-sidecar@a "shutdown complete" || fail "no orderly shutdown of qv-sidecar@a"
echo "systemctl stop qv-sidecar@a: ${stop_ms} ms"

step "removing the package with qv-sidecar@b running"
b_pid=$(prop qv-sidecar@b.service MainPID)
dpkg_in_ns --purge qv-sidecar || fail "removing the package failed"
installed=0
if in_ns test -e "/proc/$b_pid"; then fail "qv-sidecar@b still runs after the removal"; fi
journal_has qv-sidecar@b "shutdown complete" || fail "qv-sidecar@b was not stopped in order"
[ "$(prop qv-sidecar@b.service LoadState)" = not-found ] || fail "systemd still knows the units"
if [ -e /usr/bin/qv-sidecar ] || [ -e /etc/qv-sidecar ]; then
  fail "files left after the purge: $(ls -A /etc/qv-sidecar 2>/dev/null)"
fi

echo "---- journal of qv-sidecar@a"
in_ns journalctl --no-pager -o short-monotonic -u qv-sidecar@a.service | tail -n 25
step "done: start ${start_ms} ms, stop ${stop_ms} ms"
