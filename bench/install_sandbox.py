"""The system root that the install benchmarks run `orvane install` and `uninstall` in."""
import os
import re
import tempfile

# The name of a copy beside "/usr/local/bin/orvane" before its rename.
leftover = re.compile(r"^\.orvane\.[0-9a-f]{16}\.tmp$")


def system_root(prefix, folder=None):
    """A new system root (under `folder`, or the temporary folder) with a stand-in launchctl
    and killall that do nothing, and the environment of a run in it: root's, the clock 1000
    times faster."""
    root = tempfile.mkdtemp(prefix=prefix, dir=folder)
    for tool in ("bin/launchctl", "usr/bin/killall"):
        path = os.path.join(root, tool)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(path, 0o755)
    for made in ("tmp", "Library/LaunchDaemons", "usr/local/bin"):
        os.makedirs(os.path.join(root, made), exist_ok=True)
    env = dict(os.environ, HOME=os.path.join(root, "home"), ORVANE_SYSTEM_ROOT=root,
               ORVANE_SMC_EMULATOR="", ORVANE_CLOCK_SPEED="1000")
    return root, env


def leftovers(root):
    """The copies left beside the installed executable."""
    folder = os.path.join(root, "usr/local/bin")
    return sorted(n for n in os.listdir(folder) if leftover.match(n))
