"""The real service and HTTP engine under a descriptor limit: streams start
until starts fail; the failures are the streams' alone (the service goes on
answering), and once they are all stopped every descriptor is back and a new
stream plays. Everything runs in a sandbox folder on loopback.
"""
import http.client
import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

BIN = None  # the build's bin folder, from the command line
LIMIT = 256
PORT_BLOCK = "{D4403968-B1BB-4FF7-A4F0-55FDC3C3EAE3}ZentStream"
MOVIE = bytes(range(256)) * 256


class Origin(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "video/mp2t")
        self.send_header("Content-Length", str(len(MOVIE)))
        self.end_headers()
        self.wfile.write(MOVIE)

    def log_message(self, *args):
        pass


class Soap:
    """SOAP calls on one kept-alive connection, made again when it closes."""

    def __init__(self, port):
        self.port = port
        self.conn = None

    def call(self, name, children=""):
        body = ('<?xml version="1.0"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" '
                'xmlns:ns="urn:ZentStream"><SOAP-ENV:Body><ns:%s><pwd></pwd>%s</ns:%s></SOAP-ENV:Body>'
                '</SOAP-ENV:Envelope>' % (name, children, name))
        for _ in range(2):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                self.conn.request("POST", "/", body.encode(), {"Content-Type": "text/xml"})
                return self.conn.getresponse().read().decode()
            except (OSError, http.client.HTTPException):
                self.conn.close()
                self.conn = None
        raise ConnectionError("no answer from the service")

    def start(self, url):
        """The stream id, or None when the start failed."""
        reply = self.call("startStream", "<pStreamInfo><strMovieURL>%s</strMovieURL><ulPortRange>0</ulPortRange>"
                                         "</pStreamInfo>" % url)
        if re.search(r"<result>0</result>", reply):
            return int(re.search(r"<nStreamID>(\d+)</nStreamID>", reply).group(1))
        return None

    def url(self, sid):
        found = re.search(r"<szStreamUrl>([^<]*)</szStreamUrl>", self.call("getStreamURL", "<nStreamID>%d</nStreamID>"
                                                                           % sid))
        return found.group(1) if found else None


def make_sandbox(prefix, ini):
    """A fresh sandbox folder with a runtime, settings (`ini`) and temporary
    folder; (sandbox, runtime folder, the service's environment)."""
    sandbox = tempfile.mkdtemp(prefix=prefix)
    runtime = os.path.join(sandbox, "runtime")
    config = os.path.join(sandbox, "config", "corbelix", "zentocx3")
    tmp = os.path.join(sandbox, "tmp")
    os.makedirs(runtime, mode=0o700)
    os.makedirs(config)
    os.makedirs(tmp)
    with open(os.path.join(config, "zentocx.ini"), "w") as f:
        f.write(ini)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_DIRS=os.path.join(sandbox, "config"),
               TMPDIR=tmp, ZENTSTREAM_PASSWORD="")
    env.pop("DISPLAY", None)
    return sandbox, runtime, env


def wait_for_port(test, proc, runtime):
    """The port the service `proc` published in `runtime` (up to 60 s)."""
    block = os.path.join(runtime, PORT_BLOCK)
    deadline = time.monotonic() + 60
    port = 0
    while not port:
        test.assertIsNone(proc.poll(), "the service ended")
        test.assertLess(time.monotonic(), deadline, "the service did not come up")
        try:
            with open(block, "rb") as f:
                found = re.match(rb"ListenPort:(\d+)", f.read())
                port = int(found.group(1)) if found else 0
        except OSError:
            pass
        time.sleep(0.05)
    return port


class DescriptorLimitTest(unittest.TestCase):
    def setUp(self):
        self.sandbox, runtime, env = make_sandbox("zent-nofile-", "[service]\n")
        env.pop("ZENTSTREAM_TRACE", None)
        self.origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
        threading.Thread(target=self.origin.serve_forever, daemon=True).start()
        self.proc = subprocess.Popen(["prlimit", "--nofile=%d" % LIMIT, "--", os.path.join(BIN, "zentstream")],
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port = wait_for_port(self, self.proc, runtime)
        self.soap = Soap(port)

    def tearDown(self):
        self.proc.kill()
        self.proc.wait()
        self.origin.shutdown()
        self.origin.server_close()
        shutil.rmtree(self.sandbox, ignore_errors=True)

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def open_descriptors(self):
        folder = "/proc/%d/fd" % self.proc.pid
        names = []
        for fd in os.listdir(folder):
            try:
                names.append(os.readlink(os.path.join(folder, fd)))
            except OSError:
                pass
        return sorted(names)

    def settle(self):
        """The service's descriptor count once it has held still for a while
        (the stopped streams' sockets close on their loops)."""
        deadline = time.monotonic() + 10
        count, since = self.descriptors(), time.monotonic()
        while time.monotonic() - since < 0.5 and time.monotonic() < deadline:
            time.sleep(0.05)
            now = self.descriptors()
            if now != count:
                count, since = now, time.monotonic()
        return count

    def fill_and_stop(self, movie):
        """Starts streams until starts fail, stops them all; how many started,
        and the descriptors left once they are gone."""
        streams, failed = [], 0
        for _ in range(2 * LIMIT):
            sid = self.soap.start(movie)
            if sid is None:
                failed += 1
                if failed == 3:
                    break
            else:
                streams.append(sid)
        self.assertEqual(failed, 3, "starts never failed under the limit")
        self.assertIsNone(self.proc.poll(), "the service ended")
        for sid in streams:
            self.soap.call("stopStream", "<nStreamID>%d</nStreamID>" % sid)
        return len(streams), self.settle()

    def test_starts_fail_alone_and_everything_comes_back(self):
        movie = "http://127.0.0.1:%d/movie.ts" % self.origin.server_port
        # The first round also makes the engine's loops, which stay.
        started, after = self.fill_and_stop(movie)
        self.assertGreater(started, 20)
        again, left = self.fill_and_stop(movie)
        # How many fit depends on how many downloads are under way at once.
        self.assertGreater(again, 20)
        self.assertLessEqual(left, after, self.open_descriptors())

        sid = self.soap.start(movie)
        self.assertIsNotNone(sid)
        url = None
        deadline = time.monotonic() + 10
        while url is None and time.monotonic() < deadline:
            url = self.soap.url(sid)
        with urllib.request.urlopen(url, timeout=30) as r:
            self.assertEqual(r.read(), MOVIE)


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    unittest.main(verbosity=2)
