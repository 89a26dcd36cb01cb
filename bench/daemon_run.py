"""A daemon for the benchmark scripts: `orvane daemon` on the built-in emulated machine under a
temporary system root, with the fans taken by "set 3000", and one-request exchanges with it."""
import os
import signal
import socket
import subprocess
import tempfile
import time


def read_to_end(s):
    """Everything the other end sends on `s`, up to the end of its stream."""
    data = b""
    while True:
        chunk = s.recv(8192)
        if not chunk:
            return data
        data += chunk


def read_reply(s):
    """Reads up to the reply's line feed (or the end of the stream); the reply and the time it
    came."""
    reply = b""
    while not reply.endswith(b"\n"):
        chunk = s.recv(8192)
        if not chunk:
            break
        reply += chunk
    return reply.decode().strip(), time.monotonic()


class DaemonRun:
    def __init__(self, exe, prefix):
        self.work = tempfile.mkdtemp(prefix=prefix)
        os.makedirs(os.path.join(self.work, "tmp"))
        self.path = os.path.join(self.work, "tmp/orvane.sock")
        env = dict(os.environ, HOME=self.work, ORVANE_SYSTEM_ROOT=self.work, ORVANE_SMC_EMULATOR="")
        self.log = open(os.path.join(self.work, "daemon.log"), "w")
        self.daemon = subprocess.Popen([exe, "daemon"], env=env, stdout=self.log, stderr=self.log)
        for _ in range(200):
            if os.path.exists(self.path):
                break
            time.sleep(0.05)
        assert self.exchange("set 3000\n") == "ok"

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.path)  # blocking: waits for room in the listen queue (a time-out would not)
        s.settimeout(120)
        return s

    def exchange(self, request):
        """One request on a connection of its own: the reply, read to the end of the stream."""
        s = self.connect()
        s.sendall(request.encode())
        reply = read_to_end(s)
        s.close()
        return reply.decode().strip()

    def finish(self):
        """Hands the fans back and stops the daemon: the fans that were still manual, whether
        the watchdog handed them back meanwhile, and the daemon's exit status."""
        manual = self.exchange("status\n").count('"manual"')
        self.exchange("auto\n")
        self.daemon.send_signal(signal.SIGTERM)
        self.daemon.wait(timeout=30)
        self.log.close()
        watchdog = "heartbeat timeout" in open(os.path.join(self.work, "daemon.log")).read()
        return (f"fans still manual at the end: {manual}/2; "
                f"watchdog reset: {'yes' if watchdog else 'no'}; "
                f"daemon exit status: {self.daemon.returncode}")
