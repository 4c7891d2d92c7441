"""A web page aims the real service at this machine: a SOAP startStream with
an Origin that `origins=` does not list, whose source, login, redirect,
trackers, web seeds or peers are loopback servers of the test's own. The
start must fail (or, for what shows only later, the stream must fail with a
player text), nothing may reach those servers, and the service log says so;
players without an Origin and listed pages are served as before.

As root the test runs in network and mount namespaces of its own, where
198.51.100.7 (a public-looking address on the namespace's loopback) and the
name media.example stand for a web server elsewhere; otherwise those cases
are skipped. Every server listens on loopback (or that address inside the
namespace), every wait is bounded.
"""
import glob
import hashlib
import http.server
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
import xml.etree.ElementTree as ET

BIN = None  # the build's bin folder, from the command line
PUBLIC = "198.51.100.7"
NAME = "media.example"
PAGE = "https://evil.example"
LISTED = "https://player.example"
PORT_BLOCK = "{D4403968-B1BB-4FF7-A4F0-55FDC3C3EAE3}ZentStream"
NS = "urn:ZentStream"
ENV = "http://schemas.xmlsoap.org/soap/envelope/"
ENC = "http://schemas.xmlsoap.org/soap/encoding/"
REFUSED = "refused: a web page's stream may not reach this machine or its network"
HASH = "0123456789abcdef0123456789abcdef01234567"
INSIDE = os.environ.get("ZENT_REACH_NAMESPACE") == "1"


def bencode(v):
    if isinstance(v, int):
        return b"i%de" % v
    if isinstance(v, bytes):
        return b"%d:%s" % (len(v), v)
    if isinstance(v, str):
        return bencode(v.encode())
    if isinstance(v, list):
        return b"l" + b"".join(bencode(x) for x in v) + b"e"
    return b"d" + b"".join(bencode(k) + bencode(v[k]) for k in sorted(v)) + b"e"


def torrent(announce):
    data = b"movie" * 100
    info = {"name": "movie.ts", "piece length": 16384, "length": len(data), "pieces": hashlib.sha1(data).digest()}
    return bencode({"announce": announce, "info": info})


