#!/usr/bin/env python3
"""Replies to clients that send their request line in two writes.

Starts `orvane daemon` on the built-in emulated machine under a temporary system root (see
daemon_run.py) and, for each way of splitting a line and each pause between its two
writes, has ROUNDS clients each connect, write the first piece, pause, write the rest
(ending in the line feed) and read to the end of the stream. A client counts as answered
when its second write went through and it read the whole reply, then a clean end of the
stream: a daemon that closes over the unread rest fails the write (EPIPE) or resets the
connection, which can drop the reply. Last, as a neighbour, clients that send "heartbeat"
with no line feed and end their sending side, timed from connect to the end of the stream.

Usage: bench/split_requests.py [path/to/orvane] [rounds (default 10)]
                               [pauses in ms (default 0,1,5,20)]
"""
import socket
import sys
import time

from daemon_run import DaemonRun, read_to_end

exe = sys.argv[1] if len(sys.argv) > 1 else "build/default/orvane"
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10

run = DaemonRun(exe, "orvane-split-")

# Each split with the replies it may get: the daemon's one read takes the first piece, or
# both when they come together (cut at its 255 bytes).
splits = [
    ("'heartbeat' + '\\n'", b"heartbeat", b"\n", {"ok"}),
    ("300 bytes as 200 + 100", b"x" * 200, b"x" * 99 + b"\n",
     {f"error: unknown command '{'x' * n}'" for n in (200, 255)}),
]
pauses = [float(p) / 1e3 for p in (sys.argv[3] if len(sys.argv) > 3 else "0,1,5,20").split(",")]


def split_client(first, rest, pause):
    """Whether the whole reply came, the rest was taken and the stream ended cleanly."""
    s = run.connect()
    try:
        s.sendall(first)
        if pause:
            time.sleep(pause)
        s.sendall(rest)
        return read_to_end(s).decode().strip()
    except OSError as e:
        return f"<{e.strerror}>"
    finally:
        s.close()


print(f"{exe}: request lines sent in two writes, {rounds} clients a row")
for name, first, rest, expected in splits:
    for pause in pauses:
        replies = [split_client(first, rest, pause) for _ in range(rounds)]
        answered = sum(r in expected for r in replies)
        failures = sorted({r if r.startswith("<") else "another reply" for r in replies
                           if r not in expected})
        print(f"{name:24s} pause {pause * 1e3:4.0f} ms: answered {answered:2d}/{rounds}"
              + (f" ({', '.join(failures)})" if failures else ""))

times = []
for _ in range(rounds):
    start = time.monotonic()
    s = run.connect()
    s.sendall(b"heartbeat")
    s.shutdown(socket.SHUT_WR)
    reply = read_to_end(s)
    s.close()
    assert reply == b"ok\n", reply
    times.append(time.monotonic() - start)
times.sort()
print(f"'heartbeat' with no line feed, then the end of the stream: worst "
      f"{times[-1] * 1e3:.3f} ms to the end of the reply's stream")
print(run.finish())
