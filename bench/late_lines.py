#!/usr/bin/env python3
"""What clients that send their line late in their second, with no line feed, cost the others.

Starts `orvane daemon` on the built-in emulated machine under a temporary system root (see
daemon_run.py), which takes the fans with "set 3000". Then:
1. ROUNDS times: a client connects, sends "status" with no line feed LATE seconds later,
   reads its reply and keeps its end open until the daemon has closed the connection; a second client connects 50 ms
   after the first and sends "heartbeat". Prints the heartbeat's wait from its connect to
   its reply, and how long the first client's connection lasted.
2. For SECONDS: COUNT clients that each loop on that (connect, LATE seconds, "status" with no
   line feed, read to the end of the stream), while a controller sends "heartbeat" every
   second, timed from connect to reply. Prints the heartbeats' median and worst wait, and
   whether the watchdog handed the fans back meanwhile.

Usage: bench/late_lines.py [path/to/orvane] [count (default 22)] [seconds (default 60)]
                           [late (default 0.9)] [rounds (default 5)]
"""
import select
import sys
import threading
import time

from daemon_run import DaemonRun, read_reply, read_to_end

exe = sys.argv[1] if len(sys.argv) > 1 else "build/default/orvane"
count = int(sys.argv[2]) if len(sys.argv) > 2 else 22
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0
late = float(sys.argv[4]) if len(sys.argv) > 4 else 0.9
rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 5

run = DaemonRun(exe, "orvane-late-")


def late_client(started=None):
    """Connects, sends "status" with no line feed `late` s later, reads its reply to the end
    of the daemon's stream and keeps its own end open until the daemon has closed the
    connection (a hang-up), or 10 s."""
    s = run.connect()
    if started:
        started.set()
    time.sleep(late)
    s.sendall(b"status")
    read_to_end(s)
    poller = select.poll()
    poller.register(s, select.POLLHUP)
    poller.poll(10000)
    s.close()


def heartbeat():
    """One heartbeat on a connection of its own: its wait from connect to reply."""
    start = time.monotonic()
    s = run.connect()
    s.sendall(b"heartbeat\n")
    reply, at = read_reply(s)
    s.close()
    assert reply == "ok", reply
    return at - start


def one_round():
    started = threading.Event()
    times = {}

    def first():
        start = time.monotonic()
        late_client(started)
        times["first"] = time.monotonic() - start

    t = threading.Thread(target=first)
    t.start()
    started.wait()
    time.sleep(0.05)
    wait = heartbeat()
    t.join()
    time.sleep(0.1)
    return wait, times["first"]


pairs = [one_round() for _ in range(rounds)]

stop = threading.Event()


def loop():
    while not stop.is_set():
        try:
            late_client()
        except OSError:
            pass


threads = [threading.Thread(target=loop, daemon=True) for _ in range(count)]
for t in threads:
    t.start()
waits = []
end = time.monotonic() + seconds
while time.monotonic() < end:
    waits.append(heartbeat())
    time.sleep(1.0)
stop.set()
for t in threads:
    t.join(timeout=130)
waits.sort()
ending = run.finish()

print(f"{exe}: 'status' with no line feed {late:.2f} s after connecting")
print("one such client, a heartbeat 50 ms after it connects: heartbeat waits " +
      ", ".join(f"{w:.2f}" for w, _ in pairs) + " s; the client's connection lasted " +
      ", ".join(f"{f:.2f}" for _, f in pairs) + " s")
print(f"{count} such clients in a loop for {seconds:.0f} s, a heartbeat every second: "
      f"{len(waits)} heartbeats, wait median {waits[len(waits) // 2]:.2f} s, "
      f"worst {waits[-1]:.2f} s")
print(ending)
