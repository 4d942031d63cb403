#!/usr/bin/env python3
"""Writes the seed corpus: host sessions a camera really sees, encoded in the
fuzzer's input format (call_sequence_fuzzer.cpp). libFuzzer mutates them into
everything else. Usage: fuzz/make_seeds.py [OUTPUT_DIR]"""
import os
import struct
import sys

OPS = ["New", "Delete", "GetDescription", "Open", "Close", "GetSensorSize", "GetSubframe",
       "GetPixelSize", "GetImageBuffer", "StartExposure", "StartFitting", "Abort", "ReadImage",
       "ReadLoop", "SetCooler", "GetCoolerStatus", "GetCapabilities", "GetStatus", "GuideMove",
       "QueryTrue", "SetRunOptions", "NoOperation", "WaitDelay", "QueryFalse", "Advance"]
RAW = 0xFF  # a pick byte of 0x80 or more means: the value follows in full


def op(name, slot=0):
    return bytes([(OPS.index(name) << 1) | slot])


def i32(v):
    return bytes([RAW]) + struct.pack("<i", v)


def i16(v):
    return bytes([RAW]) + struct.pack("<h", v)


def dur(v):
    return bytes([RAW]) + struct.pack("<I", v)


def bit(v):
    return bytes([1 if v else 0])


def u8(v):
    return bytes([v])


def u16(v):
    return struct.pack("<H", v)


def open_(noise, guide, slot=0, null=False):
    return op("Open", slot) + i32(0) + bit(null) + i16(noise) + i32(guide)


def expose(d, x, y, w, h, bx=1, by=1, light=1, slot=0):
    return (op("StartExposure", slot) + dur(d) + i32(x) + i32(y) + i32(w) + i32(h) + i32(bx) +
            i32(by) + i16(light) + i32(0) + i32(0))


def fitting(d, bx, by, x, y, w, h, light=1, slot=0):
    return (op("StartFitting", slot) + dur(d) + u8(bx - 1) + u8(by - 1) + u16(x) + u16(y) +
            u16(w) + u16(h) + i16(light) + i32(0) + i32(0))


