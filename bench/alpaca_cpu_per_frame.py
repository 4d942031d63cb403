#!/usr/bin/env python3
"""Server CPU per full frame: ccdsim-alpaca with the frame as ImageBytes and as
JSON, side by side with indi_ccdsim_ccd plus its module host and indiserver
(measured as bench/indi_cpu_per_frame.py does), same module, frame size,
exposure and immediate readout, one after the other in one run.

Each Alpaca frame is what a client does: StartExposure, ImageReady polled every
--poll-ms, then one ImageArray download. The CPU of the server and of the
module host it started at Connected (all threads, ended ones included) comes
from each process's CPU clock before and after the measured frames, so the
client's own work is not counted; the polls are, as a client needs them. In
INDI's row the server column is the driver, and indiserver has its own.

    bench/alpaca_cpu_per_frame.py build/default/ccdsim-alpaca build/default/indi_ccdsim_ccd [--frames 200]
"""

import argparse
import os
import re
import subprocess
import sys
import time

import requests

# The INDI benchmark beside this one, imported without leaving its bytecode in the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from indi_cpu_per_frame import HEIGHT, WIDTH, children, cpu_seconds, measure  # noqa: E402

WAIT_S = 60


def alpaca_frames(server, module, frames, exposure, accept, poll_s, threads, warmup=3):
    process = subprocess.Popen([server, "--module", module, "--port", "0", "--discovery-port", "0",
                                "--threads", str(threads)],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        port = None
        for line in process.stdout:
            found = re.search(r"listening on http://[0-9.]+:(\d+)", line)
            if found:
                port = int(found.group(1))
                break
        if port is None:
            raise RuntimeError("the server did not start")
        base = "http://127.0.0.1:%d/api/v1/camera/0/" % port
        session = requests.Session()

        def put(member, **data):
            body = session.put(base + member, data=data, timeout=WAIT_S).json()
            if body["ErrorNumber"]:
                raise RuntimeError(body["ErrorMessage"])

        put("connected", Connected="true")
        # Started at Connected and kept while connected: the module host. The
        # one that read the module's description at start has been reaped.
        helpers = children(process.pid)
        if len(helpers) != 1:
            raise RuntimeError("the server runs %d processes, not one module host" % len(helpers))
        host = helpers[0]
        put("readoutmode", ReadoutMode=1)
        headers = {"Accept": accept}

        def take():
            put("startexposure", Duration=exposure, Light="true")
            while not session.get(base + "imageready", timeout=WAIT_S).json()["Value"]:
                time.sleep(poll_s)
            response = session.get(base + "imagearray", headers=headers, timeout=WAIT_S)
            return response

        for _ in range(warmup):
            response = take()
        kind = response.headers["Content-Type"]
        if accept == "application/imagebytes":
            if kind != accept or len(response.content) != 44 + 2 * WIDTH * HEIGHT:
                raise RuntimeError("not a %d x %d ImageBytes frame: %s" % (WIDTH, HEIGHT, kind))
        elif len(response.json()["Value"]) != WIDTH:
            raise RuntimeError("not a %d x %d JSON frame" % (WIDTH, HEIGHT))
        before = cpu_seconds(process.pid), cpu_seconds(host), time.monotonic()
        for _ in range(frames):
            take()
        after = cpu_seconds(process.pid), cpu_seconds(host), time.monotonic()
        if children(process.pid) != helpers:
            raise RuntimeError("the server started or lost a process while measured")
        return [(a - b) / frames * 1000 for a, b in zip(after, before)]
    finally:
        process.terminate()
        process.wait(WAIT_S)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("server", help="ccdsim-alpaca to measure")
    parser.add_argument("driver", help="indi_ccdsim_ccd to compare with")
    parser.add_argument("--module", help="the camera module (default: ccdsim.so beside the server)")
    parser.add_argument("--frames", type=int, default=200)
    parser.add_argument("--json-frames", type=int, default=50)
    parser.add_argument("--exposure", type=float, default=0.01)
    parser.add_argument("--poll-ms", type=float, default=5.0)
    parser.add_argument("--threads", type=int, nargs="+", default=[2], help="the server's HTTP threads, one run each")
    args = parser.parse_args()
    server = os.path.abspath(args.server)
    module = os.path.abspath(args.module or os.path.join(os.path.dirname(server), "ccdsim.so"))
    driver = os.path.abspath(args.driver)

    print("%d x %d frames, %.2f s exposures, immediate readout; CPU ms per frame" % (WIDTH, HEIGHT, args.exposure))
    print("%-40s %6s %8s %8s %8s %8s %6s %7s" %
          ("", "frames", "server", "host", "indisrv", "total", "wall", "x INDI"))
    (indi_driver, indi_host, indi_server, indi_wall), _ = measure(
        driver, "ccdsim", [("Switch", "READOUT_MODE", {"IMMEDIATE": "On"})], args.frames, args.exposure)
    indi = indi_driver + indi_host + indi_server
    print("%-40s %6d %8.2f %8.2f %8.2f %8.2f %6.0f %7d" %
          ("indi_ccdsim_ccd + indiserver", args.frames, indi_driver, indi_host, indi_server, indi, indi_wall, 1))
    poll_s = args.poll_ms / 1000
    for threads in args.threads:
        for label, accept, frames in (("ImageBytes", "application/imagebytes", args.frames),
                                      ("JSON", "application/json", args.json_frames)):
            cpu, host, wall = alpaca_frames(server, module, frames, args.exposure, accept, poll_s, threads)
            label = "ccdsim-alpaca, %s, %d thread%s" % (label, threads, "" if threads == 1 else "s")
            print("%-40s %6d %8.2f %8.2f %8s %8.2f %6.0f %7.3f" %
                  (label, frames, cpu, host, "", cpu + host, wall, (cpu + host) / indi))


if __name__ == "__main__":
    main()
