#!/usr/bin/env bash
# The request path under load, in one run beside nginx serving a static file (wrk -t2, 64 connections):
#   4 KiB download with a bearer token; authenticated GET /api/v1/files?page_size=20; GET /api/v1/status;
#   then 4 KiB uploads at 16 connections, each a new content; then the p99 of GET /health beside a flood of
#   password logins against its idle value. Prints one table: ours, nginx, the ratio and the goal.
# Run by hand: bench/write_path_bench.sh (builds first). BUILD_DIR=<folder> uses that build folder instead
# of build/; BENCH_SECONDS=<n> changes the length of each run (10 s). Figures go to standard output.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/bench/lib.sh"
bench_install wrk nginx-light curl
BUILD_DIR=${BUILD_DIR:-build}
make -C "$ROOT" build BUILD_DIR="$BUILD_DIR" >/dev/null
SECS=${BENCH_SECONDS:-10}
PORT=18500
NGINX_PORT=18510

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another user and must read the served file
cleanup() {
  [ -z "${FLOOD_PID:-}" ] || kill "$FLOOD_PID" 2>/dev/null || true
  [ -z "${SERVER_PID:-}" ] || kill "$SERVER_PID" 2>/dev/null || true
  bench_stop_nginx "$work" || true
  rm -rf "$work"
}
trap cleanup EXIT

bench_start_storage_server "$work" "$PORT"
bench_start_nginx "$work" "$NGINX_PORT"
base="http://127.0.0.1:$PORT"
api="$base/api/v1"

token=$(bench_admin_token "$api")
auth="Authorization: Bearer $token"
project=$(bench_project "$api" "$token" 10737418240)

head -c 4096 /dev/urandom >"$work/small.bin"
cp "$work/small.bin" "$work/www/small.bin"
small=$(curl -fsS -H "$auth" -F "project_id=$project" -F "file=@$work/small.bin" "$api/files/upload" |
  sed -n 's/.*"data":{"id":\([0-9]*\).*/\1/p')
[ -n "$small" ] || { echo "upload failed" >&2; exit 1; }
# Twenty more files, so the listing has a full page.
for i in $(seq 1 20); do
  echo "file $i" >"$work/f$i.txt"
  curl -fsS -o /dev/null -H "$auth" -F "project_id=$project" -F "file=@$work/f$i.txt" "$api/files/upload"
done

# wrk's latency figure ("850.00us", "1.23ms", "1.02s") in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n = n; else if (v ~ /s$/) n *= 1000
    printf "%.2f", n }'
}

# run <name> <connections> <url> [wrk options...]: keeps RPS_<name> and P99_<name> (ms); warns of non-2xx.
run() {
  local name=$1 conns=$2 url=$3 out bad
  shift 3
  out=$(wrk -t2 -c"$conns" -d"${SECS}"s --latency "$@" "$url")
  bad=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  [ -z "$bad" ] || echo "$name: $bad answers other than 2xx" >&2
  eval "RPS_$name=$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  eval "P99_$name=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")"
}

cat >"$work/uploads.lua" <<LUA
-- Each request a new 4 KiB content: a number of the thread's own, a counter, and filler.
local counter = 0
local boundary = "----bench"
setup = function(thread) thread:set("seed", math.random(1, 1000000000)) end
init = function() math.randomseed(seed); id = math.random(1, 1000000000) end
request = function()
  counter = counter + 1
  local content = string.format("%d-%d-", id, counter) .. string.rep("x", 4096)
  local body = "--" .. boundary .. "\r\nContent-Disposition: form-data; name=\"project_id\"\r\n\r\n$project\r\n" ..
    "--" .. boundary .. "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"u" .. id .. "-" .. counter ..
    ".bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" .. string.sub(content, 1, 4096) .. "\r\n--" ..
    boundary .. "--\r\n"
  return wrk.format("POST", nil, {["Authorization"] = "Bearer $token",
    ["Content-Type"] = "multipart/form-data; boundary=" .. boundary}, body)
end
LUA
cat >"$work/login.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"account":"admin","password":"Bench12345"}'
LUA

echo "running: each figure ${SECS} s with wrk -t2" >&2
run nginx 64 "http://127.0.0.1:$NGINX_PORT/small.bin"
run download 64 "$api/files/$small/download" -H "$auth"
run list 64 "$api/files?project_id=$project&page_size=20" -H "$auth"
run status 64 "$api/status"
run upload 16 "$api/files/upload" -s "$work/uploads.lua"
run idle 8 "$base/health"
wrk -t2 -c8 -d"$((SECS + 2))"s -s "$work/login.lua" "$api/auth/login" >/dev/null &
FLOOD_PID=$!
sleep 1
run busy 8 "$base/health"
wait "$FLOOD_PID" || true
FLOOD_PID=

row() { printf '| %-44s | %20s | %10s | %6s | %-26s |\n' "$@"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }
row "figure" "ours" "nginx" "ratio" "goal"
row "---" "---" "---" "---" "---"
row "4 KiB download with a token" "$RPS_download req/s, p99 $P99_download ms" "$RPS_nginx" \
  "$(ratio "$RPS_download" "$RPS_nginx")" ">= 0.3x, p99 <= 20 ms"
row "GET /api/v1/files?page_size=20 (token)" "$RPS_list req/s" "$RPS_nginx" "$(ratio "$RPS_list" "$RPS_nginx")" ">= 0.45x"
row "GET /api/v1/status" "$RPS_status req/s" "$RPS_nginx" "$(ratio "$RPS_status" "$RPS_nginx")" ">= 0.6x"
row "4 KiB uploads, 16 connections (new content)" "$RPS_upload /s, p99 $P99_upload ms" "-" "-" ">= 2,000 /s, p99 <= 50 ms"
row "/health p99 beside a login flood vs idle" "$P99_busy ms vs $P99_idle ms" "-" \
  "$(ratio "$P99_busy" "$P99_idle")" "<= 3x"
