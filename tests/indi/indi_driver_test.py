#!/usr/bin/env python3
"""indi_ccdsim_ccd end to end: the real indiserver, indi_setprop, indi_getprop
(which receives each frame's BLOB and writes the FITS) and indi_eval.
Run one group: indi_driver_test.py Frames (paths come from the environment)."""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest
from xml.etree import ElementTree

import numpy as np
from astropy.io import fits

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from guide_sequence import guide  # noqa: E402
from indi_harness import DEVICE, POLL_S, WAIT_S, Server, brightest, centroid, fitsverify_errors  # noqa: E402

DRIVER = os.environ["CCDSIM_INDI_DRIVER"]
MODULE = os.environ["CCDSIM_TEST_MODULE"]
NO_ENTRY_MODULE = os.environ.get("CCDSIM_TEST_NO_ENTRY_MODULE", "")
# The checker's broken test cameras (64 x 48), by fault.
CAMERAS = {fault: os.environ.get("CCDSIM_TEST_CAMERA_" + fault.upper(), "")
           for fault in ("none", "crash_on_load", "crash_reading", "hang_odd_rows")}

SENSOR = (512, 768)  # rows, columns
# ccdsim's stars: (column, row, amplitude); the brightest is the last.
STARS = [(256, 128, 32), (512, 128, 64), (384, 256, 512), (256, 384, 1024), (512, 384, 2048)]
BRIGHTEST = STARS[-1]
IMMEDIATE = ("-s", "%s.READOUT_MODE.IMMEDIATE=On" % DEVICE)
NOISE = ("-s", "%s.OPTION_NOISE.SIMULATE=On" % DEVICE)


class DriverTest(unittest.TestCase):
    env = None
    verbosity = "-vv"

    def setUp(self):
        self.server = Server(DRIVER, env=self.env, verbosity=self.verbosity)
        self.addCleanup(self.server.close)

    def assert_valid_fits(self, path):
        self.assertEqual(fitsverify_errors(path)[1], 0, "fitsverify errors in " + path)


