#!/usr/bin/python3
# A file manager for the end-to-end tests: owns org.freedesktop.FileManager1 on the session bus
# it runs in (started under dbus-run-session) and prints every call it gets as one line of
# JSON. Its first line gives the bus address, for the program under test to join.

import json
import os
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

INTERFACE = 'org.freedesktop.FileManager1'


def report(record):
    sys.stdout.write(json.dumps(record) + '\n')
    sys.stdout.flush()


class FileManager(dbus.service.Object):
    @dbus.service.method(INTERFACE, in_signature='ass', out_signature='')
    def ShowItems(self, uris, startup_id):
        report({'call': 'ShowItems', 'uris': [str(uri) for uri in uris], 'startup_id': str(startup_id)})

    @dbus.service.method(INTERFACE, in_signature='ass', out_signature='')
    def ShowFolders(self, uris, startup_id):
        report({'call': 'ShowFolders', 'uris': [str(uri) for uri in uris], 'startup_id': str(startup_id)})

    @dbus.service.method(INTERFACE, in_signature='ass', out_signature='')
    def ShowItemProperties(self, uris, startup_id):
        report({'call': 'ShowItemProperties', 'uris': [str(uri) for uri in uris], 'startup_id': str(startup_id)})


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(INTERFACE, bus, do_not_queue=True)
    FileManager(bus, '/org/freedesktop/FileManager1')
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    report({'bus': os.environ['DBUS_SESSION_BUS_ADDRESS'], 'name': name.get_name()})
    loop.run()


if __name__ == '__main__':
    main()
