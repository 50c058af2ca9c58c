"""The dashboard in headless Chromium, driven by Selenium, against
vantro-hubsim: the version shown, charts that grow, a register written through
the form and read back, a hub's refusal shown, the open diagnosis when the
simulator stops and the recovery when it returns, device text kept as text,
and the page refused without the token, under a forged Host or from another
origin. Saves screenshots into SHOTS.

Usage: test_serve_browser.py VANTRO_HUB VANTRO_HUBSIM SHOTS
Exit 77 (a skip) when Chromium, its driver or Selenium is missing."""

import http.server
import os
import shutil
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_rig as rig  # noqa: E402

HUB = SIM = SHOTS = None
WAIT = 20  # seconds, for any one thing the page should show

try:
    from selenium import webdriver
    from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver") or ("/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)

# A version string with markup in it: the page must show it as it is.
MARKUP_VERSION = 'QX40317 WSN Evaluation Kit 1.0.0 (Build 0100.0003.0000) <b id="injected">bold</b><img src=x onerror="window.pwned=1">; CBX200'


class OtherSite(http.server.BaseHTTPRequestHandler):
    """A page of another origin."""

    def do_GET(self):  # noqa: N802
        body = b"<!doctype html><title>another site</title><p>another site"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def browser(profile, downloads=None):
    o = webdriver.ChromeOptions()
    if downloads:
        o.add_experimental_option("prefs", {"download.default_directory": downloads,
                                            "download.prompt_for_download": False})
    o.binary_location = CHROMIUM
    for a in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
              "--window-size=1400,1100",
              # No name but the test's own resolves: nothing leaves this machine.
              "--host-resolver-rules=MAP evil.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1"):
        o.add_argument(a)
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")
    d = webdriver.Chrome(service=Service(DRIVER), options=o)
    d.set_page_load_timeout(30)
    d.set_script_timeout(WAIT)
    return d


