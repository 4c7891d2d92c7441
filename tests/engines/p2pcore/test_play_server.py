"""The real service's play URL under attack, in a sandbox folder on loopback:
a page that rebinds its name to 127.0.0.1 is refused, the path is the
stream's secret, and a flood of connections that never finish a request,
under a small descriptor limit, neither silences the SOAP door nor leaves
the play port dead once it ends.
"""
import os
import re
import socket
import sys
import time
import unittest
import urllib.error
import urllib.request

import test_descriptor_limit as base

FLOOD = 700
LIMIT = 600


def fetch(url, host=None):
    """The status and body of a GET (None when nothing answered)."""
    request = urllib.request.Request(url, headers={"Host": host} if host else {})
    try:
        with urllib.request.urlopen(request, timeout=2) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except OSError:
        return None, b""


class Service(base.DescriptorLimitTest):
    """The service under `LIMIT` descriptors with one stream of the origin."""
    environment = {}
    test_starts_fail_alone_and_everything_comes_back = None  # the base's own

    def setUp(self):
        saved = dict(os.environ)
        os.environ.update(self.environment)
        base.LIMIT = LIMIT
        try:
            super().setUp()
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.sid = self.soap.start("http://127.0.0.1:%d/movie.ts" % self.origin.server_port)
        self.assertIsNotNone(self.sid)
        self.url = None
        deadline = time.monotonic() + 10
        while self.url is None and time.monotonic() < deadline:
            self.url = self.soap.url(self.sid)
        self.assertIsNotNone(self.url)
        self.port = int(re.match(r"http://127\.0\.0\.1:(\d+)/", self.url).group(1))

    def flood(self, during):
        """`FLOOD` connections that send half a head and stop, for a
        moment; `during` runs while they are open."""
        path = re.match(r"http://[^/]*(/.*)", self.url).group(1)
        held = []
        try:
            for _ in range(FLOOD):
                try:
                    s = socket.create_connection(("127.0.0.1", self.port), timeout=3)
                except OSError:
                    break  # the backlog is full: the service takes no more
                held.append(s)
                try:
                    s.send(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % path).encode())
                except OSError:
                    pass  # closed at once, past the cap
            during()
        finally:
            for s in held:
                s.close()

    def serves_again(self):
        """The play URL serves the whole movie within 2 s of the flood's end."""
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            status, body = fetch(self.url)
            if status == 200:
                return body == base.MOVIE
        return False


class Refusals(Service):
    def test_other_hosts_and_paths_are_refused(self):
        port = self.port
        self.assertRegex(self.url, r"^http://127\.0\.0\.1:\d+/stream/[0-9a-f]{32}$")
        self.assertEqual(fetch(self.url), (200, base.MOVIE))
        self.assertEqual(fetch(self.url, "localhost:%d" % port), (200, base.MOVIE))
        # A page on evil.example whose name now leads to 127.0.0.1.
        self.assertEqual(fetch(self.url, "evil.example:%d" % port), (403, b""))
        for path in ("/stream", "/stream/", "/stream/" + "0" * 32, "/"):
            self.assertEqual(fetch("http://127.0.0.1:%d%s" % (port, path))[0], 404, path)
        other = self.soap.start("http://127.0.0.1:%d/movie.ts" % self.origin.server_port)
        self.assertIsNotNone(other)
        self.assertNotEqual(self.soap.url(other), self.url)


class Flood(Service):
    def test_the_door_answers_and_the_port_comes_back(self):
        answers = []

        def during():
            # New connections to the door, not one kept alive from before.
            for _ in range(3):
                door = base.Soap(self.soap.port)
                answers.append(door.url(self.sid))
                door.conn.close()
                time.sleep(0.2)

        self.flood(during)
        self.assertEqual(answers, [self.url] * 3)
        self.assertTrue(self.serves_again())


class FloodPastTheLimit(Service):
    """With no cap to speak of, the flood takes every descriptor: accepts
    fail until it ends, and then the port serves again."""
    environment = {"ZENT_HTTP_MAX_WAITING": "100000"}

    def test_the_port_comes_back(self):
        self.flood(lambda: time.sleep(1))
        self.assertTrue(self.serves_again())
        self.assertEqual(self.soap.url(self.sid), self.url)


if __name__ == "__main__":
    base.BIN = sys.argv.pop(1)
    unittest.main(verbosity=2)
