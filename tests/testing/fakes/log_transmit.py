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
import sys

import dbus
import dbus.lowlevel

import fakebus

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

    record = open(opts.record, "a", encoding="ascii")

    def answer(msg):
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
            return dbus.lowlevel.ErrorMessage(msg, "org.log.Error.Refused", "record refused")
        reply = dbus.lowlevel.MethodReturnMessage(msg)
        reply.append(dbus.Int32(0))
        return reply

    return fakebus.serve_calls(NAME, PATH, answer)


if __name__ == "__main__":
    sys.exit(main())
