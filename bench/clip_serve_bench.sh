#!/bin/sh
# The clip route on loopback against nginx serving the same bytes from disk, taken in turns
# (each pair back to back, the order swapped every round), ROUNDS times, with the load average
# beside each figure. The host is bench/clip_serve_bench: the real server and clip routes over
# the real clip manager, its clip in the default folder "<data>/events/clips", so each request
# pays for the lookup, the ".part" check and the open as the host does. Cases, each with 1 and
# with 8 clients (wrk):
#   whole  - GETs of the whole clip (SIZE_MB);
#   r100   - 100-byte ranges at random offsets;
#   r1m    - 1 MiB ranges at random offsets (as the player and the thumbnail cache read clips;
#            goal >= 1.0x nginx's bytes per second, CPU per request <= 1.1x nginx's).
# Beside each rate: the server's CPU time per request (its user and system time over the run,
# nginx's workers summed) and the share of its cores the client used ("client 97%" says the
# figure is wrk's, not the server's). The servers run pinned to SERVER_CPUS, wrk to WRK_CPUS.
# With SYSCALLS=1 it ends with the host's system calls per 1 MiB range request (strace -c -f over
# a run of 8 clients), the figure the lookup's folder opens show in.
# With BEFORE=<build-dir> a second build of the bench server (say, of the code before a change)
# is measured in the same turns, over its own copy of the data folder, and its ratios printed too.
# Prints the ratios of each round and their median and range. Never fails on a ratio; it fails
# only when a tool or the build is missing, or a check of the replies fails.
#
# Usage: bench/clip_serve_bench.sh [build-dir]   (default build-bench; configured and built when
#        missing, Release, KRV_BENCH=ON). Env: DURATION (default 10s), SIZE_MB (clip size, 8),
#        ROUNDS (3), SERVER_CPUS (6,7), WRK_CPUS (2-5), CASES ("whole r100 r1m"), CLIENTS ("1 8"),
#        SYSCALLS (0).
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
duration=${DURATION:-10s}
size_mb=${SIZE_MB:-8}
rounds=${ROUNDS:-3}
server_cpus=${SERVER_CPUS:-6,7}
wrk_cpus=${WRK_CPUS:-2-5}
cases=${CASES:-whole r100 r1m}
clients=${CLIENTS:-1 8}
syscalls=${SYSCALLS:-0}
before=${BEFORE:-}

for tool in wrk nginx curl python3 taskset cmp; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { echo "clip_serve_bench: $tool not found" >&2; exit 1; }
done
[ "$syscalls" = 0 ] || command -v strace >/dev/null 2>&1 || { echo "clip_serve_bench: strace not found" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
workers=$(taskset -c "$server_cpus" nproc)
wrk_cores=$(taskset -c "$wrk_cpus" nproc)

if [ ! -x "$build/bench/clip_serve_bench" ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKRV_BENCH=ON -DKRV_TESTS=OFF >/dev/null
  cmake --build "$build" --target clip_serve_bench
fi

tmp=$(mktemp -d /tmp/krv-clip-bench-XXXXXX)
pids=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap "exit 1" HUP INT PIPE TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
load() { cut -d' ' -f1 /proc/loadavg; }

id=0b6f3c1e-8a2d-4e5f-9a7b-1c2d3e4f5a6b
mkdir -p "$tmp/data/events/clips" "$tmp/www/api/detection/clips" "$tmp/nginx"
chmod 700 "$tmp/data" "$tmp/data/events" "$tmp/data/events/clips"
# nginx's workers may run as another user (nobody when started as root).
chmod 755 "$tmp" "$tmp/www" "$tmp/www/api" "$tmp/www/api/detection" "$tmp/www/api/detection/clips"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom > "$tmp/data/events/clips/$id.mp4"
chmod 600 "$tmp/data/events/clips/$id.mp4"
# nginx serves the same bytes under the same path (a copy: a clip file has one name).
cp "$tmp/data/events/clips/$id.mp4" "$tmp/www/api/detection/clips/$id"
chmod 644 "$tmp/www/api/detection/clips/$id"
size=$(stat -c %s "$tmp/www/api/detection/clips/$id")

nport=$(free_port)
cat > "$tmp/nginx/nginx.conf" <<CONF
worker_processes $workers;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server_tokens off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type video/mp4;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    root $tmp/www;
  }
}
CONF
taskset -c "$server_cpus" "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' 2>"$tmp/nginx/stderr" &
npid=$!
pids="$pids $!"

