#!/usr/bin/env bash
# Builds the web console from web/ into backend/dist, where the server looks for it. Dependencies come
# from the committed package-lock.json; `npm ci` runs only when web/node_modules is missing or the lock
# file changed since the last install.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/web"

stamp=node_modules/.corvessa-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -d node_modules ] || [ "$(cat "$stamp" 2>/dev/null || true)" != "$want" ]; then
  # The browser tests use Debian's chromium; Playwright must not fetch one of its own.
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
  echo "$want" >"$stamp"
fi
npx --no-install vite build
