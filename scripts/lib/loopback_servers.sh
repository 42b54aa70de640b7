# Sourced by scripts/demo and bench/*.sh: starts the loopback servers they need without racing
# other processes for ports. Servers that can bind port 0 do so, and the real port is read from
# their start-up line; nginx, which cannot report its port, gets a free port and is started again
# on another one when the bind fails. Each function sets the variables it names; pids are added
# to the caller's `pids` array, which stop_started ends (the caller's cleanup calls it).
# shellcheck shell=bash disable=SC2034,SC2154  # variables set for and by the caller

# A port nobody listens on now, taken below the kernel's range of ephemeral ports: a process
# binding port 0 or connecting out meanwhile (another test, say) never gets it before the caller
# binds it. Only another picker like this one can, and the caller retries where it matters.
free_port() {
  local low _high span port
  read -r low _high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || low=32768
  span=$((low - 10000))
  for _ in $(seq 1 200); do
    if [ "$span" -ge 1000 ]; then
      port=$((10000 + RANDOM % span))
    else
      port=$((20000 + RANDOM % 40000))
    fi
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return 0; fi
  done
  return 1
}

# Prints the first match of the sed expression in the log (a port) once it appears; fails when
# the process ends first or after 15 s.  Usage: port_from_log LOG PID SED_EXPR
port_from_log() {
  local found
  for _ in $(seq 1 150); do
    found=$(sed -n "$3" "$1" 2>/dev/null | head -n 1)
    if [ -n "$found" ]; then echo "$found"; return 0; fi
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# nginx on a free port, started again on another port when the bind fails. The caller defines
# nginx_conf PORT, which writes the configuration (with `pid PIDFILE;`) and prints nothing.
# Usage: start_nginx PIDFILE LOG [NGINX ARGS...]   Sets nginx_port, nginx_pid.
start_nginx() {
  local pidfile=$1 log=$2
  shift 2
  for _ in $(seq 1 10); do
    nginx_port=$(free_port) || return 1
    nginx_conf "$nginx_port"
    rm -f "$pidfile"
    nginx "$@" 2>>"$log" &
    nginx_pid=$!
    # nginx writes its pid file only once its listening sockets are bound.
    for _ in $(seq 1 100); do
      [ -s "$pidfile" ] && { pids+=("$nginx_pid"); return 0; }
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    echo "nginx did not start on port $nginx_port; trying another port" >&2
  done
  return 1
}

# The example handler listening on LISTEN (port 0 allowed), answering /handle calls that carry
# one of TOKENS for the qv-sidecar control URLs it is given (both comma-separated), fetching with
# CREDENTIAL. Its pid is added to `pids`. The token goes in the environment, not on a command
# line that any local user can read.
# Usage: start_example_handler BUILD LOG LISTEN CREDENTIAL CONTROL_URLS TOKENS
# Sets handler_pid and handler_port.
start_example_handler() {
  local build=$1 log=$2
  : >"$log"
  QV_EXAMPLE_LISTEN=$3 QV_EXAMPLE_CREDENTIAL=$4 QV_EXAMPLE_CONTROL_URL=$5 \
    QV_EXAMPLE_CONTROL_TOKEN=$6 "$build/qv-example-handler" 2>"$log" &
  handler_pid=$!
  pids+=("$handler_pid")
  handler_port=$(port_from_log "$log" "$handler_pid" \
    's/^qv-example-handler: listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/p') || {
    echo "the example handler did not start" >&2
    return 1
  }
}

# The example handler on port 0, configured with qv-sidecar's control URL and a control token
# made here, then qv-sidecar with its public listener on port 0, its control API on the port the
# handler was told and that token; both are started again with another control port when
# qv-sidecar cannot bind it.
# Usage: start_handler_and_sidecar BUILD WORK CREDENTIAL [QV-SIDECAR ARGS...]
# Runs $sidecar_bin when the caller set it, else BUILD/qv-sidecar.
# Sets handler_port, handler_pid, public_port, control_port, sidecar_pid.
start_handler_and_sidecar() {
  local build=$1 work=$2 credential=$3 control_token
  shift 3
  # The handler answers only /handle calls carrying this token.
  control_token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  for _ in $(seq 1 5); do
    control_port=$(free_port) || return 1
    start_example_handler "$build" "$work/handler.log" 127.0.0.1:0 "$credential" \
      "http://127.0.0.1:$control_port" "$control_token" || return 1
    : >"$work/sidecar.log"
    QV_LOG=info QV_LOG_STYLE=never QV_CONTROL_TOKEN="$control_token" \
      "${sidecar_bin:-$build/qv-sidecar}" --listen 127.0.0.1:0 \
      --control-listen "127.0.0.1:$control_port" --handler-url "http://127.0.0.1:$handler_port" \
      "$@" 2>"$work/sidecar.log" &
    sidecar_pid=$!
    if public_port=$(port_from_log "$work/sidecar.log" "$sidecar_pid" \
      's/.*sidecar for .* listening on 127\.0\.0\.1:\([0-9]*\), ops: .*/\1/p') &&
      port_from_log "$work/sidecar.log" "$sidecar_pid" \
        's/.*control API on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' >/dev/null; then
      pids+=("$sidecar_pid")
      return 0
    fi
    kill "$handler_pid" "$sidecar_pid" 2>/dev/null || true
    wait "$handler_pid" "$sidecar_pid" 2>/dev/null || true
    forget_pid "$handler_pid"
    echo "qv-sidecar did not start with control port $control_port; trying another port:" >&2
    tail -n 3 "$work/sidecar.log" >&2 || true
  done
  return 1
}

# Ends every pid in `pids` and waits for each; empty entries are skipped.
stop_started() {
  local pid
  for pid in "${pids[@]}"; do if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi; done
  for pid in "${pids[@]}"; do if [ -n "$pid" ]; then wait "$pid" 2>/dev/null || true; fi; done
}

# Drops one pid from `pids` (a process the caller has already ended and waited for), so that
# stop_started does not signal a number the system may have given to another process since.
forget_pid() {
  local i
  for i in "${!pids[@]}"; do if [ "${pids[i]}" = "$1" ]; then unset 'pids[i]'; fi; done
}
