#!/usr/bin/env python3
"""End-to-end tests of the SOAP service over the loopback, against the real
server host (soap_test_server) over the fake engine."""
import hashlib
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

SERVER = None  # the soap_test_server executable, from the command line
PASSWD_TOOL = os.environ.get("ZENT_PASSWD_TOOL")  # zentstream-passwd of the build
PASSWORD = "tansy"
NS = "urn:ZentStream"
ENV11 = "http://schemas.xmlsoap.org/soap/envelope/"
ENV12 = "http://www.w3.org/2003/05/soap-envelope"
ENC11 = "http://schemas.xmlsoap.org/soap/encoding/"
ENC12 = "http://www.w3.org/2003/05/soap-encoding"


def free_port_block(count=4):
    """A base port with `count` free ports above it."""
    for _ in range(200):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            base = s.getsockname()[1]
        if base + count > 65535:
            continue
        try:
            socks = []
            for p in range(base, base + count):
                t = socket.socket()
                t.bind(("127.0.0.1", p))
                socks.append(t)
            for t in socks:
                t.close()
            return base
        except OSError:
            for t in socks:
                t.close()
    raise RuntimeError("no free ports")


def sha256_line(password):
    """The old stored form: SHA-256 of a random salt and the password."""
    salt = os.urandom(8)
    return "sha256$%s$%s" % (salt.hex(), hashlib.sha256(salt + password.encode()).hexdigest())


def passwd_tool_line(password):
    """The stored form zentstream-passwd prints for `password`."""
    out = subprocess.run([PASSWD_TOOL], input=password + "\n", capture_output=True, text=True, check=True).stdout
    assert out.startswith("password=") and out.endswith("\n"), out
    return out[len("password="):-1]


