#!/usr/bin/python3
"""A private system bus with a fake NetworkManager on it, for the tests.

usage: fake_network_manager.py [--no-manager] [ID=STATE | profile:TYPE:BLUETOOTH:ID ...]

Each ID=STATE becomes an active connection of that profile id with that
NMActiveConnectionState (1 activating, 2 activated, 3 deactivating,
4 deactivated); each profile:TYPE:BLUETOOTH:ID a connection profile of that
connection.type and id (BLUETOOTH, when not empty, its bluetooth.type), in
the order given. With --no-manager the bus has no NetworkManager. Prints the bus address on a line of its own once the fake
answers, then serves until a line or the end of standard input, and takes
the bus down again.
"""
import os
import subprocess
import sys

import dbus
import dbusmock
from dbusmock.templates.networkmanager import (ACTIVE_CONNECTION_IFACE, BUS_NAME, MANAGER_IFACE,
                                               MANAGER_OBJ, SETTINGS_IFACE, SETTINGS_OBJ)


def serve(args):
    """Starts the fake NetworkManager with the connections and profiles of args."""
    server, obj = dbusmock.DBusTestCase.spawn_server_template(
        'networkmanager', {}, stdout=subprocess.DEVNULL, system_bus=True)
    mock = dbus.Interface(obj, dbusmock.MOCK_IFACE)
    settings = dbus.Interface(
        dbusmock.DBusTestCase.get_dbus(system_bus=True).get_object(BUS_NAME, SETTINGS_OBJ),
        SETTINGS_IFACE)
    paths = []
    for arg in args:
        if arg.startswith('profile:'):
            _, kind, bluetooth, profile = arg.split(':', 3)
            values = {'connection': {'id': profile, 'type': kind}}
            if bluetooth:
                values['bluetooth'] = {'type': bluetooth}
            settings.AddConnection(values)
            continue
        profile, state = arg.rsplit('=', 1)
        path = '/org/freedesktop/NetworkManager/ActiveConnection/%d' % len(paths)
        mock.AddObject(path, ACTIVE_CONNECTION_IFACE,
                       {'Id': profile, 'State': dbus.UInt32(int(state))}, [])
        paths.append(dbus.ObjectPath(path))
    mock.SetProperty(MANAGER_OBJ, MANAGER_IFACE, 'ActiveConnections',
                     dbus.Array(paths, signature='o', variant_level=1))
    return server


def main():
    # A bus with the session policy: the test and the daemon run as one user.
    bus_pid, address = dbusmock.DBusTestCase.start_dbus()
    server = None
    try:
        os.environ['DBUS_SYSTEM_BUS_ADDRESS'] = address
        args = sys.argv[1:]
        if '--no-manager' in args:
            args.remove('--no-manager')
        else:
            server = serve(args)
        print(address, flush=True)
        sys.stdin.readline()
    finally:
        if server is not None:
            server.terminate()
            server.wait()
        dbusmock.DBusTestCase.stop_dbus(bus_pid)


if __name__ == '__main__':
    main()
