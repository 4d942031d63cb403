"""One indiserver running indi_ccdsim_ccd for one test, driven with the INDI
command-line clients. Every wait is on a property state or a server log line,
with a generous timeout, never on a fixed sleep."""

import os
import random
import re
import select
import shlex
import shutil
import socket
import subprocess
import tempfile
import time

import numpy as np
from astropy.io import fits

DEVICE = "ccdsim"
# Long enough for a loaded CI machine; a wait ends as soon as its condition holds.
WAIT_S = 60
POLL_S = 0.02
PORT_ATTEMPTS = 5
VECTOR_KIND = {"-s": "Switch", "-n": "Number", "-x": "Text"}
PORT_RANGE = (20000, 32000)
# What a cross-built driver runs under (space-separated), empty for a native build.
EMULATOR = os.environ.get("CCDSIM_INDI_EMULATOR", "").split()


def free_port():
    """A port free on loopback now, below the usual ephemeral range so that the
    clients' own connections do not take it before indiserver binds it."""
    for _ in range(100):
        port = random.randrange(PORT_RANGE[0], PORT_RANGE[1])
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """indiserver with its own HOME, socket path and port, logging what it reads."""

    def __init__(self, driver, home=None, env=None, verbosity="-vv"):
        self.own_home = home is None
        self.verbosity = verbosity
        self.home = home or tempfile.mkdtemp(prefix="ccdsim-indi-")
        self.env = {k: v for k, v in os.environ.items() if k != "CCDSIM_MODULE"}
        self.env["HOME"] = self.home
        self.env.update(env or {})
        self.proc = None
        driver = self.emulated(driver)
        # A port another test's server took in the meantime makes this one exit: try another.
        for _ in range(PORT_ATTEMPTS):
            self.port = free_port()
            self.log_path = os.path.join(self.home, "indiserver-%d.log" % self.port)
            self.log = open(self.log_path, "w")
            # Debian's indiserver binds one fixed local socket unless told otherwise.
            self.proc = subprocess.Popen(
                ["indiserver", verbosity, "-u", os.path.join(self.home, "indi-%d.sock" % self.port),
                 "-p", str(self.port), os.path.abspath(driver)],
                env=self.env, cwd=self.home, stdout=self.log, stderr=subprocess.STDOUT)
            if self.wait_own_port():
                break
            self.log.close()
        else:
            raise AssertionError("indiserver found no free port")
        try:
            # The driver defines MODULE_INFO last at start: after it, no value changes by itself.
            self.wait('"%s.MODULE_INFO._STATE">=0' % DEVICE)
        except BaseException:
            self.close()
            raise

    def emulated(self, driver):
        """The driver itself, or for a cross build a script of the same name in
        this server's HOME that starts it under the emulator: indiserver only
        execs, and a user-mode emulator does not follow exec."""
        if not EMULATOR:
            return driver
        folder = tempfile.mkdtemp(prefix="emulated-", dir=self.home)
        script = os.path.join(folder, os.path.basename(driver))
        with open(script, "w") as f:
            f.write("#!/bin/sh\nexec %s \"$@\"\n" % " ".join(
                shlex.quote(word) for word in EMULATOR + [os.path.abspath(driver)]))
        os.chmod(script, 0o755)
        return script

    def wait_own_port(self):
        """True once this server logs that it listens on its port, false if it exits first."""
        needle = "listening to port %d " % self.port
        deadline = time.monotonic() + WAIT_S
        while needle not in self.log_text():
            if self.proc.poll() is not None:
                return False
            if time.monotonic() > deadline:
                self.proc.kill()
                raise AssertionError("indiserver never listened on port %d" % self.port)
            time.sleep(POLL_S)
        return True

    @classmethod
    def attach(cls, port, home):
        """A server someone else started, for scripts."""
        server = cls.__new__(cls)
        server.own_home, server.home, server.port, server.proc = False, home, port, None
        server.env = dict(os.environ)
        server.log_path = None
        return server

    def close(self, keep_home=False):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(WAIT_S)
        if self.log_path is not None:
            self.log.close()
        if self.own_home and not keep_home:
            shutil.rmtree(self.home, ignore_errors=True)

    def run(self, *args, timeout=WAIT_S):
        return subprocess.run([args[0], "-p", str(self.port)] + list(args[1:]), env=self.env, cwd=self.home,
                              capture_output=True, text=True, timeout=timeout + 30)

    def set(self, flag, assignment):
        """indi_setprop with an explicit type: sent as given. With our own server,
        returns once indiserver has read it, so whatever the test sends next
        reaches the driver after it, whichever client sends it."""
        needle = None
        if self.log_path is not None:
            prop = assignment.split("=")[0].split(".")[1]
            needle = self.read_line("new%sVector" % VECTOR_KIND[flag], prop)
            before = self.log_text().count(needle)
        result = self.run("indi_setprop", "-t", str(WAIT_S), flag, assignment)
        if result.returncode != 0:
            raise AssertionError("indi_setprop %s %s: %s" % (flag, assignment, result.stderr))
        if needle is not None:
            self.wait_log_count(needle, before + 1)

    def get(self, name):
        result = self.run("indi_getprop", "-1", "-t", str(WAIT_S), name)
        if result.returncode != 0:
            raise AssertionError("indi_getprop %s: %s" % (name, result.stderr))
        return result.stdout.strip()

    def wait(self, expression):
        result = self.run("indi_eval", "-w", "-t", str(WAIT_S), expression)
        if result.returncode != 0:
            tail = "\n".join(self.log_text().splitlines()[-40:]) if self.log_path else ""
            raise AssertionError("never true within %d s: %s (%s)\n%s" % (WAIT_S, expression, result.stderr, tail))

    def read_line(self, tag, prop=None):
        """How indiserver logs reading a client's `tag` element: -vv shows its start
        tag, -vvv a summary."""
        if self.verbosity == "-vvv":
            return "read %s %s %s" % (tag, DEVICE, prop or "")
        return "read <%s device='%s'%s" % (tag, DEVICE, " name='%s'>" % prop if prop else "")

    def state(self, prop):
        return self.get("%s.%s._STATE" % (DEVICE, prop))

    def log_text(self):
        self.log.flush()
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_log_count(self, needle, count):
        deadline = time.monotonic() + WAIT_S
        while self.log_text().count(needle) < count:
            if time.monotonic() > deadline:
                raise AssertionError("indiserver never logged %r %d times" % (needle, count))
            if self.proc.poll() is not None:
                raise AssertionError("indiserver exited")
            time.sleep(POLL_S)

    def start_client(self, *args):
        """indi_getprop, registered with the server before this returns. With our
        own server, waits until indiserver has logged reading its request (-vv);
        attached to another, until the client says it sent it."""
        if self.log_path is None:
            return self._start_client_attached(args)
        needle = self.read_line("getProperties" if "-m" in args else "enableBLOB")
        before = self.log_text().count(needle)
        # Line-buffered, so a monitor's lines are all there when it is stopped.
        proc = subprocess.Popen(["stdbuf", "-oL", "indi_getprop", "-p", str(self.port)] + list(args),
                                env=self.env, cwd=self.home,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.wait_log_count(needle, before + 1)
        return proc

    def _start_client_attached(self, args):
        proc = subprocess.Popen(["stdbuf", "-oL", "indi_getprop", "-v", "-p", str(self.port)] + list(args),
                                env=self.env, cwd=self.home, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        needle = b"Queried properties" if "-m" in args else b"sending enableBLOB"
        said = b""
        deadline = time.monotonic() + WAIT_S
        # Raw reads: a buffered readline could hold the line select() no longer sees.
        while needle not in said:
            if time.monotonic() > deadline:
                raise AssertionError("indi_getprop never registered")
            ready, _, _ = select.select([proc.stderr], [], [], POLL_S)
            if ready:
                said += os.read(proc.stderr.fileno(), 4096)
        return proc

    def connect(self, *settings):
        """Sets options (typed assignments, before connecting), connects, waits for Ok."""
        for flag, assignment in settings:
            self.set(flag, assignment)
        self.set("-s", "%s.CONNECTION.CONNECT=On" % DEVICE)
        self.wait('"%s.CONNECTION._STATE"==1' % DEVICE)

    def frame(self, seconds=0.01):
        """Exposes, lets indi_getprop receive the BLOB, returns (pixels, header, path)."""
        path = os.path.join(self.home, "%s.CCD1.CCD1.fits" % DEVICE)
        if os.path.exists(path):
            os.remove(path)
        getter = self.start_client("-t", str(WAIT_S), "%s.CCD1.CCD1" % DEVICE)
        self.set("-n", "%s.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=%g" % (DEVICE, seconds))
        out, err = getter.communicate(timeout=WAIT_S + 30)
        if getter.returncode != 0:
            raise AssertionError("no frame: %s %s" % (out, err))
        self.wait('"%s.CCD_EXPOSURE._STATE"==1' % DEVICE)
        with fits.open(path) as hdus:
            return hdus[0].data.astype(np.float64), hdus[0].header.copy(), path


def fitsverify_errors(path):
    """(warnings, errors) that fitsverify reports for `path`."""
    result = subprocess.run(["fitsverify", path], capture_output=True, text=True)
    found = re.search(r"Verification found (\d+) warning\(s\) and (\d+) error\(s\)", result.stdout)
    if found:
        return int(found.group(1)), int(found.group(2))
    raise AssertionError("fitsverify printed no verdict: " + result.stdout + result.stderr)


def centroid(pixels, near, half=8):
    """Background-subtracted intensity-weighted centroid (x, y) in a box around near=(x, y)."""
    x0, y0 = int(round(near[0])), int(round(near[1]))
    box = pixels[y0 - half:y0 + half + 1, x0 - half:x0 + half + 1]
    edge = np.concatenate([box[0], box[-1], box[:, 0], box[:, -1]])
    weights = np.clip(box - np.median(edge), 0, None)
    weights[weights < 0.1 * weights.max()] = 0
    ys, xs = np.mgrid[y0 - half:y0 + half + 1, x0 - half:x0 + half + 1]
    total = weights.sum()
    return float((weights * xs).sum() / total), float((weights * ys).sum() / total)


def brightest(pixels):
    y, x = np.unravel_index(np.argmax(pixels), pixels.shape)
    return float(x), float(y)
