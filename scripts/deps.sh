#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the interop peers need, when any is missing.
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config git
  qt6-base-dev libgl-dev qtkeychain-qt6-dev
  libasio-dev libserialport-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  rtklib gpsd gpsd-clients socat
  xvfb xauth fonts-dejavu-extra fonts-wqy-microhei
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq || true
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
