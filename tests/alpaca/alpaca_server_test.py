#!/usr/bin/env python3
"""ccdsim-alpaca end to end, with our own Alpaca client over HTTP and UDP.
Run one group: alpaca_server_test.py Transport (paths come from the environment).
The groups marked "core" also run against the Windows builds under Wine."""

import datetime
import json
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import numpy as np
import requests

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from alpaca_harness import (  # noqa: E402
    ACTION_NOT_IMPLEMENTED, CAMERA_ERROR, CAMERA_EXPOSING, CAMERA_IDLE, CAMERA_READING, INVALID_OPERATION,
    INVALID_VALUE, NOT_CONNECTED, NOT_IMPLEMENTED, POLL_S, WINE, AlpacaError, Server, WAIT_S, discover, free_port,
    run_prefix)

MODULE = os.environ["CCDSIM_TEST_MODULE"]
CCDHOST = os.environ.get("CCDSIM_CCDHOST", "")
# The module ccdhost loads: the native one when the server runs a Windows build.
CCDHOST_MODULE = os.environ.get("CCDSIM_CCDHOST_MODULE", MODULE)
# A Windows build compares with the native ccdhost; a cross build's runs under its emulator.
CCDHOST_PREFIX = [] if WINE else run_prefix()
WIDTH, HEIGHT = 768, 512
# ccdsim's brightest star (column, row), and its guide scale: 0.02 px per unit in x, 0.01 in y.
BRIGHTEST = (512, 384)
PX_PER_UNIT = (0.02, 0.01)
# The exit status of a command-line value refused by its check (CLI11's).
CLI_REFUSED = 105
JSON_TYPES = ("application/json", "application/json; charset=utf-8")


def centroid(pixels, near, half=8):
    x0, y0 = int(round(near[0])), int(round(near[1]))
    box = pixels[y0 - half:y0 + half + 1, x0 - half:x0 + half + 1].astype(float)
    edge = np.concatenate([box[0], box[-1], box[:, 0], box[:, -1]])
    weights = np.clip(box - np.median(edge), 0, None)
    weights[weights < 0.1 * weights.max()] = 0
    ys, xs = np.mgrid[y0 - half:y0 + half + 1, x0 - half:x0 + half + 1]
    return np.array([(weights * xs).sum() / weights.sum(), (weights * ys).sum() / weights.sum()])


class ServerTest(unittest.TestCase):
    args = ()

    def setUp(self):
        self.server = Server(*self.args)
        self.addCleanup(self.server.stop_cleanly)
        self.client = self.server.client()


# (name, method, path, query or form, expected HTTP status, expected ErrorNumber or None for a 400,
#  expected echoed ClientTransactionID or None)
DISCONNECTED_CASES = [
    ("version before connecting", "GET", "interfaceversion", {"ClientTransactionID": "5"}, 200, 0, 5),
    ("GET keys in any case", "GET", "interfaceversion", {"clienttransactionid": "7", "CLIENTID": "3"}, 200, 0, 7),
    ("extra parameters ignored", "GET", "description", {"ExtraParameter": "ExtraValue"}, 200, 0, 0),
    ("connecting while disconnected", "GET", "connecting", {}, 200, 0, 0),
    ("supported actions", "GET", "supportedactions", {}, 200, 0, 0),
    ("camera member disconnected", "GET", "camerastate", {"ClientTransactionID": "9"}, 200, NOT_CONNECTED, 9),
    ("constant member disconnected", "GET", "canpulseguide", {}, 200, NOT_CONNECTED, 0),
    ("write disconnected", "PUT", "binx", {"BinX": "1"}, 200, NOT_CONNECTED, 0),
    ("malformed write disconnected", "PUT", "binx", {"BinX": "x"}, 400, None, None),
    ("malformed exposure disconnected", "PUT", "startexposure", {"Duration": "x", "Light": "true"}, 400, None, None),
    ("upper-case device type", "GET", "/api/v1/CAMERA/0/description", {}, 400, None, None),
    ("unknown device type", "GET", "/api/v1/baddevicetype/0/description", {}, 400, None, None),
    ("negative device number", "GET", "/api/v1/camera/-1/description", {}, 400, None, None),
    ("unknown device number", "GET", "/api/v1/camera/99999/description", {}, 400, None, None),
    ("second device", "GET", "/api/v1/camera/1/description", {}, 400, None, None),
    ("letter device number", "GET", "/api/v1/camera/A/description", {}, 400, None, None),
    ("unknown member", "GET", "descrip", {}, 400, None, None),
    ("member of another type", "GET", "canslew", {}, 400, None, None),
    ("upper-case member", "GET", "Description", {}, 400, None, None),
    ("GET of a method", "GET", "startexposure", {}, 400, None, None),
    ("PUT of a read-only member", "PUT", "camerastate", {}, 400, None, None),
    ("POST", "POST", "connected", {"Connected": "true"}, 400, None, None),
    ("negative ClientID", "GET", "description", {"ClientID": "-12345"}, 400, None, None),
    ("non-numeric ClientTransactionID", "GET", "description", {"ClientTransactionID": "NASDAQ"}, 400, None, None),
    ("ClientTransactionID past 32 bits", "GET", "description", {"ClientTransactionID": "4294967296"}, 400, None,
     None),
    ("empty ClientTransactionID", "GET", "description", {"ClientTransactionID": ""}, 400, None, None),
    ("largest ClientTransactionID", "GET", "description", {"ClientTransactionID": "4294967295"}, 200, 0,
     4294967295),
    ("boolean not a boolean", "PUT", "connected", {"Connected": "123456"}, 400, None, None),
    ("PUT key in the wrong case", "PUT", "connected", {"connected": "false"}, 400, None, None),
    ("PUT with no body", "PUT", "connected", None, 400, None, None),
    ("mis-cased form ID ignored", "PUT", "connected", {"Connected": "False", "clienttransactionid": "7"}, 200, 0, 0),
    ("reordered form fields", "PUT", "connected", {"ClientTransactionID": "11", "Connected": "false",
                                                    "ClientID": "2"}, 200, 0, 11),
    ("command not implemented", "PUT", "commandblind", {"Command": "x", "Raw": "false"}, 200, NOT_IMPLEMENTED, 0),
    ("unknown action", "PUT", "action", {"Action": "Nope", "Parameters": ""}, 200, ACTION_NOT_IMPLEMENTED, 0),
    ("management versions", "GET", "/management/apiversions", {"ClientTransactionID": "3"}, 200, 0, 3),
    ("unknown management path", "GET", "/management/v1/nothing", {}, 400, None, None),
]

