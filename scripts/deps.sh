# Installs the Debian packages the build, the tests and the demo need,
# only those that are missing, so that a second run is fast.
VYR_PACKAGES=(
  g++ cmake make pkg-config clang-format
  libgtest-dev libbenchmark-dev
  libsystemd0 libtomlplusplus-dev libcurl4-openssl-dev
  systemd iproute2 passwd util-linux procps
  dbus python3-dbusmock qt6-base-dev qt6-translations-l10n dbus-daemon desktop-file-utils
  fonts-dejavu-core xvfb x11-utils
  # promtool, which checks the daemon's metrics file.
  prometheus
  # The Windows programs: the cross compilers, GoogleTest's sources for them,
  # and Wine to run them (32-bit programs need the i386 architecture).
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix mingw-w64-tools googletest
  wine wine64 wine32:i386
  # The Windows installer.
  nsis
)

# What scripts/package needs beyond the build's own packages.
VYR_PACKAGE_BUILD_PACKAGES=(dpkg-dev debhelper fakeroot lintian)

vyr_install_deps() {
  vyr_install_packages "${VYR_PACKAGES[@]}"
}

# Installs those of the named packages that are missing.
vyr_install_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    if [[ $(id -u) -ne 0 ]]; then
      echo "error: packages missing and not root; run as root or install: ${missing[*]}" >&2
      return 1
    fi
    if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
      dpkg --add-architecture i386
    fi
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
      --no-install-recommends "${missing[@]}"
  fi
}
