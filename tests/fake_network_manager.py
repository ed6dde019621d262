#!/usr/bin/python3
"""A private system bus with a fake NetworkManager on it, for the tests.

usage: fake_network_manager.py [ID=STATE ...]

Each ID=STATE becomes an active connection of that profile id with that
NMActiveConnectionState (1 activating, 2 activated, 3 deactivating,
4 deactivated). Prints the bus address on a line of its own once the fake
answers, then serves until a line or the end of standard input, and takes
the bus down again.
"""
import os
import subprocess
import sys

import dbus
import dbusmock
from dbusmock.templates.networkmanager import (ACTIVE_CONNECTION_IFACE, MANAGER_IFACE,
                                               MANAGER_OBJ)


def main():
    # A bus with the session policy: the test and the daemon run as one user.
    bus_pid, address = dbusmock.DBusTestCase.start_dbus()
    server = None
    try:
        os.environ['DBUS_SYSTEM_BUS_ADDRESS'] = address
        server, obj = dbusmock.DBusTestCase.spawn_server_template(
            'networkmanager', {}, stdout=subprocess.DEVNULL, system_bus=True)
        mock = dbus.Interface(obj, dbusmock.MOCK_IFACE)
        paths = []
        for index, arg in enumerate(sys.argv[1:]):
            profile, state = arg.rsplit('=', 1)
            path = '/org/freedesktop/NetworkManager/ActiveConnection/%d' % index
            mock.AddObject(path, ACTIVE_CONNECTION_IFACE,
                           {'Id': profile, 'State': dbus.UInt32(int(state))}, [])
            paths.append(dbus.ObjectPath(path))
        mock.SetProperty(MANAGER_OBJ, MANAGER_IFACE, 'ActiveConnections',
                         dbus.Array(paths, signature='o', variant_level=1))
        print(address, flush=True)
        sys.stdin.readline()
    finally:
        if server is not None:
            server.terminate()
            server.wait()
        dbusmock.DBusTestCase.stop_dbus(bus_pid)


if __name__ == '__main__':
    main()
