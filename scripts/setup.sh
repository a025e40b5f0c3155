#!/usr/bin/env bash
# Installs the Debian packages the build, the launcher and the tests need, and the session
# packages of a desktop (dbus-x11's dbus-launch, at-spi2-core's accessibility bus), so that the
# tests run as on a user's machine: the toolkit's accessibility bridge and a bus that GLib
# starts by itself are part of every run.
set -euo pipefail
PACKAGES=(build-essential cmake pkg-config libgtest-dev libcurl4-openssl-dev curl
  libssl-dev openssl libmxml-dev libwxgtk3.2-dev fonts-liberation2 duktape-dev
  libpng-dev libpci-dev pci.ids libacl1-dev acl 7zip p7zip-full xdelta3 nginx
  squid vsftpd python3 python3-pyftpdlib python3-fusepy bindfs xvfb xauth imagemagick x11-apps xdotool
  libglib2.0-bin gsettings-desktop-schemas clang-format bubblewrap dbus-daemon libx11-dev libxcb1-dev
  dbus-x11 at-spi2-core weston)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
