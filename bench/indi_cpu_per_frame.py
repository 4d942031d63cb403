#!/usr/bin/env python3
"""CPU per frame of an INDI camera driver plus its indiserver, for
indi_ccdsim_ccd against Debian's indi_simulator_ccd at the same frame size and
exposure, measured one after the other in one run.

One client stays connected and receives every frame's BLOB; the CPU time of
the driver (all its threads, and the processes it started: indi_ccdsim_ccd's
module host) and of indiserver is read from each process's CPU clock before
and after the measured frames, so the client's own work is not counted.
--per-thread adds each thread's share, and how often it woke, from /proc.

    bench/indi_cpu_per_frame.py build/default/indi_ccdsim_ccd [--frames 200]
    bench/indi_cpu_per_frame.py NEW/indi_ccdsim_ccd --before OLD/indi_ccdsim_ccd
"""

import argparse
import ctypes
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

WAIT_S = 60
TICKS = os.sysconf("SC_CLK_TCK")
WIDTH, HEIGHT = 768, 512


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


LIBC = ctypes.CDLL(None, use_errno=True)


def cpu_seconds(pid):
    """The whole process's CPU time, threads that have ended included (libindi
    and indiserver run short-lived threads per frame): its CPU clock, to the
    nanosecond, else utime + stime from /proc in 10 ms ticks."""
    clock = ctypes.c_int()
    if LIBC.clock_getcpuclockid(pid, ctypes.byref(clock)) == 0:
        try:
            return time.clock_gettime(clock.value)
        except OSError:
            pass
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def thread_times(pid):
    """{thread id: (name, CPU ns, voluntary switches)} of the threads alive now."""
    found = {}
    for task in os.listdir("/proc/%d/task" % pid):
        base = "/proc/%d/task/%s/" % (pid, task)
        try:
            with open(base + "comm") as f:
                name = f.read().strip()
            with open(base + "schedstat") as f:
                ns = int(f.read().split()[0])
            with open(base + "status") as f:
                switches = int(f.read().split("voluntary_ctxt_switches:")[1].split()[0])
        except (OSError, IndexError):
            continue
        found[int(task)] = (name, ns, switches)
    return found


def children(pid):
    """The processes `pid` started, from any of its threads."""
    found = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                found += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return found


class Client:
    """A minimal INDI client over one socket: sends XML, reads until a marker."""

    def __init__(self, port):
        deadline = time.monotonic() + WAIT_S
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.buffer = b""

    def send(self, xml):
        self.sock.sendall(xml.encode())

    def read_until(self, marker, keep=False):
        """Reads past `marker`; returns what came before it when `keep`."""
        marker = marker.encode()
        kept = b""
        while marker not in self.buffer:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise RuntimeError("server closed the connection")
            if keep:
                kept += self.buffer[:-len(marker)] if len(self.buffer) > len(marker) else b""
            # Keep only a tail: a frame's base64 never needs to stay in memory.
            self.buffer = self.buffer[-len(marker):] + chunk
        before, self.buffer = self.buffer.split(marker, 1)
        return (kept + before).decode(errors="replace") if keep else ""

    def set(self, kind, device, prop, values):
        one = "".join('<one%s name="%s">%s</one%s>' % (kind, k, v, kind) for k, v in values.items())
        self.send('<new%sVector device="%s" name="%s">%s</new%sVector>' % (kind, device, prop, one, kind))


