#!/usr/bin/python3
"""A fake service on a private bus: owns a name, answers every method call made on one object
path, and records each call as one JSON line before it replies.

Usage: bus_recorder.py --name NAME --path PATH --record FILE [--reply SPEC]

A record line is {"path":...,"method":"<interface>.<member>","signature":...,"args":[...]}
with compact separators, non-ASCII text as is and table keys sorted.

--reply SPEC chooses the answer to every call:
  i:N (the default i:0), x:N, u:N, t:N, n:N, q:N, y:N   one integer of that bus type
  s:TEXT                                                 one string (not an integer)
  none                                                   a reply with no value
  error:NAME:TEXT                                        an error reply
  silent                                                 no reply at all
When the service has its name and its filter, it prints READY on standard output.
"""
import argparse
import json
import sys

import dbus
import dbus.lowlevel

import fakebus

INTEGER_TYPES = {
    "i": dbus.Int32, "x": dbus.Int64, "u": dbus.UInt32, "t": dbus.UInt64,
    "n": dbus.Int16, "q": dbus.UInt16, "y": dbus.Byte,
}


def plain(value):
    if isinstance(value, dict):
        # Keys come out sorted so that a record line is one fixed text.
        items = sorted((plain(k), plain(v)) for k, v in value.items())
        return {k: v for k, v in items}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, bool):
        return bool(value)
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return float(value)
    if isinstance(value, (bytes, bytearray)):
        return list(value)
    return str(value)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--path", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--reply", default="i:0")
    opts = parser.parse_args()

    record = open(opts.record, "a", encoding="utf-8")

    def make_reply(msg):
        spec = opts.reply
        if spec == "silent":
            return None
        if spec.startswith("error:"):
            _, name, text = spec.split(":", 2)
            return dbus.lowlevel.ErrorMessage(msg, name, text)
        reply = dbus.lowlevel.MethodReturnMessage(msg)
        if spec == "none":
            return reply
        kind, value = spec.split(":", 1)
        if kind == "s":
            reply.append(dbus.String(value))
        else:
            reply.append(INTEGER_TYPES[kind](int(value)))
        return reply

    def answer(msg):
        entry = {
            "path": msg.get_path(),
            "method": "%s.%s" % (msg.get_interface() or "", msg.get_member() or ""),
            "signature": msg.get_signature() or "",
            "args": [plain(a) for a in msg.get_args_list(byte_arrays=False)],
        }
        record.write(json.dumps(entry, ensure_ascii=False, separators=(",", ":"),
                                sort_keys=False) + "\n")
        record.flush()
        return make_reply(msg)

    return fakebus.serve_calls(opts.name, opts.path, answer)


if __name__ == "__main__":
    sys.exit(main())
