#!/usr/bin/env python3
"""Two installs at once, an install and an uninstall at once, and ordinary installs.

Every run is root's, in a temporary system root of its own with a stand-in launchctl and
killall that do nothing (so each install ends "Daemon failed to start", status 64, after its
copy and property list, and uninstall ends 0); the clock runs 1000 times faster. The
executable is padded to SIZE MB (zeros after its end, which the loader never maps), so that
its copy takes a while.

For each executable given:
1. The outcome of a lone install and of a lone uninstall: status, standard output and error.
2. TRIALS pairs of each kind: an install, then DELAY ms after its start (random, 30-180 by
   default) a second install or an uninstall. A run failed when it did not end as a lone run
   ends, but for the line a second says before it waits (noted). After each pair: whether the installed executable is whole (or, after an uninstall
   that came second, absent), and how many copies were left beside it.
3. RUNS ordinary installs of each executable as built (not padded), one after another, the
   executables taking turns: the median wall time of each and its ratio to the first's.

Usage: sudo bench/installs_at_once.py [orvane ...] [--trials 6] [--size 350] [--runs 20]
                                      [--delay 30-180]
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import tempfile
import time

import install_sandbox

parser = argparse.ArgumentParser()
parser.add_argument("executables", nargs="*", default=["build/default/orvane"])
parser.add_argument("--trials", type=int, default=6)
parser.add_argument("--size", type=float, default=350.0, help="MB")
parser.add_argument("--runs", type=int, default=20)
parser.add_argument("--delay", default="30-180", help="ms after the first's start, low-high")
options = parser.parse_args()
low, high = (float(x) / 1000 for x in options.delay.split("-"))
scratch = tempfile.mkdtemp(prefix="orvane-installs-at-once-")


def padded(exe, name):
    """A copy of `exe` padded with zeros to the chosen size."""
    path = os.path.join(scratch, name, "orvane")
    os.makedirs(os.path.dirname(path))
    shutil.copyfile(exe, path)
    with open(path, "ab") as f:
        missing = int(options.size * 1e6) - os.path.getsize(exe)
        while missing > 0:
            f.write(bytes(min(missing, 1 << 20)))
            missing -= 1 << 20
    os.chmod(path, 0o755)
    return path


def system_root():
    return install_sandbox.system_root("root-", scratch)


def start(exe, command, env):
    return subprocess.Popen([exe, command], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


# What a command says before it waits for another install or uninstall: the only line by
# which a second that waited differs from a lone run.
waiting = "Waiting for another orvane install or uninstall to end...\n"


def outcome(run):
    out, err = run.communicate(timeout=600)
    return run.returncode, out, err


def without_wait(result):
    """The outcome with the line said before a wait taken off, and whether it was said."""
    status, out, err = result
    return (status, out, err.removeprefix(waiting)), err.startswith(waiting)


def folder_state(root, exe):
    """Whether the installed executable is whole ("whole", "absent" or "partial") and how
    many copies are left beside it."""
    folder = os.path.join(root, "usr/local/bin")
    if not os.path.isdir(folder):
        return "absent", 0
    left = len(install_sandbox.leftovers(root))
    path = os.path.join(folder, "orvane")
    if not os.path.exists(path):
        return "absent", left
    whole = subprocess.run(["cmp", "-s", path, exe]).returncode == 0
    return ("whole" if whole else "partial"), left


def shown(result):
    status, out, err = result
    text = (err or out).strip().splitlines()
    return f"exit {status} {text[0] if text else ''!r}"


def pairs(exe, second, alone):
    failed = [0, 0]
    broken = left_total = 0
    for trial in range(options.trials):
        root, env = system_root()
        delay = random.uniform(low, high)
        first = start(exe, "install", env)
        time.sleep(delay)
        other = start(exe, second, env)
        results = [outcome(first), outcome(other)]
        expected = [alone["install"], alone[second]]
        verdicts = []
        for i in range(2):
            result, waited = without_wait(results[i])
            ok = result == expected[i]
            failed[i] += not ok
            verdicts.append(("as alone" if ok else "FAILED " + shown(result)) +
                            (" (said it waits)" if waited else ""))
        state, left = folder_state(root, exe)
        # After an uninstall that came second nothing is installed; either way never a part.
        broken += state == "partial" or (second == "install" and state != "whole")
        left_total += left
        print(f"  {trial + 1:2}: second {delay * 1000:5.1f} ms after the first: first "
              f"{verdicts[0]}; second {verdicts[1]}; installed {state}, {left} copies left")
        shutil.rmtree(root, ignore_errors=True)
    print(f"  install + {second}: {failed[0]} of {options.trials} first installs failed, "
          f"{failed[1]} of {options.trials} {second}s failed, {broken} installed executables "
          f"missing or partial, {left_total} copies left")


executables = [os.path.abspath(e) for e in options.executables]
big = [padded(exe, f"exe{i}") for i, exe in enumerate(executables)]
for exe, padded_exe in zip(executables, big):
    print(f"{exe} (padded to {os.path.getsize(padded_exe) / 1e6:.0f} MB):")
    root, env = system_root()
    alone = {"install": outcome(start(padded_exe, "install", env))}
    alone["uninstall"] = outcome(start(padded_exe, "uninstall", env))
    shutil.rmtree(root, ignore_errors=True)
    print(f"  alone: install {shown(alone['install'])}; uninstall {shown(alone['uninstall'])}")
    for second in ("install", "uninstall"):
        pairs(padded_exe, second, alone)

times = {exe: [] for exe in executables}
roots = {exe: system_root() for exe in executables}
for _ in range(options.runs):
    for exe in executables:
        root, env = roots[exe]
        began = time.perf_counter()
        subprocess.run([exe, "install"], env=env, capture_output=True)
        times[exe].append((time.perf_counter() - began) * 1000)
base = statistics.median(times[executables[0]])
for exe, t in times.items():
    print(f"{options.runs} ordinary installs of {exe}: median {statistics.median(t):.1f} ms "
          f"(min {min(t):.1f}, max {max(t):.1f}), {statistics.median(t) / base:.3f} of the "
          f"first's")
shutil.rmtree(scratch, ignore_errors=True)
