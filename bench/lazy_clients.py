#!/usr/bin/env python3
"""Heartbeat waits of a controlling application while other clients keep their connections.

Starts `orvane daemon` on the built-in emulated machine under a temporary system root and
takes the fans with "set 3000". Then, once for each count of lazy clients (0, 4 and 12 by
default), it runs for a while with that many other clients that each connect, send
"heartbeat", read the reply and keep their end of the connection open for HOLD seconds
before they close it and start again. Meanwhile one more client sends a "heartbeat" every
half second, as the controlling application would, and times each from connect to reply;
beside each it tries one non-blocking connect, which the system refuses while the daemon's
listen queue is full. Last, with no lazy clients, it times ordinary one-line requests from
connect to the end of the stream.

Prints, for each count: the heartbeats' median and worst wait, the non-blocking connects
refused, and whether the watchdog handed the fans back; then the ordinary request's median
and 99th percentile.

Usage: bench/lazy_clients.py [path/to/orvane] [seconds a count (default 15)]
                             [counts (default 0,4,12)] [hold seconds (default 1.5)]
"""
import socket
import sys
import threading
import time

from daemon_run import DaemonRun, read_reply

exe = sys.argv[1] if len(sys.argv) > 1 else "build/default/orvane"
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 15.0
counts = [int(c) for c in (sys.argv[3] if len(sys.argv) > 3 else "0,4,12").split(",")]
hold = float(sys.argv[4]) if len(sys.argv) > 4 else 1.5

run = DaemonRun(exe, "orvane-lazy-")
connect = run.connect
exchange = run.exchange


def lazy(stop):
    while not stop.is_set():
        try:
            s = connect()
            s.sendall(b"heartbeat\n")
            read_reply(s)
            stop.wait(hold)  # keeps its end open, reading nothing more
            s.close()
        except OSError:
            pass


def round_with(count):
    stop = threading.Event()
    threads = [threading.Thread(target=lazy, args=(stop,), daemon=True) for _ in range(count)]
    for t in threads:
        t.start()
    time.sleep(min(2.0, seconds / 4) if count else 0)  # let them fill the queue
    waits, refused, probes = [], 0, 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        probe.setblocking(False)
        probes += 1
        try:
            probe.connect(run.path)
        except OSError:  # EAGAIN: the listen queue is full
            refused += 1
        probe.close()
        start = time.monotonic()
        s = connect()
        s.sendall(b"heartbeat\n")
        reply, at = read_reply(s)
        s.close()
        assert reply == "ok", reply
        waits.append(at - start)
        time.sleep(0.5)
    stop.set()
    for t in threads:
        t.join(timeout=hold + 130)
    time.sleep(1.5)  # lets the daemon finish with the last of them
    waits.sort()
    return waits, refused, probes


results = [(count, *round_with(count)) for count in counts]

times = []
for _ in range(500):
    start = time.monotonic()
    assert exchange("heartbeat\n") == "ok"
    times.append(time.monotonic() - start)
times.sort()

ending = run.finish()

print(f"{exe}: lazy clients hold their connection {hold:.1f} s after the reply; "
      f"{seconds:.0f} s a count, a heartbeat every 0.5 s")
for count, waits, refused, probes in results:
    print(f"lazy clients {count:2d}: heartbeats {len(waits):3d}, wait median "
          f"{waits[len(waits) // 2]:.3f} s, worst {waits[-1]:.3f} s; "
          f"non-blocking connects refused {refused}/{probes}")
print(f"ordinary one-line request (connect to end of stream), {len(times)} in a row: "
      f"median {times[len(times) // 2] * 1e3:.3f} ms, "
      f"p99 {times[int(0.99 * (len(times) - 1))] * 1e3:.3f} ms")
print(ending)
