#!/usr/bin/env bash
# Installs the Debian packages the server and its tests are built with, only when some are missing.
# With --fuzz, only what the fuzzing build needs (make fuzz).
set -euo pipefail

packages=(
  g++ cmake ninja-build make
  libboost1.81-dev libboost-context1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libsqlite3-dev libsqlitecpp-dev libyaml-cpp-dev
  libfmt-dev libssl-dev libcrypt-dev
  libcurl4-openssl-dev media-types libmagic-dev zlib1g-dev
  googletest libgtest-dev
  ccache
)

# The download tests drive the server with the clients people use: curl, wget and aria2c; the database
# tests read the file with the sqlite3 tool while the server holds it.
packages+=(curl wget aria2 sqlite3)

# The S3 door answers in XML built and read with pugixml; its tests drive it with the clients people use
# (the AWS CLI, boto3, rclone, s3cmd), run by Debian's python3 and pytest.
packages+=(libpugixml-dev awscli python3-boto3 rclone s3cmd python3-pytest)

# The web console is built with Node.js and npm and tested in Debian's chromium. Some machines carry a
# Node.js build that bundles its own npm, where Debian's npm package would conflict: ask for the packages
# only when the commands are absent. The font gives the browser (and the screenshots the tests take) the
# Chinese glyphs of the server's messages.
packages+=(chromium fonts-wqy-microhei)
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

# libFuzzer comes with clang; Debian's default clang 14 cannot compile libstdc++ 12's <expected>, 16 can.
if [ "${1:-}" = "--fuzz" ]; then
  packages=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