# The host's server stops when its standard input closes (all of them with descriptor 3).
mkfifo "$tmp/stdin"
start_host() { # build dir, data dir, name -> last_pid, last_port
  taskset -c "$server_cpus" "$1/bench/clip_serve_bench" "$2" "$tmp/$3.port" <"$tmp/stdin" 2>"$tmp/$3.err" &
  last_pid=$!
  pids="$pids $!"
}
start_host "$build" "$tmp/data" host
hpid=$last_pid
if [ -n "$before" ]; then
  cp -a "$tmp/data" "$tmp/data-before"
  start_host "$before" "$tmp/data-before" before
  bpid=$last_pid
fi
exec 3>"$tmp/stdin"
i=0
while [ $i -lt 200 ] && { [ ! -s "$tmp/host.port" ] || { [ -n "$before" ] && [ ! -s "$tmp/before.port" ]; }; }; do
  sleep 0.05; i=$((i + 1))
done
hport=$(cat "$tmp/host.port")
bport=
[ -z "$before" ] || bport=$(cat "$tmp/before.port")
i=0
while [ $i -lt 200 ] && ! curl -s -o /dev/null "http://127.0.0.1:$nport/api/detection/clips/$id"; do sleep 0.05; i=$((i + 1)); done
nworkers=$(pgrep -P "$npid" | tr '\n' ' ')
[ -n "$nworkers" ] || { echo "clip_serve_bench: no nginx workers" >&2; exit 1; }

# Both answer the same bytes, whole and in a range.
for base in "http://127.0.0.1:$nport" "http://127.0.0.1:$hport" ${bport:+"http://127.0.0.1:$bport"}; do
  curl -sf -o "$tmp/whole.out" "$base/api/detection/clips/$id" || { echo "clip_serve_bench: $base: whole GET failed" >&2; exit 1; }
  cmp -s "$tmp/whole.out" "$tmp/www/api/detection/clips/$id" || { echo "clip_serve_bench: $base: whole body differs" >&2; exit 1; }
  code=$(curl -s -o "$tmp/range.out" -w '%{http_code}' -r 1048576-2097151 "$base/api/detection/clips/$id")
  [ "$code" = 206 ] || { echo "clip_serve_bench: $base: range answered $code" >&2; exit 1; }
  tail -c +1048577 "$tmp/www/api/detection/clips/$id" | head -c 1048576 | cmp -s - "$tmp/range.out" ||
    { echo "clip_serve_bench: $base: range body differs" >&2; exit 1; }
done

ranges_lua() { # length -> a wrk script asking ranges of that length at random offsets
  cat > "$tmp/r$1.lua" <<LUA
math.randomseed(42)
request = function()
  local first = math.random(0, $size - $1)
  return wrk.format("GET", nil, { ["Range"] = "bytes=" .. first .. "-" .. (first + $1 - 1) })
end
LUA
  echo "$tmp/r$1.lua"
}
r100=$(ranges_lua 100)
r1m=$(ranges_lua 1048576)

tck=$(getconf CLK_TCK)
cpu_ticks() { # pids: their user and system time in clock ticks
  t=0
  for p in "$@"; do t=$((t + $(awk '{ print $14 + $15 }' "/proc/$p/stat"))); done
  echo "$t"
}
# Runs a command and then prints, on its last line, the CPU seconds and the wall seconds it took.
timed_run() {
  python3 -c '
import resource, subprocess, sys, time
t = time.monotonic()
subprocess.run(sys.argv[1:], check=False)
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print("cpu", r.ru_utime + r.ru_stime, time.monotonic() - t)' "$@"
}
measure() { # server pids (one word), clients, url, extra wrk args -> "req/s MB/s µs-of-CPU-per-request client-%"
  sp=$1; c=$2; u=$3; shift 3
  t=$c; [ "$t" -gt "$wrk_cores" ] && t=$wrk_cores
  # shellcheck disable=SC2086
  c0=$(cpu_ticks $sp)
  out=$(timed_run taskset -c "$wrk_cpus" wrk -t "$t" -c "$c" -d "$duration" "$@" "$u")
  # shellcheck disable=SC2086
  c1=$(cpu_ticks $sp)
  echo "$out" | awk -v c0="$c0" -v c1="$c1" -v hz="$tck" -v cores="$wrk_cores" '
    / requests in / { n = $1 }
    /^Requests\/sec:/ { r = $2 }
    /^Transfer\/sec:/ { v = $2; if (v ~ /GB$/) m = v * 1024; else if (v ~ /MB$/) m = v + 0; else if (v ~ /KB$/) m = v / 1024; else m = v / 1048576 }
    /^cpu / { client = $3 > 0 ? 100 * $2 / ($3 * cores) : 0 }
    END { printf "%s %.1f %.1f %.0f\n", r, m, n ? (c1 - c0) * 1e6 / hz / n : 0, client }'
}

