#!/usr/bin/python3
"""A fake log-transmission service on the private system bus: owns "org.log.sys_transmit",
answers "org.log.transmit.log_transmit" on "/org/log/sys_transmit" and records every record
it receives, before it replies.

Usage: log_transmit.py --record FILE [--reply ok|error]

For each call the record file gets, in hexadecimal of the UTF-8 bytes so that any text
survives:
  R <hex of the string argument as received>
  M <hex of key> <hex of value>      one line per member, in document order, as Python's
                                     strict JSON decoder reads them (flags as "true"/"false")
  X <hex of the decoder's message>   instead of the M lines when the text is not JSON
  E                                  end of the record
A call with another signature than "s" gets only "S <signature>" and "E".
"""
import argparse
import json
import signal
import sys

import dbus
import dbus.bus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

NAME = "org.log.sys_transmit"
PATH = "/org/log/sys_transmit"


def hexof(text):
    return text.encode("utf-8", "surrogatepass").hex() or "-"


def render(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return value
    return json.dumps(value)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--reply", default="ok")
    opts = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    record = open(opts.record, "a", encoding="ascii")

    def on_message(conn, msg):
        if msg.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL or msg.get_path() != PATH:
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        lines = []
        if msg.get_signature() != "s":
            lines.append("S " + (msg.get_signature() or "-"))
        else:
            text = str(msg.get_args_list()[0])
            lines.append("R " + hexof(text))
            try:
                members = json.loads(text, object_pairs_hook=list)
                for key, value in members:
                    lines.append("M %s %s" % (hexof(key), hexof(render(value))))
            except ValueError as e:
                lines.append("X " + hexof(str(e)))
        lines.append("E")
        record.write("\n".join(lines) + "\n")
        record.flush()
        if opts.reply == "error":
            reply = dbus.lowlevel.ErrorMessage(msg, "org.log.Error.Refused", "record refused")
        else:
            reply = dbus.lowlevel.MethodReturnMessage(msg)
            reply.append(dbus.Int32(0))
        conn.send_message(reply)
        return dbus.lowlevel.HANDLER_RESULT_HANDLED

    if bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != \
            dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print("could not own " + NAME, file=sys.stderr)
        return 1
    bus.add_message_filter(on_message)

    loop = GLib.MainLoop()
    signal.signal(signal.SIGTERM, lambda *_: loop.quit())
    GLib.timeout_add(100, lambda: True)  # lets the signal handler run promptly
    print("READY", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