class Page:
    def __init__(self, driver):
        self.d = driver

    def wait(self, what, cond, bound=WAIT):
        try:
            # The page redraws: an element found a moment ago may be gone.
            return WebDriverWait(self.d, bound, poll_frequency=0.1,
                                 ignored_exceptions=(StaleElementReferenceException,)).until(lambda d: cond())
        except TimeoutException:
            raise AssertionError("the page never showed " + what) from None

    def panel(self, hub):
        return self.d.find_element(By.ID, "hub-" + hub)

    def q(self, hub, css):
        return self.panel(hub).find_element(By.CSS_SELECTOR, css)

    def text(self, hub, css):
        return self.q(hub, css).get_attribute("textContent")

    def points(self, hub, chart):
        return int(self.q(hub, ".c-" + chart).get_attribute("data-points") or 0)

    def tab(self, hub):
        self.d.find_element(By.ID, "tab-" + hub).click()

    def fill(self, hub, css, value):
        e = self.q(hub, css)
        e.clear()
        e.send_keys(value)

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        self.d.save_screenshot(os.path.join(SHOTS, name))


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = rig.tempdir()
        d = cls.tmp.name
        cls.linkA, cls.linkB, cls.linkC = (os.path.join(d, n) for n in ("hubA", "hubB", "hubC"))
        cls.simA = rig.Sim(SIM, cls.linkA).start()
        cls.simB = rig.Sim(SIM, cls.linkB, "--eeprom-uninitialised").start()
        cls.simC = rig.Sim(SIM, cls.linkC, "--hub-version", MARKUP_VERSION).start()
        env = dict(os.environ, VANTRO_BACKENDS="serial",
                   VANTRO_SERIAL_PORTS=rig.ports_setting(cls.linkA, cls.linkB, cls.linkC))
        cls.srv = rig.Server(HUB, "--hub", cls.linkA, "--hub", cls.linkB, "--hub", cls.linkC, env=env).start()
        for h in ("0", "1", "2"):
            cls.srv.wait_hub(h, "open")
        cls.downloads = os.path.join(d, "downloads")
        os.makedirs(cls.downloads)
        cls.driver = browser(os.path.join(d, "profile"), cls.downloads)
        cls.page = Page(cls.driver)
        cls.driver.get(cls.srv.url)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.driver.quit()
        finally:
            rc = cls.srv.stop()
            for s in (cls.simA, cls.simB, cls.simC):
                s.stop()
            cls.tmp.cleanup()
        assert rc == 0, "serve exited with %r" % rc

    def setUp(self):
        # Each case starts on the dashboard, hub 0 in front.
        if not self.driver.find_elements(By.ID, "tab-0"):
            self.driver.get(self.srv.url)
        self.page.wait("the tabs", lambda: self.driver.find_elements(By.ID, "tab-0"))
        self.page.tab("0")

    def test_1_version_and_charts_grow(self):
        p = self.page
        p.wait("the hub's version", lambda: "CBX200" in p.text("0", ".f-version"))
        self.assertEqual(p.text("0", ".f-state"), "open")
        self.assertEqual(p.text("0", ".f-port"), self.linkA)
        # The token leaves the address bar once the page has it.
        self.assertNotIn("token=", self.driver.current_url)
        tool = self.driver.find_element(By.ID, "tool").get_attribute("textContent")
        self.assertIn("vantro-hub", tool)
        p.fill("0", ".p-interval", "100")
        self.q_click("0", ".poll-form button[type=submit]")
        p.wait("the poll applied", lambda: p.text("0", ".p-result") == "applied")
        for chart in ("rssi", "length", "register"):
            p.wait(chart + " points", lambda: p.points("0", chart) >= 3)
        first = p.points("0", "rssi")
        p.wait("more rssi points", lambda: p.points("0", "rssi") >= first + 5)
        self.assertEqual(self.driver.find_element(By.ID, "stream").get_attribute("textContent"), "live")
        # Pause stops the points; resume starts them again.
        self.q_click("0", ".pause")
        p.wait("the pause", lambda: p.text("0", ".pause") == "Resume")
        paused_at = p.points("0", "rssi")
        self.driver.execute_script("return new Promise(r => setTimeout(r, 600))")
        self.assertLessEqual(p.points("0", "rssi"), paused_at + 1)
        self.q_click("0", ".pause")
        p.wait("points after resuming", lambda: p.points("0", "rssi") >= paused_at + 3)
        p.shot("dashboard.png")

    def test_2_register_written_reads_back(self):
        p = self.page
        p.fill("0", ".r-addr", "0x0040")
        p.fill("0", ".r-value", "0x5a")
        self.q_click("0", ".r-write")
        p.wait("the write", lambda: p.text("0", ".r-result") == "register 0x0040 <- 90 (0x5a)")
        p.fill("0", ".r-value", "")
        self.q_click("0", ".r-read")
        p.wait("the read", lambda: p.text("0", ".r-result") == "register 0x0040 = 90 (0x5a)")
        p.wait("the table's row", lambda: p.text("0", '.r-table tr[data-address="64"] .r-dec') == "90")
        self.assertEqual(self.srv.api("GET", "/hubs/0/registers/64")[2]["value"], 90)
        # The form refuses what the hub cannot take, before asking it.
        p.fill("0", ".r-value", "300")
        self.q_click("0", ".r-write")
        p.wait("the refusal", lambda: p.text("0", ".r-result") == "value: 0 to 255 (decimal or 0x hex)")
        self.assertEqual(self.srv.api("GET", "/hubs/0/registers/64")[2]["value"], 90)
        # Calibration and configuration through their forms.
        p.fill("0", ".cal-byte", "5")
        self.q_click("0", ".cal-form button")
        p.wait("the calibration", lambda: p.text("0", ".cal-result") == "calibrated with 5 (0x05)")
        p.fill("0", ".config-bytes", "01 02 03")
        self.q_click("0", ".config-form button")
        p.wait("the configuration", lambda: p.text("0", ".config-result") == "configuration set: 0x01 0x02 0x03")

    def test_3_hub_error_shows_its_message(self):
        p = self.page
        p.tab("1")
        p.wait("hub 1", lambda: self.page.panel("1").is_displayed())
        p.fill("1", ".cal-byte", "0x05")
        self.q_click("1", ".cal-form button")
        want = "EePromLibErr.1: The user-defined specifications in the EEPROM are not initialized."
        p.wait("the hub's refusal", lambda: p.text("1", ".cal-result") == want)
        self.assertIn("bad", p.q("1", ".cal-result").get_attribute("class"))
        p.shot("hub-error.png")

    def test_4_device_text_stays_text(self):
        p = self.page
        p.tab("2")
        p.wait("hub 2's version", lambda: p.text("2", ".f-version") == MARKUP_VERSION)
        self.assertEqual(self.driver.find_elements(By.ID, "injected"), [])
        self.assertIsNone(self.driver.execute_script("return window.pwned"))

    def test_5_diagnosis_then_recovery(self):
        p = self.page
        p.wait("hub 0 open", lambda: p.text("0", ".f-state") == "open")
        self.simA.stop()
        p.wait("the diagnosis", lambda: p.q("0", ".diagnosis").is_displayed(), bound=30)
        p.wait("the open's error", lambda: p.text("0", ".d-id") == "PComLibErr.CouldNotFindDev", bound=30)
        self.assertEqual(p.text("0", ".f-state"), "unavailable")
        self.assertTrue(p.text("0", ".d-message"))
        self.assertIn("down", self.driver.find_element(By.ID, "tab-0").get_attribute("class"))
        p.shot("diagnosis.png")
        self.simA.start()
        p.wait("the hub back", lambda: p.text("0", ".f-state") == "open", bound=30)
        self.assertFalse(p.q("0", ".diagnosis").is_displayed())
        before = p.points("0", "rssi")
        p.wait("points after the return", lambda: p.points("0", "rssi") >= before + 3)

    def test_6_token_missing_or_wrong(self):
        d, p = self.driver, self.page
        d.execute_script("sessionStorage.clear()")
        d.get("http://%s/" % self.srv.host)
        notice = lambda: d.find_element(By.ID, "notice").get_attribute("textContent")  # noqa: E731
        p.wait("the missing token", lambda: notice().startswith("vantro-hub.NoToken"))
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, ".panel"), [])
        d.get("http://%s/?token=%s" % (self.srv.host, "0" * 64))
        p.wait("the wrong token", lambda: notice().startswith("vantro-hub.Unauthorized"))
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, ".panel"), [])
        d.execute_script("sessionStorage.clear()")

    def test_7_forged_host_and_origin(self):
        d, p = self.driver, self.page
        port = self.srv.port
        # A name of another site that resolves here (DNS rebinding): refused.
        d.get("http://evil.test:%d/?token=%s" % (port, self.srv.token))
        body = d.find_element(By.TAG_NAME, "body").get_attribute("textContent")
        self.assertIn("vantro-hub.ForbiddenHost", body)
        status = d.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch('/api/v1/hubs', {headers: {Authorization: 'Bearer ' + arguments[0]}})"
            ".then(r => r.json().then(j => done([r.status, j.error.id])), e => done(String(e)));", self.srv.token)
        self.assertEqual(status, [403, "vantro-hub.ForbiddenHost"])
        # A page of another origin on this machine, with the token even.
        other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), OtherSite)
        t = threading.Thread(target=other.serve_forever, daemon=True)
        t.start()
        try:
            self.srv.api("POST", "/hubs/0/registers/80", {"value": 1})
            d.get("http://127.0.0.1:%d/" % other.server_address[1])
            result = d.execute_async_script(
                "const [port, token] = arguments; const done = arguments[arguments.length - 1];"
                "const url = 'http://127.0.0.1:' + port + '/api/v1/hubs/0/registers/80';"
                "const out = [];"
                "fetch(url, {method: 'POST', headers: {Authorization: 'Bearer ' + token,"
                "  'Content-Type': 'application/json'}, body: '{\"value\": 7}'})"
                ".then(r => out.push('read ' + r.status), e => out.push('blocked'))"
                ".then(() => fetch(url, {method: 'POST', mode: 'no-cors', headers: {'Content-Type': 'text/plain'},"
                "  body: '{\"value\": 8}'}))"
                ".then(r => out.push('opaque ' + r.type), e => out.push('blocked'))"
                ".then(() => done(out));", port, self.srv.token)
            self.assertEqual(result[0], "blocked", result)
            self.assertEqual(self.srv.api("GET", "/hubs/0/registers/80")[2]["value"], 1)
        finally:
            other.shutdown()
            other.server_close()
        d.get(self.srv.url)

    def test_8_records_download(self):
        p = self.page
        p.wait("records", lambda: int(p.text("0", ".rec-count")) > 3)
        for button, name, first in ((".rec-csv", "hub0-records.csv", "time,elapsed,seq,command,ok,"),
                                    (".rec-jsonl", "hub0-records.jsonl", '{"time":"')):
            with self.subTest(name=name):
                self.q_click("0", button)
                path = os.path.join(self.downloads, name)
                p.wait("the download of " + name, lambda: os.path.exists(path) and os.path.getsize(path) > 0)
                with open(path) as f:
                    lines = f.read().splitlines()
                self.assertTrue(lines[0].startswith(first), lines[0])
                self.assertGreater(len(lines), 3)

    def q_click(self, hub, css):
        self.page.q(hub, css).click()


def main():
    global HUB, SIM, SHOTS
    HUB, SIM, SHOTS = sys.argv[1], sys.argv[2], sys.argv[3]
    missing = [n for n, ok in (("python3-selenium", webdriver), ("chromium", CHROMIUM), ("chromium-driver", DRIVER))
               if not ok]
    if missing:
        print("skipped: no %s (scripts/deps.sh --tests installs them)" % ", ".join(missing))
        return rig.SKIP
    r = unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2, exit=False).result
    return 0 if r.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
