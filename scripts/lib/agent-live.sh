# shellcheck shell=bash
# The agent live on lo with its loopback peers, and what it reported: sourced by
# scripts/demo and the benches of the whole agent (bench/agent-live/*, bench/clients/run-clients).
#
# The caller sets BUILD, LIVE_NAME (the prefix of its messages) and LIVE_PASSWORD (empty: no
# password), and kills the processes listed in `live_pids` when it ends. The server listens on
# 127.0.0.1 and 127.0.0.2; the agent watches 127.0.0.1 only, so the caller's own redis-cli
# calls (to 127.0.0.2) never reach it.

live_pids=()

live_die() {
  echo "$LIVE_NAME: $*" >&2
  exit 1
}

# Waits up to $3 seconds (default 10) for a line matching $2 in the file $1.
live_wait_for() {
  local i
  for i in $(seq $((${3:-10} * 100))); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.01
  done
  echo "$LIVE_NAME: no \"$2\" in $1:" >&2
  tail -20 "$1" >&2
  return 1
}

live_free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  live_die "no free loopback port"
}

# redis-cli on the side the agent does not see.
live_rcli() {
  if [[ -n $LIVE_PASSWORD ]]; then
    redis-cli -h 127.0.0.2 -p "$live_port" -a "$LIVE_PASSWORD" --no-auth-warning "$@"
  else
    redis-cli -h 127.0.0.2 -p "$live_port" "$@"
  fi
}

# Starts redis-server with its files in $1 on a free port (another one when it does not come
# up); more server options may follow. Sets live_port and live_server (its pid).
live_start_server() {
  local dir=$1
  shift
  local auth=()
  [[ -n $LIVE_PASSWORD ]] && auth=(--requirepass "$LIVE_PASSWORD")
  for _ in 1 2 3 4 5; do
    live_port=$(live_free_port)
    ${LIVE_SERVER_PIN:-} redis-server --port "$live_port" --bind 127.0.0.1 127.0.0.2 "${auth[@]}" \
      --save "" --appendonly no --dir "$dir" --logfile "$dir/redis.log" "$@" &
    live_server=$!
    live_pids+=("$live_server")
    for _ in $(seq 500); do
      live_rcli PING >/dev/null 2>&1 && return 0
      kill -0 "$live_server" 2>/dev/null || break
      sleep 0.01
    done
    kill "$live_server" 2>/dev/null || true
  done
  tail "$dir/redis.log" >&2 || true
  live_die "redis-server did not start"
}

# The cloud API stand-in over TLS, its CA in $1/cloud-ca.pem, one line a request in
# $1/cloud.txt. Sets live_cloud_base and live_cloud_ca.
live_start_cloud() {
  "$BUILD/testing/fakecloud/fakecloud" -token "$LIVE_TOKEN" -ca "$1/cloud-ca.pem" \
    >"$1/cloud.txt" 2>&1 &
  live_pids+=($!)
  live_wait_for "$1/cloud.txt" "^ca " || exit 1
  live_cloud_base=$(awk '$1 == "base" { print $2 }' "$1/cloud.txt")
  live_cloud_ca=$1/cloud-ca.pem
}

# The aggregator stand-in on a free UDP port, every point it receives in $1/telemetry.txt
# ("host ts name value type"). Sets live_aggport.
live_start_sink() {
  live_aggport=$(live_free_port)
  "$BUILD/testing/aggsink/aggsink" --listen "127.0.0.1:$live_aggport" >"$1/telemetry.txt" \
    2>"$1/aggsink.log" &
  live_pids+=($!)
  live_wait_for "$1/aggsink.log" "listening" || exit 1
}

# The agent's command line with its defaults against the server, the cloud and the sink, its
# run, lock, log and pipe directories under $1; more options may follow.
live_agent_command() {
  local dir=$1
  shift
  mkdir -p "$dir/log" "$dir/pipe"
  live_command=(env SSL_CERT_FILE="$live_cloud_ca" __QM_PIPE_DIR="$dir/pipe" ${LIVE_AGENT_PIN:-}
    "$BUILD/qm-redis-query" --api-token="$LIVE_TOKEN" --api-uri="$live_cloud_base"
    --host-id="$LIVE_HOST_ID" --binding="127.0.0.1:$live_port"
    --aggr-uri="127.0.0.1:$live_aggport" --run-dir="$dir/run" --lock-dir="$dir/lock"
    --log-type=file --log-dir="$dir/log" "$@")
  live_log=$dir/log/qm-redis-query_$LIVE_HOST_ID.log
}

