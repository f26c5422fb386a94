#!/usr/bin/env bash
# Installs the Debian packages the project needs, skipping those already present.
# Usage: scripts/setup.sh [build|test|all]   (default: all)
set -euo pipefail

build_pkgs=(
  cmake g++ make pkg-config ca-certificates
  libcurl4-openssl-dev nlohmann-json3-dev libminizip-dev zlib1g-dev
  libqrcodegencpp-dev libutf8proc-dev libgtest-dev
)
test_pkgs=(
  python3 python3-pytest unzip zip p7zip-full zbar-tools librsvg2-bin libplist-utils
  desktop-file-utils libglib2.0-bin
  chromium chromium-driver python3-selenium fonts-nanum fonts-noto-color-emoji
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth xdotool imagemagick
  libgl1-mesa-dri dbus-daemon
)

want=()
case "${1:-all}" in
  build) want=("${build_pkgs[@]}") ;;
  test|all) want=("${build_pkgs[@]}" "${test_pkgs[@]}") ;;
  *) echo "usage: $0 [build|test|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
