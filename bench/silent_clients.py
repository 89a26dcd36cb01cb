#!/usr/bin/env python3
"""Heartbeat waits of a controlling application while local processes hold the daemon up.

Starts `orvane daemon` on the built-in emulated machine under a temporary system root, takes
the fans with "set 3000", then for a while sends one "heartbeat" after another (a pause
between them) while SILENT other clients connect, send nothing and reconnect as soon as the
daemon hangs up on them. Reports each heartbeat's wait from connect to reply, the worst,
and whether the watchdog handed the fans back meanwhile. Goal: every wait below 8 s.

Usage: bench/silent_clients.py [path/to/orvane] [seconds (default 60)] [silent (default 6)]
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

exe = sys.argv[1] if len(sys.argv) > 1 else "build/default/orvane"
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
silent = int(sys.argv[3]) if len(sys.argv) > 3 else 6

work = tempfile.mkdtemp(prefix="orvane-silent-")
os.makedirs(os.path.join(work, "tmp"))
path = os.path.join(work, "tmp/orvane.sock")
env = dict(os.environ, HOME=work, ORVANE_SYSTEM_ROOT=work, ORVANE_SMC_EMULATOR="")
log = open(os.path.join(work, "daemon.log"), "w")
daemon = subprocess.Popen([exe, "daemon"], env=env, stdout=log, stderr=log)


def exchange(request):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(120)
    s.connect(path)
    s.sendall(request.encode())
    reply = b""
    while True:
        chunk = s.recv(8192)
        if not chunk:
            break
        reply += chunk
    s.close()
    return reply.decode().strip()


for _ in range(200):
    if os.path.exists(path):
        break
    time.sleep(0.05)
assert exchange("set 3000\n") == "ok"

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

status = exchange("status\n")
manual = status.count('"manual"')
exchange("auto\n")
daemon.send_signal(signal.SIGTERM)
daemon.wait(timeout=30)
log.close()
watchdog = "heartbeat timeout" in open(os.path.join(work, "daemon.log")).read()

waits.sort()
print(f"silent clients: {silent}; heartbeats: {len(waits)}; "
      f"wait median {waits[len(waits) // 2]:.2f} s, worst {waits[-1]:.2f} s; "
      f"fans still manual at the end: {manual}/2; watchdog reset: {'yes' if watchdog else 'no'}; "
      f"daemon exit status: {daemon.returncode}")
