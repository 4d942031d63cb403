"""A ccdsim-alpaca server on a free loopback port, and a small Alpaca client
over requests: GET and PUT with transaction IDs, ImageBytes decoded."""

import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time

import numpy as np
import requests

# Generous: a loaded CI machine, or Wine starting a fresh prefix.
WAIT_S = 120
POLL_S = 0.05
LISTENING = re.compile(r"listening on http://([0-9.]+):(\d+)")

CAMERA_IDLE, CAMERA_EXPOSING, CAMERA_READING, CAMERA_ERROR = 0, 2, 3, 5
NOT_IMPLEMENTED, INVALID_VALUE, NOT_CONNECTED, INVALID_OPERATION, ACTION_NOT_IMPLEMENTED = (
    0x400, 0x401, 0x407, 0x40B, 0x40C)
IMAGEBYTES_HEADER = struct.Struct("<iiIIiiiiiii")


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


WINE = os.environ.get("CCDSIM_ALPACA_WINE", "")
# A cross build's emulator (qemu-aarch64), its words joined by "|".
EMULATOR = [word for word in os.environ.get("CCDSIM_TEST_EMULATOR", "").split("|") if word]


def run_prefix():
    """What starts this build's programs: Wine, the emulator, or nothing."""
    return [WINE] if WINE else EMULATOR


def server_command():
    return run_prefix() + [os.environ["CCDSIM_ALPACA_SERVER"]]


class Server:
    """One server process; its output is collected on a thread."""

    def __init__(self, *args, module=None, port=0, discovery_port=0, wait=True):
        module = module if module is not None else os.environ["CCDSIM_TEST_MODULE"]
        command = server_command() + ["--port", str(port), "--discovery-port", str(discovery_port)]
        if module:
            command += ["--module", module]
        self.process = subprocess.Popen(command + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True, errors="replace")
        self.lines = []
        self.listening = threading.Event()
        self.port = None
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if wait:
            self.wait_listening()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line)
            found = LISTENING.search(line)
            if found and self.port is None:
                self.port = int(found.group(2))
                self.listening.set()

    def wait_listening(self):
        deadline = time.monotonic() + WAIT_S
        while not self.listening.wait(POLL_S):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.reader.join(5)
                raise AssertionError("server did not listen:\n" + self.output())
        return self

    def output(self):
        return "".join(self.lines)

    def stop(self, sig=None):
        """Stops the server with `sig`; its exit status. Under Wine the default
        is SIGINT, the console's Ctrl-C: SIGTERM ends the process outright."""
        if sig is None:
            sig = signal.SIGINT if WINE else signal.SIGTERM
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            status = self.process.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self.reader.join(5)
        return status

    def stop_cleanly(self):
        """Stops the server; it must exit 0 with no sanitizer report."""
        status = self.stop()
        if status != 0 or "Sanitizer" in self.output():
            raise AssertionError("the server exited with %s:\n%s" % (status, self.output()))

    def client(self):
        return Client("http://127.0.0.1:%d" % self.port)


class AlpacaError(Exception):
    def __init__(self, number, message):
        super().__init__("Alpaca error 0x%x: %s" % (number, message))
        self.number = number
        self.message = message


class Client:
    """GET and PUT on camera 0; raises AlpacaError for an answer with an error."""

    def __init__(self, base):
        self.base = base
        self.session = requests.Session()
        self.transaction = 0

    def url(self, member):
        return "%s/api/v1/camera/0/%s" % (self.base, member)

    def raw_get(self, path, params=None, headers=None):
        return self.session.get(self.base + path, params=params, headers=headers, timeout=WAIT_S)

    def raw_put(self, path, data=None):
        return self.session.put(self.base + path, data=data, timeout=WAIT_S)

    def _check(self, response):
        if response.status_code != 200:
            raise AssertionError("HTTP %d: %s" % (response.status_code, response.text))
        body = response.json()
        if body["ErrorNumber"] != 0:
            raise AlpacaError(body["ErrorNumber"], body["ErrorMessage"])
        return body

    def get(self, member, **params):
        self.transaction += 1
        params.setdefault("ClientTransactionID", self.transaction)
        return self._check(self.session.get(self.url(member), params=params, timeout=WAIT_S))["Value"]

    def put(self, member, **data):
        self.transaction += 1
        data.setdefault("ClientTransactionID", self.transaction)
        self._check(self.session.put(self.url(member), data=data, timeout=WAIT_S))

    def connect(self):
        self.put("connected", Connected="true")
        return self

    def wait(self, condition, what):
        deadline = time.monotonic() + WAIT_S
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for " + what)
            time.sleep(POLL_S)

    def expose(self, seconds=0.01, light=True):
        self.put("startexposure", Duration=seconds, Light=light)
        self.wait(lambda: self.get("imageready"), "the image")

    def image_bytes(self, member="imagearray"):
        """(header fields, pixels[y, x]) of an ImageBytes answer."""
        response = self.session.get(self.url(member), headers={"Accept": "application/imagebytes"}, timeout=WAIT_S)
        if response.headers["Content-Type"] != "application/imagebytes":
            raise AssertionError("not ImageBytes: %s %s" % (response.headers["Content-Type"], response.text[:200]))
        header = IMAGEBYTES_HEADER.unpack_from(response.content)
        width, height = header[8], header[9]
        data = np.frombuffer(response.content, dtype="<u2", offset=header[4])
        if data.size != width * height:
            raise AssertionError("ImageBytes holds %d values for %d x %d" % (data.size, width, height))
        # Sent x outer, y inner: the transpose of a row-major frame.
        return header, data.reshape(width, height).T

    def image_json(self, member="imagearray"):
        response = self.session.get(self.url(member), timeout=WAIT_S)
        body = self._check(response)
        return body, np.array(body["Value"], dtype=np.int64).T


def discover(port, timeout=5.0, message=b"alpacadiscovery1"):
    """The answers to one discovery request sent to 127.0.0.1:`port`."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(message, ("127.0.0.1", port))
        try:
            data, sender = s.recvfrom(1024)
        except socket.timeout:
            return None
        return data, sender
