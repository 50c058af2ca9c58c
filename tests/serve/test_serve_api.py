"""The dashboard's JSON API without a browser: every route and its errors,
the gate (token, Host, Origin, sizes, rates), the event stream, and a hub
that goes away and comes back. Usage: test_serve_api.py VANTRO_HUB VANTRO_HUBSIM"""

import csv
import http.client
import io
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_rig as rig  # noqa: E402

HUB = SIM = None


def error_of(value):
    assert isinstance(value, dict) and "error" in value, value
    e = value["error"]
    assert set(e) >= {"id", "message", "args"}, e
    return e


class ApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = rig.tempdir()
        d = cls.tmp.name
        cls.linkA, cls.linkB, cls.linkC = (os.path.join(d, n) for n in ("hubA", "hubB", "hubC"))
        cls.simA = rig.Sim(SIM, cls.linkA).start()
        # Hub B's EEPROM is blank: the hub itself refuses cal.
        cls.simB = rig.Sim(SIM, cls.linkB, "--eeprom-uninitialised").start()
        cls.simC = rig.Sim(SIM, cls.linkC).start()
        env = dict(os.environ, VANTRO_BACKENDS="serial",
                   VANTRO_SERIAL_PORTS=rig.ports_setting(cls.linkA, cls.linkB, cls.linkC))
        cls.srv = rig.Server(HUB, "--hub", cls.linkA, "--hub", cls.linkB, env=env).start()
        cls.srv.wait_hub("0", "open")
        cls.srv.wait_hub("1", "open")

    @classmethod
    def tearDownClass(cls):
        rc = cls.srv.stop()
        for s in (cls.simA, cls.simB, cls.simC):
            s.stop()
        cls.tmp.cleanup()
        assert rc == 0, "serve exited with %r" % rc

    def api(self, *a, **kw):
        return self.srv.api(*a, **kw)

    def assertError(self, reply, status, ident):
        got, _, value = reply
        self.assertEqual(got, status, value)
        self.assertEqual(error_of(value)["id"], ident, value)
        return error_of(value)

    # ---- the routes ----

    def test_info_and_hubs(self):
        status, hdrs, info = self.api("GET", "")
        self.assertEqual(status, 200)
        self.assertTrue(info["tool"].startswith("vantro-hub "))
        self.assertIn("WSN Evaluation Kit", info["library"])
        status, _, hubs = self.api("GET", "/hubs")
        self.assertEqual(status, 200)
        by_id = {h["id"]: h for h in hubs["hubs"]}
        self.assertEqual(by_id["0"]["port"], self.linkA)
        self.assertIn("CBX200", by_id["0"]["version"])
        self.assertEqual(set(by_id["0"]["poll"]), {"intervalMs", "register", "rssi", "paused"})
        status, _, one = self.api("GET", "/hubs/0")
        self.assertEqual((status, one["id"], one["state"]), (200, "0", "open"))
        self.assertError(self.api("GET", "/hubs/9"), 404, "vantro-hub.NoSuchHub")
        self.assertError(self.api("GET", "/nothing"), 404, "vantro-hub.NotFound")
        self.assertError(self.api("GET", "/hubs/0/nothing"), 404, "vantro-hub.NotFound")

    def test_register_written_reads_back(self):
        status, _, w = self.api("POST", "/hubs/0/registers/0x0020", {"value": 0x5A})
        self.assertEqual((status, w["command"], w["ok"], w["address"], w["value"]), (200, "write-reg", True, 32, 90))
        status, _, r = self.api("GET", "/hubs/0/registers/32")
        self.assertEqual((status, r["command"], r["value"]), (200, "read-reg", 90))
        # Text in the client's number forms is taken too.
        status, _, w = self.api("POST", "/hubs/0/registers/32", {"value": "0x11"})
        self.assertEqual((status, w["value"]), (200, 17))
        self.assertEqual(self.api("GET", "/hubs/0/registers/0x20")[2]["value"], 17)

    def test_bad_numbers_are_refused_before_the_hub(self):
        cases = [
            ("GET", "/hubs/0/registers/65536", None),
            ("GET", "/hubs/0/registers/-1", None),
            ("GET", "/hubs/0/registers/0x", None),
            ("GET", "/hubs/0/registers/1e3", None),
            ("POST", "/hubs/0/registers/16", {"value": 256}),
            ("POST", "/hubs/0/registers/16", {"value": -1}),
            ("POST", "/hubs/0/registers/16", {"value": 1.5}),
            ("POST", "/hubs/0/registers/16", {"value": "ten"}),
            ("POST", "/hubs/0/registers/16", {}),
            ("POST", "/hubs/0/cal", {"calByte": 300}),
            ("POST", "/hubs/0/cal", {}),
            ("POST", "/hubs/0/config", {"bytes": [1, 2, 3, 4]}),
            ("POST", "/hubs/0/config", {"bytes": [1, 256]}),
            ("POST", "/hubs/0/config", {"bytes": "010203"}),
            ("POST", "/hubs/0/poll", {"intervalMs": 49}),
            ("POST", "/hubs/0/poll", {"intervalMs": 60001}),
            ("POST", "/hubs/0/poll", {"register": 70000}),
            ("POST", "/hubs/0/poll", {"rssi": [1, 2, 3]}),
            ("POST", "/hubs/0/poll", {"rssi": [1, 2, 3, 256]}),
            ("POST", "/hubs/0/poll", {"paused": "yes"}),
            ("POST", "/hubs/0/poll", {"speed": 1}),
            ("POST", "/hubs", {"port": "relative/path"}),
            ("POST", "/hubs", {"port": "/a|b"}),
            ("POST", "/hubs", {}),
            ("GET", "/hubs/0/records?format=xml", None),
        ]
        before = self.api("GET", "/hubs/0")[2]["records"]
        for method, path, body in cases:
            with self.subTest(method=method, path=path, body=body):
                e = self.assertError(self.api(method, path, body), 400, "vantro-hub.BadRequest")
                self.assertTrue(e["message"])
        # Not JSON, or not an object.
        self.assertError(self.api("POST", "/hubs/0/cal", raw=b"{", headers={"Content-Type": "application/json"}),
                         400, "vantro-hub.BadRequest")
        self.assertError(self.api("POST", "/hubs/0/cal", raw=b"[5]", headers={"Content-Type": "application/json"}),
                         400, "vantro-hub.BadRequest")
        # None of them reached the hub: no write-reg, cal or config record.
        status, _, text = self.api("GET", "/hubs/0/records?format=jsonl")
        commands = {json.loads(l)["command"] for l in text.splitlines()[before:]}
        self.assertFalse(commands & {"write-reg", "cal", "config"}, commands)

    def test_cal_and_config(self):
        status, _, c = self.api("POST", "/hubs/0/cal", {"calByte": 5})
        self.assertEqual((status, c["command"], c["calByte"]), (200, "cal", 5))
        for body, hexed in (({"bytes": [1, 2, 3]}, "010203"), ({"bytes": []}, ""), ({"bytes": ["0xff"]}, "ff")):
            status, _, c = self.api("POST", "/hubs/0/config", body)
            self.assertEqual((status, c["command"], c["config"]), (200, "config", hexed))

    def test_a_hub_refusal_carries_the_library_error(self):
        e = self.assertError(self.api("POST", "/hubs/1/cal", {"calByte": 5}), 502, "EePromLibErr.1")
        self.assertEqual(e["message"], "The user-defined specifications in the EEPROM are not initialized.")
        # The refusal is a record of the session too.
        text = self.api("GET", "/hubs/1/records?format=jsonl")[2]
        last_cal = [json.loads(l) for l in text.splitlines() if json.loads(l)["command"] == "cal"][-1]
        self.assertEqual((last_cal["ok"], last_cal["error"]["id"]), (False, "EePromLibErr.1"))

    def test_records_as_watch_writes_them(self):
        self.api("POST", "/hubs/0/registers/16", {"value": 3})
        status, hdrs, text = self.api("GET", "/hubs/0/records?format=jsonl")
        self.assertEqual(status, 200)
        self.assertTrue(hdrs["content-type"].startswith("application/jsonl"))
        self.assertIn("attachment", hdrs["content-disposition"])
        recs = [json.loads(l) for l in text.splitlines()]
        self.assertGreater(len(recs), 3)
        seqs = [r["seq"] for r in recs]
        self.assertEqual(seqs, sorted(seqs))
        for r in recs:
            self.assertEqual(list(r)[:5], ["time", "elapsed", "seq", "command", "ok"])
            self.assertRegex(r["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        kinds = {r["command"]: r for r in recs}
        self.assertEqual(set(kinds["data"]) - {"time", "elapsed", "seq", "command", "ok"}, {"length", "data"})
        self.assertEqual(set(kinds["rssi"]) - {"time", "elapsed", "seq", "command", "ok"}, {"result", "bytes"})
        self.assertEqual(kinds["write-reg"]["value"], 3)
        status, hdrs, text = self.api("GET", "/hubs/0/records?format=csv")
        self.assertEqual(status, 200)
        self.assertTrue(hdrs["content-type"].startswith("text/csv"))
        rows = list(csv.reader(io.StringIO(text)))
        self.assertEqual(rows[0], ["time", "elapsed", "seq", "command", "ok", "length", "data", "address", "value",
                                   "result", "calByte", "config", "error", "message"])
        self.assertTrue(all(len(r) == len(rows[0]) for r in rows))
        writes = [r for r in rows[1:] if r[3] == "write-reg"]
        self.assertEqual((writes[-1][4], writes[-1][7], writes[-1][8]), ("true", "16", "3"))

    def test_poll_settings_and_pause(self):
        status, _, h = self.api("POST", "/hubs/0/poll", {"intervalMs": 100, "register": "0x0020", "rssi": [4, 3, 2, 1]})
        self.assertEqual(status, 200)
        self.assertEqual(h["poll"], {"intervalMs": 100, "register": 32, "rssi": [4, 3, 2, 1], "paused": False})
        status, _, h = self.api("POST", "/hubs/0/poll", {"paused": True})
        self.assertTrue(h["poll"]["paused"])
        time.sleep(0.3)
        n = self.api("GET", "/hubs/0")[2]["records"]
        time.sleep(0.5)
        self.assertEqual(self.api("GET", "/hubs/0")[2]["records"], n, "records grew while paused")
        self.api("POST", "/hubs/0/poll", {"paused": False, "intervalMs": 500, "register": 16})
        deadline = time.monotonic() + 5
        while self.api("GET", "/hubs/0")[2]["records"] == n and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreater(self.api("GET", "/hubs/0")[2]["records"], n, "records did not resume")

    def test_event_stream(self):
        c = http.client.HTTPConnection("127.0.0.1", self.srv.port, timeout=10)
        c.request("GET", "/api/v1/events", headers={"Host": self.srv.host, "Authorization": "Bearer " + self.srv.token})
        r = c.getresponse()
        self.assertEqual(r.status, 200)
        self.assertTrue(r.getheader("Content-Type").startswith("text/event-stream"))
        events, block, deadline = [], {}, time.monotonic() + 10
        while time.monotonic() < deadline and sum(1 for e in events if e[0] == "sample") < 3:
            line = r.fp.readline().decode().rstrip("\n")
            if line == "":
                if "data" in block:
                    events.append((block.get("event"), json.loads(block["data"])))
                block = {}
            elif ":" in line and not line.startswith(":"):
                k, v = line.split(": ", 1)
                block[k] = v
        c.close()
        self.assertEqual(events[0][0], "hubs")
        self.assertEqual({h["id"] for h in events[0][1]["hubs"]} >= {"0", "1"}, True)
        samples = [d for t, d in events if t == "sample"]
        self.assertGreaterEqual(len(samples), 3)
        s = samples[-1]
        self.assertRegex(s["hub"], r"^[0-9]+$")
        self.assertEqual(len(s["rssi"]), 2)
        self.assertIsInstance(s["length"], int)
        self.assertEqual(set(s["register"]), {"address", "value"})
        self.assertError(self.api("POST", "/events", {}), 405, "vantro-hub.MethodNotAllowed")

    def test_devices_and_a_hub_added(self):
        status, _, d = self.api("GET", "/devices")
        self.assertEqual(status, 200)
        locations = {x["location"] for x in d["devices"]}
        self.assertIn(self.linkC, locations)
        self.assertEqual(set(d["devices"][0]), {"index", "id", "description", "backend", "location", "serialNumber"})
        status, _, h = self.api("POST", "/hubs", {"port": self.linkC})
        self.assertEqual((status, h["port"]), (201, self.linkC))
        self.srv.wait_hub(h["id"], "open")
        self.assertError(self.api("POST", "/hubs", {"port": self.linkC}), 409, "vantro-hub.HubExists")

    def test_methods(self):
        cases = [("PUT", "/hubs"), ("DELETE", "/hubs/0"), ("PATCH", "/hubs/0/poll"), ("GET", "/hubs/0/cal"),
                 ("GET", "/hubs/0/config"), ("GET", "/hubs/0/poll"), ("GET", "/hubs/0/reconnect"),
                 ("POST", "/hubs/0"), ("POST", "/devices"), ("POST", "/hubs/0/records"), ("DELETE", "/hubs/0/registers/1")]
        for method, path in cases:
            with self.subTest(method=method, path=path):
                status, hdrs, value = self.api(method, path)
                self.assertEqual(status, 405, value)
                self.assertEqual(error_of(value)["id"], "vantro-hub.MethodNotAllowed")
                self.assertIn("allow", hdrs)
        self.assertEqual(self.srv.request("POST", "/", token=False)[0], 405)

    # ---- the gate ----

    def test_token(self):
        for token in (False, "0" * 64, self.srv.token[:-1], self.srv.token + "0", self.srv.token.upper()):
            with self.subTest(token=token):
                status, hdrs, value = self.api("GET", "/hubs", token=token)
                self.assertEqual(status, 401)
                self.assertEqual(error_of(value)["id"], "vantro-hub.Unauthorized")
                self.assertEqual(hdrs.get("www-authenticate"), "Bearer")
        # The page's token in the query does not stand for the header.
        self.assertEqual(self.srv.request("GET", "/api/v1/hubs?token=" + self.srv.token, token=False)[0], 401)
        self.assertEqual(self.api("GET", "/hubs", headers={"Authorization": "Basic " + self.srv.token},
                                  token=False)[0], 401)
        # A refused POST changes nothing.
        self.api("POST", "/hubs/0/registers/48", {"value": 1})
        self.assertEqual(self.api("POST", "/hubs/0/registers/48", {"value": 2}, token=False)[0], 401)
        self.assertEqual(self.api("GET", "/hubs/0/registers/48")[2]["value"], 1)

    def test_host_and_origin(self):
        p = self.srv.port
        for host in ("evil.example:%d" % p, "127.0.0.1:%d" % (p + 1), "127.0.0.1", "localhost.evil.example:%d" % p,
                     ""):
            with self.subTest(host=host):
                self.assertError(self.api("GET", "/hubs", headers={"Host": host}), 403, "vantro-hub.ForbiddenHost")
                self.assertError(self.srv.request("GET", "/", headers={"Host": host}, token=False), 403,
                                 "vantro-hub.ForbiddenHost")
        for host in ("localhost:%d" % p, "127.0.0.1:%d" % p, "[::1]:%d" % p):
            with self.subTest(host=host):
                self.assertEqual(self.api("GET", "/hubs", headers={"Host": host})[0], 200)
        for origin in ("http://evil.example", "null", "https://127.0.0.1:%d" % p, "http://127.0.0.1:%d" % (p + 1)):
            with self.subTest(origin=origin):
                self.assertError(self.api("POST", "/hubs/0/cal", {"calByte": 1}, headers={"Origin": origin}), 403,
                                 "vantro-hub.ForbiddenOrigin")
        self.assertEqual(self.api("POST", "/hubs/0/cal", {"calByte": 1},
                                  headers={"Origin": "http://127.0.0.1:%d" % p})[0], 200)
        self.assertError(self.api("GET", "/hubs", headers={"Sec-Fetch-Site": "cross-site"}), 403,
                         "vantro-hub.ForbiddenOrigin")

    def test_no_cors_and_safe_headers(self):
        for method, path, extra in (("OPTIONS", "/api/v1/hubs", {"Origin": "http://evil.example",
                                                                 "Access-Control-Request-Method": "POST"}),
                                    ("GET", "/api/v1/hubs", {}), ("GET", "/", {}), ("GET", "/app.js", {})):
            with self.subTest(method=method, path=path):
                status, hdrs, _ = self.srv.request(method, path, headers=extra)
                self.assertFalse([k for k in hdrs if k.startswith("access-control-")], hdrs)
                self.assertEqual(hdrs["x-content-type-options"], "nosniff")
                self.assertIn("script-src 'self'", hdrs["content-security-policy"])
                self.assertEqual(hdrs["referrer-policy"], "no-referrer")
        status, hdrs, text = self.srv.request("GET", "/", token=False)
        self.assertEqual(status, 200)
        self.assertTrue(hdrs["content-type"].startswith("text/html"))
        self.assertNotIn("http://", text.replace("http://www.w3.org", ""))
        status, _, js = self.srv.request("GET", "/dygraphs/dygraph.min.js", token=False)
        self.assertEqual(status, 200)
        self.assertIn("Dygraph", js)
        self.assertError(self.srv.request("GET", "/nothing.js", token=False), 404, "vantro-hub.NotFound")

    def test_sizes(self):
        self.assertError(self.api("POST", "/hubs/0/cal", raw=b"{" + b" " * 9000 + b"}",
                                  headers={"Content-Type": "application/json"}), 413, "vantro-hub.TooLarge")
        self.assertError(self.api("POST", "/hubs/0/cal", raw=b"calByte=5",
                                  headers={"Content-Type": "application/x-www-form-urlencoded"}),
                         415, "vantro-hub.UnsupportedMediaType")
        self.assertError(self.api("POST", "/hubs/0/cal", raw=b'{"calByte": 5}', headers={"Content-Type": "text/plain"}),
                         415, "vantro-hub.UnsupportedMediaType")
        # A header line past the library's bound is refused as a whole.
        status, _, _ = self.api("GET", "/hubs", headers={"X-Big": "a" * 9000})
        self.assertEqual(status, 400)

    def test_zz_rate_of_wrong_tokens(self):
        # Runs last: it spends the refusal budget.
        statuses = [self.api("GET", "/hubs", token="f" * 64)[0] for _ in range(40)]
        self.assertIn(429, statuses)
        self.assertEqual(statuses[0], 401)
        e = error_of(self.api("GET", "/hubs", token="f" * 64)[2])
        self.assertEqual(e["id"], "vantro-hub.TooManyRequests")
        # The right token still gets through.
        self.assertEqual(self.api("GET", "/hubs")[0], 200)


class GoneAndBackTest(unittest.TestCase):
    def test_simulator_stopped_then_restarted(self):
        with rig.tempdir() as d:
            link = os.path.join(d, "hub")
            sim = rig.Sim(SIM, link).start()
            srv = rig.Server(HUB, "--hub", link, env=dict(os.environ, VANTRO_BACKENDS="serial")).start()
            try:
                srv.wait_hub("0", "open")
                sim.stop()
                h = srv.wait_hub("0", "unavailable")
                self.assertTrue(h["error"]["id"])
                self.assertTrue(h["error"]["message"])
                # Once the first reopen fails, the error is the open's, diagnosed port by port.
                deadline = time.monotonic() + 10
                while "ports" not in h["error"] and time.monotonic() < deadline:
                    time.sleep(0.1)
                    h = srv.api("GET", "/hubs/0")[2]
                self.assertEqual(h["error"]["id"], "PComLibErr.CouldNotFindDev", h)
                self.assertIsInstance(h["error"]["ports"], list)
                status, _, v = srv.api("GET", "/hubs/0/registers/16")
                self.assertEqual((status, error_of(v)["id"]), (503, "PComLibErr.CouldNotFindDev"))
                self.assertEqual(srv.api("POST", "/hubs/0/reconnect")[0], 202)
                sim = rig.Sim(SIM, link).start()
                h = srv.wait_hub("0", "open")
                self.assertIn("CBX200", h["version"])
                self.assertEqual(srv.api("GET", "/hubs/0/registers/16")[0], 200)
            finally:
                rc = srv.stop()
                sim.stop()
            self.assertEqual(rc, 0)


class CommandLineTest(unittest.TestCase):
    def run_serve(self, *args, bound=10):
        return subprocess.run([HUB, "serve"] + list(args), capture_output=True, text=True, timeout=bound)

    def test_refusals(self):
        with rig.tempdir() as d:
            short = os.path.join(d, "short")
            with open(short, "w") as f:
                f.write("abc\n")
            cases = [
                (["--listen", "0.0.0.0:0"], "needs --token-file"),
                (["--listen", "192.0.2.1:0"], "needs --token-file"),
                (["--listen", "nonsense"], "expected ADDRESS:PORT"),
                (["--listen", "127.0.0.1:99999"], "port from 0 to 65535"),
                (["--token-file", short], "shorter than 16"),
                (["--token-file", os.path.join(d, "missing")], "cannot read it"),
                (["--hub", "relative"], "expected an absolute path"),
            ]
            for args, text in cases:
                with self.subTest(args=args):
                    r = self.run_serve(*args)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(text, r.stderr)
                    self.assertEqual(r.stdout, "")

    def test_token_file(self):
        with rig.tempdir() as d:
            tf = os.path.join(d, "token")
            with open(tf, "w") as f:
                f.write("my-own-token-0123456789\n")
            srv = rig.Server(HUB, "--token-file", tf, env=dict(os.environ, VANTRO_BACKENDS="serial",
                                                                VANTRO_SERIAL_PORTS="")).start()
            try:
                self.assertEqual(srv.token, "my-own-token-0123456789")
                self.assertEqual(srv.api("GET", "/hubs")[0], 200)
            finally:
                self.assertEqual(srv.stop(), 0)

    def test_random_tokens_differ(self):
        env = dict(os.environ, VANTRO_BACKENDS="serial", VANTRO_SERIAL_PORTS="")
        a, b = rig.Server(HUB, env=env).start(), rig.Server(HUB, env=env).start()
        try:
            self.assertRegex(a.token, r"^[0-9a-f]{64}$")
            self.assertNotEqual(a.token, b.token)
            self.assertEqual(a.api("GET", "/hubs", token=b.token)[0], 401)
        finally:
            a.stop()
            b.stop()


if __name__ == "__main__":
    HUB, SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