class Frames(DriverTest):
    """Light, dark, subframes and abort, with the immediate readout."""

    def setUp(self):
        super().setUp()
        self.server.connect(NOISE, IMMEDIATE)

    def test_light_frame_has_the_stars(self):
        pixels, header, path = self.server.frame(0.05)
        self.assertEqual(pixels.shape, SENSOR)
        self.assert_valid_fits(path)
        self.assertEqual(header["IMAGETYP"], "Light Frame")
        self.assertAlmostEqual(header["EXPTIME"], 0.05)
        self.assertEqual(header["INSTRUME"], DEVICE)
        self.assertEqual(brightest(pixels), BRIGHTEST[:2])
        sky = np.median(pixels)
        for x, y, amplitude in STARS:
            with self.subTest(star=(x, y)):
                self.assertAlmostEqual(pixels[y, x] - sky, amplitude, delta=0.1 * amplitude + 40)

    def test_dark_frame_has_no_stars(self):
        self.server.set("-s", "%s.CCD_FRAME_TYPE.FRAME_DARK=On" % DEVICE)
        pixels, header, path = self.server.frame(0.05)
        self.assert_valid_fits(path)
        self.assertEqual(header["IMAGETYP"], "Dark Frame")
        sky = np.median(pixels)
        self.assertLess(pixels.max() - sky, BRIGHTEST[2] / 10)
        for x, y, _ in STARS:
            self.assertLess(abs(pixels[y, x] - sky), BRIGHTEST[2] / 10)

    def test_subframe_is_passed_through(self):
        x0, y0, width, height = 500, 370, 40, 30
        self.server.set("-n", "%s.CCD_FRAME.X=%d;Y=%d;WIDTH=%d;HEIGHT=%d" % (DEVICE, x0, y0, width, height))
        self.server.wait('"%s.CCD_FRAME._STATE"==1' % DEVICE)
        pixels, _, path = self.server.frame(0.01)
        self.assert_valid_fits(path)
        self.assertEqual(pixels.shape, (height, width))
        self.assertEqual(brightest(pixels), (BRIGHTEST[0] - x0, BRIGHTEST[1] - y0))

    def test_refused_subframe_is_alert_then_a_good_frame_follows(self):
        # Each number is within its own range; together they end past the sensor's right edge.
        self.server.set("-n", "%s.CCD_FRAME.X=700;Y=0;WIDTH=100;HEIGHT=10" % DEVICE)
        self.server.set("-n", "%s.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=0.01" % DEVICE)
        self.server.wait('"%s.CCD_EXPOSURE._STATE"==3 && "%s.CCD_FRAME._STATE"==3' % (DEVICE, DEVICE))
        self.server.set("-n", "%s.CCD_FRAME.X=0;Y=0;WIDTH=768;HEIGHT=512" % DEVICE)
        pixels, _, _ = self.server.frame(0.01)
        self.assertEqual(pixels.shape, SENSOR)

    def test_abort_then_a_good_frame(self):
        self.server.set("-n", "%s.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=600" % DEVICE)
        self.server.wait('"%s.CCD_EXPOSURE._STATE"==2' % DEVICE)
        self.server.set("-s", "%s.CCD_ABORT_EXPOSURE.ABORT=On" % DEVICE)
        self.server.wait('"%s.CCD_EXPOSURE._STATE"==0' % DEVICE)
        pixels, header, _ = self.server.frame(0.02)
        self.assertEqual(pixels.shape, SENSOR)
        self.assertAlmostEqual(header["EXPTIME"], 0.02)
        self.assertEqual(brightest(pixels), BRIGHTEST[:2])

    def test_fast_exposure_keeps_the_duration(self):
        # libindi starts frames 2..N itself, after it has set the time left to 0.
        frames = 3
        folder = os.path.join(self.server.home, "fast")
        os.mkdir(folder)
        self.server.set("-x", "%s.UPLOAD_SETTINGS.UPLOAD_DIR=%s;UPLOAD_PREFIX=FAST_XXX" % (DEVICE, folder))
        self.server.set("-s", "%s.UPLOAD_MODE.UPLOAD_LOCAL=On" % DEVICE)
        self.server.set("-n", "%s.CCD_FAST_COUNT.FRAMES=%d" % (DEVICE, frames))
        self.server.set("-s", "%s.CCD_FAST_TOGGLE.INDI_ENABLED=On" % DEVICE)
        self.server.set("-n", "%s.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=0.05" % DEVICE)
        deadline = time.monotonic() + WAIT_S
        while len(os.listdir(folder)) < frames and time.monotonic() < deadline:
            time.sleep(POLL_S)
        self.server.wait('"%s.CCD_EXPOSURE._STATE"==1' % DEVICE)
        names = sorted(os.listdir(folder))
        self.assertEqual(len(names), frames, names)
        for name in names:
            with self.subTest(frame=name), fits.open(os.path.join(folder, name)) as hdus:
                self.assertEqual(hdus[0].data.shape, SENSOR)
                self.assertAlmostEqual(hdus[0].header["EXPTIME"], 0.05)


class Readout(DriverTest):
    """The simulated readout reports its progress; the immediate one reads at once."""

    def progress_sets(self, seconds):
        """The READOUT_PROGRESS values the server sent one watching client
        during one frame, from indiserver's log: updates only, no definitions."""
        prop = "%s.READOUT_PROGRESS" % DEVICE
        monitor = self.server.start_client("-m", "-t", "600", prop + ".PERCENT")
        watcher = re.findall(r"Client (\d+): " + re.escape(self.server.read_line("getProperties")),
                             self.server.log_text())[-1]
        start = time.monotonic()
        self.server.frame(seconds)
        elapsed = time.monotonic() - start
        self.server.wait('"%s._STATE"==1 && "%s.PERCENT"==100' % (prop, prop))
        monitor.terminate()
        monitor.communicate()
        sent = re.findall(r'Client %s: sending <setNumberVector device="%s" name="READOUT_PROGRESS"[^>]*>\s*'
                          r'<oneNumber name="PERCENT">\s*([-+.\de]+)' % (watcher, DEVICE), self.server.log_text())
        return [float(v) for v in sent], elapsed

    def test_simulated_readout_takes_the_module_schedule(self):
        self.server.connect()
        self.assertEqual(self.server.get("%s.READOUT_MODE.SIMULATED" % DEVICE), "On")
        values, elapsed = self.progress_sets(0.01)
        # The module reads a frame out in 2 s: a lower bound holds on any machine.
        self.assertGreaterEqual(elapsed, 1.5)
        self.assertEqual(values[-1], 100)
        self.assertGreater(len(values), 5)
        # Only changes are sent: strictly rising, never the same value twice.
        self.assertTrue(all(b > a for a, b in zip(values, values[1:])), values)

    def test_immediate_readout_sends_only_the_end(self):
        self.server.connect(IMMEDIATE)
        values, _ = self.progress_sets(0.01)
        self.assertEqual(values, [100])


