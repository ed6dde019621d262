#!/usr/bin/env bash
# The Debian package on this machine, for real: installs it with dpkg -i,
# checks its files, its conffiles, its unit and its user, runs the installed
# vyr_ls against the board simulator with an HTTP check on loopback, then
# purges it and checks that nothing of it is left. Prints the time of each
# step. Needs root; skips (exit 77) without it, or where the package or its
# folder is already on the machine, which it must not disturb.
#   tests/package_check.sh DEB SIMULATOR
set -euo pipefail
deb=$(realpath "$1")
sim=$(realpath "$2")

skip() { echo "package check skipped: $*"; exit 77; }
fail() { echo "package check FAILED: $*" >&2; exit 1; }
ms() { date +%s%3N; }
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local deadline=$(($(date +%s) + $1)); shift
  until "$@"; do
    (($(date +%s) < deadline)) || return 1
    sleep 0.1
  done
}

[[ $(id -u) -eq 0 ]] || skip "installing a package needs root"
if dpkg-query -W -f='${Status}' vyr-lumo 2>/dev/null | grep -qv "not-installed"; then
  skip "vyr-lumo is already installed here; purge it first (dpkg --purge vyr-lumo)"
fi
[[ ! -e /etc/vyr_lumo ]] || skip "/etc/vyr_lumo exists here and would be removed by the purge"
getent passwd _vyr_probe >/dev/null && skip "the user _vyr_probe exists here without the package"

work=$(mktemp -d /tmp/vyr_package_check.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if dpkg-query -W -f='${Status}' vyr-lumo 2>/dev/null | grep -qv "not-installed"; then
    dpkg --purge vyr-lumo >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- install ---
t=$(ms)
if ! dpkg -i "$deb" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  fail "dpkg -i failed"
fi
install_ms=$(($(ms) - t))
echo "installed in ${install_ms} ms"

# --- files ---
for f in /usr/sbin/vyr_ls /usr/libexec/vyr_lumo/vyr_http_probe /usr/libexec/vyr_lumo/vyr_lumo_guard \
  /usr/bin/vyr_lumo_config \
  /usr/bin/vyr_lumoctl /lib/systemd/system/vyr_lumo_service.service \
  /etc/vyr_lumo/settings.toml /etc/vyr_lumo/ports/README \
  /usr/share/applications/vyr_lumo_config.desktop \
  /usr/share/polkit-1/actions/org.vyr_lumo.config.policy \
  /usr/share/man/man8/vyr_ls.8.gz /usr/share/man/man8/vyr_lumoctl.8.gz \
  /usr/share/man/man1/vyr_lumo_config.1.gz \
  /usr/share/doc/vyr-lumo/examples/99-vyr-lumo-com3.rules \
  /usr/share/doc/vyr-lumo/examples/vyr_lumo.rules.yml; do
  [[ -e $f ]] || fail "$f is missing"
done
[[ ! -e /usr/sbin/vyr_http_probe ]] || fail "the HTTP helper lies in /usr/sbin"
conffiles=$(dpkg-query -W -f='${Conffiles}' vyr-lumo)
for f in /etc/vyr_lumo/settings.toml /etc/vyr_lumo/ports/README; do
  grep -q "^ $f " <<<"$conffiles" || fail "$f is no conffile: $conffiles"
done
# Every setting is listed commented out: the file leaves every default alone.
grep -Eq '^[[:space:]]*[a-z_0-9]+[[:space:]]*=' /etc/vyr_lumo/settings.toml &&
  fail "the settings file sets a value: $(grep -E '^[a-z]' /etc/vyr_lumo/settings.toml)"
for name in vyr_com_port life_beakon_period_ms log_file_path check_addr_count check_addr_0; do
  grep -q "^# $name = " /etc/vyr_lumo/settings.toml || fail "$name is not in the settings file"
done
dpkg-query -L vyr-lumo >"$work/files"

# --- unit: enabled the Debian way; systemd reads it; the sandbox's exposure ---
[[ -L /etc/systemd/system/multi-user.target.wants/vyr_lumo_service.service ]] ||
  fail "the unit is not enabled"
unit=/lib/systemd/system/vyr_lumo_service.service
grep -q '^ExecStart="/usr/sbin/vyr_ls"$' "$unit" || fail "the unit starts another program"
if command -v systemd-analyze >/dev/null; then
  out=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify: $out"
  [[ -z $out ]] || fail "systemd-analyze verify: $out"
  exposure=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1 |
    sed -n 's/.*Overall exposure level for vyr_lumo_service.service: \([0-9.]*\).*/\1/p')
  [[ -n $exposure ]] || fail "no exposure from systemd-analyze security"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 5.0) }' || fail "exposure $exposure is above 5.0"
  echo "unit verified; exposure $exposure"
else
  echo "systemd-analyze is not installed: the unit's verification is skipped"
fi

