#!/usr/bin/env bash
# The HTTP engine against nginx on this machine, in one run:
#   GET /health and GET /api/v1/status at 64 connections for 10 s, nginx serving a small JSON file;
#   then GET /health again while 1000 idle keep-alive connections are held open.
# Run by hand: bench/http_bench.sh (builds first). Figures go to standard output.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/bench/lib.sh"
bench_install wrk nginx-light curl python3
make -C "$ROOT" build >/dev/null

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another user and must read the served file
cleanup() {
  kill "${SERVER_PID:-}" "${IDLE_PID:-}" 2>/dev/null || true
  bench_stop_nginx "$work" || true
  rm -rf "$work"
}
trap cleanup EXIT
bench_start_server "$work/server" 18100
bench_start_nginx "$work" 18200
printf '{"status":"ok"}' >"$work/www/health.json"

echo "== 64 connections, ${BENCH_SECONDS:-10} s each"
bench_wrk "nginx small JSON file" 64 "http://127.0.0.1:18200/health.json" nginx
bench_wrk "corvessa GET /health" 64 "http://127.0.0.1:18100/health" health
bench_wrk "corvessa GET /api/v1/status" 64 "http://127.0.0.1:18100/api/v1/status" status
awk -v n="$RPS_nginx" -v h="$RPS_health" -v s="$RPS_status" \
  'BEGIN { printf "ratio to nginx: /health %.2fx, /api/v1/status %.2fx\n", h / n, s / n }'

echo "== GET /health with and without 1000 idle keep-alive connections"
BENCH_SECONDS=${BENCH_SECONDS:-10} bench_wrk "no idle connections" 64 "http://127.0.0.1:18100/health" quiet
python3 - 18100 1000 <<'PY' &
import socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
    s.recv(4096)
    held.append(s)
print(f"holding {len(held)} idle keep-alive connections", flush=True)
time.sleep(600)
PY
IDLE_PID=$!
sleep 3
bench_wrk "with 1000 idle connections" 64 "http://127.0.0.1:18100/health" busy
echo "server resident memory: $(awk '/VmRSS/ {print $2, $3}' /proc/$SERVER_PID/status)"