def advance_ms(ms):
    if ms < 256:
        return op("Advance") + u8(0) + u8(ms)
    return op("Advance") + u8(1) + u16(ms // 10)


def status(slot=0):
    return op("GetStatus", slot) + bit(False)


def read_loop(limit=30, slot=0):
    return op("ReadLoop", slot) + u8(limit - 1)


def guide(x, y, repeats_byte=0, slot=0):
    return op("GuideMove", slot) + i32(x) + i32(y) + u8(repeats_byte)


def run_options(delay, slot=0, null=False):
    return op("SetRunOptions", slot) + bit(null) + i16(delay)


def describe(slot=0):
    return (op("GetDescription", slot) + bit(False) + op("GetSensorSize", slot) +
            op("GetPixelSize", slot) + i16(1) + op("GetCapabilities", slot) +
            op("GetCoolerStatus", slot) + op("SetCooler", slot) + i16(1) + i16(0) +
            bytes([RAW]) + struct.pack("<d", -10.0) + op("QueryTrue", slot) +
            op("QueryFalse", slot) + op("NoOperation", slot))


def poll_until_idle(duration_ms, slot=0):
    out = status(slot)
    for _ in range(duration_ms // 500 + 6):
        out += advance_ms(500) + status(slot)
    return out


SEEDS = {
    # Describe, connect, one full light frame polled to idle, read out, close.
    "full_light_frame": describe() + open_(1, 3) + expose(150, 0, 0, 768, 512) +
    poll_until_idle(1500) + read_loop() + op("GetImageBuffer") + op("GetSubframe") + bit(False) +
    op("Close") + op("GetImageBuffer"),
    # A dark frame without noise, read with null out-pointers, then read past done.
    "dark_frame_null_outs": open_(0, 0) + expose(0, 100, 100, 100, 100, light=0) +
    advance_ms(1) + status() + b"".join(op("ReadImage") + bit(True) for _ in range(20)) +
    read_loop(5),
    # Still stars: noise and guide errors off, a subframe over each star.
    "still_stars": open_(0, 0) + b"".join(
        expose(0, sx - 30, sy - 30, 60, 60) + read_loop() + read_loop(3)
        for sx, sy in [(256, 128), (512, 128), (384, 256), (256, 384), (512, 384)]),
    # Guiding: small frames around a star, corrections between them.
    "guiding_loop": open_(1, 1) + b"".join(
        expose(100, 352, 224, 64, 64) + advance_ms(1001) + status() + advance_ms(2001) +
        status() + read_loop() + guide(50 * (i % 3 - 1), -30 * (i % 2)) for i in range(6)),
    # Tiny and empty subframes: 1 to 21 pixels, and none.
    "tiny_subframes": open_(1, 3) + b"".join(
        expose(0, 10, 10, w, h) + read_loop(45) for w, h in [(1, 1), (7, 3), (19, 1), (20, 1),
                                                              (21, 1), (39, 1), (40, 1), (0, 0),
                                                              (0, 5)]),
    # Binned and edge subframes that fit, and refusals around them.
    "binning_edges": open_(1, 2) + fitting(0, 2, 2, 0, 0, 384, 256) + read_loop() +
    expose(0, 0, 0, 385, 10, 2, 1) + expose(0, 1, 0, 768, 512) + expose(0, 0, 0, 768, 512, 0, 1) +
    expose(0, 767, 511, 1, 1) + read_loop() + expose(0, 0, 0, 0x40000001, 1, 4, 1) +
    expose(0, -1, 0, 10, 10) + op("GetSubframe") + bit(False),
    # Aborts while exposing and while reading, and exposures over exposures.
    "abort_and_restart": open_(0, 0) + expose(1000, 0, 0, 64, 64) + status() + op("Abort") +
    status() + status() + expose(200, 0, 0, 32, 32, light=0) + advance_ms(2001) + status() +
    op("Abort") + status() + expose(0, 0, 0, 16, 16) + expose(0, 8, 8, 16, 16) + read_loop(),
    # Durations at the ends of uint32 on a clock that jumps far.
    "long_durations": open_(0, 0) + expose(0xFFFFFFFF, 0, 0, 8, 8) + status() +
    op("Advance") + u8(2) + struct.pack("<I", 0xFFFFFFFF) + status() + advance_ms(1) + status() +
    advance_ms(2000) + status() + advance_ms(1) + status() + expose(4294968, 0, 0, 8, 8) +
    op("Abort") + status(),
    # Delay on and off, before and after Open, and a null record keeping it.
    "delay_options": run_options(1) + op("WaitDelay") + i32(0) + open_(0, 0) + run_options(7) +
    op("WaitDelay") + i32(-1) + run_options(0, null=True) + op("WaitDelay") + i32(0) +
    run_options(0) + op("WaitDelay") + i32(0),
    # Option values outside the tables, and a null connect record.
    "odd_options": open_(7, -1) + expose(0, 482, 354, 60, 60) + read_loop() +
    open_(-32768, 4) + expose(0, 0, 0, 64, 64, light=0) + read_loop() +
    open_(0, 0, null=True) + expose(0, 0, 0, 64, 64) + read_loop(),
    # Guide moves at the ends of int32, thousands of times, then frames.
    "guide_extremes": open_(1, 3) + guide(-2**31, -2**31, 255) + guide(2**31 - 1, 2**31 - 1, 255) +
    expose(0, 0, 0, 768, 512) + read_loop() + guide(-2**31, 2**31 - 1, 255) +
    expose(0, 200, 100, 100, 100) + read_loop(),
    # Everything on a closed camera, and after Close during a readout.
    "closed_camera": op("ReadImage") + bit(False) + run_options(1) + expose(0, 0, 0, 10, 10) +
    status() + op("GetImageBuffer") + op("Close") + open_(1, 3) + expose(0, 0, 0, 200, 200) +
    read_loop(5) + op("Close") + read_loop(3) + op("GetImageBuffer") + status() + open_(1, 3) +
    read_loop(3),
    # Two objects interleaved; one destroyed while open and made again.
    "two_objects": open_(1, 1, slot=0) + open_(0, 0, slot=1) + expose(100, 0, 0, 128, 128, slot=0) +
    expose(0, 448, 320, 128, 128, slot=1) + read_loop(slot=1) + advance_ms(1001) + status(0) +
    status(1) + op("Delete", 0) + op("ReadImage", 0) + bit(False) + op("New", 0) +
    open_(1, 2, slot=0) + expose(0, 0, 0, 50, 50, slot=0) + read_loop(slot=0) +
    op("Delete", 1) + op("Delete", 1) + op("New", 1) + read_loop(slot=1),
    # Reconnecting in the middle of everything.
    "reopen_midway": open_(1, 3) + expose(300, 0, 0, 400, 300) + read_loop(7) + open_(1, 3) +
    op("GetSubframe") + bit(False) + status() + read_loop(3) + expose(0, 0, 0, 400, 300) +
    read_loop(),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