# --- the helper's user ---
probe_uid=$(id -u _vyr_probe) || fail "the user _vyr_probe was not created"
[[ $(getent passwd _vyr_probe | cut -d: -f7) == /usr/sbin/nologin ]] ||
  fail "_vyr_probe can log in: $(getent passwd _vyr_probe)"

# --- the installed daemon against the simulator, with an HTTP check that
# --- the helper makes as its own user ---
mkdir -p "$work/ports"
python3 - "$work/http_port" "$work/http_uids" >"$work/http.txt" 2>&1 <<'EOT' &
# Answers 200 to every GET on loopback and notes the uid that owns the
# client's socket (from /proc/net/tcp).
import http.server, sys
port_file, uid_file = sys.argv[1], sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        peer = "%04X" % self.client_address[1]
        uid = "?"
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1].endswith(":" + peer) and fields[2].endswith(":%04X" % server.server_port):
                    uid = fields[7]
        with open(uid_file, "a") as f:
            f.write(uid + "\n")
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_port))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
EOT
pids+=($!)
wait_for 10 test -s "$work/http_port" || fail "the HTTP server did not start"
"$sim" --port-dir "$work/ports" --name COM9 --watchdog-period 15 </dev/null >"$work/board.txt" 2>&1 &
pids+=($!)
wait_for 10 test -L "$work/ports/COM9" || fail "the simulator did not start"
cat >"$work/settings.toml" <<EOT
log_file_path = "$work/vyr_log.txt"
vyr_com_port = "COM9"
life_beakon_period_ms = 1000
wait_time_after_start_s = 1
check_ok_period_s = 1
check_addr_count = 1
check_addr_0 = "HTTP - 127.0.0.1:$(cat "$work/http_port")/"
EOT
t=$(ms)
VYR_LUMO_SETTINGS="$work/settings.toml" VYR_LUMO_PORTS="$work/ports" VYR_LUMO_RUNTIME_DIR="$work" \
  /usr/sbin/vyr_ls 2>"$work/vyr_ls.stderr" &
ls_pid=$!
pids+=("$ls_pid")
has() { grep -q "$1" "$work/vyr_log.txt" 2>/dev/null; }
wait_for 30 has "Life message send ok" || fail "no life message: $(cat "$work/vyr_log.txt")"
start_ms=$(($(ms) - t))
wait_for 30 has "ping ok" || fail "no successful HTTP check: $(cat "$work/vyr_log.txt")"
grep -q "rx CMD_TIMER_RESET" "$work/board.txt" || fail "the board saw no life message"
[[ $(sort -u "$work/http_uids") == "$probe_uid" ]] ||
  fail "the HTTP check came from uid $(sort -u "$work/http_uids" | tr '\n' ' '), not $probe_uid"
has "runs as nobody" && fail "the daemon says its helper runs as nobody"
t=$(ms)
kill -TERM "$ls_pid"
wait "$ls_pid" || fail "vyr_ls exited with status $?"
stop_ms=$(($(ms) - t))
has "Service stopped" || fail "no stop line: $(cat "$work/vyr_log.txt")"
grep -q "rx CMD_TIMER_STOP" "$work/board.txt" || fail "the board's timer was not stopped"
echo "installed vyr_ls: first life message after ${start_ms} ms, stopped in ${stop_ms} ms"

# --- purge: nothing of it is left ---
t=$(ms)
dpkg --purge vyr-lumo >"$work/purge.log" 2>&1 || fail "dpkg --purge failed: $(cat "$work/purge.log")"
purge_ms=$(($(ms) - t))
echo "purged in ${purge_ms} ms"
left=()
while IFS= read -r f; do
  # Folders the package shares with others (/usr/bin) stay; its own go.
  if [[ -d $f ]]; then
    [[ $f == *vyr* ]] && left+=("$f")
  elif [[ -e $f || -L $f ]]; then
    left+=("$f")
  fi
done <"$work/files"
for f in /etc/vyr_lumo /var/lib/vyr_lumo /run/vyr_lumo \
  /etc/systemd/system/multi-user.target.wants/vyr_lumo_service.service \
  /run/vyr_lumo_service.stopped /run/vyr_lumo_service.board.lock \
  /var/lib/systemd/deb-systemd-helper-enabled/vyr_lumo_service.service.dsh-also \
  /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/vyr_lumo_service.service; do
  [[ -e $f || -L $f ]] && left+=("$f")
done
getent passwd _vyr_probe >/dev/null && left+=("user _vyr_probe")
getent group _vyr_probe >/dev/null && left+=("group _vyr_probe")
dpkg-query -W -f='${Status}' vyr-lumo 2>/dev/null | grep -qv "not-installed" &&
  left+=("dpkg's record of vyr-lumo")
((${#left[@]} == 0)) || fail "left after the purge: ${left[*]}"
echo "package check passed: $(du -k "$deb" | cut -f1) KiB; install ${install_ms} ms," \
  "start ${start_ms} ms, stop ${stop_ms} ms, purge ${purge_ms} ms"
