# Shared pieces of the benchmark scripts: installing the tools, starting the server and nginx, reading wrk.
# Sourced, not run.

bench_install() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    local sudo=(); [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# bench_start_server <workdir> <port>: starts build/corvessa in <workdir> (release mode) and waits for it.
bench_start_server() {
  local dir=$1 port=$2
  mkdir -p "$dir"
  cat >"$dir/config.yaml" <<YAML
server:
  port: $port
  mode: release
s3:
  port: ${BENCH_S3_PORT:-0}
jwt:
  secret: bench-secret-$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')
admin:
  password: Bench12345
log:
  level: warn
YAML
  (cd "$dir" && exec "$ROOT/build/corvessa" >"$dir/server.out" 2>&1) &
  SERVER_PID=$!
  for _ in $(seq 1 100); do
    curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "server did not start; see $dir/server.out" >&2
  return 1
}

# bench_start_storage_server <workdir> <port>: the server of $ROOT/$BUILD_DIR in <workdir>/server, staging
# uploads in <workdir>/tmp: on the volume of its storage folder, as a deployment would, so a staged file is
# renamed into the blob store rather than copied.
bench_start_storage_server() {
  local work=$1 port=$2
  mkdir -p "$work/tmp" "$work/bin"
  export TMPDIR="$work/tmp"
  ln -s "$ROOT/$BUILD_DIR" "$work/bin/build"
  ROOT="$work/bin" bench_start_server "$work/server" "$port"
}

# bench_start_nginx <workdir> <port>: nginx serving <workdir>/www with sendfile on.
bench_start_nginx() {
  local dir=$1 port=$2
  mkdir -p "$dir/www" "$dir/nginx"
  chmod 755 "$dir" "$dir/www"
  cat >"$dir/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  types { application/json json; }
  client_body_temp_path $dir/nginx; proxy_temp_path $dir/nginx; fastcgi_temp_path $dir/nginx;
  uwsgi_temp_path $dir/nginx; scgi_temp_path $dir/nginx;
  server { listen 127.0.0.1:$port; root $dir/www; }
}
CONF
  nginx -c "$dir/nginx/nginx.conf"
}

# bench_admin_token <api>: logs the administrator of bench_start_server in; prints the bearer token. The
# administrator is not rate-limited, so the figures measure the request path rather than the limit.
bench_admin_token() {
  local token
  token=$(curl -fs -H 'Content-Type: application/json' -d '{"account":"admin","password":"Bench12345"}' \
    "$1/auth/login" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
  [ -n "$token" ] || { echo "login failed" >&2; return 1; }
  echo "$token"
}

# bench_project <api> <token> <storage limit>: creates a project named bench; prints its id.
bench_project() {
  local id
  id=$(curl -fs -H "Authorization: Bearer $2" -H 'Content-Type: application/json' \
    -d "{\"name\":\"bench\",\"storage_limit\":$3}" "$1/projects" | sed -n 's/.*"data":{[^}]*"id":\([0-9]*\).*/\1/p')
  [ -n "$id" ] || { echo "project creation failed" >&2; return 1; }
  echo "$id"
}

# bench_setting <api> <token> <key> <value>: changes a setting through the administration API, which the
# server's cache of settings follows at once (a change written into the database file from outside is not
# seen before a restart).
bench_setting() {
  curl -fs -X PUT -H "Authorization: Bearer $2" -H 'Content-Type: application/json' \
    -d "{\"$3\":\"$4\"}" "$1/admin/settings" >/dev/null || { echo "setting $3 failed" >&2; return 1; }
}

bench_stop_nginx() { [ -f "$1/nginx/nginx.pid" ] && kill "$(cat "$1/nginx/nginx.pid")" 2>/dev/null || true; }

# bench_wrk <label> <connections> <url>: prints "<label> <requests/s> <p99>".
bench_wrk() {
  local label=$1 conns=$2 url=$3 out
  out=$(wrk -t2 -c"$conns" -d"${BENCH_SECONDS:-10}"s --latency "$url")
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "$label: answers other than 2xx; the figures would be meaningless" >&2
    grep 'Non-2xx' <<<"$out" >&2
  fi
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-34s %12s req/s   p99 %s\n' "$label" "$rps" "$p99"
  eval "RPS_${4:-last}=$rps"
}