CONNECTED_CASES = [
    ("bin 1", "PUT", "binx", {"BinX": "1"}, 200, 0, 0),
    ("bin key in the wrong case", "PUT", "binx", {"binx": "1"}, 400, None, None),
    ("bin not a number", "PUT", "binx", {"BinX": "asduio6fghZZ"}, 400, None, None),
    ("bin as a decimal", "PUT", "binx", {"BinX": "1.5"}, 400, None, None),
    ("NumX past the sensor is kept", "PUT", "numx", {"NumX": str(WIDTH + 1)}, 200, 0, 0),
    ("NumX back", "PUT", "numx", {"NumX": str(WIDTH)}, 200, 0, 0),
    ("gain not implemented", "GET", "gain", {}, 200, NOT_IMPLEMENTED, 0),
    ("gain write not implemented", "PUT", "gain", {"Gain": "1"}, 200, NOT_IMPLEMENTED, 0),
    ("gain write malformed", "PUT", "gain", {"Gain": "zz"}, 400, None, None),
    ("gain write mis-cased", "PUT", "gain", {"gain": "1"}, 400, None, None),
    ("bayer offset of a monochrome sensor", "GET", "bayeroffsetx", {}, 200, NOT_IMPLEMENTED, 0),
    ("cooler", "GET", "cooleron", {}, 200, NOT_IMPLEMENTED, 0),
    ("set point write", "PUT", "setccdtemperature", {"SetCCDTemperature": "-10"}, 200, NOT_IMPLEMENTED, 0),
    ("stop on a camera that cannot", "PUT", "stopexposure", {}, 200, NOT_IMPLEMENTED, 0),
    ("no image yet", "GET", "imagearray", {}, 200, INVALID_OPERATION, 0),
    ("no last exposure yet", "GET", "lastexposureduration", {}, 200, INVALID_OPERATION, 0),
    ("no last start yet", "GET", "lastexposurestarttime", {}, 200, INVALID_OPERATION, 0),
    ("duration not a number", "PUT", "startexposure", {"Duration": "abc", "Light": "true"}, 400, None, None),
    ("light key mis-cased", "PUT", "startexposure", {"Duration": "1", "light": "true"}, 400, None, None),
    ("direction by name", "PUT", "pulseguide", {"Direction": "N", "Duration": "10"}, 400, None, None),
    ("percent while idle", "GET", "percentcompleted", {}, 200, 0, 0),
]


