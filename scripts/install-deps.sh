#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the browser tests need, plus from npm
# playwright-core and the panel's chart library (uPlot), and any further Debian packages named as
# arguments (the fuzzing script adds its compiler). Safe to run again: it does nothing when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake g++ pkg-config
  libboost1.81-dev nlohmann-json3-dev libfmt-dev libssl-dev libcurl4-openssl-dev
  # The data path's io_uring.
  liburing-dev
  libgtest-dev googletest
  chromium nodejs
  # The real HTTP client the tests drive the panel with, as a script would, and the TLS client
  # and certificate maker of the HTTPS tests.
  curl openssl
  # Without these the panel's Chinese texts and emoji render as boxes in screenshots.
  fonts-wqy-microhei fonts-noto-color-emoji
  # Real PROXY-protocol parsers (v1 and v2) for the tests to check our headers against.
  nginx haproxy
  # A real Prometheus server and its promtool, to scrape /metrics the way operators do.
  prometheus
  # The Windows build and its tests: MinGW-w64 (posix threads) and Wine.
  g++-mingw-w64-x86-64-posix wine64
  # The packages' checker and the tools that build and unpack them: lintian for the .deb, the
  # unit's checker (systemd-analyze), fakeroot for the throw-away installs when not root, and
  # zip/unzip for the Windows archive.
  lintian systemd fakeroot zip unzip
)
# Some images ship npm inside their nodejs package; Debian's own npm package
# would conflict with that one, so it is only asked for when npm is absent.
command -v npm >/dev/null 2>&1 || packages+=(npm)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Browser tests drive Debian's chromium through playwright-core; never a downloaded browser.
wanted=$(node -p "require('./tests/web/package.json').dependencies['playwright-core']")
have=$(node -p "try { require('./tests/web/node_modules/playwright-core/package.json').version } catch { '' }")
if [ "$wanted" != "$have" ]; then
  echo "installing playwright-core $wanted"
  (cd tests/web && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
fi

# The panel's chart library, embedded into the binary at build time: exactly the version the lock
# file pins.
wanted=$(node -p "require('./src/web/vendor/package.json').dependencies.uplot")
have=$(node -p "try { require('./src/web/vendor/node_modules/uplot/package.json').version } catch { '' }")
if [ "$wanted" != "$have" ]; then
  echo "installing uplot $wanted"
  (cd src/web/vendor && npm ci --no-audit --no-fund --silent)
fi