# Starts the agent live on lo (live_agent_command's arguments). Returns once its capture filter
# is set: from then on the kernel keeps every frame of the server's traffic for it. Sets
# live_agent (its pid) and live_log.
live_start_agent() {
  local dir=$1
  shift
  live_agent_command "$dir" --capture-device=lo "$@"
  "${live_command[@]}" &
  live_agent=$!
  live_pids+=("$live_agent")
  live_wait_for "$live_log" "\[lo\] Applying filter" 20 || live_die "the agent's capture did not start"
}

# Runs the agent over the capture file $2 to its end (live_agent_command's other arguments).
live_run_agent_file() {
  local dir=$1 file=$2
  shift 2
  live_agent_command "$dir" --dump-file="$file" "$@"
  "${live_command[@]}" || live_die "the agent failed on $file: $(tail -3 "$live_log")"
}

# INFO commandstats as "verb calls" lines (subcommands count for their command).
live_commandstats() {
  live_rcli INFO commandstats | tr -d '\r' |
    awk -F'[_:|,=]' '/^cmdstat_/ { for (i = 1; i <= NF; i++) if ($i == "calls") n[$2] += $(i + 1) }
                     END { for (v in n) print v, n[v] }' | sort
}

# The calls between two live_commandstats outputs ($1 before, $2 after), without the calls of
# the second one itself (its AUTH when there is a password, and the first one's INFO).
live_commandstats_delta() {
  join -a2 -e 0 -o 0,1.2,2.2 <(echo "$1") <(echo "$2") |
    awk -v auth="${LIVE_PASSWORD:+1}" '{ d = $3 - $2
           if ($1 == "info" || ($1 == "auth" && auth)) d--
           if (d > 0) print $1, d }' | sort
}

# The GET and SET calls the server has run.
live_get_set_calls() { live_commandstats | awk '$1 == "get" || $1 == "set" { n += $2 } END { print n + 0 }'; }

# The median of the numbers on standard input, one a line.
live_median() { sort -n | awk '{ a[NR] = $1 } END { if (NR) print a[int((NR + 1) / 2)] }'; }

# Per verb, host.verbs.<verb>.tput summed over every second in the telemetry file $1.
live_verb_counts() {
  awk '$3 ~ /^host\.verbs\.[^.]+\.tput$/ { split($3, p, "."); n[p[3]] += $4 }
       END { for (v in n) printf "%s %d\n", v, n[v] }' "$1" | sort
}

# The capture's frames dropped, as "dropped ifdropped": its running totals, the newest seen.
live_drops() {
  awk '$3 ~ /^agents\.all\.libpcap\.lo\.packets_dropped\.tput$/ { if ($4 > d) d = $4 }
       $3 ~ /^agents\.all\.libpcap\.lo\.packets_ifdropped\.tput$/ { if ($4 > i) i = $4 }
       END { printf "%d %d\n", d, i }' "$1"
}

# Waits (at most 20 s) until the per-verb telemetry in $1 has not changed for 3 s: the last
# second of traffic goes out a second or two after it ends.
live_settle() { live_steady 80 0.25 12 live_verb_sum "$1"; }
live_verb_sum() { live_verb_counts "$1" | md5sum; }

# Waits until the file $1 has kept its size for 2 s (tcpdump hands a block over once it is full
# or a second has passed), at most 60 s.
live_settle_file() { live_steady 600 0.1 20 stat -c %s "$1"; }

# Runs the command after $3 every $2 seconds, at most $1 times, until it has printed the same
# $3 times in a row.
live_steady() {
  local tries=$1 step=$2 need=$3 last="" now same=0
  shift 3
  for _ in $(seq "$tries"); do
    now=$("$@" 2>/dev/null || true)
    if [[ $now == "$last" ]]; then
      same=$((same + 1))
      ((same >= need)) && return 0
    else
      same=0
      last=$now
    fi
    sleep "$step"
  done
}

# Joins "verb count" lists: the agent's ($1) and the server's ($2), as "verb agent server".
live_join_verbs() {
  join -a1 -a2 -e 0 -o 0,1.2,2.2 <(echo "$1") <(echo "$2")
}

# user + system clock ticks of a process (all its threads).
live_cpu_ticks() {
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

# Peak resident set of a process, in KiB.
live_peak_rss() {
  awk '$1 == "VmHWM:" { print $2 }' "/proc/$1/status"
}

# Stops the processes started here, newest first.
live_stop_all() {
  local i
  for ((i = ${#live_pids[@]} - 1; i >= 0; i--)); do kill "${live_pids[i]}" 2>/dev/null || true; done
  for ((i = ${#live_pids[@]} - 1; i >= 0; i--)); do wait "${live_pids[i]}" 2>/dev/null || true; done
  live_pids=()
}