class Guiding(DriverTest):
    """Guide pulses move the star by rate x length x the module's scale."""

    def setUp(self):
        super().setUp()
        self.server.connect(IMMEDIATE)

    def star(self, near=BRIGHTEST[:2]):
        pixels, _, _ = self.server.frame(0.01)
        return np.array(centroid(pixels, near))

    def pulse(self, direction, ms):
        prop = "TELESCOPE_TIMED_GUIDE_NS" if direction in "NS" else "TELESCOPE_TIMED_GUIDE_WE"
        self.server.set("-n", "%s.%s.TIMED_GUIDE_%s=%d" % (DEVICE, prop, direction, ms))
        self.server.wait('"%s.%s._STATE"==0' % (DEVICE, prop))

    def test_pulses_move_the_star(self):
        # West = -x, East = +x, North = +y, South = -y; ccdsim moves 0.02 px per
        # unit in x and 0.01 in y; the rate is 1 unit per ms. S after N checks
        # that a pulse does not replay the other direction's last value.
        start = self.star()
        expected = start.copy()
        for direction, ms, shift in (("W", 500, (-10, 0)), ("N", 500, (0, 5)), ("S", 300, (0, -3)),
                                     ("E", 250, (5, 0))):
            with self.subTest(direction=direction):
                self.pulse(direction, ms)
                expected += shift
                np.testing.assert_allclose(self.star(expected), expected, atol=0.05)

    def test_rate_scales_the_move(self):
        self.server.set("-n", "%s.GUIDE_RATE.UNITS_PER_MS=2.5" % DEVICE)
        start = self.star()
        self.pulse("E", 100)
        np.testing.assert_allclose(self.star(start + (5, 0)), start + (5, 0), atol=0.05)

    def test_pulse_is_busy_for_its_length(self):
        start = time.monotonic()
        self.server.set("-n", "%s.TELESCOPE_TIMED_GUIDE_NS.TIMED_GUIDE_N=2000" % DEVICE)
        # The server has the request; the driver answers Busy when it has read it.
        self.server.wait('"%s.TELESCOPE_TIMED_GUIDE_NS._STATE"==2' % DEVICE)
        self.server.wait('"%s.TELESCOPE_TIMED_GUIDE_NS._STATE"==0' % DEVICE)
        self.assertGreaterEqual(time.monotonic() - start, 2.0)
        self.assertEqual(self.server.get("%s.TELESCOPE_TIMED_GUIDE_NS.TIMED_GUIDE_N" % DEVICE), "0")

    def test_device_is_a_ccd_and_a_guider(self):
        CCD_INTERFACE, GUIDER_INTERFACE = 2, 4
        interface = int(self.server.get("%s.DRIVER_INFO.DRIVER_INTERFACE" % DEVICE))
        self.assertEqual(interface, CCD_INTERFACE | GUIDER_INTERFACE)


class GuidedSequence(DriverTest):
    """With Random guide errors, guide pulses hold the star near its lock;
    the same sequence without corrections drifts away."""

    FRAMES = 12

    def test_pulses_hold_the_star_against_random_errors(self):
        self.server.connect(NOISE, ("-s", "%s.OPTION_GUIDE_ERRORS.RANDOM=On" % DEVICE), IMMEDIATE)
        guided = guide(self.server, self.FRAMES)
        unguided = guide(self.server, self.FRAMES, correct=False)
        rms = lambda offsets: float(np.sqrt((offsets ** 2).sum(axis=1).mean()))
        self.assertLess(rms(guided), 1.5, guided)
        self.assertLess(np.abs(guided).max(), 3.0, guided)
        self.assertGreater(rms(unguided), 2 * rms(guided), unguided)