def measure(driver, device, setup, frames, exposure, warmup=3, per_thread=False):
    home = tempfile.mkdtemp(prefix="indi-bench-")
    port = free_port()
    env = dict(os.environ, HOME=home)
    server = subprocess.Popen(["indiserver", "-u", os.path.join(home, "sock"), "-p", str(port), driver],
                              env=env, cwd=home, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        client = Client(port)
        client.send('<getProperties version="1.7"/>')
        client.read_until('name="CONNECTION"')
        for kind, prop, values in setup:
            client.set(kind, device, prop, values)
        client.set("Switch", device, "CONNECTION", {"CONNECT": "On"})
        client.read_until('name="CCD1"')
        client.send('<enableBLOB device="%s" name="CCD1">Also</enableBLOB>' % device)
        with open("/proc/%d/task/%d/children" % (server.pid, server.pid)) as f:
            driver_pid = int(f.read().split()[0])

        def take():
            client.set("Number", device, "CCD_EXPOSURE", {"CCD_EXPOSURE_VALUE": exposure})
            client.read_until("<oneBLOB")
            attributes = client.read_until(">", keep=True)
            client.read_until("</setBLOBVector>")
            return attributes

        for _ in range(warmup):
            attributes = take()
        # Same frame for both drivers: a 16-bit FITS of the frame size, not compressed.
        size = int(re.search(r'size="(\d+)"', attributes).group(1))
        if '".fits"' not in attributes or not WIDTH * HEIGHT * 2 <= size < WIDTH * HEIGHT * 2 + 2880 * 20:
            raise RuntimeError("%s sent %s, not an uncompressed %dx%d 16-bit FITS" % (device, attributes, WIDTH, HEIGHT))
        # Started at connect and kept while connected: the module host, if any.
        helpers = children(driver_pid)

        def helpers_cpu():
            return sum(cpu_seconds(p) for p in helpers)

        threads_before = {pid: thread_times(pid) for pid in [driver_pid] + helpers}
        before = cpu_seconds(driver_pid), helpers_cpu(), cpu_seconds(server.pid), time.monotonic()
        for _ in range(frames):
            take()
        after = cpu_seconds(driver_pid), helpers_cpu(), cpu_seconds(server.pid), time.monotonic()
        if children(driver_pid) != helpers:
            raise RuntimeError("%s started or lost a process while measured" % device)
        lines = []
        if per_thread:
            # Threads that lived through the measured frames; those started per frame show only in the totals.
            for pid in [driver_pid] + helpers:
                for task, (name, ns, switches) in sorted(thread_times(pid).items()):
                    if task in threads_before[pid]:
                        _, ns0, switches0 = threads_before[pid][task]
                        lines.append("    %s thread %d (%s): %.3f ms, %.1f wake-ups per frame" %
                                     ("driver" if pid == driver_pid else "host", task, name,
                                      (ns - ns0) / 1e6 / frames, (switches - switches0) / frames))
        return [(a - b) / frames * 1000 for a, b in zip(after, before)], lines
    finally:
        server.terminate()
        server.wait(WAIT_S)
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("driver", help="indi_ccdsim_ccd to measure")
    parser.add_argument("--reference", default="indi_simulator_ccd", help="the driver to compare with")
    parser.add_argument("--frames", type=int, default=200)
    parser.add_argument("--simulated-frames", type=int, default=10, help="frames with the 2 s simulated readout")
    parser.add_argument("--exposure", type=float, default=0.01)
    parser.add_argument("--before", help="another indi_ccdsim_ccd (an older build) to measure in the same run")
    parser.add_argument("--per-thread", action="store_true", help="each thread's CPU and wake-ups per frame")
    args = parser.parse_args()
    driver = os.path.abspath(args.driver)
    reference = shutil.which(args.reference) or args.reference

    ccdsim_immediate = [("Switch", "READOUT_MODE", {"IMMEDIATE": "On"})]
    ccdsim_simulated = [("Switch", "READOUT_MODE", {"SIMULATED": "On"})]
    simulator = [("Number", "SIMULATOR_SETTINGS", {"SIM_XRES": WIDTH, "SIM_YRES": HEIGHT})]
    modes = [("immediate", ccdsim_immediate, args.frames)]
    if args.simulated_frames > 0:
        modes.append(("simulated", ccdsim_simulated, args.simulated_frames))
    runs = [("indi_simulator_ccd", reference, "CCD Simulator", simulator, args.frames)]
    # With --before, each mode is measured for both builds back to back, so a
    # change in the machine's load meanwhile touches both alike.
    for mode, setup, frames in modes:
        runs.append(("indi_ccdsim_ccd, %s readout" % mode, driver, "ccdsim", setup, frames))
        if args.before:
            runs.append(("before, %s readout" % mode, os.path.abspath(args.before), "ccdsim", setup, frames))
    print("%d x %d frames, %.2f s exposures; CPU ms per frame" % (WIDTH, HEIGHT, args.exposure))
    print("%-36s %7s %8s %8s %8s %8s %7s" % ("driver", "frames", "driver", "host", "server", "total", "wall"))
    totals, drivers = {}, {}
    for label, path, device, setup, frames in runs:
        (drv, hst, srv, wall), lines = measure(path, device, setup, frames, args.exposure, per_thread=args.per_thread)
        totals[label] = drv + hst + srv
        drivers[label] = drv + hst
        print("%-36s %7d %8.2f %8.2f %8.2f %8.2f %7.0f" % (label, frames, drv, hst, srv, drv + hst + srv, wall))
        for line in lines:
            print(line)
    reference = "indi_simulator_ccd"
    for label, _, device, _, _ in runs:
        if device == "ccdsim":
            print("%s: driver (with its module host) %.3f of indi_simulator_ccd's driver; with the server %.3f" %
                  (label, drivers[label] / drivers[reference], totals[label] / totals[reference]))
    if args.before:
        for mode, _, _ in modes:
            now, then = drivers["indi_ccdsim_ccd, %s readout" % mode], drivers["before, %s readout" % mode]
            print("%s readout: driver and module host %.2f ms per frame against %.2f before (%+.2f ms)" %
                  (mode, now, then, now - then))


if __name__ == "__main__":
    main()
