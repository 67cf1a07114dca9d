#!/usr/bin/env bash
# Installs the Debian packages the build, tests, benchmarks and example need.
# Does nothing when they are all present.
set -euo pipefail

packages=(
  build-essential cmake git binutils pkgconf
  libgtest-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  libstb-dev
  libpng-dev libjpeg62-turbo-dev libturbojpeg0-dev libfreetype-dev libsquish-dev libopencv-imgproc-dev libtbb-dev
  fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
