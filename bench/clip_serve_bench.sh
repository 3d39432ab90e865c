#!/bin/sh
# Throughput of the clip route on loopback against nginx serving the same file in the same run:
# the whole file, and 100-byte ranges at random offsets, with 1 and with 8 clients (wrk). Prints
# requests per second, MB/s and the ratios (goal: >= 0.7x nginx). Never fails on a ratio; it
# fails only when a tool or the build is missing.
#
# Usage: bench/clip_serve_bench.sh [build-dir]   (default build-bench; configured and built when
#        missing, Release, KRV_BENCH=ON). Env: DURATION (default 10s), SIZE_MB (clip size, 8),
#        CPUS (the cores every process runs on, default 2-7).
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
duration=${DURATION:-10s}
size_mb=${SIZE_MB:-8}
cpus=${CPUS:-2-7}

for tool in wrk nginx curl python3 taskset; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { echo "clip_serve_bench: $tool not found" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

if [ ! -x "$build/bench/clip_serve_bench" ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKRV_BENCH=ON -DKRV_TESTS=OFF >/dev/null
  cmake --build "$build" --target clip_serve_bench
fi

tmp=$(mktemp -d /tmp/krv-clip-bench-XXXXXX)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

id=0b6f3c1e-8a2d-4e5f-9a7b-1c2d3e4f5a6b
mkdir -p "$tmp/www/api/detection/clips" "$tmp/nginx"
chmod 755 "$tmp" "$tmp/www" "$tmp/www/api" "$tmp/www/api/detection" "$tmp/www/api/detection/clips"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom > "$tmp/www/$id.mp4"
chmod 644 "$tmp/www/$id.mp4"
# nginx serves the same file under the same path.
ln "$tmp/www/$id.mp4" "$tmp/www/api/detection/clips/$id"
size=$(stat -c %s "$tmp/www/$id.mp4")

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
taskset -c "$cpus" "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' 2>"$tmp/nginx/stderr" &
pids="$pids $!"

# The host's server stops when its standard input closes.
mkfifo "$tmp/stdin"
taskset -c "$cpus" "$build/bench/clip_serve_bench" "$tmp/www" "$tmp/port" <"$tmp/stdin" &
pids="$pids $!"
exec 3>"$tmp/stdin"
i=0
while [ $i -lt 200 ] && [ ! -s "$tmp/port" ]; do sleep 0.05; i=$((i + 1)); done
hport=$(cat "$tmp/port")
i=0
while [ $i -lt 200 ] && ! curl -s -o /dev/null "http://127.0.0.1:$nport/api/detection/clips/$id"; do sleep 0.05; i=$((i + 1)); done

cat > "$tmp/ranges.lua" <<LUA
math.randomseed(42)
request = function()
  local first = math.random(0, $size - 100)
  return wrk.format("GET", nil, { ["Range"] = "bytes=" .. first .. "-" .. (first + 99) })
end
LUA

run() { # clients, url, extra wrk args...: "req/s MB/s"
  c=$1 u=$2; shift 2
  t=$c; [ "$t" -gt 4 ] && t=4
  taskset -c "$cpus" wrk -t "$t" -c "$c" -d "$duration" "$@" "$u" | awk '
    /^Requests\/sec:/ { r = $2 }
    /^Transfer\/sec:/ { v = $2; if (v ~ /GB$/) m = v * 1024; else if (v ~ /MB$/) m = v + 0; else if (v ~ /KB$/) m = v / 1024; else m = v / 1048576 }
    END { printf "%s %.1f\n", r, m }'
}

for base in "http://127.0.0.1:$nport" "http://127.0.0.1:$hport"; do
  check=$(curl -s -o /dev/null -w "%{http_code} %{size_download}" "$base/api/detection/clips/$id")
  rcheck=$(curl -s -o /dev/null -w "%{http_code} %{size_download}" -r 1000-1099 "$base/api/detection/clips/$id")
  echo "check $base: whole $check, range $rcheck"
done
echo "clip_serve_bench: ${size_mb} MiB clip, ${duration} per run, cores $cpus (machine shared with other work)"
results=""
for c in 1 8; do
  for kind in whole ranges; do
    extra=""
    [ "$kind" = ranges ] && extra="-s $tmp/ranges.lua"
    n=$(run "$c" "http://127.0.0.1:$nport/api/detection/clips/$id" $extra)
    h=$(run "$c" "http://127.0.0.1:$hport/api/detection/clips/$id" $extra)
    printf '%-7s %d client(s): nginx %s req/s %s MB/s | host %s req/s %s MB/s\n' "$kind" "$c" $n $h
    results="$results $kind:$c:$(echo $n | cut -d' ' -f1):$(echo $h | cut -d' ' -f1)"
  done
done
python3 - $results <<'PY'
import sys
for item in sys.argv[1:]:
    kind, c, n, h = item.split(":")
    n, h = float(n or 0), float(h or 0)
    r = h / n if n else 0
    print(f"ratio {kind:6} {c} client(s): {r:.2f}  (goal >= 0.70){'' if r >= 0.7 else '  BELOW GOAL'}")
PY
