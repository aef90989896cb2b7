#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Welkinor needs.
# Non-interactive and idempotent: when everything is present it only checks and returns. Run as a
# normal user, it asks sudo for the installation alone.
set -euo pipefail

build_packages=(
  g++ cmake ninja-build pkg-config ccache mold googletest libgtest-dev libgmock-dev
  libsqlite3-dev sqlite3 libssl-dev libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev
  libtomlplusplus-dev libzip-dev libpcre2-dev libhowardhinnant-date-dev libfmt-dev libgmime-3.0-dev
  libxml2-dev libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev
  libbenchmark-dev clang-14 libclang-rt-14-dev tzdata ca-certificates
  # rsvg-convert: draws the desktop extension's icon at build time
  librsvg2-bin
)
test_packages=(
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools dovecot-imapd python3-aiosmtpd openssl curl unzip
  chromium desktop-file-utils
)

wanted=("${build_packages[@]}")
if [ "${1:-}" = "--with-tests" ]; then
  wanted+=("${test_packages[@]}")
fi

missing=()
for p in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

# As the desktop user, only the installation itself runs as root, through sudo.
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: these packages are missing and installing them needs root: ${missing[*]}" >&2
    echo "install-deps: install sudo, or run 'bash scripts/install-deps.sh $*' once as root." >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]} needs root; asking sudo." >&2
  exec sudo -- bash "$(readlink -f "$0")" "$@"
fi

export DEBIAN_FRONTEND=noninteractive
# Installing dovecot must not start the system's own IMAP service; tests run their own.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
