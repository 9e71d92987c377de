# Sourced by scripts/test and scripts/run: installs missing Debian packages.
#   . scripts/setup.sh && ensure_packages        all (demo, tests, benchmarks)
#   . scripts/setup.sh && ensure_build_packages  what building gateway and zelkor needs
# One package per line, so that additions merge cleanly.

# What building and installing `gateway zelkor` on a server needs (no test
# peers, no servers of their own): ensure_build_packages.
QIR_BUILD_PACKAGES=(
  cmake
  ninja-build
  g++
  pkg-config
  libssl-dev
  openssl
  zlib1g-dev
  libzip-dev
  libcurl4-openssl-dev
  media-types
  tzdata
)

# Everything the demo, the tests and the benchmarks use: ensure_packages.
QIR_PACKAGES=(
  cmake
  ninja-build
  g++
  pkg-config
  ccache
  libssl-dev
  openssl
  zlib1g-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  util-linux
  media-types
  python3
  curl
  chromium
  libzip-dev
  libcurl4-openssl-dev
  python3-websockets
  python3-aiosmtpd
  python3-wsproto
  python3-yaml
  tzdata
  python3-hpack
  python3-hyperframe
  python3-h2
  systemd
  python3-cbor2
  python3-fido2
  swtpm
  tpm2-tools
  python3-cryptography
  python3-jwt
  python3-jwcrypto
  python3-aiohttp
  tinyproxy
  microsocks
  python3-oauthlib
  python3-requests-oauthlib
  nghttp2-client
  nghttp2-server
  wrk
  nginx-light
  h2o
  golang-go
  golang-golang-x-net-dev
  slowhttptest
)

ensure_packages() { install_missing "${QIR_PACKAGES[@]}"; }
ensure_build_packages() { install_missing "${QIR_BUILD_PACKAGES[@]}"; }

install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Run instead of sourced: it only tells how it is used.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  sed -n '1,/^$/s/^# \{0,1\}//p' "$0"
  case "${1:-}" in -h | --help) exit 0 ;; *) exit 2 ;; esac
fi
