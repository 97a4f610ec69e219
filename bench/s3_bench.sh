#!/usr/bin/env bash
# The S3 door against the plainest way to do the same work on this machine, in one run, as one table:
#   1. PutObject of a 1 GiB file with boto3 (one PUT of an open file, UNSIGNED-PAYLOAD over plain http)
#      against md5sum + cp of the same file onto the same volume. Goal <= 1.3x the time.
#   2. Multipart upload of a 1 GiB file in 16 MiB parts with the AWS CLI against md5sum + cp of it.
#      Goal <= 1.5x the time; the server's peak RSS growth during each upload < 64 MiB.
#   3. GetObject of the 1 GiB object (curl on a presigned URL) against nginx sending the very same blob
#      (the same inode) with sendfile. Goal >= 0.8x nginx's throughput.
#   4. 4 KiB GetObject rate (wrk -t2 -c64 on a presigned URL) against the JSON API's download of the same
#      file with a bearer token. Goal >= 1x.
#   5. ListObjectsV2 pages of 1,000 keys in a bucket of 100,000: p50 and p99 of 50 requests, each starting
#      at another point of the bucket. Goal p50 <= 30 ms.
# The server's staging folder (TMPDIR), its storage and the anchor's copies share one volume, so neither side
# is charged for crossing file systems; the script refuses to run otherwise. Nothing is fsynced by the
# anchor, while the server syncs its storage volume (syncfs) before it commits a new blob: the notes under
# the table give md5sum + cp + syncfs as well, and the stages that make up each of our figures.
# Run by hand, on a machine otherwise idle: bench/s3_bench.sh (builds the server binary first).
# BENCH_SIZE_MIB=<n> shrinks the large files for a quick try (1024); BENCH_LIST_KEYS=<n> the listed
# bucket (100000, at least 2000); BENCH_SECONDS=<n> each wrk run (10); BENCH_FILL_BUDGET=<s> how long
# filling the bucket through PutObject may take before the rest is written into the database with the
# server stopped (240); BUILD_DIR=<folder> another build folder. Figures go to standard output.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/bench/lib.sh"
bench_install curl wrk nginx-light sqlite3 python3-boto3 awscli
BUILD_DIR=${BUILD_DIR:-build}
[ -f "$ROOT/$BUILD_DIR/build.ninja" ] || cmake -S "$ROOT" -B "$ROOT/$BUILD_DIR" -G Ninja >/dev/null
ninja -C "$ROOT/$BUILD_DIR" -j2 corvessa >/dev/null
MIB=${BENCH_SIZE_MIB:-1024}
KEYS=${BENCH_LIST_KEYS:-100000}
SECS=${BENCH_SECONDS:-10}
FILL_BUDGET=${BENCH_FILL_BUDGET:-240}
[ "$KEYS" -ge 2000 ] || { echo "BENCH_LIST_KEYS must be at least 2000" >&2; exit 1; }
PORT=18600
S3_PORT=18610
NGINX_PORT=18620
PY=/usr/bin/python3
CLIENT="$ROOT/bench/s3_bench_client.py"
# Every client here talks to this machine only: no instance-metadata look-ups for keys or regions.
export AWS_EC2_METADATA_DISABLED=true AWS_PAGER=""

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another user and must read the served file
cleanup() {
  [ -z "${SAMPLER_PID:-}" ] || kill "$SAMPLER_PID" 2>/dev/null || true
  [ -z "${SERVER_PID:-}" ] || kill "$SERVER_PID" 2>/dev/null || true
  bench_stop_nginx "$work" || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_s3() {
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$S3_PORT/" && return 0
    sleep 0.1
  done
  echo "the S3 listener did not answer on port $S3_PORT" >&2
  return 1
}

export BENCH_S3_PORT=$S3_PORT
bench_start_storage_server "$work" "$PORT"
wait_s3
bench_start_nginx "$work" "$NGINX_PORT"
api="http://127.0.0.1:$PORT/api/v1"
db="$work/server/storage/data.db"
[ -f "$db" ] || { echo "no database at $db" >&2; exit 1; }
mkdir -p "$work/anchor"
for d in "$TMPDIR" "$(dirname "$db")" "$work/anchor"; do
  [ "$(stat -c %d "$d")" = "$(stat -c %d "$work/anchor")" ] ||
    { echo "$d is not on the volume of the anchor's copies; the comparison would not be fair" >&2; exit 1; }
done

token=$(bench_admin_token "$api")
auth="Authorization: Bearer $token"
bench_setting "$api" "$token" max_file_size "$(((MIB + 1) * 1024 * 1024))"
bench_project "$api" "$token" "$(((4 * MIB + 1024) * 1024 * 1024))" >/dev/null
bucket=bench
keys=$(curl -fsS -H "$auth" -H 'Content-Type: application/json' -d '{"name":"s3-bench"}' "$api/auth/apikeys")
S3_ACCESS_KEY=$(sed -n 's/.*"access_key":"\([^"]*\)".*/\1/p' <<<"$keys")
S3_SECRET_KEY=$(sed -n 's/.*"secret_key":"\([^"]*\)".*/\1/p' <<<"$keys")
if [ -z "$S3_ACCESS_KEY" ] || [ -z "$S3_SECRET_KEY" ]; then echo "API key creation failed: $keys" >&2; exit 1; fi
export S3_ENDPOINT="http://127.0.0.1:$S3_PORT" S3_REGION=us-east-1 S3_ACCESS_KEY S3_SECRET_KEY
s3py() { "$PY" "$CLIENT" "$@"; }

export AWS_CONFIG_FILE="$work/aws/config" AWS_SHARED_CREDENTIALS_FILE="$work/aws/credentials"
mkdir -p "$work/aws"
aws configure set default.region "$S3_REGION"
aws configure set default.aws_access_key_id "$S3_ACCESS_KEY"
aws configure set default.aws_secret_access_key "$S3_SECRET_KEY"
aws configure set default.s3.addressing_style path
aws configure set default.s3.multipart_chunksize 16MB
s3cli() { /usr/bin/aws --endpoint-url "$S3_ENDPOINT" "$@"; }

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$SERVER_PID/status"; }
hwm_kib() { awk '/VmHWM/ {print $2}' "/proc/$SERVER_PID/status"; }
# Writing 5 resets the peak to the current size, so a peak read later belongs to what ran in between.
reset_hwm() { echo 5 >"/proc/$SERVER_PID/clear_refs"; }
growth_mib() { awk -v a="$1" -v b="$(hwm_kib)" 'BEGIN { printf "%.1f", (b - a) / 1024 }'; }
CLK_TCK=$(getconf CLK_TCK)
cpu_secs() { awk -v hz="$CLK_TCK" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$SERVER_PID/stat"; }
mibps() { awk -v m="$MIB" -v t="$1" 'BEGIN { printf "%.0f", m / t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }
# met <value> <op> <bound>: "yes" when value op bound holds.
met() { awk -v a="$1" -v b="$3" -v op="$2" 'BEGIN { r = op == "<=" ? a <= b : op == "<" ? a < b : a >= b
  print (r ? "yes" : "NO") }'; }

# anchor <file>: md5sum and cp onto the volume of the server's storage, from a clean page-cache state of
# the copy (no dirty pages left behind by what ran before); leaves its seconds in ANCHOR and the seconds of
# the same plus a syncfs of the volume in ANCHOR_SYNCED.
anchor() {
  rm -f "$work/anchor/copy"
  sync -f "$work/anchor"
  local t0
  t0=$(now)
  md5sum "$1" >/dev/null
  cp "$1" "$work/anchor/copy"
  ANCHOR=$(since "$t0")
  sync -f "$work/anchor/copy"
  ANCHOR_SYNCED=$(since "$t0")
  rm -f "$work/anchor/copy"
  sync -f "$work/anchor"
}

echo "== writing two ${MIB} MiB files of random bytes" >&2
size=$((MIB * 1024 * 1024))
head -c "$size" /dev/urandom >"$work/put.src"
head -c "$size" /dev/urandom >"$work/multipart.src"

echo "== 1. PutObject of ${MIB} MiB (boto3) against md5sum + cp" >&2
anchor "$work/put.src"
put_anchor=$ANCHOR put_anchor_synced=$ANCHOR_SYNCED
reset_hwm
rss0=$(rss_kib)
cpu0=$(cpu_secs)
put_out=$(s3py put "$bucket" put.bin "$work/put.src")
read -r put_secs put_prep put_md5 <<<"$put_out"
put_cpu=$(awk -v a="$cpu0" -v b="$(cpu_secs)" 'BEGIN { printf "%.2f", b - a }')
put_mem=$(growth_mib "$rss0")

echo "== 2. multipart upload of ${MIB} MiB in 16 MiB parts (AWS CLI) against md5sum + cp" >&2
# An untimed probe first, with the CLI's debug log, for how it signs the parts' payloads over plain http.
head -c $((17 * 1024 * 1024)) /dev/urandom >"$work/probe.src"
mp_signing=$(s3cli --debug s3 cp "$work/probe.src" "s3://$bucket/probe.bin" 2>&1 >/dev/null |
  grep -o "'X-Amz-Content-SHA256': b'[^']*'" | sed "s/.*b'\(.*\)'/\1/" |
  awk '{ s = ($0 == "UNSIGNED-PAYLOAD") ? "UNSIGNED-PAYLOAD" : ($0 ~ /^STREAMING/ ? $0 : "signed SHA-256") ; n[s]++ }
       END { for (k in n) printf "%s%s x%d", (c++ ? ", " : ""), k, n[k] }')
s3cli s3 rm --only-show-errors "s3://$bucket/probe.bin"
rm -f "$work/probe.src"
# What the CLI costs whatever the size: starting up and one small request.
t0=$(now)
s3cli s3api head-object --bucket "$bucket" --key put.bin >/dev/null
cli_secs=$(since "$t0")
parts=$(((MIB + 15) / 16))
anchor "$work/multipart.src"
mp_anchor=$ANCHOR mp_anchor_synced=$ANCHOR_SYNCED
# When the last part is recorded, the rest is the completion: the parts joined into one stored object.
(while :; do echo "$(now) $(sqlite3 -cmd '.timeout 2000' "$db" 'SELECT count(*) FROM multipart_parts;')"
   sleep 0.1; done) >"$work/parts.log" 2>/dev/null &
SAMPLER_PID=$!
reset_hwm
rss0=$(rss_kib)
cpu0=$(cpu_secs)
t0=$(now)
s3cli s3 cp --only-show-errors "$work/multipart.src" "s3://$bucket/multipart.bin"
mp_secs=$(since "$t0")
mp_cpu=$(awk -v a="$cpu0" -v b="$(cpu_secs)" 'BEGIN { printf "%.2f", b - a }')
mp_mem=$(growth_mib "$rss0")
kill "$SAMPLER_PID" 2>/dev/null || true
wait "$SAMPLER_PID" 2>/dev/null || true
SAMPLER_PID=
mp_parts_secs=$(awk -v t0="$t0" -v n="$parts" '$2 == n { printf "%.1f", $1 - t0; exit }' "$work/parts.log")
head=$(s3cli s3api head-object --bucket "$bucket" --key multipart.bin --query '[ETag, ContentLength]' --output text)
grep -q -- "-$parts\"[[:space:]]*$size\$" <<<"$head" ||
  { echo "multipart.bin is not a ${parts}-part object of $size bytes: $head" >&2; exit 1; }
rm -f "$work/put.src" "$work/multipart.src"

echo "== 3. GetObject of ${MIB} MiB (curl, presigned URL) against nginx sendfile of the same blob" >&2
stored=$(sqlite3 "$db" "SELECT stored_path FROM files WHERE object_key = 'put.bin' AND status = 1 ORDER BY id DESC LIMIT 1;")
blob=$(find "$work/server" -type f -path "*/$stored")
if [ -z "$stored" ] || [ -z "$blob" ]; then echo "blob of put.bin not found" >&2; exit 1; fi
chmod 644 "$blob"
ln "$blob" "$work/www/big.bin"
# fetch <url>: downloads to nowhere; prints MiB/s.
fetch() {
  local got secs
  read -r got secs <<<"$(curl -fsS -o /dev/null -w '%{size_download} %{time_total}' "$1")"
  [ "$got" -eq "$size" ] || { echo "$1: got $got bytes, expected $size" >&2; return 1; }
  mibps "$secs"
}
get_url=$(s3py presign-get "$bucket" put.bin)
curl -fsS -o /dev/null "http://127.0.0.1:$NGINX_PORT/big.bin"  # warms the page cache for both
get_nginx=$(fetch "http://127.0.0.1:$NGINX_PORT/big.bin")
reset_hwm
rss0=$(rss_kib)
get_ours=$(fetch "$get_url")
get_mem=$(growth_mib "$rss0")

echo "== 4. 4 KiB GetObject rate against the JSON download (wrk -t2 -c64, ${SECS} s each)" >&2
head -c 4096 /dev/urandom >"$work/small.src"
s3py put "$bucket" small.bin "$work/small.src" >/dev/null
small_id=$(sqlite3 "$db" "SELECT id FROM files WHERE object_key = 'small.bin' AND status = 1 ORDER BY id DESC LIMIT 1;")
[ -n "$small_id" ] || { echo "small.bin has no file row" >&2; exit 1; }
small_url=$(s3py presign-get "$bucket" small.bin)
curl -fsS "$small_url" | cmp -s - "$work/small.src" || { echo "small.bin came back different" >&2; exit 1; }
# rate <url> [wrk options]: requests per second; warns of answers other than 2xx.
rate() {
  local out bad
  out=$(wrk -t2 -c64 -d"${SECS}"s "${@:2}" "$1")
  bad=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  [ -z "$bad" ] || echo "$1: $bad answers other than 2xx; the figure is meaningless" >&2
  awk '/Requests\/sec/ {printf "%.0f", $2}' <<<"$out"
}
small_json=$(rate "$api/files/$small_id/download" -H "$auth")
small_s3=$(rate "$small_url")

echo "== 5. ListObjectsV2 of 1,000 keys in a bucket of $KEYS" >&2
list_bucket=bench-list
s3py mkbucket "$list_bucket"
fill_out=$(s3py fill "$list_bucket" "$KEYS" "$FILL_BUDGET" 2 16)
read -r filled fill_secs <<<"$fill_out"
fill_note="all $KEYS objects put through PutObject (boto3, 2 processes x 16 threads) in ${fill_secs} s"
if [ "$filled" -lt "$KEYS" ]; then
  # The rest as rows of their own in the database, written while the server is stopped, each a copy of a
  # row PutObject made with another key and file name: listing reads the rows, not the contents.
  kill "$SERVER_PID"
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=
  cols=$(sqlite3 "$db" "SELECT group_concat(name, ', ') FROM pragma_table_info('files')
                        WHERE name NOT IN ('id', 'filename', 'object_key');")
  sqlite3 "$db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $KEYS - 1),
     model AS (SELECT * FROM files WHERE object_key LIKE 'key-%' AND status = 1 LIMIT 1)
INSERT INTO files ($cols, filename, object_key)
SELECT $(sed 's/\([a-z_][a-z_0-9]*\)/model.\1/g' <<<"$cols"), printf('key-%06d', n.i), printf('key-%06d', n.i)
FROM n, model
WHERE NOT EXISTS (SELECT 1 FROM files f WHERE f.project_id = model.project_id AND f.status = 1
                  AND f.object_key = printf('key-%06d', n.i));
SQL
  ROOT="$work/bin" bench_start_server "$work/server" "$PORT"
  wait_s3
  fill_note="$filled objects put through PutObject in ${fill_secs} s (budget ${FILL_BUDGET} s), the other"
  fill_note+=" $((KEYS - filled)) written into the database as copies of one of those rows while the server was stopped"
fi
step=$(((KEYS - 1000) / 49))
starts=("")
for i in $(seq 1 49); do starts+=("$(printf 'key-%06d' $((i * step - 1)))"); done
list_out=$(s3py presign-list "$list_bucket" 50 "${starts[@]}")
mapfile -t list_urls <<<"$list_out"
curl -fsS -o /dev/null "${list_urls[0]}"  # the first read of the index from disk is not a page's cost
for url in "${list_urls[@]}"; do
  t=$(curl -fsS -o "$work/page.xml" -w '%{time_total}' "$url")
  n=$(grep -o '<Key>' "$work/page.xml" | wc -l)
  [ "$n" -eq 1000 ] || { echo "a page held $n keys, expected 1000: $url" >&2; exit 1; }
  echo "$t"
done | sort -g >"$work/list.times"
list_p50=$(awk '{ t[NR] = $1 } END { printf "%.1f", 1000 * t[int((NR + 1) / 2)] }' "$work/list.times")
list_p99=$(awk '{ t[NR] = $1 } END { i = int(NR * 0.99 + 0.999); printf "%.1f", 1000 * t[i] }' "$work/list.times")

row() { printf '| %-46s | %-26s | %-24s | %7s | %-12s | %-4s |\n' "$@"; }
echo "# S3 door, $(date '+%Y-%m-%d %H:%M %Z'): $(nproc) cores ($(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)), $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) memory, kernel $(uname -r), commit $(git -C "$ROOT" rev-parse --short HEAD), ${MIB} MiB files"
row "figure" "ours" "anchor" "ratio" "goal" "met"
row "---" "---" "---" "---" "---" "---"
row "PutObject ${MIB} MiB, boto3, one unsigned PUT" "$put_secs s ($(mibps "$put_secs") MiB/s)" \
  "md5sum+cp $put_anchor s" "$(ratio "$put_secs" "$put_anchor")" "<= 1.3x" \
  "$(met "$(ratio "$put_secs" "$put_anchor" | tr -d x)" "<=" 1.3)"
row "multipart ${MIB} MiB, AWS CLI, $parts x 16 MiB parts" "$mp_secs s ($(mibps "$mp_secs") MiB/s)" \
  "md5sum+cp $mp_anchor s" "$(ratio "$mp_secs" "$mp_anchor")" "<= 1.5x" \
  "$(met "$(ratio "$mp_secs" "$mp_anchor" | tr -d x)" "<=" 1.5)"
row "server peak RSS growth: PutObject / multipart" "$put_mem / $mp_mem MiB" "-" "-" "< 64 MiB" \
  "$(met "$(printf '%s\n%s\n' "$put_mem" "$mp_mem" | sort -g | tail -1)" "<" 64)"
row "GetObject ${MIB} MiB, curl on a presigned URL" "$get_ours MiB/s" "nginx $get_nginx MiB/s" \
  "$(ratio "$get_ours" "$get_nginx")" ">= 0.8x" "$(met "$(ratio "$get_ours" "$get_nginx" | tr -d x)" ">=" 0.8)"
row "4 KiB GetObject, wrk -t2 -c64, presigned" "$small_s3 req/s" "JSON $small_json req/s" \
  "$(ratio "$small_s3" "$small_json")" ">= 1x" "$(met "$(ratio "$small_s3" "$small_json" | tr -d x)" ">=" 1)"
row "ListObjectsV2 1,000 of $KEYS keys, 50 pages" "p50 $list_p50 ms, p99 $list_p99 ms" "-" "-" "p50 <= 30 ms" \
  "$(met "$list_p50" "<=" 30)"
echo
echo "notes:"
echo "- PutObject: ${put_prep} s of it passed in boto3 before the request left (Content-MD5 sent: $put_md5);" \
  "server CPU ${put_cpu} s. md5sum+cp+syncfs: ${put_anchor_synced} s."
echo "- multipart: parts' payloads as the CLI signed them over http: ${mp_signing:-unknown};" \
  "last part recorded after ${mp_parts_secs:-?} s, the completion took the rest; server CPU ${mp_cpu} s;" \
  "the CLI's start-up and one HeadObject alone: ${cli_secs} s. md5sum+cp+syncfs: ${mp_anchor_synced} s."
echo "- GetObject: server peak RSS growth ${get_mem} MiB."
echo "- listing bucket: $fill_note."
