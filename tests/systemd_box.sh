#!/usr/bin/env bash
# The installed package under a real systemd: boots a Debian 12 tree in a
# container (systemd-nspawn) with the package installed and its service
# started by systemd in its sandbox, the board simulator on a pseudo-terminal
# and a user with a service manager of its own, then shows the service pass
# one full check cycle (an HTTP check through the helper, an ICMP check), a
# life-message cycle and one start of the supervised program as a transient
# unit of that user's manager; then stops the service and the container.
# Needs root, debootstrap and systemd-container; the tree is made once
# (DEB's dependencies fetched with apt) and kept in build-box/.
#   tests/systemd_box.sh DEB SIMULATOR
set -euo pipefail
deb=$(realpath "$1")
sim=$(realpath "$2")
cd "$(dirname "$0")/.."
box=$(realpath -m build-box)
root=$box/root

skip() { echo "systemd box skipped: $*"; exit 77; }
fail() { echo "systemd box FAILED: $*" >&2; exit 1; }
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local deadline=$(($(date +%s) + $1)); shift
  until "$@"; do
    (($(date +%s) < deadline)) || return 1
    sleep 0.2
  done
}

[[ $(id -u) -eq 0 ]] || skip "a container needs root"
command -v debootstrap >/dev/null || skip "debootstrap is not installed"
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed (systemd-container)"

if [[ ! -x $root/lib/systemd/systemd ]]; then
  rm -rf "$root"
  mkdir -p "$box"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,libpam-systemd,iproute2,procps,python3 \
    bookworm "$root" http://deb.debian.org/debian >"$box/debootstrap.log" 2>&1 ||
    fail "debootstrap failed; see $box/debootstrap.log"
fi

# The package with its dependencies, as an administrator installs it.
cp "$deb" "$root/tmp/vyr-lumo.deb"
chroot "$root" sh -c 'dpkg --purge vyr-lumo >/dev/null 2>&1; apt-get update -qq &&
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends /tmp/vyr-lumo.deb' \
  >"$box/install.log" 2>&1 || fail "installing the package in the tree failed; see $box/install.log"
install -m 755 "$sim" "$root/usr/local/bin/vyr_lumo_sim"
install -m 755 "$root/bin/sleep" "$root/usr/local/bin/vyr_session"
install -m 755 "$root/bin/sleep" "$root/usr/local/bin/vyr_kept"

# A desktop user whose service manager runs from boot on (lingering), with
# a session process that names it as the console user.
chroot "$root" sh -c 'id kiosk >/dev/null 2>&1 || useradd -m -u 1000 -s /bin/sh kiosk'
mkdir -p "$root/var/lib/systemd/linger"
touch "$root/var/lib/systemd/linger/kiosk"
cat >"$root/etc/systemd/system/vyr-session.service" <<'EOT'
[Unit]
Description=Stand-in for the kiosk user's desktop session
[Service]
User=kiosk
ExecStart=/usr/local/bin/vyr_session infinity
[Install]
WantedBy=multi-user.target
EOT
cat >"$root/etc/systemd/system/vyr-sim.service" <<'EOT'
[Unit]
Description=VYR Lumo board simulator on a pseudo-terminal
Before=vyr_lumo_service.service
[Service]
ExecStart=/usr/local/bin/vyr_lumo_sim --port-dir /etc/vyr_lumo/ports --name COM9 --watchdog-period 15
StandardOutput=append:/var/log/vyr_board.txt
[Install]
WantedBy=multi-user.target
EOT
cat >"$root/etc/systemd/system/vyr-web.service" <<'EOT'
[Unit]
Description=An HTTP server on loopback for the checks
Before=vyr_lumo_service.service
[Service]
ExecStart=/usr/bin/python3 -m http.server --bind 127.0.0.1 --directory /var/empty 18080
[Install]
WantedBy=multi-user.target
EOT
mkdir -p "$root/var/empty"
echo ok >"$root/var/empty/ok"
ln -sf ../vyr-session.service "$root/etc/systemd/system/multi-user.target.wants/vyr-session.service"
ln -sf ../vyr-sim.service "$root/etc/systemd/system/multi-user.target.wants/vyr-sim.service"
ln -sf ../vyr-web.service "$root/etc/systemd/system/multi-user.target.wants/vyr-web.service"
# The HTTP check answers 404 and so fails; the ICMP check after it answers.
cat >>"$root/etc/vyr_lumo/settings.toml" <<'EOT'