class Recorder(http.server.ThreadingHTTPServer):
    """A loopback server that notes every connection and request path."""

    def __init__(self, host="127.0.0.1", routes=None):
        self.connections = 0
        self.paths = []
        self.routes = routes or {}
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.paths.append(self.path)
                status, headers, body = server.routes.get(self.path.split("?")[0], (200, {}, b"local secret"))
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        super().__init__((host, 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def get_request(self):
        pair = super().get_request()
        self.connections += 1
        return pair

    def hit(self, path):
        return any(p.startswith(path) for p in self.paths)


class Service:
    def __init__(self, sandbox, ini, proxy):
        self.sandbox = sandbox
        self.runtime = os.path.join(sandbox, "runtime")
        config = os.path.join(sandbox, "config", "corbelix", "zentocx3")
        os.makedirs(self.runtime, mode=0o700)
        os.makedirs(config)
        os.makedirs(os.path.join(sandbox, "tmp"))
        with open(os.path.join(config, "zentocx.ini"), "w") as f:
            f.write(ini)
        env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, XDG_CONFIG_DIRS=os.path.join(sandbox, "config"),
                   TMPDIR=os.path.join(sandbox, "tmp"), XDG_STATE_HOME=os.path.join(sandbox, "state"),
                   ZENTSTREAM_PASSWORD="", ZENTSTREAM_LOG_PERIOD_MS="200")
        for name in ("DISPLAY", "ZENTSTREAM_TRACE"):
            env.pop(name, None)
        # A proxy from the environment (the loopback recorder) must not carry
        # a page's stream: it would connect where no check of ours sees it.
        env["http_proxy"] = env["HTTP_PROXY"] = proxy
        env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost"
        self.proc = subprocess.Popen([os.path.join(BIN, "zentstream")], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        self.port = None
        while self.port is None:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the service did not come up")
            try:
                with open(os.path.join(self.runtime, PORT_BLOCK), "rb") as f:
                    text = f.read().split(b"\0")[0]
                if text.startswith(b"ListenPort:"):
                    self.port = int(text.split(b":")[1])
            except FileNotFoundError:
                pass
            time.sleep(0.05)

    def call(self, body, origin=None):
        envelope = ('<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" '
                    'xmlns:SOAP-ENC="%s" xmlns:ns="%s"><SOAP-ENV:Body>%s</SOAP-ENV:Body></SOAP-ENV:Envelope>'
                    % (ENV, ENC, NS, body)).encode()
        head = "POST / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: text/xml; charset=utf-8\r\n" % self.port
        if origin:
            head += "Origin: %s\r\n" % origin
        head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(envelope)
        with socket.create_connection(("127.0.0.1", self.port), timeout=60) as s:
            s.sendall(head.encode() + envelope)
            raw = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                raw += chunk
        body = raw.split(b"\r\n\r\n", 1)[1]
        return ET.fromstring(body).find("{%s}Body" % ENV)[0]

    def start(self, movie="", cgi="", origin=None, props=()):
        items = "".join("<item><szPropName>%s</szPropName><szPropValue>%s</szPropValue></item>" % p for p in props)
        esc = lambda t: t.replace("&", "&amp;")
        info = ("<pStreamInfo><ulPortRange>0</ulPortRange><strMovieURL>%s</strMovieURL><strCGI>%s</strCGI>"
                "<propList SOAP-ENC:arrayType=\"ns:channel-property[%d]\">%s</propList></pStreamInfo>"
                % (esc(movie), esc(cgi), len(props), items))
        el = self.call("<ns:startStream><pwd></pwd>%s</ns:startStream>" % info, origin)
        return int(el.findtext("result")), int(el.findtext("nStreamID") or 0)

    def texts(self, sid):
        el = self.call("<ns:getStreamState><pwd></pwd><nStreamID>%d</nStreamID></ns:getStreamState>" % sid)
        return [i.findtext("szStateDesc") or "" for i in el.find("ssl")]

    def log(self):
        text = ""
        for path in glob.glob(os.path.join(self.sandbox, "state", "zentstream", "log.txt")) + \
                glob.glob(os.path.join(BIN, "log", "log.txt")):
            with open(path, errors="replace") as f:
                text += f.read()
        return text

    def logged(self, kind):
        """Lines of a kind in the log, those it wrote and those it counted."""
        n = 0
        for line in self.log().splitlines():
            counted = re.search(r"\] (\d+) more lines of this kind left out, the last: (.*)", line)
            if counted:
                n += int(counted.group(1)) if kind in counted.group(2) else 0
            elif kind in line:
                n += 1
        return n

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def wait_for(predicate, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


class PageReachTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = tempfile.mkdtemp(prefix="zent-reach-")
        self.local = Recorder()
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.udp.setblocking(False)
        self.services = []

    def tearDown(self):
        for s in self.services:
            s.close()
        self.local.shutdown()
        self.local.server_close()
        self.udp.close()
        shutil.rmtree(self.sandbox, ignore_errors=True)

    def service(self, ini="[service]\n"):
        # The torrent session on loopback alone, as the machine's owner sets it.
        ini += "[engine]\nbt_interfaces=127.0.0.1\n"
        s = Service(tempfile.mkdtemp(dir=self.sandbox), ini, "http://127.0.0.1:%d/" % self.local.server_address[1])
        self.services.append(s)
        return s

    def udp_packets(self):
        n = 0
        while True:
            try:
                self.udp.recv(2048)
                n += 1
            except BlockingIOError:
                return n

    def test_a_page_cannot_start_a_stream_that_reaches_this_machine(self):
        p, u = self.local.server_address[1], self.udp.getsockname()[1]
        loop = "127.0.0.1:%d" % p
        magnet = "magnet:?xt=urn:btih:%s&dn=m" % HASH
        cases = [
            ("source", dict(movie="http://%s/source?q=1" % loop)),
            ("a name for loopback", dict(movie="http://localhost:%d/name" % p)),
            ("a numeric form", dict(movie="http://2130706433:%d/numeric" % p)),
            ("IPv4-mapped IPv6", dict(movie="http://[::ffff:127.0.0.1]:%d/mapped" % p)),
            ("the login", dict(cgi="http://%s/login" % loop)),
            ("its own flag lifted", dict(movie="http://%s/lifted" % loop, props=(("net_public_only", "0"),))),
            ("a tracker", dict(movie=magnet + "&tr=http://%s/announce-tr" % loop)),
            ("a UDP tracker", dict(movie=magnet + "&tr=udp://127.0.0.1:%d/announce" % u)),
            ("a peer", dict(movie=magnet + "&x.pe=" + loop)),
            ("a web seed", dict(movie=magnet + "&ws=http://%s/seed" % loop)),
            ("a DHT node", dict(movie=magnet + "&dht=127.0.0.1:%d" % u)),
        ]
        service = self.service()
        for what, kw in cases:
            with self.subTest(what):
                result, _ = service.start(origin=PAGE, **kw)
                self.assertNotEqual(result, 0)
        # A caller without Origin may restrict itself.
        result, _ = service.start(movie="http://%s/self" % loop, props=(("net_public_only", "1"),))
        self.assertNotEqual(result, 0)
        self.assertTrue(wait_for(lambda: service.logged("A web page's stream did not start") >= len(cases), 10))
        self.assertIn('page "%s"' % PAGE, service.log())
        # The tracker of a name for loopback is the IP filter's to stop: the
        # start goes on, the announce never leaves.
        result, named = service.start(movie=magnet + "&tr=http://localhost:%d/announce-named" % p, origin=PAGE)
        self.assertEqual(result, 0)
        # The same torrent kinds without Origin still reach loopback, while
        # the page's torrent lives: the filter is that torrent's alone.
        result, _ = service.start(movie="magnet:?xt=urn:btih:%s&tr=http://%s/announce-player" % (HASH[::-1], loop))
        self.assertEqual(result, 0)
        result, _ = service.start(movie="http://%s/player" % loop)
        self.assertEqual(result, 0)
        self.assertTrue(wait_for(lambda: self.local.hit("/player") and self.local.hit("/announce-player")),
                        self.local.paths)
        service.texts(named)  # keeps the page's stream alive
        listed = self.service("[service]\norigins=%s\n" % LISTED)
        result, _ = listed.start(movie="http://%s/listed" % loop, origin=LISTED)
        self.assertEqual(result, 0)
        self.assertTrue(wait_for(lambda: self.local.hit("/listed")))
        self.assertEqual(sorted(p.split("?")[0] for p in self.local.paths), ["/announce-player", "/listed", "/player"])
        self.assertEqual(self.udp_packets(), 0)

    @unittest.skipUnless(INSIDE, "needs namespaces of its own (root)")
    def test_what_shows_only_later_is_refused_at_the_connection(self):
        p = self.local.server_address[1]
        back = "http://127.0.0.1:%d" % p
        routes = {
            "/redirect": (302, {"Location": back + "/redirected"}, b""),
            "/t.torrent": (200, {"Content-Type": "application/x-bittorrent"}, torrent(back + "/announce-file")),
            "/movie.ts": (200, {"Content-Type": "video/mp2t"}, b"movie" * 100),
        }
        public = Recorder(PUBLIC, routes)
        q = public.server_address[1]
        try:
            service = self.service()
            cases = [
                ("a redirect", "http://%s:%d/redirect" % (PUBLIC, q)),
                ("a name's redirect", "http://%s:%d/redirect?n" % (NAME, q)),
                ("a torrent file's tracker", "http://%s:%d/t.torrent" % (PUBLIC, q)),
            ]
            for what, url in cases:
                with self.subTest(what):
                    result, sid = service.start(movie=url, origin=PAGE)
                    self.assertEqual(result, 0)
                    said = []

                    def refused():
                        said.extend(service.texts(sid))
                        return any(REFUSED in t for t in said)

                    self.assertTrue(wait_for(refused), said)
            # A public source plays for a page, through the login too.
            result, sid = service.start(movie="http://%s:%d/movie.ts" % (NAME, q), cgi="http://%s:%d/login" % (PUBLIC, q),
                                        origin=PAGE)
            self.assertEqual(result, 0)
            self.assertTrue(wait_for(lambda: public.hit("/movie.ts")))
            self.assertEqual(self.local.paths, [])
            self.assertEqual(self.local.connections, 0)
        finally:
            public.shutdown()
            public.server_close()


def enter_namespaces():
    """Re-runs this test in network and mount namespaces of its own, where
    PUBLIC is an address of the namespace's loopback and NAME names it."""
    if INSIDE or os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        return None
    hosts = tempfile.NamedTemporaryFile("w", prefix="zent-reach-hosts-", delete=False)
    hosts.write("127.0.0.1 localhost\n::1 localhost\n%s %s\n" % (PUBLIC, NAME))
    hosts.close()
    script = ("ip link set lo up && ip addr add %s/32 dev lo && mount --bind %s /etc/hosts && exec \"$@\""
              % (PUBLIC, hosts.name))
    try:
        env = dict(os.environ, ZENT_REACH_NAMESPACE="1")
        probe = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", "true"],
                               capture_output=True, timeout=30)
        if probe.returncode != 0:
            return None
        return subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                               sys.executable, os.path.abspath(__file__), BIN, *sys.argv[1:]], env=env,
                              timeout=600).returncode
    finally:
        os.unlink(hosts.name)


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    code = enter_namespaces()
    if code is not None:
        sys.exit(code)
    unittest.main()
