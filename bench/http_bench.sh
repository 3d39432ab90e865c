#!/bin/sh
# Throughput of the host's HTTP server on loopback, against references in the same run:
#   1. a 100 KB embedded static file, against nginx serving the same bytes from disk;
#   2. GET /api/consent through the guard and the session check, against the same route with
#      both switched off (KRV_BENCH_NO_GUARD=1, honoured only by a -DKRV_BENCH=ON build).
# Prints requests per second and the ratios (goals: static >= 0.7x nginx, consent >= 0.9x
# unguarded). Never fails on a ratio; it fails only when a tool or the build is missing.
#
# Usage: bench/http_bench.sh [build-dir]   (default build-bench; configured and built when
#        missing, Release, KRV_BENCH=ON). Env: DURATION (default 10s), CONNS (32), THREADS (2).
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
duration=${DURATION:-10s}
conns=${CONNS:-32}
threads=${THREADS:-2}

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { echo "http_bench: $tool not found" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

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
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# The same 100 KB as the bench build embeds under "bench/100k.txt".
mkdir -p "$tmp/www/bench" "$tmp/nginx" "$tmp/run" "$tmp/state"
# nginx's workers may run as another user (nobody when started as root): the file must be
# readable to them; the host's runtime folder stays owner-only.
chmod 755 "$tmp" "$tmp/www" "$tmp/www/bench"
chmod 700 "$tmp/run" "$tmp/state"
python3 -c 'import sys; sys.stdout.write("0123456789abcdef"*6400)' > "$tmp/www/bench/100k.txt"
chmod 644 "$tmp/www/bench/100k.txt"

nport=$(free_port)
cat > "$tmp/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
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
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' 2>"$tmp/nginx/stderr" &
pids="$pids $!"

start_host() { # $1: port, $2: data dir, rest: env assignments
  port=$1; data=$2; shift 2
  env XDG_RUNTIME_DIR="$tmp/run" XDG_STATE_HOME="$tmp/state" "$@" "$host_bin" --data-dir "$data" \
    --addr "127.0.0.1:$port" --web --no-browser --print-session-url --webrtc-port "$(free_port)" \
    --go2rtc-addr "127.0.0.1:$(free_port)" --api-base http://127.0.0.1:9 --update-base http://127.0.0.1:9 \
    >"$data.out" 2>"$data.err" &
  pids="$pids $!"
  i=0
  while [ $i -lt 200 ] && ! curl -s -o /dev/null "http://127.0.0.1:$port/"; do sleep 0.05; i=$((i + 1)); done
}

hport=$(free_port)
start_host "$hport" "$tmp/guarded"
sleep 0.2
url=$(head -n 1 "$tmp/guarded.out")
cookie=$(curl -s -o /dev/null -D - "$url" | tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p')
[ -n "$cookie" ] || { echo "http_bench: no session cookie" >&2; exit 1; }

bport=$(free_port)
start_host "$bport" "$tmp/open" KRV_BENCH_NO_GUARD=1

i=0
while [ $i -lt 200 ] && ! curl -s -o /dev/null "http://127.0.0.1:$nport/bench/100k.txt"; do sleep 0.05; i=$((i + 1)); done

rps() { # url, extra wrk args...
  u=$1; shift
  wrk -t "$threads" -c "$conns" -d "$duration" "$@" "$u" | awk '/^Requests\/sec:/ { print $2 }'
}

echo "http_bench: ${threads} threads, ${conns} connections, ${duration} per run"
nginx_check=$(curl -s -o /dev/null -w "%{http_code} %{size_download}" "http://127.0.0.1:$nport/bench/100k.txt")
host_check=$(curl -s -o /dev/null -w "%{http_code} %{size_download}" "http://127.0.0.1:$hport/bench/100k.txt")
echo "checks: nginx $nginx_check, host $host_check"
nginx_rps=$(rps "http://127.0.0.1:$nport/bench/100k.txt")
static_rps=$(rps "http://127.0.0.1:$hport/bench/100k.txt" -H "Host: 127.0.0.1:$hport")
consent_rps=$(rps "http://127.0.0.1:$hport/api/consent" -H "Host: 127.0.0.1:$hport" -H "Cookie: $cookie")
open_rps=$(rps "http://127.0.0.1:$bport/api/consent" -H "Host: 127.0.0.1:$bport" -H "Cookie: $cookie")

# A check that the guarded run really answered 200 (not 401s fast).
code=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "http://127.0.0.1:$hport/api/consent")

printf '%-44s %12s req/s\n' "nginx, static 100 KB" "$nginx_rps"
printf '%-44s %12s req/s\n' "host, static 100 KB" "$static_rps"
printf '%-44s %12s req/s  (status %s)\n' "host, /api/consent with guard and session" "$consent_rps" "$code"
printf '%-44s %12s req/s\n' "host, /api/consent, guard and session off" "$open_rps"
python3 - "$static_rps" "$nginx_rps" "$consent_rps" "$open_rps" <<'PY'
import sys
s, n, c, o = (float(x or 0) for x in sys.argv[1:])
r1 = s / n if n else 0
r2 = c / o if o else 0
print(f"ratio static/nginx:        {r1:.2f}  (goal >= 0.70){'' if r1 >= 0.7 else '  BELOW GOAL'}")
print(f"ratio guarded/unguarded:   {r2:.2f}  (goal >= 0.90){'' if r2 >= 0.9 else '  BELOW GOAL'}")
PY