class Server:
    """One soap_test_server process with its own settings and runtime folder."""

    def __init__(self, port=None, password=PASSWORD, extra=(), ini="", trace=None, password_line=None, mode=0o600,
                 env=None):
        """`password_line`, when given, is the stored form written as it is
        (else the old sha256$ form of `password`); `mode` that of the file."""
        self.dir = tempfile.TemporaryDirectory()
        conf = os.path.join(self.dir.name, "xdg")
        os.makedirs(os.path.join(conf, "corbelix", "zentocx3"))
        runtime = os.path.join(self.dir.name, "run")
        os.makedirs(runtime, mode=0o700)
        self.logs = os.path.join(self.dir.name, "logs")
        os.makedirs(self.logs)
        self.ini = os.path.join(conf, "corbelix", "zentocx3", "zentocx.ini")
        with open(self.ini, "w") as f:
            f.write("[service]\n")
            if password_line is not None:
                f.write("password=%s\n" % password_line)
            elif password is not None:
                f.write("password=%s\n" % sha256_line(password))
            f.write(ini)
        os.chmod(self.ini, mode)
        extra_env = env or {}
        # The service log in a folder of the test's own.
        env = dict(os.environ, XDG_CONFIG_DIRS=conf, XDG_RUNTIME_DIR=runtime, LC_ALL="C.UTF-8", LOGS_DIRECTORY=self.logs)
        env.pop("ZENTSTREAM_TRACE", None)
        env.update(extra_env)
        if trace:
            env["ZENTSTREAM_TRACE"] = trace
        self.runtime = runtime
        self.first_port = port or free_port_block()
        self.proc = subprocess.Popen(
            [SERVER, "--port", str(self.first_port), "--portblock", "ZentTest", *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True, bufsize=1)
        line = self.proc.stdout.readline().split()
        assert line and line[0] == "ready", line
        self.port = int(line[1])

    def log(self):
        try:
            with open(os.path.join(self.logs, "log.txt")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def stop(self):
        if self.proc.poll() is None:
            reply = self.command("stop")
            self.proc.wait(timeout=30)
            return reply
        return None

    def close(self):
        try:
            self.stop()
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.stdin.close()
            self.proc.stdout.close()
            self.dir.cleanup()


def envelope(body, version=1, header=False):
    env = ENV11 if version == 1 else ENV12
    enc = ENC11 if version == 1 else ENC12
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:SOAP-ENC="%s" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
            'xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:ns="%s">%s'
            '<SOAP-ENV:Body>%s</SOAP-ENV:Body></SOAP-ENV:Envelope>'
            % (env, enc, NS, "<SOAP-ENV:Header/>" if header else "", body)).encode("utf-8")


def op(name, pwd=PASSWORD, children="", pwd_name="pwd"):
    pw = "" if pwd is None else "<%s>%s</%s>" % (pwd_name, pwd, pwd_name)
    return "<ns:%s>%s%s</ns:%s>" % (name, pw, children, name)


class Connection:
    """A raw HTTP/1.1 connection, to see the exact bytes and keep-alive."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def post(self, body, version=1, host="127.0.0.1", extra=""):
        ctype = "text/xml; charset=utf-8" if version == 1 else "application/soap+xml; charset=utf-8"
        head = "POST / HTTP/1.1\r\n"
        if host is not None:
            head += "Host: %s\r\n" % host
        head += "Content-Type: %s\r\nContent-Length: %d\r\n%s\r\n" % (ctype, len(body), extra)
        self.send(head.encode() + body)
        return self.response()

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.buf += chunk

    def response(self):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
        length = int(headers.get("content-length", "0"))
        while len(self.buf) < length:
            self._fill()
        body, self.buf = self.buf[:length], self.buf[length:]
        return status, headers, body

    def closed(self):
        try:
            self.sock.settimeout(10)
            return self.sock.recv(1) == b""
        except (ConnectionResetError, socket.timeout):
            return True


def parse(body):
    """The first element inside the Body, and the envelope version."""
    root = ET.fromstring(body)
    env = root.tag[1:].split("}")[0]
    b = root.find("{%s}Body" % env)
    return b[0], env


def child(el, name):
    found = el.find(name)
    return None if found is None else (found.text or "")


class SoapTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Many wrong passwords in a row here are tests, not guesses.
        cls.server = Server(extra=("--wrong-burst", "100000"))

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        self.conn = Connection(self.server.port)
        self.server.command("script")

    def tearDown(self):
        self.conn.close()

    def call(self, body, version=1, **kw):
        status, headers, raw = self.conn.post(envelope(body, version), version, **kw)
        el, env = parse(raw)
        return status, headers, raw, el, env

    def start(self, info="<pStreamInfo><strMovieURL>http://m/1</strMovieURL></pStreamInfo>", script=None):
        if script:
            self.assertEqual(self.server.command("script " + script), "ok")
        _, _, raw, el, _ = self.call(op("startStream", children=info))
        self.assertEqual(child(el, "result"), "0", raw)
        return int(child(el, "nStreamID"))

    # --- passwords and results ------------------------------------------------

    def test_test_connect(self):
        status, headers, raw, el, _ = self.call(op("TestConnect", pwd_name="password"))
        self.assertEqual(status, 200)
        self.assertEqual(el.tag, "{%s}TestConnectResponse" % NS)  # the one qualified response
        self.assertEqual(child(el, "result"), "1")
        self.assertEqual(headers["content-type"], "text/xml; charset=utf-8")

    def test_soap12_content_type_without_action(self):
        body = envelope(op("startVodService"), 2)
        status, headers, raw = self.conn.post(body, 2, extra="")
        self.assertEqual(headers["content-type"], "application/soap+xml; charset=utf-8")
        self.conn.send(b'POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/soap+xml; charset=utf-8; '
                       b'action="urn:go"\r\nContent-Length: %d\r\n\r\n' % len(body) + body)
        status, headers, raw = self.conn.response()
        self.assertEqual((status, headers["content-type"]), (200, "application/soap+xml; charset=utf-8"))

    def test_wrong_password_everywhere(self):
        for bad in ["tansy ", "Tansy", "tansyx", "", None]:
            for name, children in [
                ("startStream", "<pStreamInfo/>"), ("stopStream", "<nStreamID>1</nStreamID>"),
                ("getStreamURL", "<nStreamID>1</nStreamID>"), ("getStreamState", "<nStreamID>1</nStreamID>"),
                ("getStreamNetInfo", "<nStreamID>1</nStreamID>"),
                ("notifyStreamPlay", "<nStreamID>1</nStreamID><nPlayState>1</nPlayState>"),
                ("setProperties", "<nStreamID>1</nStreamID>"), ("startVodService", ""), ("stopVodService", ""),
                ("checkFileVersion", "<szUpdateURL>http://u/</szUpdateURL>"),
                ("downloadCodecs", "<pInfo><nStreamID>1</nStreamID><szUpdateURL>http://u/</szUpdateURL></pInfo>"),
            ]:
                with self.subTest(password=bad, op=name):
                    status, _, raw, el, _ = self.call(op(name, pwd=bad, children=children))
                    self.assertEqual(status, 200, raw)
                    self.assertEqual(child(el, "result"), "-1", raw)
        with self.subTest("TestConnect"):
            self.conn = Connection(self.server.port)
            status, _, raw, el, _ = self.call(op("TestConnect", pwd="tansy ", pwd_name="password"))
            self.assertEqual(status, 500)
            self.assertEqual(child(el, "faultcode"), "SOAP-ENV:Client")
            self.assertTrue(child(el, "faultstring").startswith(
                "Validation constraint violation: prohibited attribute present"), raw)
            self.assertNotIn("'", child(el, "faultstring"))
            self.assertTrue(self.conn.closed())  # a fault ends the connection

    def test_missing_stream_info_before_password(self):
        _, _, raw, el, _ = self.call(op("startStream", pwd="wrong"))
        self.assertEqual(child(el, "result"), "-3", raw)

    def test_argument_checks(self):
        for name, children in [
            ("checkFileVersion", ""), ("checkFileVersion", "<szUpdateURL></szUpdateURL>"),
            ("checkFileVersion", "<szUpdateURL>update.xml</szUpdateURL>"),
            ("checkFileVersion", "<szUpdateURL>c:\\x</szUpdateURL>"),
            ("downloadCodecs", ""), ("downloadCodecs", "<pInfo><nStreamID>0</nStreamID><szUpdateURL>http://u/</szUpdateURL></pInfo>"),
            ("downloadCodecs", "<pInfo><nStreamID>-4</nStreamID><szUpdateURL>http://u/</szUpdateURL></pInfo>"),
            ("downloadCodecs", "<pInfo><nStreamID>3</nStreamID></pInfo>"),
        ]:
            with self.subTest(op=name, children=children):
                _, _, raw, el, _ = self.call(op(name, children=children))
                self.assertEqual(child(el, "result"), "-3", raw)

    # --- streams ----------------------------------------------------------------

    def test_start_stream_hands_everything_over(self):
        info = ("<pStreamInfo><ulPortRange>393221000</ulPortRange>"  # 0x17701388
                "<strMovieURL>http://m/\u00e9t\u00e9</strMovieURL><strNat>n</strNat><strCGI>c</strCGI>"
                "<strAction>a</strAction><strStun>s</strStun>"
                "<propList SOAP-ENC:arrayType=\"ns:channel-property[3]\">"
                "<item><szPropName>channeid</szPropName><szPropValue>42</szPropValue></item>"
                "<x><szPropValue>v</szPropValue></x>"
                "</propList></pStreamInfo>")
        sid = self.start(info, script="live=0 channel=8589934593 bitrate=640000")
        rec = self.server.command("record %d" % sid)
        fields = dict(kv.split("=", 1) for kv in rec.split()[1:8])
        self.assertEqual(fields["ports"], "5000-6000")
        self.assertEqual(bytes.fromhex(fields["movie"]).decode(), "http://m/\u00e9t\u00e9")
        self.assertEqual(bytes.fromhex(fields["nat"]), b"n")
        # Items without a name (the unnamed one, the declared third that never
        # came) are packed empty and dropped by the stream object.
        self.assertTrue(rec.endswith("props=1 map %s=%s" % (b"channeid".hex(), b"42".hex())), rec)
        _, _, raw, el, _ = self.call(op("startStream", children=info))
        self.assertEqual(child(el, "ulChannelID"), "8589934593")
        self.assertEqual(child(el, "nVodFileBitrate"), "640000")
        self.assertEqual(child(el, "bLiveStream"), "false")
        self.assertEqual(el.tag, "startStreamResponse")

    def test_start_failure_and_stop(self):
        self.server.command("script start=-1")
        _, _, raw, el, _ = self.call(op("startStream", children="<pStreamInfo/>"))
        self.assertEqual(child(el, "result"), "-15")
        sid = self.start(script="start=0")
        _, _, raw, el, _ = self.call(op("stopStream", children="<nStreamID>%d</nStreamID>" % sid))
        self.assertEqual((child(el, "bStop"), child(el, "result")), ("true", "0"))
        self.assertIn("stops=1", self.server.command("record %d" % sid))

    def test_stream_states_arrays(self):
        sid = self.start()
        for version in (1, 2):
            with self.subTest(version=version):
                body = op("getStreamState", children="<nStreamID>%d</nStreamID>" % sid)
                _, _, raw, el, env = self.call(body, version)
                ssl = el.find("ssl")
                self.assertEqual(ssl.attrib, {}, raw)
                self.assertEqual(len(ssl), 0)
                for phase in (2, 9):
                    self.server.command("phase %d %d 45" % (sid, phase))
                self.server.command("text %d %s" % (sid, "Gr\u00fc\u00dfe".encode().hex()))
                status, headers, raw, el, env = self.call(body, version)
                ssl = el.find("ssl")
                xsi = "{http://www.w3.org/2001/XMLSchema-instance}type"
                self.assertEqual(ssl.attrib.get(xsi), "SOAP-ENC:Array", raw)
                if version == 1:
                    self.assertEqual(ssl.attrib["{%s}arrayType" % ENC11], "ns:stream-state[3]")
                    self.assertEqual(headers["content-type"], "text/xml; charset=utf-8")
                    self.assertIn(b'SOAP-ENV:encodingStyle="%s"' % ENC11.encode(), raw)
                else:
                    self.assertEqual(ssl.attrib["{%s}itemType" % ENC12], "ns:stream-state")
                    self.assertEqual(ssl.attrib["{%s}arraySize" % ENC12], "3")
                    self.assertEqual(headers["content-type"], "application/soap+xml; charset=utf-8")
                    self.assertEqual(env, ENV12)
                items = [(child(i, "ulStateID"), child(i, "szStateDesc")) for i in ssl]
                self.assertEqual(items, [("9", "Login ok!"), ("16", "Buffer 45%"), ("4", "Gr\u00fc\u00dfe")])
                self.assertEqual([i.tag for i in ssl], ["item"] * 3)

    def test_net_info_wide_values(self):
        sid = self.start(script="live=1 down=50000 up=7 peers=3000000000 totaldown=8589934592 totalup=5")
        _, _, raw, el, _ = self.call(op("getStreamNetInfo", children="<nStreamID>%d</nStreamID>" % sid))
        self.assertEqual(child(el, "ulConnectNums"), str(3000000000 - 2**32))
        self.assertEqual(child(el, "ulTotalDown"), "8589934592")
        self.assertEqual(float(child(el, "dbNetState")), 1.0)
        self.assertEqual(child(el, "ulVodDownloaded"), "0")
        order = [c.tag for c in el]
        self.assertEqual(order, ["ulConnectNums", "ulDownSpeed", "ulUpSpeed", "ulVodDownloaded", "ulTotalDown",
                                 "ulTotalUp", "dbNetState", "dbVodDownPercent", "result"])
        sid = self.start(script="live=0 vodbytes=12345678901 vodpercent=0.5")
        _, _, raw, el, _ = self.call(op("getStreamNetInfo", children="<nStreamID>%d</nStreamID>" % sid))
        self.assertEqual(child(el, "ulVodDownloaded"), "12345678901")
        self.assertEqual(float(child(el, "dbVodDownPercent")), 0.5)

    def test_stream_url(self):
        sid = self.start()
        _, _, raw, el, _ = self.call(op("getStreamURL", children="<nStreamID>%d</nStreamID>" % sid))
        self.assertEqual(child(el, "result"), "-17")
        self.assertIsNone(el.find("szStreamUrl"), raw)  # null texts are left out
        sid = self.start(script="url=" + "http://127.0.0.1:5001/\u00e9".encode().hex())
        _, _, raw, el, _ = self.call(op("getStreamURL", children="<nStreamID>%d</nStreamID>" % sid))
        self.assertEqual(child(el, "szStreamUrl"), "http://127.0.0.1:5001/\u00e9")

    def test_children_in_any_order_first_wins(self):
        sid = self.start()
        self.server.command("phase %d 1" % sid)
        body = "<ns:getStreamState><nStreamID>%d</nStreamID><nStreamID>999</nStreamID><pwd>%s</pwd>" \
               "<junk><a>1</a></junk></ns:getStreamState>" % (sid, PASSWORD)
        _, _, raw, el, _ = self.call(body)
        self.assertEqual([child(i, "ulStateID") for i in el.find("ssl")], ["8"], raw)

    def test_multi_reference_texts(self):
        # SOAP-encoding clients send a text that several fields share once, by
        # id, the others by href; the empty one as an element with no content.
        for name, info, after in [
            ("empty, after the request",
             '<strNat href="#e"/><strCGI href="#e"/><strAction href="#e"/><strStun href="#e"/>', '<id id="e" xsi:type="xsd:string"/>'),
            ("empty, inline", '<strNat id="e"/><strCGI href="#e"/><strAction href="#e"/>', ""),
            ("with text, after the request", '<strNat href="#t"/><strCGI href="#t"/>', '<id id="t" xsi:type="xsd:string">x</id>'),
        ]:
            with self.subTest(name):
                body = ("<ns:startStream><pwd>%s</pwd><pStreamInfo>%s<strMovieURL>http://m/r</strMovieURL></pStreamInfo>"
                        "</ns:startStream>%s" % (PASSWORD, info, after))
                _, _, raw, el, _ = self.call(body)
                self.assertEqual(child(el, "result"), "0", raw)
                rec = self.server.command("record %s" % child(el, "nStreamID"))
                text = "78" if "x<" in after else ""
                self.assertIn("nat=%s cgi=%s " % (text, text), rec)

    def test_set_properties_and_play_state(self):
        sid = self.start()
        props = ("<propertylist><item><szPropName>maxuls</szPropName><szPropValue>\u00e9</szPropValue></item>"
                 "<item><szPropName>a</szPropName></item></propertylist>")
        _, _, raw, el, _ = self.call(op("setProperties", children="<nStreamID>%d</nStreamID>%s" % (sid, props)))
        self.assertEqual(child(el, "result"), "0")
        _, _, raw, el, _ = self.call(op("notifyStreamPlay", children="<nStreamID>%d</nStreamID><nPlayState>2</nPlayState>" % sid))
        self.assertEqual(el.tag, "notifyStreamPlayStateResponse")
        self.assertEqual(child(el, "result"), "0")
        rec = self.server.command("record %d" % sid)
        self.assertIn("map %s=%s" % (b"maxuls".hex(), "\u00e9".encode().hex()), rec)
        self.assertIn("map %s=" % b"a".hex(), rec)
        self.assertIn("map %s=%s" % (b"playerstate".hex(), b"buffering".hex()), rec)
        for state, result in ((1, "0"), (3, "0"), (0, "-2"), (7, "-2")):  # an unknown state is a failure
            with self.subTest(state=state):
                _, _, raw, el, _ = self.call(op("notifyStreamPlay", children="<nStreamID>%d</nStreamID>"
                                                "<nPlayState>%d</nPlayState>" % (sid, state)))
                self.assertEqual(child(el, "result"), result)

    def test_vod_service_and_updates(self):
        for name, children in [("startVodService", ""), ("stopVodService", "")]:
            _, _, raw, el, _ = self.call(op(name, children=children))
            self.assertEqual((el.tag, child(el, "result")), (name + "Response", "0"))

    # --- faults -------------------------------------------------------------------

    def test_unknown_operations(self):
        for body, name in [("<ns:bogus><pwd>x</pwd></ns:bogus>", "ns:bogus"),
                           ('<q:getStreamState xmlns:q="urn:Other"><pwd>x</pwd></q:getStreamState>', "q:getStreamState")]:
            with self.subTest(name):
                conn = Connection(self.server.port)
                status, _, raw = conn.post(envelope(body))
                el, _ = parse(raw)
                self.assertEqual(status, 500)
                self.assertEqual(child(el, "faultstring"),
                                 "Method '%s' not implemented: method name or namespace not recognized" % name)
                self.assertTrue(conn.closed())
                conn.close()

    # --- connections -----------------------------------------------------------------

    def test_keep_alive_limit(self):
        body = envelope(op("startVodService"))
        for i in range(100):
            status, headers, raw = self.conn.post(body)
            self.assertEqual(status, 200, i)
        self.assertTrue(self.conn.closed())  # the 100th request was the last

    def test_policy(self):
        for request in [b"GET /crossdomain.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", b"GET / HTTP/1.0\r\n\r\n"]:
            with self.subTest(request):
                conn = Connection(self.server.port)
                conn.send(request)
                data = b""
                while True:
                    chunk = conn.sock.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                conn.close()
                self.assertEqual(len(data), 502)
                date = r"[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT"
                head = (r"HTTP/1\.1 200 OK\r\nDate: (%s)\r\nServer: Vornik Simple Server\r\nLast-Modified: (%s)\r\n"
                        r"ETag: ======\r\nContent-Type: application/xml\r\nConnection: Keep-Alive\r\n"
                        r"Content-Length: 198\r\nAccept-Ranges: bytes\r\nCache-Control: max-age=120\r\n"
                        r"Keep-Alive: timeout=15,max=100\r\n\r\n") % (date, date)
                m = re.match(head.encode(), data)
                self.assertIsNotNone(m, data)
                now = time.strftime("%d %b %Y", time.gmtime()).encode()
                self.assertIn(now, m.group(1))
                self.assertEqual(data[m.end():], (
                    b'<?xml version="1.0" ?>\n<!DOCTYPE cross-domain-policy   \n'
                    b'SYSTEM "http://www.adobe.com/xml/dtds/cross-domain-policy.dtd">\n'
                    b'<cross-domain-policy>\n<allow-access-from domain="*" />\n</cross-domain-policy>\n'))

    def test_policy_after_soap_on_one_connection(self):
        self.conn.post(envelope(op("startVodService")))
        self.conn.send(b"GET /crossdomain.xml HTTP/1.1\r\nHost: localhost\r\n\r\n")
        status, headers, body = self.conn.response()
        self.assertEqual((status, len(body)), (200, 198))
        self.assertTrue(self.conn.closed())

    def test_broken_content_length_gets_a_fault(self):
        for length in (b"-39", b"12x", b"", b"99999999999999999999"):
            with self.subTest(length):
                conn = Connection(self.server.port)
                conn.send(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
                          length + b"\r\n\r\n" + envelope(op("startVodService")))
                status, _, body = conn.response()
                self.assertGreaterEqual(status, 400, body)
                self.assertTrue(conn.closed())
                conn.close()

    def test_body_ends_at_its_length(self):
        whole = envelope(op("startVodService"))
        cut = whole[:len(whole) // 2]
        chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (len(cut), cut)
        head = b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
        for name, request in (("by Content-Length", head + b"Content-Length: %d\r\n\r\n" % len(cut) + cut),
                              ("chunked", head + b"Transfer-Encoding: chunked\r\n\r\n" + chunked)):
            with self.subTest(name):
                conn = Connection(self.server.port)
                conn.sock.settimeout(5)  # the answer comes at once, not after the receive time-out
                conn.send(request)
                status, _, body = conn.response()
                self.assertEqual(status, 500, body)
                self.assertTrue(conn.closed())
                conn.close()
        with self.subTest("bytes after the body are the next request"):
            conn = Connection(self.server.port)
            one = head + b"Content-Length: %d\r\n\r\n" % len(whole) + whole
            conn.send(one + one)
            for _ in range(2):
                status, _, body = conn.response()
                self.assertEqual((status, child(parse(body)[0], "result")), (200, "0"))
            conn.close()

    def test_other_methods_get_a_fault(self):
        for method in (b"HEAD", b"PUT", b"DELETE"):
            with self.subTest(method):
                conn = Connection(self.server.port)
                conn.send(method + b" / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n")
                status, _, body = conn.response()
                self.assertGreaterEqual(status, 400, body)
                self.assertNotIn(b"cross-domain-policy", body)
                self.assertTrue(conn.closed())
                conn.close()

    def test_foreign_host_refused(self):
        for host, allowed in [("evil.example", False), ("127.0.0.1.evil.example", False), ("evil:%d" % self.server.port, False),
                              ("localhost:%d" % self.server.port, True), ("LOCALHOST", True), ("[::1]:80", True),
                              ("127.0.0.1", True), (None, True)]:
            with self.subTest(host=host):
                conn = Connection(self.server.port)
                status, _, raw = conn.post(envelope(op("startVodService")), host=host)
                self.assertEqual(status, 200 if allowed else 403, raw)
                if not allowed:
                    self.assertTrue(conn.closed())
                conn.close()
                conn = Connection(self.server.port)
                conn.send(b"GET / HTTP/1.1\r\n" + (b"Host: %s\r\n" % host.encode() if host else b"") + b"\r\n")
                status, _, _ = conn.response()
                self.assertEqual(status, 200 if allowed else 403)
                conn.close()


class ChildNameTest(unittest.TestCase):
    """Children of every request, and children of its compounds, are matched
    by local name whatever prefix or namespace they carry; the request element
    itself still has to be in the service's namespace."""

    ORIGIN = "http://mirror.example:8080/pkgs/"

    # How a child is written: plain, then three ways clients qualify it.
    FORMS = [
        ("plain", "<{0}>{1}</{0}>"),
        ("service prefix", "<ns:{0}>{1}</ns:{0}>"),
        ("foreign prefix", '<q:{0} xmlns:q="urn:Other">{1}</q:{0}>'),
        ("default namespace", '<{0} xmlns="urn:Other">{1}</{0}>'),
    ]

    @classmethod
    def setUpClass(cls):
        cls.server = Server(ini="[update]\nallow=%s\n" % cls.ORIGIN)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    @staticmethod
    def write(form, children):
        # children: (name, text) or (name, [children]); array items keep "item".
        out = ""
        for name, value in children:
            inner = value if isinstance(value, str) else ChildNameTest.write(form, value)
            out += ("<item>%s</item>" % inner) if name == "item" else form.format(name, inner)
        return out

    def test_every_operation_whatever_the_prefix(self):
        conn = Connection(self.server.port)
        self.addCleanup(conn.close)
        url = "http://127.0.0.1:5001/s"

        def start(script):
            self.server.command("script " + script)
            _, _, raw = conn.post(envelope(op("startStream", children="<pStreamInfo/>")))
            return int(child(parse(raw)[0], "nStreamID"))

        def record(el=None):
            return self.server.command("record %s" % (child(el, "nStreamID") if el is not None else sid))

        sid = start("live=1 totaldown=8589934592 url=" + url.encode().hex())
        pw, sidc = ("pwd", PASSWORD), ("nStreamID", str(sid))
        info = [("strMovieURL", "http://m/p"), ("ulPortRange", "393221000"),
                ("propList", [("item", [("szPropName", "maxuls"), ("szPropValue", "9")])])]
        states = [b"playing", b"buffering", b"paused", b"playing"]  # play states 1, 2, 3, 1
        ok = lambda el, i: child(el, "result") == "0"  # noqa: E731
        # (operation, its children for form i, what the answer or the engine shows)
        cases = [
            ("TestConnect", lambda i: [("password", PASSWORD)], lambda el, i: child(el, "result") == "1"),
            ("startStream", lambda i: [pw, ("pStreamInfo", info)],
             lambda el, i: record(el).startswith("record ports=5000-6000") and "movie=" + b"http://m/p".hex() in
             record(el) and record(el).endswith("map %s=%s" % (b"maxuls".hex(), b"9".hex()))),
            ("stopStream", lambda i: [pw, ("nStreamID", str(start("live=0")))],
             lambda el, i: child(el, "bStop") == "true"),
            ("getStreamURL", lambda i: [pw, sidc], lambda el, i: child(el, "szStreamUrl") == url),
            ("getStreamState", lambda i: self.server.command("phase %d 1" % sid) and [pw, sidc],
             lambda el, i: [child(item, "ulStateID") for item in el.find("ssl")] == ["8"]),
            ("getStreamNetInfo", lambda i: [pw, sidc], lambda el, i: child(el, "ulTotalDown") == "8589934592"),
            ("notifyStreamPlay", lambda i: [pw, sidc, ("nPlayState", str([1, 2, 3, 1][i]))],
             lambda el, i: ok(el, i) and "map %s=%s" % (b"playerstate".hex(), states[i].hex()) in record()),
            ("setProperties", lambda i: [pw, sidc, ("propertylist", [("item", [("szPropName", "authinfo"),
                                                                                ("szPropValue", "abcd"[i])])])],
             lambda el, i: ok(el, i) and "map %s=%s" % (b"authinfo".hex(), "abcd"[i].encode().hex()) in record()),
            ("startVodService", lambda i: [pw], ok),
            ("stopVodService", lambda i: [pw], ok),
            ("checkFileVersion", lambda i: [pw, ("szUpdateURL", self.ORIGIN + "setup")], ok),  # else -3
            ("downloadCodecs", lambda i: [pw, ("pInfo", [sidc, ("szUpdateURL", self.ORIGIN + "codecs")])], ok),
        ]
        for name, children, check in cases:
            answers = set()
            for i, (form_name, form) in enumerate(self.FORMS):
                with self.subTest(op=name, form=form_name):
                    body = "<ns:%s>%s</ns:%s>" % (name, self.write(form, children(i)), name)
                    status, _, raw = conn.post(envelope(body))
                    el, _ = parse(raw)
                    self.assertEqual(status, 200, raw)
                    self.assertTrue(check(el, i), raw)
                    # The answer is the one the plain request gets, byte for byte.
                    answers.add(re.sub(rb"<nStreamID>\d+</nStreamID>", b"", raw))
            self.assertEqual(len(answers), 1, name)

        # The request element itself is still matched with its namespace.
        other = Connection(self.server.port)
        self.addCleanup(other.close)
        _, _, raw = other.post(envelope('<q:startVodService xmlns:q="urn:Other"><pwd>%s</pwd></q:startVodService>'
                                        % PASSWORD))
        self.assertIn(b"Method 'q:startVodService' not implemented", raw)


class HostTest(unittest.TestCase):
    """Servers of their own: ports, workers, stop."""

    def test_busy_port_is_skipped_and_published(self):
        base = free_port_block()
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", base))
        blocker.listen()
        server = Server(port=base)
        try:
            self.assertEqual(server.port, base + 1)
            deadline = time.monotonic() + 10
            while True:  # the workers publish the port as they start
                with open(os.path.join(server.runtime, "ZentTest"), "rb") as f:
                    block = f.read()
                if block[:1] != b"\0" or time.monotonic() > deadline:
                    break
                time.sleep(0.01)
            self.assertEqual(len(block), 100)
            self.assertEqual(block.split(b"\0")[0], b"ListenPort:%d" % (base + 1))
        finally:
            server.close()
            blocker.close()

    def test_idle_and_half_sent_connections_hold_no_worker(self):
        server = Server()
        try:
            request = envelope(op("TestConnect", pwd_name="password"))
            half = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
                    % len(request) + request[:len(request) // 2])

            def answered_quickly(conn):
                t = time.monotonic()
                status, _, raw = conn.post(request)
                elapsed = time.monotonic() - t
                self.assertEqual((status, child(parse(raw)[0], "result")), (200, "1"))
                return elapsed

            def descriptors():
                return len(os.listdir("/proc/%d/fd" % server.proc.pid))

            def resident_kib():
                with open("/proc/%d/status" % server.proc.pid) as f:
                    return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

            def crowd():
                idle = [Connection(server.port) for _ in range(200)]
                for c in idle[:3]:
                    c.post(request)  # kept alive after one request, as a player page does
                halves = [Connection(server.port) for _ in range(20)]
                for c in halves:
                    c.send(half)
                time.sleep(0.2)  # all of them are in before the honest clients come
                return idle, halves

            first = Connection(server.port)
            answered_quickly(first)  # the workers have published the port: their files are open
            first.close()
            time.sleep(0.2)
            fds = descriptors()
            for round_ in range(2):  # the first round warms the allocator; the second must not grow
                if round_ == 1:
                    rss = resident_kib()
                idle, halves = crowd()
                with self.subTest("a fourth client beside three idle keep-alive ones", round=round_):
                    fourth = Connection(server.port)
                    self.assertLess(answered_quickly(fourth), 1.0)
                    fourth.close()
                with self.subTest("honest clients beside 200 idle and 20 half-sent", round=round_):
                    honest = [Connection(server.port) for _ in range(3)]
                    worst = max(answered_quickly(c) for _ in range(20) for c in honest)
                    self.assertLess(worst, 1.0)
                    for c in honest:
                        c.close()
                with self.subTest("idle clients are answered when they come back", round=round_):
                    for c in idle:
                        c.send(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                               b"Content-Length: %d\r\n\r\n" % len(request) + request)
                    for c in idle:
                        status, _, raw = c.response()  # a cut answer would raise here
                        self.assertEqual((status, child(parse(raw)[0], "result")), (200, "1"))
                for c in idle + halves:
                    c.close()
                with self.subTest("nothing leaks once the clients go", round=round_):
                    deadline = time.monotonic() + 10
                    while descriptors() != fds and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertEqual(descriptors(), fds)
            self.assertLess(resident_kib() - rss, 4096)
        finally:
            server.close()

    def test_silent_and_trickling_connections_are_dropped_between_requests(self):
        server = Server(extra=("--io-timeout", "0.5"))
        try:
            request = envelope(op("TestConnect", pwd_name="password"))
            kept = Connection(server.port)
            self.assertEqual(kept.post(request)[0], 200)
            silent = Connection(server.port)
            trickle = Connection(server.port)
            head = b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            try:
                for i in range(len(head)):  # each byte well within the time-out
                    trickle.send(head[i:i + 1])
                    time.sleep(0.1)
            except (BrokenPipeError, ConnectionResetError):
                pass
            for name, c in (("kept alive, then silent", kept), ("never a byte", silent), ("trickled", trickle)):
                with self.subTest(name):
                    self.assertTrue(c.closed())
                    self.assertEqual(c.buf, b"")  # no answer, no part of one
                    c.close()
        finally:
            server.close()

    def test_stop_with_clients_in_every_state(self):
        server = Server()
        try:
            request = envelope(op("TestConnect", pwd_name="password"))
            idle = [Connection(server.port) for _ in range(3)]
            for c in idle[:2]:
                c.post(request)
            halves = [Connection(server.port) for _ in range(3)]
            for c in halves:
                c.send(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 500\r\n\r\n<a>")
            time.sleep(0.2)
            t = time.monotonic()
            self.assertEqual(server.stop(), "stopped")
            self.assertLess(time.monotonic() - t, 1.0)
            for c in idle + halves:
                self.assertTrue(c.closed())
                c.close()
        finally:
            server.close()

    def test_stop_while_idle_is_quick(self):
        server = Server()
        try:
            t = time.monotonic()
            self.assertEqual(server.stop(), "stopped")
            self.assertLess(time.monotonic() - t, 10)  # within one accept time-out, not a minute
        finally:
            server.close()

    def test_update_urls_only_from_the_update_origins(self):
        url = "http://updates.example/zentstream/"
        trace = tempfile.NamedTemporaryFile(suffix=".trace")
        server = Server(ini="[update]\nurl=%s\nallow=http://mirror.example:8080/pkgs/\n" % url, trace=trace.name)
        conn = Connection(server.port)

        def fetched(count):
            deadline = time.monotonic() + 20
            while True:  # each run fetches on a thread of its own
                urls = [bytes.fromhex(u).decode() for u in server.command("urls").split()[1:]]
                if len(urls) >= count or time.monotonic() > deadline:
                    return urls
                time.sleep(0.01)

        def call(name, target):
            children = ("<szUpdateURL>%s</szUpdateURL>" % target if name == "checkFileVersion" else
                        "<pInfo><nStreamID>1</nStreamID><szUpdateURL>%s</szUpdateURL></pInfo>" % target)
            _, _, raw = conn.post(envelope(op(name, children=children)))
            return child(parse(raw)[0], "result")

        try:
            self.assertEqual(fetched(1), [url + "/update.xml"])  # the check at start, as configured
            for name in ("checkFileVersion", "downloadCodecs"):
                for target in ("http://updates.example/zentstreamevil/", "http://evil.example/zentstream/",
                               "http://updates.example@evil.example/zentstream/",
                               "http://updates.example:8080/zentstream/", "https://updates.example/zentstream/",
                               "http://updates.example/zentstream/../old/",
                               "http://updates.example/zentstream/%2e%2e/old/"):
                    self.assertEqual(call(name, target), "-3", (name, target))
            # An allowed one runs; every run before it would have fetched first.
            self.assertEqual(call("downloadCodecs", "http://mirror.example:8080/pkgs/codecs"), "0")
            self.assertEqual(fetched(2), [url + "/update.xml", "http://mirror.example:8080/pkgs/codecs/update.xml"])
            conn.close()
            server.close()
            with open(trace.name, encoding="utf-8") as f:
                refused = [line for line in f if "outside the update origins refused" in line]
            self.assertEqual(len(refused), 14)  # one line each
        finally:
            conn.close()
            server.close()
            trace.close()


    def test_a_flood_of_refused_calls_leaves_the_log_small(self):
        server = Server(ini="[update]\nurl=http://updates.example/zentstream/\n",
                        env={"ZENTSTREAM_LOG_PERIOD_MS": "300"})
        body = envelope(op("checkFileVersion", children="<szUpdateURL>http://evil.example/x/</szUpdateURL>"))
        calls = 10000
        try:
            before = len(server.log().encode())
            deadline = time.monotonic() + 600
            done = 0
            while done < calls and time.monotonic() < deadline:
                conn = Connection(server.port)
                for _ in range(min(100, calls - done)):  # the keep-alive limit
                    _, _, raw = conn.post(body)
                    self.assertEqual(child(parse(raw)[0], "result"), "-3")
                    done += 1
                conn.close()
            self.assertEqual(done, calls)
            added = len(server.log().encode()) - before
            self.assertLessEqual(added, 64 * 1024)

            def told():
                text = server.log()
                written = sum(1 for line in text.splitlines() if "more lines" not in line and
                              line.endswith("outside the update origins refused: \"http://evil.example/x/\"."))
                counted = sum(int(n) for n in re.findall(r"\] (\d+) more lines of this kind left out, the last: "
                                                          r"Update URL outside the update origins refused", text))
                return written, counted

            # Each call is in the log, as a line or in a count, once the last
            # period has ended, with nothing else logged.
            deadline = time.monotonic() + 30
            while sum(told()) < calls and time.monotonic() < deadline:
                time.sleep(0.05)
            written, counted = told()
            self.assertEqual(written + counted, calls, server.log()[-2000:])
            self.assertLess(written, calls // 100)
        finally:
            server.close()


class OriginListTest(unittest.TestCase):
    """The operator's list of web origins that may call the port."""

    def test_only_listed_origins_and_non_pages_are_served(self):
        listed = ((None, 200, None),
                  ("http://player.example", 200, "http://player.example"),
                  ("https://other.example:8443", 200, "https://other.example:8443"),
                  ("http://evil.example", 403, None),
                  ("http://player.example.evil.example", 403, None),
                  ("null", 403, None))
        # Without a list any page is served under "*", which browsers take
        # only without the credentials header.
        unlisted = ((None, 200, None), ("http://player.example", 200, "*"))
        body = envelope(op("TestConnect", pwd_name="password"))
        for ini, cases in (("origins=http://player.example https://other.example:8443\n", listed), ("", unlisted)):
            server = Server(ini=ini)
            try:
                for origin, status, allow in cases:
                    for method in ("POST", "OPTIONS"):
                        with self.subTest(ini=ini, origin=origin, method=method):
                            conn = Connection(server.port)
                            extra = "" if origin is None else "Origin: %s\r\n" % origin
                            if method == "POST":
                                got, headers, _ = conn.post(body, extra=extra)
                            else:
                                conn.send(("OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\n%s"
                                           "Access-Control-Request-Method: POST\r\n\r\n" % extra).encode())
                                got, headers, _ = conn.response()
                            self.assertEqual(got, status)
                            self.assertEqual(headers.get("access-control-allow-origin"), allow)
                            self.assertEqual(headers.get("vary"), "Origin" if allow and allow != "*" else None)
                            if allow == "*" or allow is None:
                                self.assertIsNone(headers.get("access-control-allow-credentials"))
                            conn.close()
            finally:
                server.close()


class PasswordFormTest(unittest.TestCase):
    """The stored forms of the password as the service reads them at start,
    and what its log says of them and of the settings file."""

    RENEW = "renew its line with zentstream-passwd"
    READABLE = "other users can read it: chmod 600 it"

    def result(self, server, pwd):
        """startVodService's result with `pwd`, on a connection of its own."""
        conn = Connection(server.port)
        try:
            return child(parse(conn.post(envelope(op("startVodService", pwd=pwd)))[2])[0], "result")
        finally:
            conn.close()

    def test_forms_and_their_log_lines(self):
        yescrypt = passwd_tool_line(PASSWORD)
        self.assertRegex(yescrypt, r"^\$y\$[./0-9A-Za-z]+\$[./0-9A-Za-z]+\$[./0-9A-Za-z]{43}$")
        # (stored form, file mode, passes, refused, renewal advice, readable warning)
        cases = [
            ("yescrypt", yescrypt, 0o600, [PASSWORD], ["tansy ", "Tansy", "", yescrypt], False, False),
            ("old sha256", sha256_line(PASSWORD), 0o600, [PASSWORD], ["tansy ", ""], True, False),
            ("readable by all", yescrypt, 0o644, [PASSWORD], ["x"], False, True),
            ("readable by the group", yescrypt, 0o640, [PASSWORD], [], False, True),
            ("no password, readable by all", "", 0o644, [""], [PASSWORD], False, False),
            ("salt without its hash", yescrypt[:yescrypt.rfind("$")], 0o600, [],
             ["", PASSWORD, yescrypt[:yescrypt.rfind("$")]], False, False),
            ("hash cut short", yescrypt[:-1], 0o600, [], ["", PASSWORD], False, False),
            ("unknown method", "$9$abc$def", 0o600, [], ["", PASSWORD, "$9$abc$def"], False, False),
        ]
        for name, line, mode, passes, refused, renew, readable in cases:
            with self.subTest(name):
                server = Server(password_line=line, mode=mode, extra=("--wrong-burst", "100"))
                try:
                    for _ in range(2):  # the second time a right one is known already
                        for pwd in passes:
                            self.assertEqual(self.result(server, pwd), "0", pwd)
                        for pwd in refused:
                            self.assertEqual(self.result(server, pwd), "-1", pwd)
                    log = server.log()
                    self.assertEqual(log.count(self.RENEW), 1 if renew else 0, log)
                    self.assertEqual(log.count(self.READABLE), 1 if readable else 0, log)
                    if readable:
                        self.assertIn("The settings file %s holds the access password" % server.ini, log)
                    self.assertNotIn(PASSWORD, log)
                finally:
                    server.close()

    def test_a_guess_flood_leaves_the_right_password_fast(self):
        # Guesses take their limiter turn before they are hashed: with the
        # pending answers full, further guesses are closed unhashed, and the
        # player's right password, known after its first check, is answered
        # while they wait. Bounded: 60 guesses, one player, 20 s at most.
        server = Server(password_line=passwd_tool_line(PASSWORD),
                        extra=("--wrong-rate", "2", "--wrong-burst", "2", "--wrong-pending", "4"))
        try:
            right = Connection(server.port)
            body = envelope(op("startVodService"))
            self.assertEqual(child(parse(right.post(body)[2])[0], "result"), "0")
            guess = envelope(op("startVodService", pwd="guess"))
            guesses = []
            for _ in range(60):
                c = Connection(server.port)
                c.send(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nConnection: close\r\n"
                       b"Content-Length: %d\r\n\r\n" % len(guess) + guess)
                guesses.append(c)
            for _ in range(5):
                self.assertEqual(child(parse(right.post(body)[2])[0], "result"), "0")
            right.close()
            answered = 0
            for c in guesses:
                try:
                    status, _, raw = c.response()
                    self.assertEqual(child(parse(raw)[0], "result"), "-1")
                    answered += 1
                except (EOFError, ConnectionResetError):
                    pass
                c.close()
            # The burst (less the turn the player's first check took), the
            # held ones, and what the rate let through meanwhile.
            self.assertGreaterEqual(answered, 1 + 4)
            self.assertLess(answered, 30)
        finally:
            server.close()


class HostileClientTest(unittest.TestCase):
    """Requests made to cost the service memory or CPU, and password guessing."""

    def fault(self, conn):
        status, _, raw = conn.response()
        el, _ = parse(raw)
        return status, child(el, "faultstring")

    def test_requests_the_runtime_must_not_parse(self):
        server = Server(extra=("--wrong-burst", "100000"))
        try:
            attrs = " ".join('a%d="1"' % i for i in range(80000))
            cases = [
                ("80,000 attributes", envelope('<ns:TestConnect %s><password>%s</password></ns:TestConnect>'
                                               % (attrs, PASSWORD)), "Too many attributes on one element"),
                ("a large password", envelope(op("TestConnect", pwd="x" * 70000, pwd_name="password")),
                 "Request too large"),
                ("not XML", b"<a>" + b"b" * 70000, "Request is not well-formed XML"),
            ]
            for name, body, text in cases:
                with self.subTest(name):
                    conns = [Connection(server.port) for _ in range(3)]
                    for c in conns:  # as many as there are workers
                        c.send(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                               b"Content-Length: %d\r\n\r\n" % len(body) + body)
                    for c in conns:
                        self.assertEqual(self.fault(c), (500, text))
                        self.assertTrue(c.closed())
                        c.close()
            with self.subTest("a large property list still passes"):
                conn = Connection(server.port)
                items = "".join("<item><szPropName>p%d</szPropName><szPropValue>%s</szPropValue></item>" % (i, "v" * 1000)
                                for i in range(100))
                status, _, raw = conn.post(envelope(op("setProperties", children="<nStreamID>1</nStreamID>"
                                                       "<propertylist>%s</propertylist>" % items)))
                self.assertEqual((status, child(parse(raw)[0], "result")), (200, "0"), raw)
                conn.close()
            for size, kept in ((65535, True), (65536, False)):
                with self.subTest("a start whose property value is %d bytes" % size):
                    conn = Connection(server.port)
                    status, _, raw = conn.post(envelope(op("startStream", children=(
                        "<pStreamInfo><strMovieURL>http://m/1</strMovieURL><propList><item><szPropName>p</szPropName>"
                        "<szPropValue>%s</szPropValue></item></propList></pStreamInfo>" % ("v" * size)))))
                    el, _ = parse(raw)
                    self.assertEqual((status, child(el, "result")), (200, "0"), raw[:300])
                    rec = server.command("record %s" % child(el, "nStreamID"))
                    self.assertEqual(rec.endswith("props=1 map %s=%s" % (b"p".hex(), (b"v" * size).hex())), kept,
                                     rec[-200:])
                    conn.close()
        finally:
            server.close()

    def test_chunked_body_is_held_to_the_cap(self):
        server = Server()
        try:
            conn = Connection(server.port)
            conn.send(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n")
            piece = b"x" * (1 << 20)
            sent = 0
            try:
                for _ in range(64):  # 64 MiB offered, the cap is 16
                    conn.send(b"%x\r\n%s\r\n" % (len(piece), piece))
                    sent += 1
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.assertLess(sent, 64)
            try:
                self.assertEqual(self.fault(conn), (500, "Request too large"))
            except (EOFError, ConnectionResetError):
                pass  # the refusal may be lost to the reset of the bytes still coming
            conn.close()
            self.assertEqual(Connection(server.port).post(envelope(op("startVodService")))[0], 200)
        finally:
            server.close()

    def test_requests_arrive_in_any_framing(self):
        server = Server()
        try:
            body = envelope(op("TestConnect", pwd_name="password"))
            conn = Connection(server.port)
            conn.send(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nExpect: 100-continue\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(body))
            self.assertEqual(conn.response()[0], 100)
            conn.send(body)
            self.assertEqual(conn.response()[0], 200)
            # Two requests in one write, the second chunked, split oddly.
            one = b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n" % len(body)
            two = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n"
                   b"%x\r\n%s\r\n%x\r\n%s\r\n0\r\n\r\n" % (7, body[:7], len(body) - 7, body[7:]))
            conn.send(one + body + two)
            for _ in range(2):
                status, _, raw = conn.response()
                self.assertEqual((status, child(parse(raw)[0], "result")), (200, "1"))
            conn.close()
        finally:
            server.close()

    def test_a_trickled_request_is_dropped(self):
        server = Server(extra=("--io-timeout", "1"))
        try:
            conn = Connection(server.port)
            head = b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            start = time.monotonic()
            try:
                for i in range(len(head)):  # one byte every 0.3 s: each well within the time-out
                    conn.send(head[i:i + 1])
                    time.sleep(0.3)
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.assertTrue(conn.closed())
            self.assertLess(time.monotonic() - start, 0.3 * len(head))
            conn.close()
        finally:
            server.close()

    def test_wrong_passwords_are_slowed_not_the_right_one(self):
        # Two wrong answers a second after a burst of three, five held at most.
        # Idle connections go after two seconds: one kept alive holds a worker.
        server = Server(extra=("--wrong-rate", "2", "--wrong-burst", "3", "--wrong-pending", "5",
                               "--io-timeout", "2"))
        try:
            body = envelope(op("startVodService", pwd="guess"))
            right = Connection(server.port)  # a player's page, kept alive
            self.assertEqual(child(parse(right.post(envelope(op("TestConnect", pwd_name="password")))[2])[0],
                                   "result"), "1")
            start = time.monotonic()
            conns = []
            for _ in range(30):
                c = Connection(server.port)
                c.send(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nConnection: close\r\n"
                       b"Content-Length: %d\r\n\r\n" % len(body) + body)
                conns.append(c)
            answered, unanswered = [], []

            def read(c):
                try:
                    status, _, raw = c.response()
                    answered.append((time.monotonic() - start, child(parse(raw)[0], "result")))
                except (EOFError, ConnectionResetError):
                    unanswered.append(c)

            readers = [threading.Thread(target=read, args=(c,)) for c in conns]
            for r in readers:
                r.start()
            # The right password meanwhile is answered as ever.
            for _ in range(3):
                t = time.monotonic()
                status, _, raw = right.post(envelope(op("TestConnect", pwd_name="password")))
                self.assertEqual(child(parse(raw)[0], "result"), "1")
                self.assertLess(time.monotonic() - t, 2.0)  # the held ones take 0.5 s each
                time.sleep(0.3)
            right.close()

            for r in readers:
                r.join(60)
            for c in conns:
                self.assertTrue(c.closed())
                c.close()
            self.assertEqual({result for _, result in answered}, {"-1"})
            answered = [t for t, _ in answered]
            unanswered = len(unanswered)
            # The first answers come at once, then one every half second.
            answered.sort()
            self.assertGreaterEqual(len(answered), 3 + 5)
            self.assertGreaterEqual(unanswered, 10)
            # A loaded machine may send a held answer late, never early.
            self.assertGreater(answered[-1] - answered[0], 4 * 0.5 * 0.9)

            # Held answers do not keep a stop waiting, and go unanswered.
            held = [Connection(server.port) for _ in range(6)]
            for c in held:
                c.send(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                       b"Content-Length: %d\r\n\r\n" % len(body) + body)
            time.sleep(0.3)
            t = time.monotonic()
            self.assertEqual(server.stop(), "stopped")
            self.assertLess(time.monotonic() - t, 10)
            for c in held:
                self.assertTrue(c.closed())
                c.close()
        finally:
            server.close()


if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    unittest.main(verbosity=2)
