# Debian 12 packages the build, the tests and the demo need. Sourced by the
# entry scripts; installs only what is missing.
#   JOBS=N          parallel build jobs (default: every core, nproc)
#   V2UZUR_DEPS_LOG=FILE  when set, package-manager output goes to FILE
#                   instead of the screen (the demo sets it)
V2UZUR_DEPS=(
  cmake ninja-build g++ clang libclang-rt-14-dev binutils
  libgtest-dev libgmock-dev libbenchmark-dev
  libpcap-dev nlohmann-json3-dev libedit-dev
  python3 python3-scapy python3-pytest python3-matplotlib tshark iproute2 bc
  pkg-config libdpdk-dev librte-net-null23 librte-net-ring23 librte-net-af-packet23
  librte-net-af-xdp23
  ethtool openvswitch-switch dnsmasq-base iperf3
)

install_deps() {
  local missing=()
  for p in "${V2UZUR_DEPS[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "installing: ${missing[*]}"
  local SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  if [ -n "${V2UZUR_DEPS_LOG:-}" ]; then
    echo "package-manager output: $V2UZUR_DEPS_LOG"
    if ! { $SUDO apt-get update -qq &&
           DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"; } \
         >>"$V2UZUR_DEPS_LOG" 2>&1; then
      echo "installing packages failed; the last lines of $V2UZUR_DEPS_LOG:" >&2
      tail -n 20 "$V2UZUR_DEPS_LOG" >&2
      return 1
    fi
  else
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
  fi
}

build_jobs() {
  local j=${JOBS:-}
  if [ -z "$j" ]; then
    nproc
  elif [[ "$j" =~ ^[1-9][0-9]*$ ]]; then
    echo "$j"
  else
    echo "JOBS must be a positive whole number, not \`$j'" >&2
    return 1
  fi
}

build_preset() {
  local jobs
  jobs=$(build_jobs)
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}