echo "clip_serve_bench: ${size_mb} MiB clip, ${duration} per run, ${rounds} rounds; servers on cores $server_cpus" \
  "(nginx: $workers workers), wrk on $wrk_cpus; load $(cut -d' ' -f1-3 /proc/loadavg) (machine shared with other work)"
path=/api/detection/clips/$id
: > "$tmp/results"
r=1
while [ "$r" -le "$rounds" ]; do
  echo "round $r"
  for kind in $cases; do
    case $kind in whole) extra="" ;; r100) extra="-s $r100" ;; r1m) extra="-s $r1m" ;; *) continue ;; esac
    for c in $clients; do
      # shellcheck disable=SC2086
      if [ $((r % 2)) -eq 1 ]; then
        l1=$(load); a=$(measure "$nworkers" "$c" "http://127.0.0.1:$nport$path" $extra)
        l2=$(load); b=$(measure "$hpid" "$c" "http://127.0.0.1:$hport$path" $extra)
      else
        l2=$(load); b=$(measure "$hpid" "$c" "http://127.0.0.1:$hport$path" $extra)
        l1=$(load); a=$(measure "$nworkers" "$c" "http://127.0.0.1:$nport$path" $extra)
      fi
      set -- $a; ar=$1 am=$2 au=$3 ac=$4
      set -- $b; br=$1 bm=$2 bu=$3 bc=$4
      echo "host $kind $c $ar $am $au $br $bm $bu" >> "$tmp/results"
      printf '  %-5s %d client(s): nginx %9s req/s %7s MB/s %6s us/req client %3s%% (load %s) | host %9s req/s %7s MB/s %6s us/req client %3s%% (load %s)\n' \
        "$kind" "$c" "$ar" "$am" "$au" "$ac" "$l1" "$br" "$bm" "$bu" "$bc" "$l2"
      if [ -n "$before" ]; then
        # shellcheck disable=SC2086
        l3=$(load); d=$(measure "$bpid" "$c" "http://127.0.0.1:$bport$path" $extra)
        set -- $d; dr=$1 dm=$2 du=$3 dc=$4
        echo "before $kind $c $ar $am $au $dr $dm $du" >> "$tmp/results"
        printf '  %-5s %d client(s): %52s | before %7s req/s %7s MB/s %6s us/req client %3s%% (load %s)\n' \
          "$kind" "$c" "" "$dr" "$dm" "$du" "$dc" "$l3"
      fi
    done
  done
  r=$((r + 1))
done

python3 - "$tmp/results" <<'PY'
import sys
goals = {"r1m": (1.0, 1.1)}  # case: (least rate ratio, most CPU ratio)
rs, cs = {}, {}
for line in open(sys.argv[1]):
    who, kind, c, ar, am, au, br, bm, bu = line.split()
    ar, am, au, br, bm, bu = (float(x or 0) for x in (ar, am, au, br, bm, bu))
    rs.setdefault((who, kind, c), []).append(br / ar if ar else 0)
    cs.setdefault((who, kind, c), []).append(bu / au if au else 0)
median = lambda v: sorted(v)[len(v) // 2] if len(v) % 2 else sum(sorted(v)[len(v) // 2 - 1:len(v) // 2 + 1]) / 2
for key in rs:
    who, kind, c = key
    v, u = rs[key], cs[key]
    goal = goals.get(kind)
    note = ""
    if goal:
        note = f"; goal >= {goal[0]:.2f} and CPU <= {goal[1]:.2f}"
        if median(v) < goal[0] or median(u) > goal[1]:
            note += "  BELOW GOAL"
    print(f"ratio {who:6} / nginx {kind:5} {c} client(s): rate median {median(v):.2f} ({' '.join(f'{x:.2f}' for x in v)}),"
          f" CPU per request median {median(u):.2f} ({' '.join(f'{x:.2f}' for x in u)}){note}")
PY

# The host's system calls per 1 MiB range request, over a run of 8 clients under strace.
if [ "$syscalls" != 0 ]; then
  strace -c -f -p "$hpid" -o "$tmp/strace.out" 2>/dev/null &
  spid=$!
  sleep 1
  n=$(taskset -c "$wrk_cpus" wrk -t "$wrk_cores" -c 8 -d 5s -s "$r1m" "http://127.0.0.1:$hport$path" | awk '/ requests in / { print $1 }')
  kill -INT "$spid" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
  echo "system calls per 1 MiB range request (strace -c -f, $n requests, 8 clients):"
  awk -v n="$n" '$1 ~ /^[0-9.]+$/ && NF >= 5 { c = $4; name = $NF; if (n) printf "  %-16s %8.2f\n", name, c / n }' "$tmp/strace.out" |
    sort -k2 -n -r | head -n 14
fi
