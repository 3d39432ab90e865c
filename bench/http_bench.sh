#!/bin/sh
# Throughput of the host's HTTP server on loopback, against references in the same run, taken
# in turns (each pair back to back), ROUNDS times, with the load average beside each figure:
#   1. the interface's 53 KB /i18n/ru.js (embedded), against nginx serving the same bytes from
#      disk (goal >= 1.0x);
#   2. GET /api/health with a session, against nginx answering `return 200` with the same body
#      and headers of the same names (goal >= 1.0x);
#   3. a 100 KB embedded static file, against nginx serving the same bytes from disk;
#   4. GET /api/consent through the guard and the session check, against the same route with
#      both switched off (KRV_BENCH_NO_GUARD=1, honoured only by a -DKRV_BENCH=ON build);
#   5. the floor: bench/http_floor.c answering every request with the host's captured health
#      reply and nothing else, with one thread per connection and with one event loop per core
#      (nginx's model, and the host's for health and its embedded files), each against nginx's
#      health reply.
#   6. health-instr: the user-space instructions per health request of the host and of one nginx
#      worker, each under callgrind (valgrind): the work done, apart from how it runs.
# Beside each figure: the server's CPU time per request (its processes' user and system time
# over the run, nginx's workers summed), which a busy machine disturbs less than the rate, and
# its user part alone (the server's own work, the rest being the kernel's).
# The host and nginx (with one worker per core of the pin, access log off) run pinned to the
# same cores (SERVER_CPUS), wrk to others (WRK_CPUS), twice as many: a rate is the server's only
# while the client has time to spare, so beside each rate is the share of its cores the client
# used ("client 97%" says the figure is wrk's, not the server's). Prints requests per second, the
# ratios of each round and their range. Never fails on a ratio; it fails only when a tool or the
# build is missing, or a check of the replies fails.
#
# Usage: bench/http_bench.sh [build-dir]   (default build-bench; configured and built when
#        missing, Release, KRV_BENCH=ON). Env: DURATION (default 10s), CONNS (16), THREADS (4,
#        one per client core), ROUNDS (3), SERVER_CPUS (6,7), WRK_CPUS (2-5), CASES (the cases
#        to run, by name: "ru.js health static-100k consent-guarded floor-threads floor-epoll
#        health-instr",
#        all by default).
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
duration=${DURATION:-10s}
conns=${CONNS:-16}
threads=${THREADS:-4}
rounds=${ROUNDS:-3}
server_cpus=${SERVER_CPUS:-6,7}
cases=${CASES:-ru.js health static-100k consent-guarded floor-threads floor-epoll health-instr}
wrk_cpus=${WRK_CPUS:-2-5}

for tool in wrk nginx curl python3 taskset cmp cc; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { echo "http_bench: $tool not found" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
# One nginx worker per core the servers are pinned to.
workers=$(taskset -c "$server_cpus" nproc)

if [ ! -x "$build/src/app/korvane-host" ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKRV_BENCH=ON -DKRV_TESTS=OFF >/dev/null
  ninja -C "$build" -j4 korvane-host
fi
host_bin=$build/src/app/korvane-host

tmp=$(mktemp -d /tmp/krv-http-bench-XXXXXX)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP_TMP:-}" ] || rm -rf "$tmp"
}
# A reader that stops early (a pipe into head) must not leave the servers running either.
trap cleanup EXIT
trap "exit 1" HUP INT PIPE TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
load() { cut -d' ' -f1 /proc/loadavg; }

# The same 100 KB as the bench build embeds under "bench/100k.txt", and the interface's own
# ru.js, which every build embeds under "i18n/ru.js".
mkdir -p "$tmp/www/bench" "$tmp/www/i18n" "$tmp/nginx" "$tmp/run" "$tmp/state"
# nginx's workers may run as another user (nobody when started as root): the files must be
# readable to them; the host's runtime folder stays owner-only.
chmod 755 "$tmp" "$tmp/www" "$tmp/www/bench" "$tmp/www/i18n"
chmod 700 "$tmp/run" "$tmp/state"
python3 -c 'import sys; sys.stdout.write("0123456789abcdef"*6400)' > "$tmp/www/bench/100k.txt"
cp "$src/ui/i18n/ru.js" "$tmp/www/i18n/ru.js"
chmod 644 "$tmp/www/bench/100k.txt" "$tmp/www/i18n/ru.js"

