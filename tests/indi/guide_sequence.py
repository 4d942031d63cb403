#!/usr/bin/env python3
"""A guided sequence driven only through INDI: frames from CCD1, corrections as
timed guide pulses. It calibrates the pulse scale on the star itself, then
holds the brightest star on its lock position.

As a script, against a running indiserver with indi_ccdsim_ccd connected:
    guide_sequence.py --port 7624 --frames 20 [--no-correct]
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from indi_harness import DEVICE, Server, brightest, centroid  # noqa: E402

CALIBRATION_MS = 500
AGGRESSIVENESS = 0.7


def pulse(server, axis_ms):
    """Sends the pulses {'N'|'S'|'E'|'W': ms} at once and waits for both axes to finish."""
    for direction, ms in axis_ms.items():
        if ms <= 0:
            continue
        prop = "TELESCOPE_TIMED_GUIDE_NS" if direction in "NS" else "TELESCOPE_TIMED_GUIDE_WE"
        server.set("-n", "%s.%s.TIMED_GUIDE_%s=%d" % (DEVICE, prop, direction, ms))
    server.wait('"%s.TELESCOPE_TIMED_GUIDE_NS._STATE"!=2 && "%s.TELESCOPE_TIMED_GUIDE_WE._STATE"!=2'
                % (DEVICE, DEVICE))


def position(server, near, seconds):
    pixels, _, _ = server.frame(seconds)
    return np.array(centroid(pixels, near))


def calibrate(server, start, seconds):
    """Pixels moved per ms of East and of North pulse, each measured out and back."""
    columns = []
    here = start
    for out, back in (("E", "W"), ("N", "S")):
        pulse(server, {out: CALIBRATION_MS})
        moved = position(server, here, seconds)
        pulse(server, {back: CALIBRATION_MS})
        returned = position(server, moved, seconds)
        columns.append((moved - here) / CALIBRATION_MS)
        here = returned
    return np.column_stack(columns), here


def guide(server, frames, seconds=0.05, correct=True):
    """Runs the sequence; returns the offsets (dx, dy) from the lock, one per frame."""
    pixels, _, _ = server.frame(seconds)
    here = np.array(centroid(pixels, brightest(pixels)))
    per_ms = None
    if correct:
        per_ms, here = calibrate(server, here, seconds)
    lock = here.copy()
    offsets = []
    for _ in range(frames):
        here = position(server, here, seconds)
        offset = here - lock
        offsets.append(offset)
        if per_ms is None:
            continue
        east_ms, north_ms = np.linalg.solve(per_ms, -AGGRESSIVENESS * offset)
        pulse(server, {"E" if east_ms > 0 else "W": int(round(abs(east_ms))),
                       "N" if north_ms > 0 else "S": int(round(abs(north_ms)))})
    return np.array(offsets)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=7624)
    parser.add_argument("--frames", type=int, default=20)
    parser.add_argument("--exposure", type=float, default=0.05)
    parser.add_argument("--no-correct", action="store_true")
    args = parser.parse_args()
    server = Server.attach(args.port, os.getcwd())
    offsets = guide(server, args.frames, args.exposure, correct=not args.no_correct)
    for i, (dx, dy) in enumerate(offsets, 1):
        print("frame %d: dx %+.2f px, dy %+.2f px" % (i, dx, dy))
    print("RMS %.3f px" % np.sqrt((offsets ** 2).sum(axis=1).mean()))


if __name__ == "__main__":
    main()
