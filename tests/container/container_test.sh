#!/usr/bin/env bash
# The container images and the pod file, run for real under rootful podman: one CTest test per
# case (container_test.sh CASE BUILD_DIR), and the fixture steps `build` (the images, once) and
# `clean` (removes them). Everything made is named qvct-* and removed by name; podman reads its
# configuration from this test's own file (CONTAINERS_CONF), never from /etc. The pods have no
# network of their own (--network none): nginx (standing in for api.x.com) and qv-notary run on
# the host, inside the pod's network namespace (nsenter), so no traffic leaves it.
# Exit status 77 (skipped) where podman cannot run, with the reason.
set -euo pipefail
case_name=${1:?usage: container_test.sh CASE BUILD_DIR}
build=$(cd "${2:?usage: container_test.sh CASE BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)

sidecar_image=localhost/qvct-sidecar:test
handler_image=localhost/qvct-handler:test
prefix="qvct-$case_name"
host=api.x.com
notary_port=8787
operator_port=9100

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
say() { echo "== $(date -u +%H:%M:%S.%N | cut -c1-12) $*"; }

[ "$(id -u)" = 0 ] || skip "needs root (rootful podman)"
for tool in podman buildah runc catatonit nsenter nginx openssl curl; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/test installs it)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/$prefix-XXXXXX")
pids=()
pods=()
containers=()
secrets=()
images=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$status" != 0 ] && [ "$status" != 77 ]; then
    for name in "${containers[@]}"; do
      echo "---- podman logs $name"
      podman logs "$name" 2>&1 | tail -n 25 || true
    done
    for log in "$work"/*.log; do
      [ -s "$log" ] && { echo "---- $(basename "$log")"; tail -n 25 "$log"; }
    done
  fi
  for name in "${pods[@]}"; do podman pod rm -f -t 0 "$name" >/dev/null 2>&1 || true; done
  for name in "${containers[@]}"; do podman rm -f -t 0 "$name" >/dev/null 2>&1 || true; done
  for name in "${secrets[@]}"; do podman secret rm "$name" >/dev/null 2>&1 || true; done
  for name in "${images[@]}"; do podman rmi -f "$name" >/dev/null 2>&1 || true; done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# Podman's defaults do not fit this machine: the default ulimits exceed what the sandbox allows,
# crun refuses the hybrid cgroup layout, and there is no systemd to ask.
cat >"$work/containers.conf" <<'CONF'
[containers]
default_ulimits = ["nofile=20000:20000", "nproc=32768:32768"]
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
CONF
export CONTAINERS_CONF="$work/containers.conf"
podman info >"$work/podman-info.log" 2>&1 || skip "podman cannot run here: $(tail -n 1 "$work/podman-info.log")"

# Bounded waits: COMMAND... is retried every 100 ms for up to SECONDS.
wait_for() {
  local seconds=$1
  shift
  local until=$((SECONDS + seconds))
  while ! "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.1
  done
}

build_images() {
  "$src/deploy/container/build" --build-dir "$build" --out "$1" \
    --sidecar-image "$2" --handler-image "$3"
}

image_present() { podman image exists "$sidecar_image" && podman image exists "$handler_image"; }
need_images() { image_present || fail "the images are missing (the container.build fixture failed)"; }

# ---- the upstream host, the notary key, the configuration ----

make_upstream_files() {
  api_key=$(openssl rand -hex 12)
  control_token=$(openssl rand -hex 16)
  cat >"$work/server.ext" <<EXT
subjectAltName=DNS:$host
basicConstraints=CA:FALSE
keyUsage=digitalSignature
extendedKeyUsage=serverAuth
EXT
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" \
    -out "$work/ca.pem" -days 2 -subj "/CN=qvct CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/server.key" \
    -out "$work/server.csr" -subj "/CN=$host" 2>/dev/null
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -out "$work/server.pem" -days 2 -extfile "$work/server.ext" 2>/dev/null
  mkdir -p "$work/www/2/tweets" "$work/tmp"
  echo '{"data":{"id":"20","text":"just setting up my twttr"}}' >"$work/www/2/tweets/20"
  # Post 21 trickles out at 2 KiB/s for about 4 s: a session that is still open when it stops.
  printf '{"data":{"id":"21","text":"%s"}}\n' "$(head -c 8000 /dev/zero | tr '\0' x)" \
    >"$work/www/2/tweets/21"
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
    listen 127.0.0.1:8443 ssl;
    server_name $host;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    ssl_protocols TLSv1.3;
    root $work/www;
    if (\$http_x_api_key != "$api_key") { return 403; }
    location / { }
    location = /2/tweets/21 { limit_rate 2k; }
  }
}
CONF
  notary_seed=$(openssl rand -hex 32)
  notary_pub=$(QV_NOTARY_KEY="$notary_seed" "$build/qv-notary" --show-key)
  # deploy/env's format, as --env-file reads it.
  cat >"$work/sidecar.env" <<ENV
QV_ACCOUNT_ID=provider.near
QV_OPS=x.post.api.v1
QV_TRUSTED_KEYS=$notary_pub
QV_HANDLER_URL=http://127.0.0.1:9000
QV_CONTROL_TOKEN=$control_token
QV_DIAL=$host=127.0.0.1:8443
ENV
  cat >"$work/handler.env" <<ENV
QV_EXAMPLE_CONTROL_URL=http://127.0.0.1:8788
QV_EXAMPLE_CONTROL_TOKEN=$control_token
QV_EXAMPLE_CREDENTIAL=$api_key
ENV
}

# The hardening every container of these tests runs with (as pod.yaml asks for it).
hardening=(--read-only --user 65532:65532 --cap-drop=ALL --security-opt no-new-privileges)

# A pod with no network but its own loopback; sets pod_netns.
make_pod() {
  local pod=$1
  pods+=("$pod")
  podman pod create --name "$pod" --network none >/dev/null
  podman pod start "$pod" >/dev/null
  set_pod_netns "$pod"
}
set_pod_netns() {
  local infra pid
  infra=$(podman pod inspect --format '{{.InfraContainerID}}' "$1")
  pid=$(podman inspect --format '{{.State.Pid}}' "$infra")
  [ "$pid" -gt 0 ] || fail "the pod $1 has no infra process"
  pod_netns=/proc/$pid/ns/net
}
in_pod() { nsenter --net="$pod_netns" "$@"; }

start_nginx_in_pod() {
  # nsenter itself (not a function's subshell) in the background: it becomes nginx, and $! is
  # the pid to end.
  nsenter --net="$pod_netns" nginx -p "$work" -c "$work/nginx.conf" >"$work/nginx.log" 2>&1 &
  pids+=($!)
  wait_for 10 in_pod bash -c 'exec 3<>/dev/tcp/127.0.0.1/8443' || fail "nginx did not start in the pod"
}

# The number of open sessions is N (from /metrics, inside the pod).
sessions_active() { in_pod curl -sf "http://127.0.0.1:$operator_port/metrics" | grep -qx "qv_sessions_active $1"; }
readyz_is() { [ "$(probe /readyz)" = "$1" ]; }
# The operator listener's answer to PATH inside the pod: "STATUS BODY".
probe() { in_pod "$build/qv-sidecar" probe --timeout-ms 1000 "http://127.0.0.1:$operator_port$1" 2>&1 || true; }
ready() { [ "$(probe /readyz)" = "200 ok" ]; }

run_handler_in_pod() {
  local pod=$1 name=$2
  shift 2
  containers+=("$name")
  podman run -d --pod "$pod" --name "$name" "${hardening[@]}" --env-file "$work/handler.env" \
    "$@" "$handler_image" >/dev/null
}
run_sidecar_in_pod() {
  local pod=$1 name=$2
  shift 2
  containers+=("$name")
  podman run -d --pod "$pod" --name "$name" "${hardening[@]}" --env-file "$work/sidecar.env" \
    "$@" "$sidecar_image" >/dev/null
}

# One whole session from inside the pod's network namespace; qv-notary's output in FILE.
notary_session() {
  local out=$1
  shift
  QV_NOTARY_KEY="$notary_seed" in_pod "$build/qv-notary" --sidecar "http://127.0.0.1:$notary_port" \
    --op x.post.api.v1 --params '{"post_id":"20"}' --ca-file "$work/ca.pem" "$@" >"$out" 2>&1
}
expect_session() {
  notary_session "$work/$1.log" || fail "the notary session failed: $(tail -n 5 "$work/$1.log")"
  grep -q '"status":200' "$work/$1.log" || grep -q 'status 200' "$work/$1.log" ||
    fail "the session did not reach the upstream host: $(tail -n 5 "$work/$1.log")"
}

container_exited() { [ "$(podman inspect --format '{{.State.Status}}' "$1")" = exited ]; }

# Seconds (with milliseconds) since the epoch.
now() { date +%s.%3N; }
elapsed_ms() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%d", (b - a) * 1000}'; }

# ---- the cases ----

# The image podman makes itself for a pod's infra container, when these tests made it.
pause_image=localhost/podman-pause:$(podman version --format '{{.Client.Version}}')-0
pause_mark="$build/container-test/pause-image-made-here"

case_build() {
  # Made once for every case; an earlier run's images are replaced.
  podman rmi -f "$sidecar_image" "$handler_image" >/dev/null 2>&1 || true
  mkdir -p "$build/container-test"
  rm -f "$pause_mark"
  podman image exists "$pause_image" || touch "$pause_mark"
  local started
  started=$(now)
  build_images "$build/container-test" "$sidecar_image" "$handler_image"
  say "both images built in $(elapsed_ms "$started") ms"
  podman image inspect --format '{{.RepoTags}} {{.Size}} bytes' "$sidecar_image" "$handler_image"
}

case_clean() {
  podman rmi -f "$sidecar_image" "$handler_image" >/dev/null 2>&1 || true
  if [ -f "$pause_mark" ]; then
    podman rmi "$pause_image" >/dev/null 2>&1 || true
    rm -f "$pause_mark"
  fi
  ! image_present || fail "the images are still there"
}

# A second build of the same tree gives the same digests and package lists.
case_reproducible() {
  need_images
  local again_sidecar=localhost/$prefix-sidecar:again again_handler=localhost/$prefix-handler:again
  images+=("$again_sidecar" "$again_handler")
  build_images "$work/again" "$again_sidecar" "$again_handler" >"$work/again.log"
  local image first second
  for image in sidecar handler; do
    first=$(podman image inspect --format '{{.Digest}}' "localhost/qvct-$image:test")
    second=$(podman image inspect --format '{{.Digest}}' "localhost/$prefix-$image:again")
    [ "$first" = "$second" ] || fail "two builds of the $image image gave $first and $second"
    say "$image image: the same digest twice, $second"
  done
  for list in qv-sidecar.packages qv-example-handler.packages; do
    cmp -s "$build/container-test/$list" "$work/again/$list" || fail "$list differs"
  done
  grep -q '^libc6:amd64 ' "$work/again/qv-sidecar.packages" || fail "libc6 is not in the package list"
}

# The image's own settings and files: user 65532, SIGTERM to stop, no shell, no package manager,
# a /tmp for everyone.
check_image_files() {
  local image=$1 user stop files f
  user=$(podman image inspect --format '{{.Config.User}}' "$image")
  [ "$user" = 65532:65532 ] || fail "$image runs as '$user'"
  stop=$(podman image inspect --format '{{.Config.StopSignal}}' "$image")
  [ "$stop" = SIGTERM ] || fail "$image stops with '$stop'"
  files=$(podman image mount "$image")
  for f in bin/sh usr/bin/sh usr/bin/bash usr/bin/dash usr/bin/busybox usr/bin/dpkg usr/bin/apt \
    usr/bin/curl; do
    [ ! -e "$files/$f" ] || { podman image unmount "$image" >/dev/null; fail "$image holds /$f"; }
  done
  [ "$(stat -c %a "$files/tmp")" = 1777 ] || fail "$image: /tmp is not 1777"
  podman image unmount "$image" >/dev/null
}

# A running container's process: uid and gid 65532, no capabilities, no privilege gain, and a
# read-only root.
check_container_hardening() {
  local name=$1 pid
  [ "$(podman inspect --format '{{.HostConfig.ReadonlyRootfs}}' "$name")" = true ] ||
    fail "$name: the root is writable"
  pid=$(podman inspect --format '{{.State.Pid}}' "$name")
  grep -Eq '^Uid:\s+65532\s+65532\s+65532\s+65532$' "/proc/$pid/status" ||
    fail "$name: $(grep Uid "/proc/$pid/status")"
  grep -Eq '^Gid:\s+65532\s' "/proc/$pid/status" || fail "$name: $(grep Gid "/proc/$pid/status")"
  grep -Eq '^CapEff:\s+0+$' "/proc/$pid/status" || fail "$name has capabilities"
  grep -Eq '^NoNewPrivs:\s+1$' "/proc/$pid/status" || fail "$name may gain privileges"
  awk '$5 == "/" {print $6}' "/proc/$pid/mountinfo" | grep -Eq '^ro(,|$)' ||
    fail "$name: / is not mounted read-only"
}

# The sidecar and the handler in a pod, hardened: the image's files and the processes' rights,
# the health check through the probe mode (the image has no shell), one whole session, and the
# handler's container stopping within 2 s of `podman stop`.
case_pod() {
  need_images
  check_image_files "$sidecar_image"
  check_image_files "$handler_image"
  make_upstream_files
  make_pod "$prefix-pod"
  start_nginx_in_pod
  run_handler_in_pod "$prefix-pod" "$prefix-handler"
  # The probe runs as a program of the image: the JSON form of --health-cmd needs no shell.
  run_sidecar_in_pod "$prefix-pod" "$prefix-sidecar" \
    --health-cmd '["/usr/bin/qv-sidecar","probe","/readyz"]' --health-interval disable
  wait_for 15 podman healthcheck run "$prefix-sidecar" ||
    fail "the health check never passed: $(probe /readyz)"
  local status
  status=$(podman inspect --format '{{.State.Health.Status}}' "$prefix-sidecar")
  [ "$status" = healthy ] || fail "health status '$status'"
  ! podman exec "$prefix-sidecar" /bin/sh -c true >/dev/null 2>&1 || fail "the image has a shell"
  say "health check: healthy, with no shell in the image"
  check_container_hardening "$prefix-sidecar"
  check_container_hardening "$prefix-handler"
  say "user 65532, no capabilities, no privilege gain, read-only root"

  expect_session session
  say "session passed"
  tail -n 1 "$work/session.log"

  # From the stop command to the process's end as podman recorded it (podman's own clean-up
  # after the exit is not the handler's time). Ignoring SIGTERM would take the 10 s timeout.
  local started code finished ms
  started=$(now)
  podman stop -t 10 "$prefix-handler" >/dev/null
  code=$(podman inspect --format '{{.State.ExitCode}}' "$prefix-handler")
  finished=$(date -d "$(podman inspect --format '{{.State.FinishedAt}}' "$prefix-handler" |
    sed 's/ [A-Z]*$//')" +%s.%3N)
  ms=$(awk -v a="$started" -v b="$finished" 'BEGIN {printf "%d", (b - a) * 1000}')
  [ "$code" = 0 ] || fail "the handler exited with $code"
  [ "$ms" -lt 2000 ] || fail "the handler took $ms ms to stop"
  say "the handler's container stopped (exit 0) $ms ms after podman stop (command took $(elapsed_ms "$started") ms)"
}

case_kube_play() {
  need_images
  make_upstream_files
  local secret="$prefix-secrets" pod="$prefix-pod"
  # The shipped pod file with this test's names, images, key and upstream address.
  sed -e "s|^  name: qv-sidecar$|  name: $pod|" \
      -e "s|name: qv-sidecar-secrets|name: $secret|" \
      -e "s|image: localhost/qv-sidecar:0.1.0|image: $sidecar_image|" \
      -e "s|image: localhost/qv-example-handler:0.1.0|image: $handler_image|" \
      -e "s|value: ed25519:REPLACE_WITH_THE_NOTARY_KEY|value: $notary_pub|" \
      "$src/deploy/kubernetes/pod.yaml" >"$work/pod.yaml"
  grep -q "value: $notary_pub" "$work/pod.yaml" || fail "pod.yaml has changed: the key line is gone"
  # QV_DIAL for the stand-in upstream host, after QV_OPS. Without a network podman refuses port
  # mappings, and it maps every containerPort: the ports lists go (they only name the ports).
  sed -i -e "/value: x.post.api.v1/a\\        - name: QV_DIAL\\n          value: $host=127.0.0.1:8443" \
    -e '/^      ports:$/,/^      env:$/{/^      env:$/!d}' "$work/pod.yaml"
  printf '{"control-token": "%s", "credential": "%s"}' "$(printf %s "$control_token" | base64 -w0)" \
    "$(printf %s "$api_key" | base64 -w0)" >"$work/secret.json"
  secrets+=("$secret")
  podman secret create "$secret" "$work/secret.json" >/dev/null
  pods+=("$pod")
  containers+=("$pod-sidecar" "$pod-handler")
  podman kube play --network none "$work/pod.yaml" >"$work/kube-play.log" 2>&1 ||
    fail "podman kube play: $(tail -n 3 "$work/kube-play.log")"
  set_pod_netns "$pod"
  start_nginx_in_pod
  wait_for 15 ready || fail "the sidecar did not become ready: $(probe /readyz)"
  [ "$(podman inspect --format '{{.HostConfig.ReadonlyRootfs}} {{.Config.User}}' "$pod-sidecar")" = "true 65532:65532" ] ||
    fail "kube play did not apply the securityContext: $(podman inspect --format '{{.HostConfig.ReadonlyRootfs}} {{.Config.User}}' "$pod-sidecar")"
  # What podman made of the HTTP probes (it runs them through /bin/sh, which the image lacks).
  podman inspect --format 'liveness check: {{.Config.Healthcheck.Test}}' "$pod-sidecar" || true
  expect_session session
  say "session through kube play passed"
  cat "$work/session.log"
}

case_drain() {
  need_images
  make_upstream_files
  echo "QV_DRAIN_TIMEOUT_SECS=20" >>"$work/sidecar.env"
  make_pod "$prefix-pod"
  start_nginx_in_pod
  run_handler_in_pod "$prefix-pod" "$prefix-handler"
  run_sidecar_in_pod "$prefix-pod" "$prefix-sidecar" --stop-timeout 30
  wait_for 15 ready || fail "the sidecar did not become ready: $(probe /readyz)"
  # A session still open (its response trickles in) when the stop comes.
  QV_NOTARY_KEY="$notary_seed" nsenter --net="$pod_netns" "$build/qv-notary" \
    --sidecar "http://127.0.0.1:$notary_port" --op x.post.api.v1 --params '{"post_id":"21"}' \
    --ca-file "$work/ca.pem" >"$work/held.log" 2>&1 &
  local held=$!
  pids+=("$held")
  wait_for 15 sessions_active 1 || fail "the held session did not open"
  local stopped
  stopped=$(now)
  podman stop -t 30 "$prefix-sidecar" >"$work/stop.log" 2>&1 &
  pids+=($!)
  wait_for 10 readyz_is "503 draining" || fail "/readyz did not turn 503 draining: $(probe /readyz)"
  [ "$(probe /livez)" = "200 ok" ] || fail "/livez while draining: $(probe /livez)"
  # A new open is refused while the held session goes on.
  notary_session "$work/refused.log" && fail "an open during the drain succeeded"
  grep -q "server draining" "$work/refused.log" || fail "the open was not refused with server draining: $(tail -n 3 "$work/refused.log")"
  [ "$(probe /livez)" = "200 ok" ] || fail "/livez while draining: $(probe /livez)"
  wait "$held" || fail "the held session failed: $(tail -n 5 "$work/held.log")"
  wait_for 25 container_exited "$prefix-sidecar" ||
    fail "the sidecar did not exit within the drain window"
  local code
  code=$(podman inspect --format '{{.State.ExitCode}}' "$prefix-sidecar")
  [ "$code" = 0 ] || fail "the sidecar exited with $code"
  say "drained and exited 0 in $(elapsed_ms "$stopped") ms of the stop"
  podman logs "$prefix-sidecar" 2>&1 | grep -E "draining|drain ended|shutdown complete"
}

"case_$case_name"
