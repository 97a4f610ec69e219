#!/usr/bin/env bash
# Download throughput, memory and small-file rate, against nginx on this machine in the same run:
#   a 1 GiB file fetched with curl from GET /api/v1/files/:id/download and the same bytes (the same inode)
#   from nginx with sendfile on: both throughputs, their ratio, and the server's peak resident memory
#   (VmHWM, reset before the download where the kernel allows it);
#   then a 4 KiB file through the same route at 64 connections with wrk, against nginx serving it.
# Goals: large-file throughput >= 0.8x nginx; small-file rate >= 0.3x nginx; memory flat.
# Run by hand: bench/download_bench.sh [MiB] (builds first; 1024 MiB by default, DOWNLOAD_MIB works too).
# BUILD_DIR=<folder> uses that build folder instead of build/. Figures go to standard output.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/bench/lib.sh"
bench_install curl sqlite3 wrk nginx-light
BUILD_DIR=${BUILD_DIR:-build}
make -C "$ROOT" build BUILD_DIR="$BUILD_DIR" >/dev/null
MIB=${1:-${DOWNLOAD_MIB:-1024}}
PORT=18400
NGINX_PORT=18410

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another user and must read the served files
cleanup() {
  [ -z "${SERVER_PID:-}" ] || kill "$SERVER_PID" 2>/dev/null || true
  bench_stop_nginx "$work" || true
  rm -rf "$work"
}
trap cleanup EXIT

bench_start_storage_server "$work" "$PORT"
bench_start_nginx "$work" "$NGINX_PORT"
api="http://127.0.0.1:$PORT/api/v1"
db="$work/server/storage/data.db"

# The administrator is not rate-limited; the small-file run would otherwise meet the per-user limit.
token=$(bench_admin_token "$api")
auth="Authorization: Bearer $token"
bench_setting "$api" "$token" max_file_size "$(((MIB + 1) * 1024 * 1024))"
project=$(bench_project "$api" "$token" "$(((MIB + 16) * 1024 * 1024))")

# upload <file> <name>: stores the file through the API, serves the very same blob from nginx as <name>,
# and prints the new file's id.
upload() {
  local answer id blob
  answer=$(curl -fsS -H "$auth" -H 'Expect:' -F "project_id=$project" \
    -F "file=@$1;type=application/octet-stream" "$api/files/upload")
  id=$(sed -n 's/.*"data":{"id":\([0-9]*\).*/\1/p' <<<"$answer")
  [ -n "$id" ] || { echo "upload failed: $answer" >&2; return 1; }
  # Below the storage root, wherever the configuration puts it.
  blob=$(find "$work/server" -type f -path "*/$(sqlite3 "$db" "SELECT stored_path FROM files WHERE id = $id;")")
  [ -n "$blob" ] || { echo "blob of file $id not found" >&2; return 1; }
  chmod 644 "$blob" && ln "$blob" "$work/www/$2" && echo "$id"
}

echo "== writing a ${MIB} MiB file of random bytes and uploading it"
head -c "$((MIB * 1024 * 1024))" /dev/urandom >"$work/big.src"
big=$(upload "$work/big.src" big.bin) || exit 1
rm -f "$work/big.src"
want=$((MIB * 1024 * 1024))

# fetch <label> <url> [header]: downloads to nowhere; prints the label and MiB/s, leaves the rate in RATE.
fetch() {
  local out size secs
  out=$(curl -fsS -o /dev/null ${3:+-H "$3"} -w '%{size_download} %{time_total}' "$2")
  read -r size secs <<<"$out"
  [ "$size" -eq "$want" ] || { echo "$1: got $size bytes, expected $want" >&2; exit 1; }
  RATE=$(awk -v s="$size" -v t="$secs" 'BEGIN { printf "%.1f", s / 1048576 / t }')
  printf '%-34s %10s MiB/s  (%s s)\n' "$1" "$RATE" "$secs"
}

hwm_kib() { awk '/VmHWM/ {print $2}' "/proc/$SERVER_PID/status"; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$SERVER_PID/status"; }

echo "== ${MIB} MiB with curl (warm page cache: one untimed pass through nginx first)"
curl -fsS -o /dev/null "http://127.0.0.1:$NGINX_PORT/big.bin"
# Writing 5 resets the peak to the current size, so the figure below belongs to the download alone.
echo 5 >"/proc/$SERVER_PID/clear_refs" 2>/dev/null || echo "(peak RSS could not be reset; it covers the upload too)"
rss_before=$(rss_kib)
fetch "nginx sendfile" "http://127.0.0.1:$NGINX_PORT/big.bin"
nginx_rate=$RATE
fetch "corvessa GET /files/:id/download" "$api/files/$big/download" "$auth"
server_rate=$RATE
hwm=$(hwm_kib)
awk -v s="$server_rate" -v n="$nginx_rate" 'BEGIN { printf "download / nginx: %.2fx (goal >= 0.8x)\n", s / n }'
awk -v a="$rss_before" -v b="$hwm" \
  'BEGIN { printf "server RSS before %.1f MiB, peak during the download %.1f MiB (growth %.1f MiB)\n",
           a / 1024, b / 1024, (b - a) / 1024 }'

echo "== 4 KiB file, 64 connections, ${BENCH_SECONDS:-10} s each"
head -c 4096 /dev/urandom >"$work/small.src"
small=$(upload "$work/small.src" small.bin) || exit 1
# bench_wrk knows no request headers; every wrk it starts here carries the bearer token (nginx ignores it).
wrk() { command wrk -H "$auth" "$@"; }
bench_wrk "nginx 4 KiB file" 64 "http://127.0.0.1:$NGINX_PORT/small.bin" nginx
bench_wrk "corvessa 4 KiB download" 64 "$api/files/$small/download" server
awk -v s="$RPS_server" -v n="$RPS_nginx" 'BEGIN { printf "download rate / nginx: %.2fx (goal >= 0.3x)\n", s / n }'
awk -v a="$(hwm_kib)" 'BEGIN { printf "server peak RSS over the whole run: %.1f MiB\n", a / 1024 }'
