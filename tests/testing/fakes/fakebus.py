"""What the fake bus services share: the main loop that runs until SIGTERM, and a service on
the private system bus that answers every method call made on one object path."""
import signal
import sys

import dbus
import dbus.bus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib


def run_until_terminated():
    """Prints READY on standard output and runs the main loop until SIGTERM."""
    loop = GLib.MainLoop()
    signal.signal(signal.SIGTERM, lambda *_: loop.quit())
    GLib.timeout_add(100, lambda: True)  # lets the signal handler run promptly
    print("READY", flush=True)
    loop.run()


def serve_calls(name, path, answer):
    """Owns `name` on the system bus and sends, for every method call made on `path`, the reply
    message that answer(msg) returns (none when it returns None); other messages are left to
    the bus. Runs until SIGTERM
    once it has the name and returns the exit status (1 when the name is taken)."""
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()

    def on_message(conn, msg):
        if msg.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL or msg.get_path() != path:
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        reply = answer(msg)
        if reply is not None:
            conn.send_message(reply)
        return dbus.lowlevel.HANDLER_RESULT_HANDLED

    if bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != \
            dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print("could not own " + name, file=sys.stderr)
        return 1
    bus.add_message_filter(on_message)
    run_until_terminated()
    return 0
