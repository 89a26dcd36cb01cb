#!/usr/bin/env python3
"""Stop signals racing a calibration's own fan writes, by hand.

Each trial runs `orvane calibrate --mode quick --stress cpu` as root on the built-in emulated
machine (its own temporary system root, the clock SPEED times faster), waits for the first
"Setting fans to" line, sends a stop signal 0-12 ms later (INT, TERM, HUP and QUIT in turn),
and then reads the fans with `orvane status`. A trial that leaves a fan manual, or ends with
another status than 0, is reported. The runner's 0.5 s unlock pause lasts 0.5/SPEED s, so
the signal often lands between its "Ftst" write and its mode writes.

Usage: sudo bench/calibrate_stop_race.py [path/to/orvane] [trials (default 24)] [speed (50)]
"""
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

exe = sys.argv[1] if len(sys.argv) > 1 else "build/default/orvane"
trials = int(sys.argv[2]) if len(sys.argv) > 2 else 24
speed = sys.argv[3] if len(sys.argv) > 3 else "50"
signals = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT]

left_manual = 0
bad_status = 0
for trial in range(trials):
    sig = signals[trial % len(signals)]
    root = tempfile.mkdtemp(prefix="orvane-race-")
    env = dict(os.environ, HOME=root, ORVANE_SYSTEM_ROOT=root, ORVANE_SMC_EMULATOR="",
               ORVANE_CLOCK_SPEED=speed)
    run = subprocess.Popen([exe, "calibrate", "--mode", "quick", "--stress", "cpu"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    for line in run.stdout:
        if b"Setting fans to" in line:
            break
    delay = random.uniform(0, 0.012)
    time.sleep(delay)
    run.send_signal(sig)
    out, err = run.communicate(timeout=120)
    status = json.loads(subprocess.run([exe, "status"], env=env, capture_output=True,
                                       check=True).stdout)
    modes = [fan["mode"] for fan in status["fans"]]
    manual = any(m != "auto" for m in modes)
    left_manual += manual
    bad_status += run.returncode != 0
    print(f"trial {trial + 1:2}: {signal.Signals(sig).name:7} after {delay * 1000:4.1f} ms: "
          f"exit {run.returncode:4}, fans {'/'.join(modes)}"
          + (f", stderr: {err.decode().strip()}" if err else ""))
    shutil.rmtree(root, ignore_errors=True)

print(f"{trials} trials: {left_manual} left a fan manual, {bad_status} ended with another "
      f"status than 0")