class Module(DriverTest):
    """Which module is loaded, and what happens when one does not load."""

    def test_options_come_from_the_module(self):
        expected = {
            "OPTION_NOISE": {"OFF": "On", "SIMULATE": "Off"},
            "OPTION_GUIDE_ERRORS": {"OFF": "On", "SINUSOIDAL": "Off", "RANDOM": "Off", "BOTH": "Off"},
            # Run options start as the module does: Delay Off.
            "OPTION_DELAY": {"ON": "Off", "OFF": "On"},
        }
        for prop, switches in expected.items():
            for name, state in switches.items():
                with self.subTest(switch=prop + "." + name):
                    self.assertEqual(self.server.get("%s.%s.%s" % (DEVICE, prop, name)), state)
        self.assertEqual(self.server.get("%s.OPTION_GUIDE_ERRORS._LABEL" % DEVICE), "Guide Errors")
        self.assertEqual(self.server.get("%s.MODULE_INFO.CAMERA" % DEVICE), "Simulator")
        self.assertEqual(self.server.get("%s.MODULE_PATH.PATH" % DEVICE), MODULE)

    def test_sensor_and_exposure_range_come_from_the_module(self):
        self.server.connect()
        for element, value in (("CCD_MAX_X", "768"), ("CCD_MAX_Y", "512"), ("CCD_PIXEL_SIZE", "9")):
            with self.subTest(element=element):
                self.assertEqual(self.server.get("%s.CCD_INFO.%s" % (DEVICE, element)), value)
        # Binning is not offered: the module does not bin pixels.
        self.assertNotEqual(self.server.run("indi_getprop", "-t", "5", "%s.CCD_BINNING.*" % DEVICE).returncode, 0)
        # The longest exposure the interface carries, far past libindi's default hour.
        self.server.set("-n", "%s.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=86400" % DEVICE)
        self.server.wait('"%s.CCD_EXPOSURE._STATE"==2' % DEVICE)
        self.server.set("-s", "%s.CCD_ABORT_EXPOSURE.ABORT=On" % DEVICE)
        self.server.wait('"%s.CCD_EXPOSURE._STATE"==0' % DEVICE)

    def test_module_path_while_connected(self):
        self.server.connect()
        # Another module is refused; the loaded one sent again (as a client's
        # config load does) is no change.
        for path, state in (("/elsewhere/ccdsim.so", 3), (MODULE, 1)):
            with self.subTest(path=path):
                self.server.set("-x", "%s.MODULE_PATH.PATH=%s" % (DEVICE, path))
                self.server.wait('"%s.MODULE_PATH._STATE"==%d' % (DEVICE, state))
                self.assertEqual(self.server.get("%s.MODULE_PATH.PATH" % DEVICE), MODULE)
                self.assertEqual(self.server.get("%s.CONNECTION.CONNECT" % DEVICE), "On")

    def test_capture_format_has_a_member(self):
        # Clients reject a switch property without one.
        self.server.connect()
        self.assertEqual(self.server.get("%s.CCD_CAPTURE_FORMAT.INDI_MONO" % DEVICE), "On")

    def test_connect_option_reaches_open(self):
        self.server.connect(NOISE, IMMEDIATE)
        pixels, _, _ = self.server.frame(0.01)
        self.assertGreater(np.count_nonzero(pixels), pixels.size // 2)

    def test_run_option_can_change_while_connected(self):
        self.server.connect(IMMEDIATE)
        self.server.set("-s", "%s.OPTION_DELAY.ON=On" % DEVICE)
        self.server.wait('"%s.OPTION_DELAY._STATE"==1' % DEVICE)
        start = time.monotonic()
        self.server.frame(0.01)
        # The 500 ms WaitDelay before the exposure: a lower bound.
        self.assertGreaterEqual(time.monotonic() - start, 0.5)


class BadModule(DriverTest):
    """A path that does not load leaves the device disconnected and everything running."""

    env = {"CCDSIM_MODULE": "/nonexistent/ccdsim.so"}
    verbosity = "-vvv"  # the server logs the messages' text too

    def setUp(self):
        super().setUp()
        self.scratch = os.path.join(self.server.home, "not-a-module.so")
        with open(self.scratch, "w") as f:
            f.write("not a shared library\n")

    def connect_fails(self, reason):
        self.server.set("-s", "%s.CONNECTION.CONNECT=On" % DEVICE)
        self.server.wait('"%s.CONNECTION._STATE"==3' % DEVICE)
        self.assertEqual(self.server.get("%s.CONNECTION.CONNECT" % DEVICE), "Off")
        self.assertIn(reason, self.server.get("%s.MODULE_INFO.STATUS" % DEVICE))

    def test_paths_that_do_not_load(self):
        cases = [("/nonexistent/ccdsim.so", "No such file or directory"),
                 (self.scratch, "is not a loadable module")]
        if NO_ENTRY_MODULE:
            cases.append((NO_ENTRY_MODULE, "does not export NewPlugIn and DeletePlugIn"))
        for path, reason in cases:
            with self.subTest(path=path):
                self.server.set("-x", "%s.MODULE_PATH.PATH=%s" % (DEVICE, path))
                self.server.wait('"%s.MODULE_PATH._STATE"==3' % DEVICE)
                self.connect_fails(reason)
                self.assertIn(path, self.server.get("%s.MODULE_INFO.STATUS" % DEVICE))
                # The error went out as an INDI message, naming path and reason.
                messages = [line for line in self.server.log_text().splitlines()
                            if "read message %s" % DEVICE in line and "[ERROR]" in line]
                self.assertTrue(any(path in m and reason in m for m in messages), messages)
        # The driver and the server are still there: a good module connects.
        self.server.set("-x", "%s.MODULE_PATH.PATH=%s" % (DEVICE, MODULE))
        self.server.connect()

    def test_environment_path_is_used(self):
        self.assertEqual(self.server.get("%s.MODULE_PATH.PATH" % DEVICE), "/nonexistent/ccdsim.so")
        self.connect_fails("No such file or directory")


def error_messages(server):
    """The text of every error message the driver sent, as indiserver logged it (-vvv)."""
    return [line for line in server.log_text().splitlines()
            if "read message %s" % DEVICE in line and "[ERROR]" in line]


def wait_message(server, text):
    """Waits for an error message containing `text`; returns it."""
    deadline = time.monotonic() + WAIT_S
    while True:
        found = [m for m in error_messages(server) if text in m]
        if found:
            return found[-1]
        if time.monotonic() > deadline:
            raise AssertionError("no error message with %r: %s" % (text, error_messages(server)[-5:]))
        time.sleep(POLL_S)


@unittest.skipUnless(all(CAMERAS.values()), "the checker's test cameras are not built")
class Isolation(DriverTest):
    """A module that crashes or hangs costs its own process only: the driver stays
    up, the client hears why, and a good module works after."""

    verbosity = "-vvv"  # the server logs the messages' text too

    def assert_good_frame_after(self):
        self.server.set("-x", "%s.MODULE_PATH.PATH=%s" % (DEVICE, MODULE))
        self.server.wait('"%s.MODULE_PATH._STATE"==1' % DEVICE)
        self.server.connect(IMMEDIATE)
        pixels, _, _ = self.server.frame(0.01)
        self.assertEqual(pixels.shape, SENSOR)
        self.assertEqual(brightest(pixels), BRIGHTEST[:2])

    def test_crash_or_hang_in_readimage(self):
        cases = [("crash_reading", 48, "the module crashed in ReadImage (SIGSEGV)"),
                 ("hang_odd_rows", 47, "ReadImage did not return within")]
        for fault, height, reason in cases:
            with self.subTest(fault=fault):
                self.server.set("-x", "%s.MODULE_PATH.PATH=%s" % (DEVICE, CAMERAS[fault]))
                self.server.wait('"%s.MODULE_PATH._STATE"==1' % DEVICE)
                self.server.connect(IMMEDIATE)
                self.server.set("-n", "%s.CCD_FRAME.X=0;Y=0;WIDTH=64;HEIGHT=%d" % (DEVICE, height))
                self.server.set("-n", "%s.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=0.01" % DEVICE)
                self.server.wait('"%s.CCD_EXPOSURE._STATE"==3' % DEVICE)
                self.assertIn("The frame failed: " + reason, wait_message(self.server, "The frame failed"))
                self.server.wait('"%s.CONNECTION._STATE"==3' % DEVICE)
                self.assertEqual(self.server.get("%s.CONNECTION.CONNECT" % DEVICE), "Off")
                self.assertIn(reason, wait_message(self.server, "The camera module failed"))
                # DISCONNECT still answers, and so does a new connection.
                self.server.set("-s", "%s.CONNECTION.DISCONNECT=On" % DEVICE)
                self.server.wait('"%s.CONNECTION._STATE"!=2 && "%s.CONNECTION.DISCONNECT"==1' % (DEVICE, DEVICE))
        self.assert_good_frame_after()

    def test_disconnect_answers_during_a_hang(self):
        self.server.set("-x", "%s.MODULE_PATH.PATH=%s" % (DEVICE, CAMERAS["hang_odd_rows"]))
        self.server.wait('"%s.MODULE_PATH._STATE"==1' % DEVICE)
        self.server.connect(IMMEDIATE)
        self.server.set("-n", "%s.CCD_FRAME.X=0;Y=0;WIDTH=64;HEIGHT=47" % DEVICE)
        self.server.set("-n", "%s.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=0.01" % DEVICE)
        self.server.wait('"%s.CCD_EXPOSURE._STATE"==2' % DEVICE)
        self.server.set("-s", "%s.CCD_ABORT_EXPOSURE.ABORT=On" % DEVICE)
        self.server.wait('"%s.CCD_ABORT_EXPOSURE._STATE"!=2' % DEVICE)
        self.server.set("-s", "%s.CONNECTION.DISCONNECT=On" % DEVICE)
        self.server.wait('"%s.CONNECTION.DISCONNECT"==1 && "%s.CONNECTION._STATE"!=2' % (DEVICE, DEVICE))
        self.assert_good_frame_after()

    def test_crash_while_loading_leaves_the_driver_up(self):
        reason = "the module crashed in loading the module (SIGSEGV)"
        self.server.set("-x", "%s.MODULE_PATH.PATH=%s" % (DEVICE, CAMERAS["crash_on_load"]))
        self.server.wait('"%s.MODULE_PATH._STATE"==3' % DEVICE)
        self.assertIn(reason, self.server.get("%s.MODULE_INFO.STATUS" % DEVICE))
        self.assertIn(reason, wait_message(self.server, "Camera module not loaded"))
        self.server.set("-s", "%s.CONNECTION.CONNECT=On" % DEVICE)
        self.server.wait('"%s.CONNECTION._STATE"==3' % DEVICE)
        self.assert_good_frame_after()

    def test_fifo_as_module_is_refused_at_once(self):
        fifo = os.path.join(self.server.home, "module.fifo")
        os.mkfifo(fifo)
        self.server.set("-x", "%s.MODULE_PATH.PATH=%s" % (DEVICE, fifo))
        self.server.wait('"%s.MODULE_PATH._STATE"==3' % DEVICE)
        self.assertIn("not a regular file", self.server.get("%s.MODULE_INFO.STATUS" % DEVICE))
        self.assert_good_frame_after()


class CrashOnLoadFromTheEnvironment(DriverTest):
    """Given at start, a module that crashes while loading leaves the driver and the server up."""

    env = {"CCDSIM_MODULE": CAMERAS["crash_on_load"]}

    @unittest.skipUnless(CAMERAS["crash_on_load"], "the checker's test cameras are not built")
    def test_driver_starts_and_takes_a_good_module(self):
        self.assertIn("crashed in loading the module", self.server.get("%s.MODULE_INFO.STATUS" % DEVICE))
        self.server.set("-x", "%s.MODULE_PATH.PATH=%s" % (DEVICE, MODULE))
        self.server.wait('"%s.MODULE_PATH._STATE"==1' % DEVICE)
        self.server.connect(IMMEDIATE)
        self.assertEqual(self.server.frame(0.01)[0].shape, SENSOR)


class Numbers(DriverTest):
    """Every number a client sends is checked before use: NaN, infinities and
    values out of range are refused with a message naming the property, the
    element and the value, and the property goes Alert."""

    verbosity = "-vvv"
    ELEMENTS = ["CCD_EXPOSURE.CCD_EXPOSURE_VALUE", "CCD_FRAME.X", "CCD_FRAME.Y", "CCD_FRAME.WIDTH",
                "CCD_FRAME.HEIGHT", "GUIDE_RATE.UNITS_PER_MS", "TELESCOPE_TIMED_GUIDE_NS.TIMED_GUIDE_N",
                "TELESCOPE_TIMED_GUIDE_NS.TIMED_GUIDE_S", "TELESCOPE_TIMED_GUIDE_WE.TIMED_GUIDE_W",
                "TELESCOPE_TIMED_GUIDE_WE.TIMED_GUIDE_E"]
    # Beyond each element's range: a negative time, a subframe past the sensor, a huge rate.
    OUT_OF_RANGE = {"CCD_EXPOSURE.CCD_EXPOSURE_VALUE": "-1", "CCD_FRAME.X": "768", "CCD_FRAME.WIDTH": "100000",
                    "GUIDE_RATE.UNITS_PER_MS": "1e9", "TELESCOPE_TIMED_GUIDE_NS.TIMED_GUIDE_N": "-5",
                    "TELESCOPE_TIMED_GUIDE_WE.TIMED_GUIDE_E": "1e12"}

    def test_non_finite_and_out_of_range_values_are_refused(self):
        self.server.connect(IMMEDIATE)
        cases = [(e, v) for e in self.ELEMENTS for v in ("nan", "inf", "-inf")]
        cases += sorted(self.OUT_OF_RANGE.items())
        for element, value in cases:
            with self.subTest(element=element, value=value):
                prop = element.split(".")[0]
                before = len(error_messages(self.server))
                self.server.set("-n", "%s.%s=%s" % (DEVICE, element, value))
                self.server.wait('"%s.%s._STATE"==3' % (DEVICE, prop))
                deadline = time.monotonic() + WAIT_S
                while len(error_messages(self.server)) <= before and time.monotonic() < deadline:
                    time.sleep(POLL_S)
                message = error_messages(self.server)[-1]
                self.assertIn("%s = " % element, message)
                self.assertIn("refused", message)
                if value in ("nan", "inf", "-inf"):
                    self.assertIn("not a finite number", message)
                # Reset the state for the next case.
                if prop == "CCD_FRAME":
                    self.server.set("-n", "%s.CCD_FRAME.X=0;Y=0;WIDTH=768;HEIGHT=512" % DEVICE)
                    self.server.wait('"%s.CCD_FRAME._STATE"!=3' % DEVICE)
        # Nothing refused took effect: the rate and the frame are as before.
        self.assertEqual(float(self.server.get("%s.GUIDE_RATE.UNITS_PER_MS" % DEVICE)), 1.0)
        pixels, header, _ = self.server.frame(0.02)
        self.assertEqual(pixels.shape, SENSOR)
        self.assertAlmostEqual(header["EXPTIME"], 0.02)
        self.assertEqual(brightest(pixels), BRIGHTEST[:2])


class Config(DriverTest):
    """The module path, the option choices and the driver's settings survive a restart."""

    def test_saved_settings_come_back_before_connecting(self):
        copy = os.path.join(self.server.home, "copy-of-ccdsim.so")
        shutil.copy(MODULE, copy)
        settings = [("-x", "MODULE_PATH.PATH=" + copy), ("-s", "OPTION_NOISE.SIMULATE=On"),
                    ("-s", "OPTION_GUIDE_ERRORS.BOTH=On"), ("-s", "OPTION_DELAY.ON=On"),
                    ("-s", "READOUT_MODE.IMMEDIATE=On"), ("-n", "GUIDE_RATE.UNITS_PER_MS=2.5")]
        for flag, assignment in settings:
            self.server.set(flag, DEVICE + "." + assignment)
        self.server.wait('"%s.OPTION_DELAY._STATE"==1' % DEVICE)
        self.server.set("-s", "%s.CONFIG_PROCESS.CONFIG_SAVE=On" % DEVICE)
        self.server.wait('"%s.CONFIG_PROCESS._STATE"==1' % DEVICE)
        home = self.server.home
        self.server.close(keep_home=True)

        self.server = Server(DRIVER, home=home)
        self.addCleanup(shutil.rmtree, home, True)
        self.addCleanup(self.server.close)
        with open(os.path.join(home, ".indi", DEVICE + "_config.xml")) as f:
            saved = f.read()
        empty = [v.get("name") for v in ElementTree.fromstring(saved) if len(v) == 0]
        self.assertEqual(empty, [], "vectors saved without members")
        for flag, assignment in settings:
            name, value = assignment.split("=")
            with self.subTest(setting=name):
                got = self.server.get(DEVICE + "." + name)
                if flag == "-n":
                    self.assertAlmostEqual(float(got), float(value), msg=saved)
                else:
                    self.assertEqual(got, value, saved)
        self.server.connect()
        pixels, _, _ = self.server.frame(0.01)
        self.assertEqual(pixels.shape, SENSOR)
        # A client loads the config while connected (as KStars does on connect):
        # the saved module path is the loaded one, so nothing goes Alert. The
        # rate set after it shows the load has been handled.
        self.server.set("-s", "%s.CONFIG_PROCESS.CONFIG_LOAD=On" % DEVICE)
        self.server.set("-n", "%s.GUIDE_RATE.UNITS_PER_MS=1.5" % DEVICE)
        self.server.wait('"%s.GUIDE_RATE.UNITS_PER_MS"==1.5' % DEVICE)
        self.assertEqual(self.server.state("MODULE_PATH"), "Ok")
        self.assertEqual(self.server.get("%s.CONNECTION.CONNECT" % DEVICE), "On")


class Installed(unittest.TestCase):
    """cmake --install puts the driver in bin/ and its listing in share/indi/;
    the installed driver finds the installed module by itself."""

    def test_installed_driver_serves_a_frame(self):
        prefix = os.path.join(os.environ["CCDSIM_INSTALL_SCRATCH"], "prefix")
        shutil.rmtree(prefix, ignore_errors=True)
        install = subprocess.run([os.environ["CMAKE_COMMAND"], "--install", os.environ["CCDSIM_BUILD_DIR"],
                                  "--prefix", prefix], capture_output=True, text=True)
        self.assertEqual(install.returncode, 0, install.stderr)
        bindir, libdir, datadir = (os.environ["CCDSIM_INSTALL_" + d] for d in ("BINDIR", "LIBDIR", "DATADIR"))
        listing = ElementTree.parse(os.path.join(prefix, datadir, "indi", "indi_ccdsim.xml")).getroot()
        group = listing.find("devGroup")
        self.assertEqual(group.get("group"), "CCDs")
        self.assertEqual(group.find("device").get("label"), DEVICE)
        self.assertEqual(group.find("device/driver").text, "indi_ccdsim_ccd")

        server = Server(os.path.join(prefix, bindir, "indi_ccdsim_ccd"))
        self.addCleanup(server.close)
        module = os.path.realpath(os.path.join(prefix, libdir, "ccdsim", "ccdsim.so"))
        self.assertEqual(os.path.realpath(server.get("%s.MODULE_PATH.PATH" % DEVICE)), module)
        self.assertEqual(group.find("device/version").text, server.get("%s.DRIVER_INFO.DRIVER_VERSION" % DEVICE))
        server.connect(IMMEDIATE)
        pixels, _, path = server.frame(0.01)
        self.assertEqual(pixels.shape, SENSOR)
        self.assertEqual(fitsverify_errors(path)[1], 0)


if __name__ == "__main__":
    unittest.main()
