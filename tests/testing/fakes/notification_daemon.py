#!/usr/bin/python3
"""A fake desktop notification daemon: owns "org.freedesktop.Notifications" on the session
bus (DBUS_SESSION_BUS_ADDRESS), answers the calls that notify-send makes and records every
notification before it replies.

Usage: notification_daemon.py --record FILE

Each Notify call adds one line to the record file, every text in hexadecimal of its UTF-8
bytes ("-" for an empty text):
  N <app name> <summary> <body> <expire timeout in ms>
"""
import argparse
import sys

import dbus
import dbus.mainloop.glib
import dbus.service

import fakebus

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


def hexof(text):
    return str(text).encode("utf-8", "surrogatepass").hex() or "-"


class Notifications(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, PATH)
        self.record = record
        self.next_id = 0

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        self.record.write("N %s %s %s %d\n" % (hexof(app_name), hexof(summary), hexof(body),
                                               int(timeout)))
        self.record.flush()
        self.next_id += 1
        return dbus.UInt32(self.next_id)

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return dbus.Array(["body"], signature="s")

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake-notifications", "sarvo", "1.0", "1.2")

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    opts = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    record = open(opts.record, "a", encoding="ascii")
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    daemon = Notifications(bus, record)

    fakebus.run_until_terminated()
    del daemon, name
    return 0


if __name__ == "__main__":
    sys.exit(main())
