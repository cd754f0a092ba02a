"""A headless weston compositor of its own, shared by the end-to-end tests
and the benchmark: its own runtime directory and socket, ready once the
socket exists."""

import os
import shutil
import subprocess
import tempfile
import time


class HeadlessWeston:
    def __init__(self, timeout=10.0):
        self.runtime = tempfile.mkdtemp(prefix="velquorin-wayland-")
        os.chmod(self.runtime, 0o700)
        socket = "wayland-velquorin-%d" % os.getpid()
        # What a client needs to reach this compositor.
        self.env = {"XDG_RUNTIME_DIR": self.runtime, "WAYLAND_DISPLAY": socket}
        env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.process = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", "--socket=" + socket, "--idle-time=0", "--no-config"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while not os.path.exists(os.path.join(self.runtime, socket)):
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.stop()
                raise RuntimeError("weston did not start")
            time.sleep(0.02)

    def kill(self):
        """The compositor goes away at once, as in a crash."""
        self.process.kill()

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.runtime, True)
