#!/usr/bin/env python3
"""Stopped and killed installs, and what they leave beside the installed executable.

Every run of `orvane install` here is root's, in a temporary system root of its own with a
stand-in launchctl and killall that do nothing (so each install ends "Daemon failed to
start", status 64, after its copy and property list); the clock runs 1000 times faster, so
the install's own pauses take a millisecond.

1. Stopped installs: each trial starts an install, waits until its new copy appears beside
   "/usr/local/bin/orvane", then sends SIGTERM or SIGINT (in turn) 0-DELAY ms later. The
   copies of the tool's temporary pattern left in the folder are counted.
2. A killed install: SIGKILL during the copy, then an `install`; SIGKILL again, then an
   `uninstall`: the copies left after each, and what uninstall said.
3. Ordinary installs: the wall time of RUNS installs run to their end, median and range.

Usage: sudo bench/install_stop_race.py [path/to/orvane] [trials (20)] [delay ms (8)] [runs (20)]
"""
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import time

import install_sandbox
from install_sandbox import leftovers

exe = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/default/orvane")
trials = int(sys.argv[2]) if len(sys.argv) > 2 else 20
delay_ms = float(sys.argv[3]) if len(sys.argv) > 3 else 8.0
runs = int(sys.argv[4]) if len(sys.argv) > 4 else 20


def system_root():
    return install_sandbox.system_root("orvane-install-race-")


def start(command, env):
    return subprocess.Popen([exe, command], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def stop_during_copy(root, env, sig, delay):
    """Starts an install and sends `sig` `delay` s after its copy appears. Whether the copy was
    still there when the signal went, and the install's exit status."""
    earlier = set(leftovers(root))
    run = start("install", env)
    while not set(leftovers(root)) - earlier and run.poll() is None:
        pass
    if delay > 0:
        time.sleep(delay)
    during = bool(set(leftovers(root)) - earlier)
    run.send_signal(sig)
    run.communicate(timeout=60)
    return during, run.returncode


def installed_whole(root):
    path = os.path.join(root, "usr/local/bin/orvane")
    if not os.path.exists(path):
        return False
    with open(path, "rb") as installed, open(exe, "rb") as built:
        return installed.read() == built.read()


print(f"{exe}: {os.path.getsize(exe) / 1e6:.1f} MB")

root, env = system_root()
left_total = 0
landed = 0
for trial in range(trials):
    sig = (signal.SIGTERM, signal.SIGINT)[trial % 2]
    before = len(leftovers(root))
    delay = random.uniform(0, delay_ms / 1000)
    during, status = stop_during_copy(root, env, sig, delay)
    left = len(leftovers(root)) - before
    landed += during
    left_total += left
    whole = installed_whole(root)
    print(f"stopped {trial + 1:2}: {signal.Signals(sig).name:7} {delay * 1000:4.1f} ms after "
          f"the copy appeared ({'during' if during else 'after'} it): exit {status:4}, "
          f"{left} copy left, installed copy {'whole' if whole else 'missing or partial'}")
    if os.path.exists(os.path.join(root, "usr/local/bin/orvane")):
        os.remove(os.path.join(root, "usr/local/bin/orvane"))
print(f"{trials} stopped installs ({landed} signals sent while the copy was there): "
      f"{left_total} copies left, {left_total * os.path.getsize(exe) / 1e6:.1f} MB")
shutil.rmtree(root, ignore_errors=True)

root, env = system_root()
stop_during_copy(root, env, signal.SIGKILL, 0)
print(f"after a killed install: {len(leftovers(root))} copies")
install = subprocess.run([exe, "install"], env=env, capture_output=True)
print(f"after the next install (exit {install.returncode}): {len(leftovers(root))} copies")
stop_during_copy(root, env, signal.SIGKILL, 0)
print(f"after a second killed install: {len(leftovers(root))} copies")
uninstall = subprocess.run([exe, "uninstall"], env=env, capture_output=True, text=True)
print(f"after uninstall (exit {uninstall.returncode}): {len(leftovers(root))} copies, "
      f"{os.listdir(os.path.join(root, 'usr/local/bin'))} in the folder; it said:")
print("  " + (uninstall.stdout + uninstall.stderr).strip().replace("\n", "\n  "))
shutil.rmtree(root, ignore_errors=True)

root, env = system_root()
times = []
for _ in range(runs):
    began = time.perf_counter()
    subprocess.run([exe, "install"], env=env, capture_output=True)
    times.append((time.perf_counter() - began) * 1000)
print(f"{runs} ordinary installs: median {statistics.median(times):.1f} ms, "
      f"min {min(times):.1f} ms, max {max(times):.1f} ms")
shutil.rmtree(root, ignore_errors=True)
