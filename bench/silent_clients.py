#!/usr/bin/env python3
"""Heartbeat waits of a controlling application while local processes hold the daemon up.

Starts `orvane daemon` on the built-in emulated machine under a temporary system root, takes
the fans with "set 3000", then for a while sends one "heartbeat" after another (a pause
between them) while SILENT other clients connect, send nothing and reconnect as soon as the
daemon hangs up on them. Reports each heartbeat's wait from connect to reply, the worst,
and whether the watchdog handed the fans back meanwhile. Goal: every wait below 8 s.

Usage: bench/silent_clients.py [path/to/orvane] [seconds (default 60)] [silent (default 6)]
"""
import socket
import sys
import threading
import time

from daemon_run import DaemonRun

exe = sys.argv[1] if len(sys.argv) > 1 else "build/default/orvane"
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
silent = int(sys.argv[3]) if len(sys.argv) > 3 else 6

run = DaemonRun(exe, "orvane-silent-")
path = run.path
exchange = run.exchange

stop = threading.Event()


def hold_up():
    while not stop.is_set():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            s.recv(16)  # returns once the daemon hangs up
        except OSError:
            pass
        finally:
            s.close()


threads = [threading.Thread(target=hold_up, daemon=True) for _ in range(silent)]
for t in threads:
    t.start()
time.sleep(2)  # let them fill the queue

waits = []
end = time.monotonic() + seconds
while time.monotonic() < end:
    start = time.monotonic()
    reply = exchange("heartbeat\n")
    waits.append(time.monotonic() - start)
    assert reply == "ok", reply
    time.sleep(1)
stop.set()

ending = run.finish()

waits.sort()
print(f"silent clients: {silent}; heartbeats: {len(waits)}; "
      f"wait median {waits[len(waits) // 2]:.2f} s, worst {waits[-1]:.2f} s; {ending}")
