#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, test and run the uploader.
# Idempotent: only missing packages are installed.
set -euo pipefail
pkgs=(
  build-essential g++ cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  libssl-dev openssl ca-certificates zlib1g-dev libboost-dev libplist-dev libplist-utils
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 locales nginx-light libnginx-mod-http-echo lld
  curl zip unzip iproute2 squid publicsuffix libpsl-dev
  dante-server python3-websockets time duktape-dev libseccomp-dev
  libglib2.0-dev gsettings-desktop-schemas libglib2.0-bin
)
# Node.js and npm for the WebSocket benchmark's reference peer, unless a Node.js with npm is there.
command -v npm >/dev/null 2>&1 || pkgs+=(nodejs npm)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