start_host() { # $1: port, $2: data dir, rest: env assignments; $wrap: a command to run it under
  port=$1; data=$2; shift 2
  # shellcheck disable=SC2086
  env XDG_RUNTIME_DIR="$tmp/run" XDG_STATE_HOME="$tmp/state" "$@" taskset -c "$server_cpus" ${wrap:-} "$host_bin" --data-dir "$data" \
    --addr "127.0.0.1:$port" --web --no-browser --print-session-url --webrtc-port "$(free_port)" \
    --go2rtc-addr "127.0.0.1:$(free_port)" --api-base http://127.0.0.1:9 --update-base http://127.0.0.1:9 \
    >"$data.out" 2>"$data.err" &
  last_pid=$!
  pids="$pids $!"
  i=0
  while [ $i -lt 600 ] && ! curl -s -o /dev/null "http://127.0.0.1:$port/"; do sleep 0.05; i=$((i + 1)); done
}

hport=$(free_port)
start_host "$hport" "$tmp/guarded"
hpid=$last_pid
sleep 0.2
url=$(head -n 1 "$tmp/guarded.out")
cookie=$(curl -s -o /dev/null -D - "$url" | tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p')
[ -n "$cookie" ] || { echo "http_bench: no session cookie" >&2; exit 1; }

bport=$(free_port)
start_host "$bport" "$tmp/open" KRV_BENCH_NO_GUARD=1
bpid=$last_pid

# nginx's health reply: the host's body as it stands now, with the host's header names and values.
curl -s -D "$tmp/health.head" -o "$tmp/health.body" -H "Cookie: $cookie" "http://127.0.0.1:$hport/api/health"
nport=$(free_port)
python3 - "$tmp/health.head" "$tmp/health.body" > "$tmp/nginx/health.conf" <<'PY'
import sys
head = open(sys.argv[1], encoding="utf-8").read().splitlines()
body = open(sys.argv[2], encoding="utf-8", newline="").read()
if not head[0].startswith("HTTP/1.1 200"):
    sys.exit(f"http_bench: /api/health answered {head[0]!r}")
if "$" in body:
    sys.exit("http_bench: the health body holds '$', which nginx would read as a variable")
quote = lambda v: "'" + v.replace("\\", "\\\\").replace("'", "\\'") + "'"
out = ["location = /api/health {"]
for line in head[1:]:
    if ":" not in line:
        continue
    k, v = line.split(":", 1)
    k, v = k.strip(), v.strip()
    if k.lower() == "content-type":
        out.append(f"  default_type {quote(v)};")
    elif k.lower() not in ("content-length", "connection", "keep-alive", "date", "server"):
        out.append(f"  add_header {k} {quote(v)} always;")
out.append(f"  return 200 {quote(body)};")
out.append("}")
print("\n".join(out))
PY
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
  include /etc/nginx/mime.types;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    root $tmp/www;
    include $tmp/nginx/health.conf;
  }
}
CONF
taskset -c "$server_cpus" "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' 2>"$tmp/nginx/stderr" &
npid=$!
pids="$pids $!"
i=0
while [ $i -lt 200 ] && ! curl -s -o /dev/null "http://127.0.0.1:$nport/bench/100k.txt"; do sleep 0.05; i=$((i + 1)); done
nworkers=$(pgrep -P "$npid" | tr '\n' ' ')
[ -n "$nworkers" ] || { echo "http_bench: no nginx workers" >&2; exit 1; }

# The replies compared are the same bytes (health: the same length, its counters may move).
for f in bench/100k.txt i18n/ru.js; do
  curl -s -o "$tmp/n.out" "http://127.0.0.1:$nport/$f"
  curl -s -o "$tmp/h.out" "http://127.0.0.1:$hport/$f"
  cmp -s "$tmp/n.out" "$tmp/h.out" || { echo "http_bench: nginx and the host differ on /$f" >&2; exit 1; }