vyr_com_port = "COM9"
life_beakon_period_ms = 2000
wait_time_after_start_s = 1
check_ok_period_s = 5
check_addr_count = 2
check_addr_0 = "HTTP - 127.0.0.1:18080/missing"
check_addr_1 = "ICMP - 127.0.0.1"
program_ctrl_process_name = "vyr_kept"
program_ctrl_command_line = "/usr/local/bin/vyr_kept 600"
program_ctrl_token_process = "vyr_session"
program_ctrl_check_period_s = 3
EOT
rm -f "$root/var/log/vyr_log.txt" "$root/var/log/vyr_board.txt"

systemd-nspawn -D "$root" --boot --register=no --keep-unit --machine=vyrbox --console=pipe \
  >"$box/console.log" 2>&1 </dev/null &
nspawn=$!
trap 'kill -TERM $nspawn 2>/dev/null || true; wait $nspawn 2>/dev/null || true' EXIT
leader() { pgrep -P "$nspawn" | head -1; }
started() { [[ -n $(leader) ]]; }
wait_for 30 started || fail "the container did not start: $(cat "$box/console.log")"
in_box() { nsenter -t "$(leader)" -a "$@"; }
booted() { [[ $(in_box systemctl is-system-running 2>/dev/null) =~ running|degraded ]]; }
wait_for 120 booted || fail "the container did not boot: $(in_box systemctl --failed --no-pager)"
echo "container up: $(in_box systemctl is-system-running)"

log=$root/var/log/vyr_log.txt
has() { grep -q "$1" "$log" 2>/dev/null; }
wait_for 60 has "start process ok" || fail "no program start: $(cat "$log")"
wait_for 60 has "ping ok" || fail "no passed check: $(cat "$log")"
wait_for 30 has "Life message send ok" || fail "no life message: $(cat "$log")"
[[ $(in_box systemctl is-active vyr_lumo_service) == active ]] || fail "the service is not active"
echo "--- the service's log"
cat "$log"
echo "--- the service's sandbox as systemd runs it"
in_box systemctl show vyr_lumo_service -p ActiveState -p CapabilityBoundingSet -p NoNewPrivileges \
  -p ProtectSystem -p DevicePolicy -p SystemCallFilter --no-pager | cut -c1-200
in_box systemd-analyze security vyr_lumo_service --no-pager | tail -1
echo "--- the supervised program"
kept=$(in_box pgrep -x vyr_kept) || fail "the supervised program does not run"
in_box ps -o user=,pid=,args= -p "$kept"
cgroup=$(in_box cat "/proc/$kept/cgroup")
echo "$cgroup"
grep -Eq "user@1000.service/app.slice/(.*/)?app-vyr_lumo-vyr_kept@" <<<"$cgroup" ||
  fail "the program does not run in the user's manager"
echo "--- the HTTP helper's user"
in_box getent passwd _vyr_probe
grep -q "runs as nobody" "$log" && fail "the helper ran as nobody"
echo "--- stop"
in_box systemctl stop vyr_lumo_service
wait_for 30 has "Service stopped" || fail "no stop line"
grep -q "rx CMD_TIMER_STOP" "$root/var/log/vyr_board.txt" || fail "the board's timer was not stopped"
in_box pgrep -x vyr_kept >/dev/null || fail "the program did not outlive the service's stop"
echo "--- without a manager of the user's, the direct start inside the sandbox"
in_box loginctl disable-linger kiosk
no_manager() { [[ ! -e $root/run/user/1000/systemd/private ]]; }
wait_for 30 no_manager || fail "the user's manager did not stop"
in_box pkill -x vyr_kept || true
starts_before=$(grep -c "start process ok" "$log")
in_box systemctl start vyr_lumo_service
started_again() { (($(grep -c "start process ok" "$log") > starts_before)); }
wait_for 60 started_again || fail "no direct start: $(tail -5 "$log")"
kept=$(in_box pgrep -x vyr_kept) || fail "the directly started program does not run"
in_box ps -o user=,pid=,args= -p "$kept"
cgroup=$(in_box cat "/proc/$kept/cgroup" | tail -1)
echo "$cgroup"
grep -q "system.slice/vyr_lumo_service.service" <<<"$cgroup" || fail "not the direct start"
[[ $(in_box ps -o user= -p "$kept") == kiosk ]] || fail "the program does not run as the user"
echo "systemd box passed"
in_box systemctl poweroff || true
wait_for 60 bash -c "! kill -0 $nspawn 2>/dev/null" || true
