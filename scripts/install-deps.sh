#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need.
# Idempotent: quiet and quick when everything is already there. Run as root.
set -euo pipefail

packages=(
  # toolchain (gcc, and clang for the second compiler's build) and test frameworks
  build-essential clang-14 cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  # common utilities
  libfmt-dev libexpected-dev
  # store
  libsqlite3-dev sqlite3
  # detection
  libre2-dev libhyperscan-dev libicu-dev
  # extraction
  libpoppler-cpp-dev libzip-dev libexpat1-dev zlib1g-dev
  # archives
  libarchive-dev liblzma-dev libbz2-dev
  # OCR in the document worker
  libtesseract-dev libleptonica-dev tesseract-ocr-chi-sim tesseract-ocr-eng
  # scan engine: system bus, diagnostic server, profiler, HTTP report, desktop notification
  libsdbus-c++-dev libcpp-httplib-dev libgoogle-perftools-dev libcurl4-openssl-dev libnotify-bin
  # peers and fixture tools used by the tests
  python3 zip p7zip-full poppler-utils
  dbus-daemon python3-dbus python3-gi python3-olefile python3-xlrd ripgrep unzip time
  # peer of the worker's start-up in the scan benchmark (catppt)
  catdoc
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (run as root): ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