# Every number a client can PUT: (member, its parameter, the other parameters it needs, kind).
NUMBERS = [
    ("binx", "BinX", {}, int),
    ("biny", "BinY", {}, int),
    ("startx", "StartX", {}, int),
    ("starty", "StartY", {}, int),
    ("numx", "NumX", {}, int),
    ("numy", "NumY", {}, int),
    ("readoutmode", "ReadoutMode", {}, int),
    ("gain", "Gain", {}, int),
    ("offset", "Offset", {}, int),
    ("pulseguide", "Direction", {"Duration": "10"}, int),
    ("pulseguide", "Duration", {"Direction": "0"}, int),
    ("startexposure", "Duration", {"Light": "true"}, float),
    ("setccdtemperature", "SetCCDTemperature", {}, float),
    ("subexposureduration", "SubExposureDuration", {}, float),
]
# What each kind makes of a text: a number no member can use is the Alpaca error,
# as a .NET server's own parser would have passed it on; one that is not a
# number of the kind at all is a 400.
TEXTS = {
    float: [("nan", INVALID_VALUE), ("NaN", INVALID_VALUE), ("-nan", INVALID_VALUE), ("inf", INVALID_VALUE),
            ("-inf", INVALID_VALUE), ("Infinity", INVALID_VALUE), ("-Infinity", INVALID_VALUE),
            ("1e999", INVALID_VALUE), ("-1e999", INVALID_VALUE), ("1e-999", INVALID_VALUE),
            ("0x10", 400), ("", 400), ("1e", 400), (" 1", 400)],
    int: [("nan", 400), ("inf", 400), ("-inf", 400), ("1.5", 400), ("1e3", 400), ("0x10", 400), ("", 400),
          ("2147483648", INVALID_VALUE), ("-2147483649", INVALID_VALUE), ("99999999999999999999", INVALID_VALUE)],
}
# Numbers of the right kind outside what the member takes. Subframes are
# checked as a whole by StartExposure (Exposures covers them).
OUT_OF_RANGE = [
    ("binx", "BinX", {}, "2"),
    ("biny", "BinY", {}, "0"),
    ("readoutmode", "ReadoutMode", {}, "2"),
    ("readoutmode", "ReadoutMode", {}, "-1"),
    ("pulseguide", "Direction", {"Duration": "10"}, "7"),
    ("pulseguide", "Direction", {"Duration": "10"}, "-1"),
    ("pulseguide", "Duration", {"Direction": "0"}, "-5"),
    ("pulseguide", "Duration", {"Direction": "0"}, "60001"),
    ("pulseguide", "Duration", {"Direction": "0"}, "2147483647"),
    ("startexposure", "Duration", {"Light": "true"}, "-1"),
    ("startexposure", "Duration", {"Light": "true"}, "-0.01"),
    ("startexposure", "Duration", {"Light": "true"}, "42949673"),
    ("startexposure", "Duration", {"Light": "true"}, "1e300"),
    # Below a light frame's minimum, as .NET writes it.
    ("startexposure", "Duration", {"Light": "True"}, "1E-05"),
]
# (member, parameter, form, the text sent, HTTP status, ErrorNumber when 200)
NUMBER_CASES = (
    [(member, key, dict(others, **{key: text}), text, 400 if error == 400 else 200, error)
     for member, key, others, kind in NUMBERS for text, error in TEXTS[kind]] +
    [(member, key, dict(others, **{key: text}), text, 200, INVALID_VALUE)
     for member, key, others, text in OUT_OF_RANGE])


