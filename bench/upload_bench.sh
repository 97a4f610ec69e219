#!/usr/bin/env bash
# Upload throughput and memory, in one run: a 1 GiB file uploaded with curl (POST /api/v1/files/upload,
# multipart) against the same bytes digested with md5sum and copied with cp into the storage folder.
# Goals: the upload takes at most 1.2x the baseline; the server's peak resident memory (VmHWM) grows by
# less than 64 MiB during the upload.
# Run by hand: bench/upload_bench.sh (builds first). BUILD_DIR=<folder> uses that build folder instead of
# build/; UPLOAD_MIB=<n> changes the file size (1024 by default). Figures go to standard output.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/bench/lib.sh"
bench_install curl sqlite3
BUILD_DIR=${BUILD_DIR:-build}
make -C "$ROOT" build BUILD_DIR="$BUILD_DIR" >/dev/null
MIB=${UPLOAD_MIB:-1024}
PORT=18300

work=$(mktemp -d)
cleanup() {
  [ -z "${SERVER_PID:-}" ] || kill "$SERVER_PID" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bench_start_storage_server "$work" "$PORT"
api="http://127.0.0.1:$PORT/api/v1"

token=$(bench_admin_token "$api")
# Room for the file: the size limit is a setting.
bench_setting "$api" "$token" max_file_size "$(((MIB + 1) * 1024 * 1024))"
project=$(bench_project "$api" "$token" 10737418240)

file="$work/upload.bin"
echo "== writing a ${MIB} MiB file of random bytes"
head -c "$((MIB * 1024 * 1024))" /dev/urandom >"$file"
want_md5=$(md5sum "$file" | cut -d' ' -f1)  # also leaves the file in the page cache for both runs

now() { date +%s.%N; }
hwm_kib() { awk '/VmHWM/ {print $2}' "/proc/$SERVER_PID/status"; }

echo "== baseline: md5sum + cp into the storage folder"
mkdir -p "$work/server/storage/files/baseline"
start=$(now)
md5sum "$file" >/dev/null
cp "$file" "$work/server/storage/files/baseline/copy.bin"
base_s=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')
rm -f "$work/server/storage/files/baseline/copy.bin"

echo "== upload with curl"
hwm_before=$(hwm_kib)
start=$(now)
answer=$(curl -fsS -H "Authorization: Bearer $token" -H 'Expect:' \
  -F "project_id=$project" -F "file=@$file;type=application/octet-stream" "$api/files/upload")
up_s=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')
hwm_after=$(hwm_kib)
got_md5=$(sed -n 's/.*"md5":"\([0-9a-f]*\)".*/\1/p' <<<"$answer")
if [ "$got_md5" != "$want_md5" ]; then
  echo "upload failed or digest differs: $answer" >&2
  exit 1
fi

printf '%-36s %10s s\n' "md5sum + cp (${MIB} MiB)" "$base_s" "upload with curl (${MIB} MiB)" "$up_s"
awk -v u="$up_s" -v b="$base_s" 'BEGIN { printf "upload / baseline: %.2fx (goal <= 1.2x)\n", u / b }'
awk -v a="$hwm_before" -v b="$hwm_after" \
  'BEGIN { printf "server peak RSS (VmHWM): %.1f MiB before, %.1f MiB after, growth %.1f MiB (goal < 64 MiB)\n",
           a / 1024, b / 1024, (b - a) / 1024 }'
echo "temporary files left: $(find "$work/tmp" -name 'crv-upload-*' | wc -l)"
