#!/usr/bin/python3
"""Waits until a fake service on the private bus has taken every message that processes which
have ended sent to it, so that a test counts all of them.

Usage: bus_settle.py --name NAME [--pid PID]

The bus daemon passes on every message of a connection before it drops the connection, and a
service handles the messages from the bus in the order they come. So once the senders'
connections are gone from the bus, a call to the service that is answered comes after every
one of their messages, which the service has then handled.

The senders are the connections of process PID, or without --pid every connection that owns
no well-known name (the fakes own theirs). Once they are gone, the service NAME is pinged
(org.freedesktop.DBus.Peer.Ping, which the service's bus library answers in order with its
other messages); exit status 0 when it answered.
"""
import argparse
import sys
import time

import dbus

# A hung test is stopped by its own guard; this only keeps a lost daemon from hanging here.
GIVE_UP_AFTER = 120.0


def senders(bus, daemon, pid):
    own = bus.get_unique_name()
    out = []
    names = [str(n) for n in daemon.ListNames()]
    owners = set()
    for name in names:
        if name.startswith(":"):
            continue
        try:
            owners.add(str(daemon.GetNameOwner(name)))
        except dbus.DBusException:
            pass  # the name left meanwhile
    for name in names:
        if not name.startswith(":") or name == own:
            continue
        if pid is None:
            if name not in owners:
                out.append(name)
            continue
        try:
            if int(daemon.GetConnectionUnixProcessID(name)) == pid:
                out.append(name)
        except dbus.DBusException:
            pass  # gone already
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--pid", type=int)
    opts = parser.parse_args()

    bus = dbus.SystemBus()
    daemon = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                            "org.freedesktop.DBus")
    deadline = time.monotonic() + GIVE_UP_AFTER
    waiting = senders(bus, daemon, opts.pid)
    while waiting:
        waiting = [n for n in waiting if daemon.NameHasOwner(n)]
        if not waiting:
            break
        if time.monotonic() > deadline:
            print("still on the bus: " + " ".join(waiting), file=sys.stderr)
            return 1
        time.sleep(0.005)
    peer = dbus.Interface(bus.get_object(opts.name, "/"), "org.freedesktop.DBus.Peer")
    peer.Ping(timeout=max(1.0, deadline - time.monotonic()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