class Transport(ServerTest):
    """core: the checklist's transport rules, as a table of requests."""

    def run_cases(self, cases):
        last_server_id = 0
        for name, method, path, params, status, error, echoed in cases:
            with self.subTest(name):
                url = path if path.startswith("/") else "/api/v1/camera/0/" + path
                if method == "GET":
                    response = self.client.raw_get(url, params=params,
                                                   headers={"Accept": "application/imagebytes, application/json"})
                else:
                    response = self.client.session.request(method, self.client.base + url, data=params,
                                                           timeout=WAIT_S)
                self.assertEqual(response.status_code, status, response.text)
                if status != 200:
                    continue
                self.assertIn(response.headers["Content-Type"], JSON_TYPES)
                body = response.json()
                self.assertEqual(body["ErrorNumber"], error, body)
                self.assertEqual(body["ClientTransactionID"], echoed)
                self.assertGreater(body["ServerTransactionID"], last_server_id)
                last_server_id = body["ServerTransactionID"]
                self.assertEqual(body["ErrorMessage"] == "", error == 0, body)
                self.assertNotIn("ClientID", body)
                if method == "GET" and not path.startswith("/management"):
                    self.assertIn("Value", body)

    def test_disconnected_rules(self):
        self.run_cases(DISCONNECTED_CASES)

    def test_connected_rules(self):
        self.client.connect()
        self.run_cases(CONNECTED_CASES)

    def test_every_number_is_checked(self):
        c = self.client.connect()
        for member, key, form, text, status, error in NUMBER_CASES:
            with self.subTest(member=member, key=key, text=text):
                response = c.raw_put("/api/v1/camera/0/" + member, data=form)
                self.assertEqual(response.status_code, status, response.text)
                if status == 200:
                    body = response.json()
                    self.assertEqual(body["ErrorNumber"], error, body)
                    message = body["ErrorMessage"]
                else:
                    message = response.text
                # The message names the parameter and the value, as sent or as read (1E-05 as 1e-05).
                self.assertIn(key, message)
                read = "%.10g" % float(text) if error == INVALID_VALUE and math.isfinite(float(text)) else text
                self.assertTrue(text.strip() in message or read in message, message)
        # None of them reached the module: no exposure, no pulse, the subframe as it was.
        self.assertEqual(c.get("camerastate"), CAMERA_IDLE)
        self.assertFalse(c.get("imageready"))
        self.assertFalse(c.get("ispulseguiding"))
        self.assertEqual([c.get(m) for m in ("startx", "starty", "numx", "numy")], [0, 0, WIDTH, HEIGHT])
        self.assertEqual((c.get("binx"), c.get("readoutmode")), (1, 0))

    def test_values_have_their_types(self):
        c = self.client.connect()
        integers = ["cameraxsize", "cameraysize", "camerastate", "maxadu", "maxbinx", "maxbiny", "binx", "biny",
                    "numx", "numy", "startx", "starty", "readoutmode", "sensortype", "percentcompleted",
                    "interfaceversion"]
        for member in integers:
            with self.subTest(member):
                self.assertIs(type(c.get(member)), int)
        for member in ["exposuremin", "exposuremax", "exposureresolution", "pixelsizex", "pixelsizey"]:
            with self.subTest(member):
                self.assertIs(type(c.get(member)), float)
        for member in ["canabortexposure", "canasymmetricbin", "canfastreadout", "cangetcoolerpower",
                       "canpulseguide", "cansetccdtemperature", "canstopexposure", "hasshutter", "imageready",
                       "ispulseguiding", "connected", "connecting"]:
            with self.subTest(member):
                self.assertIs(type(c.get(member)), bool)
        self.assertEqual((c.get("cameraxsize"), c.get("cameraysize")), (WIDTH, HEIGHT))
        self.assertEqual((c.get("exposuremin"), c.get("exposureresolution")), (0.01, 0.01))
        self.assertEqual(c.get("readoutmodes"), ["Simulated", "Immediate"])
        self.assertEqual(c.get("interfaceversion"), 4)
        self.assertLessEqual(len(c.get("description")), 68)
        self.assertRegex(c.get("driverversion"), r"^\d+\.\d+$")
        state = c.get("devicestate")
        self.assertEqual([item["Name"] for item in state],
                         ["CameraState", "ImageReady", "IsPulseGuiding", "PercentCompleted", "TimeStamp"])
        self.assertRegex(state[-1]["Value"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

    def test_server_transaction_ids_rise(self):
        ids = [self.client.raw_get("/api/v1/camera/0/connected").json()["ServerTransactionID"] for _ in range(5)]
        self.assertEqual(ids, sorted(ids))
        self.assertEqual(len(set(ids)), 5)
        self.assertGreaterEqual(ids[0], 1)

    def test_management(self):
        versions = self.client.raw_get("/management/apiversions").json()
        self.assertEqual(versions["Value"], [1])
        description = self.client.raw_get("/management/v1/description").json()["Value"]
        self.assertEqual(sorted(description), ["Location", "Manufacturer", "ManufacturerVersion", "ServerName"])
        self.assertTrue(description["Manufacturer"] and description["ManufacturerVersion"])
        devices = self.client.raw_get("/management/v1/configureddevices").json()["Value"]
        self.assertEqual(len(devices), 1)
        self.assertEqual((devices[0]["DeviceType"], devices[0]["DeviceNumber"]), ("Camera", 0))
        self.assertRegex(devices[0]["UniqueID"], r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")


class Exposures(ServerTest):
    """core: the exposure state machine, following the module's phases."""

    def setUp(self):
        super().setUp()
        self.client.connect()

    def test_simulated_readout_goes_exposing_reading_idle(self):
        c = self.client
        before = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        c.put("startexposure", Duration=0.5, Light=True)
        after = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        # Asynchronous: the reply comes while the module is still exposing.
        self.assertFalse(c.get("imageready"))
        self.assertIn(c.get("camerastate"), (CAMERA_EXPOSING, CAMERA_READING))
        with self.assertRaises(AlpacaError) as busy:
            c.put("startexposure", Duration=0.5, Light=True)
        self.assertEqual(busy.exception.number, INVALID_OPERATION)
        c.wait(lambda: c.get("camerastate") == CAMERA_READING, "the module's reading phase")
        self.assertFalse(c.get("imageready"))
        c.wait(lambda: c.get("camerastate") == CAMERA_IDLE, "idle")
        self.assertTrue(c.get("imageready"))
        self.assertEqual(c.get("percentcompleted"), 100)
        self.assertEqual(c.get("lastexposureduration"), 0.5)
        start = c.get("lastexposurestarttime")
        self.assertRegex(start, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}$")
        started = datetime.datetime.fromisoformat(start)
        slack = datetime.timedelta(milliseconds=1)
        self.assertTrue(before - slack <= started <= after + slack, (before, started, after))

    def test_abort_discards_the_exposure(self):
        c = self.client
        c.put("startexposure", Duration=30, Light=True)
        self.assertEqual(c.get("camerastate"), CAMERA_EXPOSING)
        c.put("abortexposure")
        self.assertEqual(c.get("camerastate"), CAMERA_IDLE)
        self.assertFalse(c.get("imageready"))
        with self.assertRaises(AlpacaError) as none:
            c.get("imagearray")
        self.assertEqual(none.exception.number, INVALID_OPERATION)
        # The next one runs, and the aborted one's frame never shows up as it.
        c.put("readoutmode", ReadoutMode=1)
        c.expose(0.01)
        self.assertEqual(c.get("lastexposureduration"), 0.01)
        c.put("abortexposure")  # idle: nothing to abort, and no error
        self.assertTrue(c.get("imageready"))

    def test_bad_subframes_are_refused_and_leave_the_camera_idle(self):
        c = self.client
        # (StartX, StartY, NumX, NumY), as the conformance checker sends them and a few more.
        cases = [(0, 0, WIDTH + 1, HEIGHT), (0, 0, WIDTH, HEIGHT + 1), (WIDTH + 1, 0, WIDTH, HEIGHT),
                 (0, HEIGHT + 1, WIDTH, HEIGHT), (1, 0, WIDTH, HEIGHT), (-1, 0, 10, 10), (0, 0, 0, 10),
                 (0, 0, 10, -3), (2147483647, 0, 2147483647, 10)]
        for start_x, start_y, num_x, num_y in cases:
            with self.subTest(start=(start_x, start_y), size=(num_x, num_y)):
                c.put("startx", StartX=start_x)
                c.put("starty", StartY=start_y)
                c.put("numx", NumX=num_x)
                c.put("numy", NumY=num_y)
                with self.assertRaises(AlpacaError) as refused:
                    c.put("startexposure", Duration=0.1, Light=True)
                self.assertEqual(refused.exception.number, INVALID_VALUE)
                self.assertEqual(c.get("camerastate"), CAMERA_IDLE)

    def test_dark_frame_of_no_duration(self):
        c = self.client
        c.put("readoutmode", ReadoutMode=1)
        c.expose(0, light=False)
        self.assertEqual(c.get("lastexposureduration"), 0.0)

    def test_connecting_again_forgets_the_last_session(self):
        c = self.client
        c.put("readoutmode", ReadoutMode=1)
        c.expose(0.01)
        c.put("connected", Connected="false")
        self.assertFalse(c.get("connected"))
        c.put("connected", Connected="true")
        self.assertFalse(c.get("imageready"))
        for member in ("lastexposureduration", "imagearray"):
            with self.subTest(member), self.assertRaises(AlpacaError) as first_use:
                c.get(member)
            self.assertEqual(first_use.exception.number, INVALID_OPERATION)

    def test_connect_and_disconnect_are_asynchronous_and_idempotent(self):
        c = self.client
        for _ in range(12):
            c.put("disconnect")
        c.wait(lambda: not c.get("connecting"), "disconnect to finish")
        self.assertFalse(c.get("connected"))
        for _ in range(12):
            c.put("connect")
        c.wait(lambda: not c.get("connecting"), "connect to finish")
        self.assertTrue(c.get("connected"))
        self.assertEqual(c.get("cameraxsize"), WIDTH)


class Frames(ServerTest):
    """core: the pixels, as ImageBytes and JSON, against ccdhost's FITS."""

    def setUp(self):
        super().setUp()
        self.client.connect()

    def test_imagebytes_header_and_json_agree(self):
        c = self.client
        c.put("readoutmode", ReadoutMode=1)
        c.expose(0.01)
        header, pixels = c.image_bytes()
        self.assertEqual(header[:2], (1, 0))
        self.assertEqual(header[4:], (44, 2, 8, 2, WIDTH, HEIGHT, 0))
        self.assertGreater(header[3], 0)
        body, from_json = c.image_json()
        self.assertEqual((body["Type"], body["Rank"]), (2, 2))
        self.assertEqual(len(body["Value"]), WIDTH)
        self.assertEqual(len(body["Value"][0]), HEIGHT)
        np.testing.assert_array_equal(from_json, pixels)
        _, variant = c.image_bytes("imagearrayvariant")
        np.testing.assert_array_equal(variant, pixels)
        # Reading does not use the frame up.
        np.testing.assert_array_equal(c.image_bytes()[1], pixels)
        self.assertEqual(tuple(np.unravel_index(np.argmax(pixels), pixels.shape)), BRIGHTEST[::-1])

    def test_imagebytes_echoes_the_transaction(self):
        c = self.client
        c.put("readoutmode", ReadoutMode=1)
        c.expose(0.01)
        response = c.raw_get("/api/v1/camera/0/imagearray", params={"ClientTransactionID": "77"},
                             headers={"Accept": "application/imagebytes"})
        self.assertEqual(response.headers["Content-Type"], "application/imagebytes")
        self.assertEqual(len(response.content), 44 + 2 * WIDTH * HEIGHT)
        self.assertEqual(int.from_bytes(response.content[8:12], "little"), 77)

    def test_subframe_is_the_crop_of_the_full_frame(self):
        c = self.client
        c.put("readoutmode", ReadoutMode=1)
        c.expose(0.01)
        full = c.image_bytes()[1]
        x, y, w, h = 480, 350, 64, 40
        c.put("startx", StartX=x)
        c.put("starty", StartY=y)
        c.put("numx", NumX=w)
        c.put("numy", NumY=h)
        c.expose(0.01)
        header, sub = c.image_bytes()
        self.assertEqual(header[8:10], (w, h))
        np.testing.assert_array_equal(sub, full[y:y + h, x:x + w])

    @unittest.skipUnless(CCDHOST, "ccdhost not built")
    def test_default_frame_equals_ccdhosts_fits(self):
        from astropy.io import fits
        c = self.client
        # The module's defaults on both sides: first choice of every connect
        # option, no run option sent, the simulated readout.
        c.expose(0.01)
        _, pixels = c.image_bytes()
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "frame.fits")
            subprocess.run(CCDHOST_PREFIX + [CCDHOST, "expose", "--module", CCDHOST_MODULE, "--duration", "0.01", "--out", path], check=True,
                           stdout=subprocess.DEVNULL, timeout=WAIT_S)
            reference = fits.getdata(path)
        self.assertEqual(reference.shape, (HEIGHT, WIDTH))
        np.testing.assert_array_equal(pixels, reference)


class Guiding(ServerTest):
    """core: pulses move the star, as in the INDI driver: rate x ms units."""

    def setUp(self):
        super().setUp()
        self.client.connect()
        self.client.put("readoutmode", ReadoutMode=1)

    def star(self, near):
        self.client.expose(0.01)
        return centroid(self.client.image_bytes()[1], near)

    def pulse(self, direction, ms):
        c = self.client
        c.put("pulseguide", Direction=direction, Duration=ms)
        # Busy from the reply on, until the pulse has run.
        self.assertTrue(c.get("ispulseguiding"))
        c.wait(lambda: not c.get("ispulseguiding"), "the pulse to end")

    def test_pulses_move_the_star(self):
        north, south, east, west = 0, 1, 2, 3
        expected = self.star(BRIGHTEST)
        for direction, ms, units in ((west, 500, (-500, 0)), (north, 500, (0, 500)), (south, 300, (0, -300)),
                                     (east, 250, (250, 0))):
            with self.subTest(direction=direction):
                self.pulse(direction, ms)
                expected = expected + np.array(units) * PX_PER_UNIT
                np.testing.assert_allclose(self.star(expected), expected, atol=0.05)


class GuideRate(ServerTest):
    args = ("--guide-rate", "2.5")

    def test_rate_scales_the_move(self):
        c = self.client.connect()
        c.put("readoutmode", ReadoutMode=1)
        c.expose(0.01)
        start = centroid(c.image_bytes()[1], BRIGHTEST)
        c.put("pulseguide", Direction=2, Duration=100)
        c.wait(lambda: not c.get("ispulseguiding"), "the pulse to end")
        c.expose(0.01)
        expected = start + np.array((250 * PX_PER_UNIT[0], 0))
        np.testing.assert_allclose(centroid(c.image_bytes()[1], expected), expected, atol=0.05)


class Clients(ServerTest):
    """core: eight clients polling through an exposure see one consistent camera."""

    def test_eight_clients_poll_during_an_exposure(self):
        self.client.connect()
        self.client.put("startexposure", Duration=0.5, Light=True)
        order = {CAMERA_EXPOSING: 0, CAMERA_READING: 1, CAMERA_IDLE: 2}
        results = [None] * 8

        def poll(index):
            client = self.server.client()
            seen, ids = [], []
            try:
                while True:
                    response = client.raw_get("/api/v1/camera/0/devicestate")
                    body = response.json()
                    ids.append(body["ServerTransactionID"])
                    if body["ErrorNumber"] != 0:
                        raise AssertionError(body)
                    state = {item["Name"]: item["Value"] for item in body["Value"]}
                    seen.append((state["CameraState"], state["ImageReady"]))
                    if state["ImageReady"]:
                        break
                    time.sleep(POLL_S / 5)
                header, pixels = client.image_bytes()
                results[index] = (seen, ids, pixels, None)
            except Exception as error:  # reported by the main thread
                results[index] = (seen, ids, None, error)

        threads = [threading.Thread(target=poll, args=(i,)) for i in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(WAIT_S)
        all_ids = []
        for index, (seen, ids, pixels, error) in enumerate(results):
            with self.subTest(client=index):
                self.assertIsNone(error)
                ranks = [order[state] for state, _ in seen]
                self.assertEqual(ranks, sorted(ranks), "the camera went back a phase")
                # Ready only once idle, and idle at the end with the image.
                self.assertTrue(all(state == CAMERA_IDLE for state, ready in seen if ready))
                self.assertEqual(seen[-1], (CAMERA_IDLE, True))
                np.testing.assert_array_equal(pixels, results[0][2])
                all_ids += ids
        self.assertEqual(len(all_ids), len(set(all_ids)), "a ServerTransactionID was given twice")


class Discovery(unittest.TestCase):
    """core: the UDP responder on a test port, and one server per HTTP port."""

    def test_discovery_answers_with_the_http_port(self):
        port = free_port(socket.SOCK_DGRAM)
        server = Server(discovery_port=port)
        self.addCleanup(server.stop_cleanly)
        # Something else first: only the discovery message gets an answer.
        self.assertIsNone(discover(port, timeout=0.5, message=b"hello"))
        answer = discover(port, timeout=WAIT_S)
        self.assertIsNotNone(answer)
        data, sender = answer
        self.assertEqual(data, b'{"AlpacaPort":%d}' % server.port)
        self.assertEqual(json.loads(data), {"AlpacaPort": server.port})

    def test_a_second_server_on_the_same_port_fails(self):
        first = Server()
        self.addCleanup(first.stop_cleanly)
        second = Server(port=first.port, wait=False)
        self.assertEqual(second.process.wait(WAIT_S), 1)
        second.reader.join(5)
        self.assertIn("cannot listen on 127.0.0.1:%d" % first.port, second.output())
        # The first one still answers every request.
        self.assertEqual(first.client().get("interfaceversion"), 4)


class Module(unittest.TestCase):
    """Module paths, options on the command line, the setup form and Action."""

    def serve(self, *args, **kwargs):
        server = Server(*args, **kwargs)
        self.addCleanup(server.stop_cleanly)
        return server, server.client()

    def test_a_module_that_does_not_load_leaves_the_server_up(self):
        with tempfile.TemporaryDirectory() as folder:
            text = os.path.join(folder, "not-a-module.so")
            with open(text, "w") as f:
                f.write("plain text\n")
            missing = os.path.join(folder, "missing.so")
            for path in (missing, text):
                with self.subTest(path=path):
                    server, c = self.serve(module=path)
                    self.assertIn("not loaded", server.output())
                    with self.assertRaises(AlpacaError) as failed:
                        c.put("connect")
                    self.assertIn(path, failed.exception.message)
                    self.assertFalse(c.get("connected"))
                    self.assertEqual(c.get("interfaceversion"), 4)
                    page = c.raw_get("/setup/v1/camera/0/setup")
                    self.assertEqual(page.status_code, 200)
                    self.assertIn(path, page.text)

    def test_options_on_the_command_line(self):
        cases = [(("--guide-rate", "nan"), CLI_REFUSED, "--guide-rate: Value nan is not a finite number"),
                 (("--guide-rate", "-inf"), CLI_REFUSED, "--guide-rate: Value -inf is not a finite number"),
                 (("--guide-rate", "1001"), CLI_REFUSED, "--guide-rate: Value 1001 not in range"),
                 (("--option", "Noise=nope"), 3, "has no choice 'nope' (choices: Off, Simulate)"),
                 (("--option", "Colour=Red"), 3, "no option 'Colour'"),
                 (("--option", "Noise"), 3, "not LABEL=CHOICE")]
        for args, status, message in cases:
            with self.subTest(args=args):
                server = Server(*args, wait=False)
                self.assertEqual(server.process.wait(WAIT_S), status)
                server.reader.join(5)
                self.assertIn(message, server.output())
        server = Server("--option", "Noise=Simulate", module="/nonexistent/ccdsim.so", wait=False)
        self.assertEqual(server.process.wait(WAIT_S), 2)
        server, c = self.serve("--option", "noise=SIMULATE")
        c.connect()
        c.put("readoutmode", ReadoutMode=1)
        c.expose(0.01)
        pixels = c.image_bytes()[1]
        self.assertGreater(np.count_nonzero(pixels), pixels.size // 2)

    def test_setup_form_applies_at_the_next_connect(self):
        server, c = self.serve()
        page = c.raw_get("/setup/v1/camera/0/setup")
        self.assertEqual(page.headers["Content-Type"].split(";")[0], "text/html")
        for name in ("Noise", "Guide Errors", "Delay"):
            self.assertIn('name="%s"' % name, page.text)
        c.connect()
        posted = c.session.post(c.base + "/setup/v1/camera/0/setup", data={"Noise": "Simulate"}, timeout=WAIT_S)
        self.assertIn("apply at the next connect", posted.text)
        self.assertIn("<option selected>Simulate</option>", posted.text)
        c.put("readoutmode", ReadoutMode=1)
        c.expose(0.01)
        self.assertLess(np.count_nonzero(c.image_bytes()[1]), WIDTH * HEIGHT // 2)
        c.put("connected", Connected="false")
        c.connect()
        c.put("readoutmode", ReadoutMode=1)
        c.expose(0.01)
        self.assertGreater(np.count_nonzero(c.image_bytes()[1]), WIDTH * HEIGHT // 2)
        refused = c.session.post(c.base + "/setup/v1/camera/0/setup", data={"Noise": "Loud"}, timeout=WAIT_S)
        self.assertIn("has no choice", refused.text)
        self.assertEqual(c.raw_get("/setup/v1/camera/7/setup").status_code, 403)

    def test_actions_list_and_choose_options(self):
        server, c = self.serve()
        actions = c.get("supportedactions")
        self.assertEqual(actions, ["ModuleOptions", "SetModuleOption"])
        options = json.loads(self.action(c, "ModuleOptions"))
        self.assertEqual([(o["Name"], o["Kind"], o["Chosen"]) for o in options],
                         [("Noise", "connect", "Off"), ("Guide Errors", "connect", "Off"), ("Delay", "run", "On")])
        self.action(c, "SetModuleOption", "Guide Errors=random")
        options = json.loads(self.action(c, "ModuleOptions"))
        self.assertEqual(options[1]["Chosen"], "Random")
        for parameters in ("Guide Errors", "Guide Errors=Loud"):
            with self.subTest(parameters), self.assertRaises(AlpacaError) as refused:
                self.action(c, "SetModuleOption", parameters)
            self.assertEqual(refused.exception.number, INVALID_VALUE)

    def action(self, c, name, parameters=None):
        data = {"Action": name}
        if parameters is not None:
            data["Parameters"] = parameters
        response = c.raw_put("/api/v1/camera/0/action", data=data).json()
        if response["ErrorNumber"]:
            raise AlpacaError(response["ErrorNumber"], response["ErrorMessage"])
        return response["Value"]

    def test_unique_id_follows_the_module_path(self):
        def unique_id(module):
            server = Server(module=module)
            try:
                return server.client().raw_get("/management/v1/configureddevices").json()["Value"][0]["UniqueID"]
            finally:
                server.stop_cleanly()

        first = unique_id(MODULE)
        self.assertEqual(unique_id(MODULE), first)
        with tempfile.TemporaryDirectory() as folder:
            copy = os.path.join(folder, "ccdsim.so")
            shutil.copy(MODULE, copy)
            self.assertNotEqual(unique_id(copy), first)


class Isolation(unittest.TestCase):
    """core: the checker's faulty test cameras: the module's process goes, the server stays up."""

    def serve(self, fault):
        path = os.environ.get("CCDSIM_TEST_CAMERA_" + fault.upper(), "")
        if not path:
            self.skipTest("no %s test camera in this build" % fault)
        server = Server(module=path)
        self.addCleanup(server.stop_cleanly)
        return path, server.client()

    def test_a_module_that_crashes_while_loading(self):
        path, c = self.serve("crash_on_load")
        with self.assertRaises(AlpacaError) as failed:
            c.put("connect")
        self.assertIn(path, failed.exception.message)
        self.assertIn("the module crashed in", failed.exception.message)
        self.assertFalse(c.get("connected"))
        c.put("disconnect")
        self.assertEqual(c.get("interfaceversion"), 4)

    # fault | subframe height (hang_odd_rows hangs on an odd one) | part of the reason
    # | a height the same test camera then reads, for a good frame after (None: none)
    LOST_CASES = [
        ("crash_reading", 48, "the module crashed in ReadImage", None),
        ("hang_odd_rows", 47, "ReadImage did not return within", 48),
    ]

    def test_a_module_lost_in_readimage(self):
        for fault, height, reason, good_height in self.LOST_CASES:
            with self.subTest(fault=fault):
                path, c = self.serve(fault)
                c.connect()
                c.put("numy", NumY=height)
                c.put("startexposure", Duration=0.01, Light="true")
                c.wait(lambda: not c.get("connected"), "the lost module to disconnect the camera")
                # The server still answers, and says which call failed.
                with self.assertRaises(AlpacaError) as failed:
                    c.get("camerastate")
                self.assertEqual(failed.exception.number, NOT_CONNECTED)
                self.assertIn(reason, failed.exception.message)
                c.put("disconnect")
                c.wait(lambda: not c.get("connecting"), "disconnect to finish")
                # A new module process: connected again.
                c.connect()
                self.assertTrue(c.get("connected"))
                self.assertEqual(c.get("camerastate"), CAMERA_IDLE)
                if good_height:
                    self.assert_good_frame(c, good_height)

    def test_disconnect_answers_during_a_hang(self):
        path, c = self.serve("hang_odd_rows")
        c.connect()
        c.put("numy", NumY=47)
        c.put("startexposure", Duration=0.01, Light="true")

        def unless_lost(call):
            # The watch may have ended the module's process by now: that is an answer too.
            try:
                return call()
            except AlpacaError as error:
                if error.number != NOT_CONNECTED:
                    raise
                return None

        # Reading: the module's process is in the ReadImage that never returns.
        c.wait(lambda: unless_lost(lambda: c.get("camerastate")) in (CAMERA_READING, None), "the readout")
        unless_lost(lambda: c.put("abortexposure"))
        c.put("connected", Connected="false")
        self.assertFalse(c.get("connected"))
        c.connect()
        self.assert_good_frame(c, 48)

    def test_an_exposure_that_never_ends_fails_after_the_tolerance(self):
        path, c = self.serve("exposing_forever")
        c.connect()
        c.put("startexposure", Duration=0.01, Light="true")
        c.wait(lambda: c.get("camerastate") == CAMERA_ERROR, "the exposure to fail")
        with self.assertRaises(AlpacaError) as failed:
            c.get("imagearray")
        self.assertEqual(failed.exception.number, INVALID_OPERATION)
        self.assertIn("still exposing", failed.exception.message)
        # The module itself still answers: the camera stays connected.
        self.assertTrue(c.get("connected"))
        c.put("connected", Connected="false")
        self.assertFalse(c.get("connected"))

    def assert_good_frame(self, c, height):
        # The test camera's 64 x 48 light frame: 1000 and up, its star at (40, 30).
        c.put("numy", NumY=height)
        c.expose(0.01)
        header, pixels = c.image_bytes()
        self.assertEqual(pixels.shape, (height, 64))
        self.assertGreaterEqual(pixels.min(), 1000)
        self.assertEqual(tuple(np.unravel_index(np.argmax(pixels), pixels.shape)), (30, 40))


class Stopping(unittest.TestCase):
    """core: SIGINT and SIGTERM end the server cleanly, mid-exposure too."""

    def test_signals_stop_cleanly(self):
        # Wine turns SIGINT into the console's Ctrl-C; SIGTERM has no Windows counterpart.
        for sig in (signal.SIGINT,) if WINE else (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                server = Server()
                c = server.client().connect()
                c.put("startexposure", Duration=60, Light=True)
                self.assertEqual(server.stop(sig), 0)
                self.assertIn("stopping", server.output())
                with self.assertRaises(requests.ConnectionError):
                    c.get("connected")


if __name__ == "__main__":
    unittest.main()
