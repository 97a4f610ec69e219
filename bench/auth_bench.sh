#!/usr/bin/env bash
# Authentication under load, in one run:
#   1. password logins per second at 8 concurrent clients (bcrypt cost 10 bounds them), and meanwhile the
#      p99 of GET /health from a second client, against its p99 with the server idle: the hashing must not
#      starve everything else (goal: within 3x);
#   2. GET /api/v1/auth/apikeys with a bearer token at 64 connections (token check, user reload, rate
#      limit, site guard, one listing) against nginx serving a small static file (goal: >= 0.35x).
# Run by hand: bench/auth_bench.sh (builds first). BUILD_DIR=<folder> uses that build folder instead of
# build/. Figures go to standard output.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/bench/lib.sh"
bench_install wrk nginx-light curl
BUILD_DIR=${BUILD_DIR:-build}
make -C "$ROOT" build BUILD_DIR="$BUILD_DIR" >/dev/null
SECONDS_EACH=${BENCH_SECONDS:-10}

work=$(mktemp -d)
# Every step runs whatever the one before it did: a failing command must not leave nginx or the folder.
cleanup() {
  [ -z "${LOGIN_PID:-}" ] || kill "$LOGIN_PID" 2>/dev/null || true
  [ -z "${SERVER_PID:-}" ] || kill "$SERVER_PID" 2>/dev/null || true
  bench_stop_nginx "$work" || true
  rm -rf "$work"
}
trap cleanup EXIT

# bench_start_server runs <root>/build/corvessa; point a root of its own at the chosen build folder.
mkdir -p "$work/bin"
ln -s "$ROOT/$BUILD_DIR" "$work/bin/build"
ROOT="$work/bin" bench_start_server "$work/server" 18100
# nginx's workers run as another user when started by root: let them into the folder.
chmod 755 "$work"
bench_start_nginx "$work" 18200
printf '{"code":0,"message":"success","data":[]}' >"$work/www/apikeys.json"

# wrk's latency figure ("850.00us", "1.23ms", "1.02s") in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n = n; else if (v ~ /s$/) n *= 1000
    printf "%.3f", n }'
}

# measure <label> <connections> <name> <url> [wrk options...]: prints "<label> <requests/s> <p99>" and
# keeps RPS_<name> and P99_<name> (milliseconds). Non-2xx answers are reported, since they are not logins.
measure() {
  local label=$1 conns=$2 name=$3 url=$4 out rps p99 bad
  shift 4
  out=$(wrk -t2 -c"$conns" -d"${SECONDS_EACH}"s --latency "$@" "$url")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  bad=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  printf '%-44s %12s req/s   p99 %s%s\n' "$label" "$rps" "$p99" "${bad:+   non-2xx: $bad}"
  eval "RPS_$name=$rps"
  eval "P99_$name=$(to_ms "$p99")"
}

cat >"$work/login.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"account":"admin","password":"Bench12345"}'
LUA

echo "== logins (8 clients) and GET /health (8 connections) beside them, ${SECONDS_EACH} s each"
measure "GET /health, server idle" 8 idle "http://127.0.0.1:18100/health"
measure "POST /api/v1/auth/login alone" 8 login "http://127.0.0.1:18100/api/v1/auth/login" -s "$work/login.lua"
wrk -t2 -c8 -d"$((SECONDS_EACH + 2))"s -s "$work/login.lua" "http://127.0.0.1:18100/api/v1/auth/login" \
  >"$work/login-beside.out" &
LOGIN_PID=$!
sleep 1
measure "GET /health beside the logins" 8 busy "http://127.0.0.1:18100/health"
wait "$LOGIN_PID"
LOGIN_PID=
printf '%-44s %12s req/s\n' "POST /api/v1/auth/login beside /health" \
  "$(awk '/Requests\/sec/ {print $2}' "$work/login-beside.out")"
awk -v i="$P99_idle" -v b="$P99_busy" \
  'BEGIN { printf "GET /health p99 beside the logins: %.2fx its idle value (goal <= 3x)\n", b / i }'

echo "== 64 connections, ${SECONDS_EACH} s each"
token=$(curl -fs -H 'Content-Type: application/json' -d '{"account":"admin","password":"Bench12345"}' \
  http://127.0.0.1:18100/api/v1/auth/login | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || { echo "login failed; see $work/server/server.out" >&2; exit 1; }
measure "nginx small static file" 64 nginx "http://127.0.0.1:18200/apikeys.json"
measure "GET /api/v1/auth/apikeys (bearer)" 64 keys "http://127.0.0.1:18100/api/v1/auth/apikeys" \
  -H "Authorization: Bearer $token"
awk -v n="$RPS_nginx" -v k="$RPS_keys" \
  'BEGIN { printf "ratio to nginx: authenticated GET /api/v1/auth/apikeys %.2fx (goal >= 0.35x)\n", k / n }'
echo "server resident memory: $(awk '/VmRSS/ {print $2, $3}' /proc/$SERVER_PID/status)"
