#!/usr/bin/python3
"""A private system bus with a fake logind on it, that puts a PC to sleep and
wakes it as logind does, for the tests and the soak.

usage: fake_logind.py

Prints the bus address on a line of its own once the fake answers (give it
to vyr_ls as DBUS_SYSTEM_BUS_ADDRESS), then reads commands, a line each, and
answers each with one line:

  wait-lock          waits (10 s at most) until a delay lock on sleep is
                     held: "locked", or "no lock"
  sleep [PID...]     emits PrepareForSleep(true), waits as logind does (5 s
                     at most) until no delay lock on sleep is held, then
                     stops the processes PID (SIGSTOP: asleep, a PC's
                     processes stand still): "asleep MS", MS the time the
                     locks took to go, or "asleep late" when they did not
  wake [PID...]      continues the processes PID (SIGCONT), then emits
                     PrepareForSleep(false): "awake"
  locks              "locks N", the delay locks on sleep held now

An empty line, "quit" or the end of standard input takes the bus down.
"""
import os
import signal
import subprocess
import sys
import time

import dbus
import dbusmock
from dbusmock.templates.logind import BUS_NAME, MAIN_IFACE, MAIN_OBJ

# logind's InhibitDelayMaxSec by default.
DELAY_MAX_S = 5.0
LOCK_WAIT_S = 10.0
# How often the fake looks at the locks while it waits: the time a lock
# takes to go is measured to this.
LOOK_S = 0.005


def sleep_locks(manager):
    """The delay locks on sleep held now."""
    return sum(1 for what, _, _, mode, _, _ in manager.ListInhibitors()
               if 'sleep' in what.split(':') and mode == 'delay')


def signal_all(pids, sig):
    for pid in pids:
        try:
            os.kill(int(pid), sig)
        except (OSError, ValueError):
            pass


def serve():
    server, obj = dbusmock.DBusTestCase.spawn_server_template(
        'logind', {}, stdout=subprocess.DEVNULL, system_bus=True)
    manager = dbus.Interface(
        dbusmock.DBusTestCase.get_dbus(system_bus=True).get_object(BUS_NAME, MAIN_OBJ),
        MAIN_IFACE)
    mock = dbus.Interface(obj, dbusmock.MOCK_IFACE)
    return server, manager, mock


def main():
    # A bus with the session policy: the test and the daemon run as one user.
    bus_pid, address = dbusmock.DBusTestCase.start_dbus()
    server = None
    try:
        os.environ['DBUS_SYSTEM_BUS_ADDRESS'] = address
        server, manager, mock = serve()
        print(address, flush=True)
        for line in sys.stdin:
            words = line.split()
            if not words or words[0] == 'quit':
                break
            command, pids = words[0], words[1:]
            if command == 'wait-lock':
                end = time.monotonic() + LOCK_WAIT_S
                while sleep_locks(manager) == 0 and time.monotonic() < end:
                    time.sleep(LOOK_S)
                print('locked' if sleep_locks(manager) > 0 else 'no lock', flush=True)
            elif command == 'sleep':
                start = time.monotonic()
                mock.EmitSignal(MAIN_IFACE, 'PrepareForSleep', 'b', [True])
                while sleep_locks(manager) > 0 and time.monotonic() - start < DELAY_MAX_S:
                    time.sleep(LOOK_S)
                took = time.monotonic() - start
                signal_all(pids, signal.SIGSTOP)
                late = sleep_locks(manager) > 0
                print('asleep late' if late else 'asleep %d' % round(took * 1000), flush=True)
            elif command == 'wake':
                signal_all(pids, signal.SIGCONT)
                mock.EmitSignal(MAIN_IFACE, 'PrepareForSleep', 'b', [False])
                print('awake', flush=True)
            elif command == 'locks':
                print('locks %d' % sleep_locks(manager), flush=True)
            else:
                print('unknown command ' + command, flush=True)
    finally:
        if server is not None:
            server.terminate()
            server.wait()
        dbusmock.DBusTestCase.stop_dbus(bus_pid)


if __name__ == '__main__':
    main()
