#!/usr/bin/env python3
"""The setup pages in a real browser: headless Chromium renders the camera's
form with one choice list per module option, and what a POST chose shows as
selected. The screenshot it takes is the README's.
    setup_page_test.py  (CCDSIM_CHROMIUM, CCDSIM_SCREENSHOT from the environment)"""

import os
import subprocess
import sys
import tempfile
import unittest
from html.parser import HTMLParser

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from alpaca_harness import WAIT_S, Server  # noqa: E402

CHROMIUM = os.environ["CCDSIM_CHROMIUM"]
SCREENSHOT = os.environ.get("CCDSIM_SCREENSHOT", "")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def browser(*args):
    """Headless Chromium with a throw-away profile; no sandbox, as CI runs as root."""
    with tempfile.TemporaryDirectory(prefix="ccdsim-alpaca-chromium-") as profile:
        command = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                   "--user-data-dir=" + profile] + list(args)
        return subprocess.run(command, capture_output=True, text=True, timeout=WAIT_S, check=True).stdout


class Selects(HTMLParser):
    """{select name: [(label, selected)]} of a rendered page."""

    def __init__(self):
        super().__init__()
        self.selects, self.current, self.option = {}, None, None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "select":
            self.current = attrs["name"]
            self.selects[self.current] = []
        elif tag == "option" and self.current:
            self.option = "selected" in attrs
            self.selects[self.current].append(["", self.option])

    def handle_data(self, data):
        if self.option is not None:
            self.selects[self.current][-1][0] += data

    def handle_endtag(self, tag):
        if tag == "option":
            self.option = None
        elif tag == "select":
            self.current = None


def rendered_selects(url):
    parser = Selects()
    parser.feed(browser("--dump-dom", url))
    return {name: [(label, selected) for label, selected in options] for name, options in parser.selects.items()}


class SetupPage(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.addCleanup(self.server.stop_cleanly)
        self.base = "http://127.0.0.1:%d" % self.server.port

    def test_form_shows_the_module_options_and_the_choices_made(self):
        url = self.base + "/setup/v1/camera/0/setup"
        self.assertEqual(rendered_selects(url), {
            "Noise": [("Off", True), ("Simulate", False)],
            "Guide Errors": [("Off", True), ("Sinusoidal", False), ("Random", False), ("Both", False)],
            "Delay": [("On", True), ("Off", False)],
        })
        client = self.server.client()
        client.session.post(url, data={"Noise": "Simulate", "Delay": "Off"}, timeout=WAIT_S).raise_for_status()
        selects = rendered_selects(url)
        self.assertEqual(selects["Noise"], [("Off", False), ("Simulate", True)])
        self.assertEqual(selects["Delay"], [("On", False), ("Off", True)])

    def test_overview_links_the_camera_page(self):
        dom = browser("--dump-dom", self.base + "/setup")
        self.assertIn('href="/setup/v1/camera/0/setup"', dom)

    @unittest.skipUnless(SCREENSHOT, "no screenshot asked for")
    def test_screenshot(self):
        if os.path.exists(SCREENSHOT):
            os.remove(SCREENSHOT)
        browser("--hide-scrollbars", "--window-size=800,420", "--screenshot=" + SCREENSHOT,
                self.base + "/setup/v1/camera/0/setup")
        with open(SCREENSHOT, "rb") as f:
            self.assertEqual(f.read(8), PNG_SIGNATURE)


if __name__ == "__main__":
    unittest.main()
