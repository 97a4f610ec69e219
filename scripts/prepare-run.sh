#!/usr/bin/env bash
# Prepares the working folder of `make run`: on the first run it writes a config.yaml with a random token key
# and a random administrator password. The password goes only to admin-password.txt (mode 0600).
set -euo pipefail
dir=${1:-run}
mkdir -p "$dir"
cfg="$dir/config.yaml"
[ -e "$cfg" ] && exit 0

random_hex() { head -c "$1" /dev/urandom | od -An -v -tx1 | tr -d ' \n'; }
# Letters and digits only, with at least one of each, so the password obeys the password rule.
password="$(random_hex 10)Q7"
secret=$(random_hex 32)

umask 077
printf '%s\n' "$password" >"$dir/admin-password.txt"
umask 022
cat >"$cfg" <<YAML
server:
  port: 8100
  mode: debug
database:
  driver: sqlite
  source: ./storage/data.db
storage:
  root: ./storage/files
  backups: ./storage/backups
admin:
  username: admin
  password: "$password"
  email: admin@localhost
  role: super_admin
jwt:
  secret: "$secret"
  expire: 24h
log:
  level: info
  dir: ./storage/logs
  max_days: 7
s3:
  enabled: true
  port: 8101
  region: us-east-1
YAML
chmod 0600 "$cfg"
echo "created $cfg; the administrator 'admin' has the password stored in $dir/admin-password.txt"