done
# The floor answers with the host's health reply, head and body, byte for byte.
cc -O2 -o "$tmp/http_floor" "$src/bench/http_floor.c" -lpthread
curl -s -i -o "$tmp/health.reply" -H "Cookie: $cookie" "http://127.0.0.1:$hport/api/health"
tport=$(free_port)
taskset -c "$server_cpus" "$tmp/http_floor" threads "$tport" "$tmp/health.reply" 2>"$tmp/floor-threads.err" &
tpid=$!
pids="$pids $!"
eport=$(free_port)
taskset -c "$server_cpus" "$tmp/http_floor" epoll "$eport" "$tmp/health.reply" 2>"$tmp/floor-epoll.err" &
epid=$!
pids="$pids $!"
i=0
while [ $i -lt 200 ] && ! { curl -s -o /dev/null "http://127.0.0.1:$tport/" && curl -s -o /dev/null "http://127.0.0.1:$eport/"; }; do
  sleep 0.05; i=$((i + 1))
done
hh=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' -H "Cookie: $cookie" "http://127.0.0.1:$hport/api/health")
nh=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$nport/api/health")
hhead=$(curl -s -o /dev/null -D - -H "Cookie: $cookie" "http://127.0.0.1:$hport/api/health" | wc -c)
nhead=$(curl -s -o /dev/null -D - "http://127.0.0.1:$nport/api/health" | wc -c)
echo "http_bench: ${threads} threads, ${conns} connections, ${duration} per run, ${rounds} rounds;" \
  "servers on cores $server_cpus (nginx: $workers workers), wrk on $wrk_cpus"
echo "checks: /api/health host $hh (head $hhead bytes), nginx $nh (head $nhead bytes)"

tck=$(getconf CLK_TCK)
cpu_ticks() { # pids: their user and system time, then their user time alone, in clock ticks
  t=0 ut=0
  for p in "$@"; do
    set -- $(awk '{ print $14 + $15, $14 }' "/proc/$p/stat")
    t=$((t + $1)) ut=$((ut + $2))
  done
  echo "$t $ut"
}
wrk_cores=$(taskset -c "$wrk_cpus" nproc)
# Runs a command and then prints, on its last line, the CPU seconds and the wall seconds it took.
timed_run() {
  python3 -c '
import resource, subprocess, sys, time
t = time.monotonic()
subprocess.run(sys.argv[1:], check=False)
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print("cpu", r.ru_utime + r.ru_stime, time.monotonic() - t)' "$@"
}
rps() { # server pids (one word), url, extra wrk args... -> "req/s µs-of-CPU-per-request µs-of-user client-%"
  sp=$1; u=$2; shift 2
  # shellcheck disable=SC2086
  c0=$(cpu_ticks $sp)
  out=$(timed_run taskset -c "$wrk_cpus" wrk -t "$threads" -c "$conns" -d "$duration" "$@" "$u")
  # shellcheck disable=SC2086
  c1=$(cpu_ticks $sp)
  # The user part is the server's own work; the rest is the kernel's sockets and scheduling.
  echo "$out" | awk -v c0="$c0" -v c1="$c1" -v hz="$tck" -v cores="$wrk_cores" '
    / requests in / { n = $1 }
    /^Requests\/sec:/ { r = $2 }
    /^cpu / { client = $3 > 0 ? 100 * $2 / ($3 * cores) : 0 }
    END {
      split(c0, a, " "); split(c1, b, " ")
      f = n ? 1e6 / hz / n : 0
      printf "%s %.2f %.2f %.0f\n", r, (b[1] - a[1]) * f, (b[2] - a[2]) * f, client
    }'
}

