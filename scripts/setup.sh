# Sourced by scripts/test and scripts/run: installs missing Debian packages.
# One package per line, so that additions merge cleanly.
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
  slowhttptest
)

ensure_packages() {
  local missing=() p
  for p in "${QIR_PACKAGES[@]}"; do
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
