# Installs the Debian packages the build, the tests and the demo need,
# only those that are missing, so that a second run is fast.
VYR_PACKAGES=(
  g++ cmake make pkg-config clang-format
  libgtest-dev libbenchmark-dev
  libsystemd0 libtomlplusplus-dev libcurl4-openssl-dev libcpp-httplib-dev
  systemd iproute2 passwd util-linux procps
  dbus python3-dbusmock qt6-base-dev dbus-daemon desktop-file-utils fonts-dejavu-core xvfb x11-utils
)

vyr_install_deps() {
  local missing=()
  for p in "${VYR_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    if [[ $(id -u) -ne 0 ]]; then
      echo "error: packages missing and not root; run as root or install: ${missing[*]}" >&2
      return 1
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}