# One line per measured pair: case, reference req/s, its CPU µs per request, its load, then the
# same of the measured server.
: > "$tmp/results"
pair() { # case, round, reference command, host command (each a quoted rps call)
  name=$1; round=$2
  case " $cases " in *" $name "*) ;; *) return 0 ;; esac
  if [ $((round % 2)) -eq 1 ]; then
    l1=$(load); a=$(eval "$3"); l2=$(load); b=$(eval "$4")
  else
    l2=$(load); b=$(eval "$4"); l1=$(load); a=$(eval "$3")
  fi
  set -- $a; ar=$1; au=$2; auu=$3; ac=$4
  set -- $b; br=$1; bu=$2; buu=$3; bc=$4
  echo "$name $ar $au $l1 $br $bu $l2" >> "$tmp/results"
  printf '  %-16s reference %10s req/s %6s us/req, user %5s, client %3s%% (load %s)  measured %10s req/s %6s us/req, user %5s, client %3s%% (load %s)\n' \
    "$name" "$ar" "$au" "$auu" "$ac" "$l1" "$br" "$bu" "$buu" "$bc" "$l2"
}

r=1
while [ $r -le "$rounds" ]; do
  echo "round $r"
  ng="rps '$nworkers' http://127.0.0.1:$nport"
  pair ru.js "$r" "$ng/i18n/ru.js" "rps $hpid http://127.0.0.1:$hport/i18n/ru.js -H 'Host: 127.0.0.1:$hport'"
  pair health "$r" "$ng/api/health" \
    "rps $hpid http://127.0.0.1:$hport/api/health -H 'Host: 127.0.0.1:$hport' -H 'Cookie: $cookie'"
  pair static-100k "$r" "$ng/bench/100k.txt" "rps $hpid http://127.0.0.1:$hport/bench/100k.txt -H 'Host: 127.0.0.1:$hport'"
  pair consent-guarded "$r" "rps $bpid http://127.0.0.1:$bport/api/consent -H 'Host: 127.0.0.1:$bport' -H 'Cookie: $cookie'" \
    "rps $hpid http://127.0.0.1:$hport/api/consent -H 'Host: 127.0.0.1:$hport' -H 'Cookie: $cookie'"
  pair floor-threads "$r" "$ng/api/health" "rps $tpid http://127.0.0.1:$tport/api/health"
  pair floor-epoll "$r" "$ng/api/health" "rps $epid http://127.0.0.1:$eport/api/health"
  r=$((r + 1))
done

# health-instr: the user-space instructions per health request (callgrind), of a host and of one
# nginx worker in a process of its own, each under valgrind on the first server core, over 10 s
# of wrk after a warm-up. A count of the work done, which neither the machine's load nor how
# the client's threads are woken moves, beside the CPU times above, which include both.
instr_count() { # pid, callgrind file, url, extra wrk args... -> instructions per request
  ip=$1; f=$2; u=$3; shift 3
  taskset -c "$wrk_cpus" wrk -t "$threads" -c "$conns" -d 3s "$@" "$u" >/dev/null
  callgrind_control -z "$ip" >/dev/null 2>&1
  n=$(taskset -c "$wrk_cpus" wrk -t "$threads" -c "$conns" -d 10s "$@" "$u" | awk '/ requests in / { print $1 }')
  callgrind_control -d "$ip" >/dev/null 2>&1
  i=0
  while [ $i -lt 100 ] && [ ! -s "$f.1" ]; do sleep 0.1; i=$((i + 1)); done
  callgrind_annotate "$f.1" 2>/dev/null | awk -v n="$n" '/PROGRAM TOTALS/ { gsub(",", "", $1); if (n) printf "%.0f\n", $1 / n }'
}
case " $cases " in *" health-instr "*)
  if ! command -v valgrind >/dev/null 2>&1; then
    echo "health-instr: valgrind not found (scripts/bootstrap installs it)"
  else
    one_cpu=${server_cpus%%[,-]*}
    iport=$(free_port)
    # Set and put back here: a shell may keep assignments made in front of a function call.
    all_cpus=$server_cpus
    server_cpus=$one_cpu
    wrap="valgrind --tool=callgrind --callgrind-out-file=$tmp/cg.host"
    start_host "$iport" "$tmp/instr"
    server_cpus=$all_cpus
    wrap=
    ipid=$last_pid
    sleep 0.2
    icookie=$(curl -s -o /dev/null -D - "$(head -n 1 "$tmp/instr.out")" | tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p')
    ih=$(instr_count "$ipid" "$tmp/cg.host" "http://127.0.0.1:$iport/api/health" -H "Host: 127.0.0.1:$iport" -H "Cookie: $icookie")
    kill "$ipid" 2>/dev/null || true
    inport=$(free_port)
    sed -e "s/^worker_processes .*/worker_processes 1;\nmaster_process off;/" -e "s|^pid .*|pid $tmp/nginx/instr.pid;|" \
      -e "s/listen 127.0.0.1:$nport;/listen 127.0.0.1:$inport;/" "$tmp/nginx/nginx.conf" > "$tmp/nginx/instr.conf"
    taskset -c "$one_cpu" valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.nginx" "$nginx_bin" -p "$tmp/nginx" \
      -c "$tmp/nginx/instr.conf" -g 'daemon off;' 2>"$tmp/nginx/instr.err" &
    inpid=$!
    pids="$pids $!"
    i=0
    while [ $i -lt 600 ] && ! curl -s -o /dev/null "http://127.0.0.1:$inport/api/health"; do sleep 0.05; i=$((i + 1)); done
    in=$(instr_count "$inpid" "$tmp/cg.nginx" "http://127.0.0.1:$inport/api/health" -H "Cookie: $icookie")
    kill "$inpid" 2>/dev/null || true
    echo "instructions per request, user space (callgrind), /api/health: host $ih, nginx $in;" \
      "host / nginx $(awk -v a="$ih" -v b="$in" 'BEGIN { if (a && b) printf "%.3f", a / b; else print "-" }')"
  fi
  ;;
esac

# A check that the guarded runs really answered 200 (not 401s fast).
code=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "http://127.0.0.1:$hport/api/consent")
hcode=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "http://127.0.0.1:$hport/api/health")
echo "status after the runs: /api/consent $code, /api/health $hcode"

python3 - "$tmp/results" <<'PY'
import sys
goals = {  # case: (what the reference is, goal)
    "ru.js": ("host / nginx, 53 KB ru.js", 1.0),
    "health": ("host / nginx return 200, /api/health", 1.0),
    "static-100k": ("host / nginx, 100 KB static", 0.7),
    "consent-guarded": ("guarded / unguarded, /api/consent", 0.9),
    "floor-threads": ("floor, a thread per connection / nginx", None),
    "floor-epoll": ("floor, an event loop per core / nginx", None),
}
rs, cs = {}, {}
for line in open(sys.argv[1]):
    name, a, au, _, b, bu, _ = line.split()
    a, b, au, bu = (float(x or 0) for x in (a, b, au, bu))
    rs.setdefault(name, []).append(b / a if a else 0)
    cs.setdefault(name, []).append(bu / au if au else 0)
# On a busy machine a single round says little: the median of the rounds is the figure.
median = lambda v: sorted(v)[len(v) // 2] if len(v) % 2 else sum(sorted(v)[len(v) // 2 - 1:len(v) // 2 + 1]) / 2
for name, (what, goal) in goals.items():
    v = rs.get(name, [])
    if not v:
        continue
    lo, hi = min(v), max(v)
    each = " ".join(f"{x:.2f}" for x in v)
    c = cs[name]
    print(f"CPU per request, measured / reference, {name}: median {median(c):.2f}, {min(c):.2f}-{max(c):.2f}"
          f"  ({' '.join(f'{x:.2f}' for x in c)})")
    if goal is None:
        print(f"ratio {what:40s} median {median(v):.2f}, {lo:.2f}-{hi:.2f}  ({each})")
    else:
        print(f"ratio {what:40s} median {median(v):.2f}, {lo:.2f}-{hi:.2f}  ({each}; goal >= {goal:.2f})"
              f"{'' if lo >= goal else '  BELOW GOAL'}")
PY
