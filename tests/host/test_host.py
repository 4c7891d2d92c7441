#!/usr/bin/env python3
"""The real executable's run modes: install and uninstall, the standalone
single instance, the service mode under a fake service manager, and how
each ends: the port block goes with an orderly stop, and a client never
talks to another user's listener on a port a killed service left behind."""
import contextlib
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

EXE = None     # build's bin/zentstream
CTL = None     # build's bin/zentstream-ctl
PROGRAMS = ()  # every program of the build that prints: the service, the ctl, the password tool, the prompt
ENGINE = None  # the fake p2pcore.so
DOOR_CLIENT = None  # a player holding one door connection (door_test_client)
HTTP_ENGINE = None  # the HTTP engine (p2pcore_http)
NOBODY = 65534
DOOR = "{207F4548-831A-45C5-928E-FC50ED664130}.sock"
UNIT = "vornik-zentstream-service.service"
STAMP = r"\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\] "
PORT_BLOCK = "{D4403968-B1BB-4FF7-A4F0-55FDC3C3EAE3}ZentStream"


class Messages(list):
    """What the service tells its manager, as it comes."""

    def __init__(self, notify):
        super().__init__()
        self.notify = notify

    def until(self, text):
        while not any(text in m for m in self):
            self.append(self.notify.recv(4096).decode())


class Host:
    """A private copy of the executable (with the engine and a log folder
    beside it) and private runtime, settings and unit folders."""

    def __init__(self, engine=None):
        self.tmp = tempfile.TemporaryDirectory()
        root = self.tmp.name
        self.bin = os.path.join(root, "bin")
        os.makedirs(os.path.join(self.bin, "log"))
        self.exe = os.path.join(self.bin, "zentstream")
        shutil.copy2(EXE, self.exe)
        shutil.copy2(engine or ENGINE, os.path.join(self.bin, "p2pcore.so"))
        self.units = os.path.join(root, "units")
        self.runtime = os.path.join(root, "run")
        xdg = os.path.join(root, "xdg")
        for d in (self.units, xdg):
            os.makedirs(d)
        os.makedirs(self.runtime, mode=0o700)
        self.env = dict(os.environ, ZENTSTREAM_UNIT_DIR=self.units, XDG_RUNTIME_DIR=self.runtime,
                        XDG_CONFIG_DIRS=xdg, LC_ALL="C.UTF-8")
        for k in ("NOTIFY_SOCKET", "ZENTSTREAM_TRACE"):
            self.env.pop(k, None)

    def run(self, *args, **kw):
        return subprocess.run([self.exe, *args], env=kw.pop("env", self.env), timeout=60, capture_output=True, **kw)

    def start(self, env=None):
        return subprocess.Popen([self.exe], env=env or self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @contextlib.contextmanager
    def service(self, **env):
        """The service under a fake service manager: yields the process and
        the manager's messages once it says READY; killed if it outlives
        the block."""
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        path = os.path.join(self.tmp.name, "notify")
        notify.bind(path)
        notify.settimeout(30)
        proc = self.start(dict(self.env, NOTIFY_SOCKET=path, **env))
        messages = Messages(notify)
        try:
            messages.until("READY=1")
            yield proc, messages
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            notify.close()
            os.unlink(path)

    def ctl(self, *args, **env):
        return subprocess.run([CTL, *args], env=dict(self.env, **env), capture_output=True, text=True, timeout=60)

    def block(self):
        return os.path.join(self.runtime, PORT_BLOCK)

    def log(self):
        try:
            with open(os.path.join(self.bin, "log", "log.txt"), "rb") as f:
                return f.read().decode()
        except FileNotFoundError:
            return ""

    def unit(self):
        return os.path.join(self.units, UNIT)

    def port(self, deadline=30):
        end = time.monotonic() + deadline
        path = os.path.join(self.runtime, PORT_BLOCK)
        while time.monotonic() < end:
            try:
                with open(path, "rb") as f:
                    text = f.read().split(b"\0")[0]
                if text.startswith(b"ListenPort:"):
                    return int(text.split(b":")[1])
            except FileNotFoundError:
                pass
            time.sleep(0.02)
        raise AssertionError("no port published")

    def close(self):
        self.tmp.cleanup()


def test_connect(port):
    body = ('<?xml version="1.0"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:ns="urn:ZentStream"><SOAP-ENV:Body><ns:TestConnect><password></password></ns:TestConnect>'
            '</SOAP-ENV:Body></SOAP-ENV:Envelope>').encode()
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n"
                  b"Connection: close\r\n\r\n" % len(body) + body)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    m = re.search(rb"<result>(-?\d+)</result>", data)
    return int(m.group(1)) if m else None


def dead_pid():
    """The pid of a process that has ended (and been reaped)."""
    child = os.fork()
    if child == 0:
        os._exit(0)
    os.waitpid(child, 0)
    return child


class HostTest(unittest.TestCase):
    def setUp(self):
        self.host = Host()

    def tearDown(self):
        self.host.close()

    def test_switches(self):
        h = self.host
        for text in (["/install", "x"], ["hello"], ["/installx"]):
            with self.subTest(text):
                r = h.run(*text)
                self.assertEqual(r.returncode, 0)
                self.assertFalse(os.path.exists(h.unit()))
        r = h.run("/INSTALL")
        self.assertEqual(r.returncode, 0)
        with open(h.unit()) as f:
            unit = f.read()
        for line in ("Description=VORNIK ZentStream Service", "Type=notify", "ExecStart=" + h.exe,
                     "WantedBy=multi-user.target", "RuntimeDirectory=zentstream",
                     "Environment=XDG_RUNTIME_DIR=/run/zentstream"):
            self.assertIn(line + "\n", unit)
        # A second install keeps the entry as it is.
        with open(h.unit(), "a") as f:
            f.write("# kept\n")
        h.run("/install")
        with open(h.unit()) as f:
            self.assertTrue(f.read().endswith("# kept\n"))
        self.assertEqual(h.run("/Uninstall").returncode, 0)
        self.assertFalse(os.path.exists(h.unit()))
        self.assertEqual(h.log(), "")

    def test_what_cannot_be_done_is_said(self):
        """A command line that cannot do its work exits non-zero with one
        line on standard error saying why; so does output that cannot be
        written, as into a full device."""
        h = self.host
        missing = os.path.join(h.tmp.name, "missing")
        taken = os.path.join(h.tmp.name, "taken")  # where a folder stands in the unit's place
        os.makedirs(os.path.join(taken, UNIT))
        cases = [  # program, arguments, environment, into /dev/full, exit code, the line on standard error
            (h.exe, ["/install"], {"ZENTSTREAM_UNIT_DIR": missing}, False, 1,
             "cannot install the service: the unit folder %s is not writable: No such file or directory" % missing),
            (h.exe, ["/uninstall"], {"ZENTSTREAM_UNIT_DIR": missing}, False, 1,
             "cannot uninstall the service: the unit folder %s is not writable: No such file or directory" % missing),
            (h.exe, ["/install"], {"ZENTSTREAM_UNIT_DIR": taken}, False, 1,
             "cannot write the unit %s/%s: Is a directory" % (taken, UNIT)),
            (h.exe, ["/uninstall"], {}, False, 1, "the service is not installed (no unit %s): nothing removed" % h.unit()),
        ]
        for program in PROGRAMS:
            for option in ("--version", "--help"):
                cases.append((program, [option], {}, True, 6 if program == CTL else 1,
                              "write error: No space left on device"))
        with open("/dev/full", "w") as full:
            for program, args, env, into_full, code, message in cases:
                name = os.path.basename(program)
                with self.subTest(name=name, args=args):
                    r = subprocess.run([program, *args], env=dict(h.env, **env), stdout=full if into_full else subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, text=True, timeout=60)
                    self.assertEqual((r.returncode, r.stderr), (code, "%s: %s\n" % (name, message)))
        self.assertFalse(os.path.exists(missing))

    def test_standalone_single_instance(self):
        h = self.host
        first = h.start()
        try:
            port = h.port()
            self.assertEqual(test_connect(port), 1)  # the engine beside the executable works
            t = time.monotonic()
            second = h.run()
            self.assertEqual(second.returncode, 0)
            self.assertLess(time.monotonic() - t, 10)
            self.assertIsNone(first.poll())
            self.assertEqual(test_connect(port), 1)
        finally:
            first.kill()
            first.wait()

    def test_ctl_through_both_doors(self):
        h = self.host
        ctl = lambda *args, **env: subprocess.run([CTL, *args], env=dict(h.env, **env), capture_output=True,
                                                  text=True, timeout=60)
        self.assertEqual(ctl("test").returncode, 2)  # no service yet
        server = h.start(dict(h.env, ZENT_FAKE_ENGINE_URL="http://127.0.0.1:1/stream/fake"))
        try:
            h.port()
            deadline = time.monotonic() + 10
            while ctl("test").returncode == 2 and time.monotonic() < deadline:
                time.sleep(0.05)  # the door opens as the host starts
            r = ctl("test")
            self.assertEqual((r.returncode, r.stdout.strip()), (0, "engine works"))
            self.assertEqual(ctl("--soap", "test").returncode, 0)
            started = ctl("--soap", "start", "http://movie.example/\u00e9", "--ports", "5000-6000", "--prop", "live=1")
            self.assertEqual(started.returncode, 0, started.stderr)
            sid = started.stdout.strip()
            self.assertTrue(sid.isdigit(), started.stdout)
            self.assertEqual(ctl("--soap", "state", sid).returncode, 0)
            self.assertEqual(ctl("--soap", "stop", sid).returncode, 0)
            # Streams the service does not run, or that this run did not start through the door.
            for args, why in ((["--soap", "state", sid], "it has no play URL for it"),
                              (["--soap", "stop", "99"], "it has no play URL for it"),
                              (["state", "1"], "through the door only streams started by this run are known"),
                              (["stop", "1"], "through the door only streams started by this run are known")):
                with self.subTest(args):
                    r = ctl(*args)
                    self.assertEqual((r.returncode, r.stdout, r.stderr),
                                     (4, "", "zentstream-ctl: the service knows no stream %s (%s)\n" % (args[-1], why)))
            # No password is set: only the empty one passes, and a wrong one is told apart.
            self.assertEqual(ctl("--soap", "test", ZENTSTREAM_PASSWORD="wrong").returncode, 3)
        finally:
            server.kill()
            server.wait()

    def test_a_paused_service_keeps_the_streams_that_were_polled(self):
        """Stopped (SIGSTOP) across a due idle check while a player polls:
        the check comes late, before the poll that waited, and stops
        nothing; the stream nobody polls still goes at a later check."""
        h = self.host
        cache = os.path.join(h.tmp.name, "cache")
        os.makedirs(cache)
        period, limit = 5.0, 3.0
        env = dict(h.env, ZENT_FAKE_ENGINE_CACHE=cache, ZENTSTREAM_CHECK_PERIOD_MS=str(int(period * 1000)),
                   ZENTSTREAM_IDLE_LIMIT_MS=str(int(limit * 1000)))
        server = h.start(env)
        stop = threading.Event()
        poller = None
        try:
            h.port()
            deadline = time.monotonic() + 10
            while h.ctl("--soap", "test").returncode != 0 and time.monotonic() < deadline:
                time.sleep(0.05)
            ids = [h.ctl("--soap", "start", "http://movie.example/%d" % n).stdout.strip() for n in (1, 2)]
            self.assertEqual(ids, ["1", "2"])
            polled, unpolled = (os.path.join(cache, "instance-%d" % n) for n in (1, 2))

            def poll():
                while not stop.is_set():
                    h.ctl("--soap", "state", ids[0])
                    time.sleep(0.1)
            poller = threading.Thread(target=poll)
            poller.start()
            time.sleep(0.5)
            server.send_signal(signal.SIGSTOP)
            time.sleep(period + limit)  # a check falls due meanwhile
            server.send_signal(signal.SIGCONT)
            deadline = time.monotonic() + 30
            while "Idle check ran" not in h.log() and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertRegex(h.log(), r"Idle check ran \d+ ms late")
            self.assertTrue(os.path.isdir(polled))
            deadline = time.monotonic() + 30
            while os.path.isdir(unpolled) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertFalse(os.path.isdir(unpolled))
            self.assertTrue(os.path.isdir(polled))
        finally:
            stop.set()
            server.send_signal(signal.SIGCONT)
            if poller:
                poller.join()
            server.kill()
            server.wait()

    def test_port_block_planted_as_a_second_name(self):
        h = self.host
        victim = os.path.join(h.tmp.name, "victim")
        with open(victim, "w") as f:
            f.write("keep")
        block = os.path.join(h.runtime, PORT_BLOCK)
        os.link(victim, block)
        server = h.start()
        try:
            self.assertEqual(test_connect(h.port()), 1)  # published all the same, in a file of its own
        finally:
            server.kill()
            server.wait()
        with open(victim) as f:
            self.assertEqual(f.read(), "keep")
        self.assertEqual((os.stat(victim).st_nlink, os.stat(block).st_nlink), (1, 1))

    def test_installed_but_started_by_hand(self):
        h = self.host
        h.run("/install")
        r = h.run()
        self.assertEqual(r.returncode, 0)
        self.assertRegex(h.log(), "^" + STAMP + r"Register Service Main Function Error!\.\n$")
        # One line says what to do instead.
        self.assertRegex(r.stderr.decode(), r"^zentstream: the service %s is installed: start it with "
                         r"'systemctl start %s', or run .* standalone\n$" % (UNIT, UNIT))

    def test_help_and_version(self):
        h = self.host
        for program in PROGRAMS:
            name = os.path.basename(program)
            with self.subTest(name):
                r = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=60, env=h.env)
                self.assertEqual(r.returncode, 0)
                self.assertRegex(r.stdout, r"^%s \d+\.\d+\.\d+\.\d+\n$" % re.escape(name))
                for option in ("--help", "-h"):
                    r = subprocess.run([program, option], capture_output=True, text=True, timeout=60, env=h.env)
                    self.assertEqual((r.returncode, r.stderr), (0, ""))
                    self.assertTrue(r.stdout.startswith("Usage: " + name), r.stdout)
        # Anything else, "--version" among other words included, is ignored.
        r = h.run("--version", "x")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))

    def test_manual_page_lists_every_command(self):
        usage = subprocess.run([CTL, "--help"], capture_output=True, text=True, timeout=60).stdout
        listed = usage.split("\nCommands:\n")[1].split("\n\n")[0]
        commands = set(re.findall(r"^  ([a-z][a-z-]*)", listed, re.M))
        page = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "man",
                            "zentstream-ctl.1")
        with open(page) as f:
            section = f.read().split("\n.SH COMMANDS\n")[1].split("\n.SH ")[0]
        described = set(re.findall(r"^\.TP\n\.B[IR]? ([a-z][a-z\\-]*)", section, re.M))
        self.assertGreater(len(commands), 10, listed)
        self.assertEqual({c.replace("\\-", "-") for c in described}, commands)

    def test_service_mode(self):
        h = self.host
        h.run("/install")
        with h.service() as (proc, messages):
            self.assertIn("STATUS=Starting", messages[0])
            self.assertEqual(test_connect(h.port()), 1)
            t = time.monotonic()
            proc.send_signal(signal.SIGTERM)
            messages.until("STOPPING=1")
            self.assertEqual(proc.wait(timeout=30), 0)
            self.assertLess(time.monotonic() - t, 15)  # within the accept time-out
            self.assertFalse(os.path.exists(h.block()))  # no port left for another to claim
            log = h.log()
            self.assertRegex(log, "^" + STAMP + r"Exit notify\.\n" + STAMP + r"Service stopped\.\n$")

    def test_service_stops_at_once_whatever_the_clients_do(self):
        h = self.host
        h.run("/install")
        clients = []
        with h.service() as (proc, _):
            try:
                port = h.port()
                self.assertEqual(test_connect(port), 1)
                # Half-sent requests and silent connections.
                for i in range(9):
                    c = socket.create_connection(("127.0.0.1", port), timeout=20)
                    if i < 3:
                        c.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 900\r\n\r\n<SOAP-ENV")
                    clients.append(c)
                time.sleep(0.2)
                t = time.monotonic()
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=30), 0)
                self.assertLess(time.monotonic() - t, 1.0)
            finally:
                for c in clients:
                    c.close()

    def test_service_leaves_no_folders_behind(self):
        h = self.host
        h.run("/install")
        tmp, cache = os.path.join(h.tmp.name, "tmp"), os.path.join(h.tmp.name, "cache")
        os.makedirs(cache)
        # What a killed run left (its pid is gone), and a folder of a process that runs.
        stale = os.path.join(tmp, "zentstream-update-%d-aaaaaa" % dead_pid())
        live = os.path.join(tmp, "zentstream-update-%d-bbbbbb" % os.getpid())
        os.makedirs(stale)
        os.makedirs(live)
        with open(os.path.join(stale, "partial.exe"), "wb") as f:
            f.write(b"MZ")
        player = None
        with h.service(TMPDIR=tmp, ZENT_FAKE_ENGINE_CACHE=cache) as (proc, _):
            try:
                self.assertFalse(os.path.exists(stale))
                self.assertTrue(os.path.isdir(live))
                h.port()
                # One stream on the SOAP server's object, one on the object of a player still connected.
                started = subprocess.run([CTL, "--soap", "start", "http://movie.example/1"], env=h.env,
                                         capture_output=True, text=True, timeout=60)
                self.assertEqual(started.returncode, 0, started.stderr)
                player = subprocess.Popen([DOOR_CLIENT, os.path.join(h.runtime, DOOR)], stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, text=True, bufsize=1)
                for command, reply in (("connect", "00000000"), ("start", "00000000 1")):
                    player.stdin.write(command + "\n")
                    self.assertEqual(player.stdout.readline().strip(), reply)
                self.assertEqual(len(os.listdir(cache)), 2)
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=30), 0)
                self.assertEqual(os.listdir(cache), [])  # every engine instance was released
            finally:
                if player:
                    if player.poll() is None:
                        player.kill()
                        player.wait()
                    player.stdin.close()
                    player.stdout.close()


class SlowMedia(http.server.BaseHTTPRequestHandler):
    """A large file sent a little at a time: a download from here stays
    partial for as long as a test needs, and ends when its client goes or
    after a bounded time."""
    SIZE = 256 << 20
    CHUNK = 16 << 10
    PAUSE = 0.02
    LONGEST = 120

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "video/mp2t")
        self.send_header("Content-Length", str(self.SIZE))
        self.end_headers()
        end = time.monotonic() + self.LONGEST
        try:
            for _ in range(self.SIZE // self.CHUNK):
                if time.monotonic() > end:
                    break
                self.wfile.write(b"\x47" * self.CHUNK)
                time.sleep(self.PAUSE)
        except OSError:
            pass

    def log_message(self, *args):
        pass


def listen_as(uid, address, port):
    """A process of `uid` listening on address:port, which takes one
    connection and tells how many bytes came on it: its pid and the pipe
    that reports "listening" (or why not), then the count."""
    out, into = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(out)
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            s = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((address, port))
            s.listen(4)
            os.write(into, b"listening\n")
            s.settimeout(60)
            c, _ = s.accept()
            c.settimeout(30)
            got = 0
            while True:
                data = c.recv(65536)
                if not data:
                    break
                got += len(data)
            os.write(into, b"%d\n" % got)
        except Exception as e:
            os.write(into, ("%s\n" % e).encode())
        os._exit(0)
    os.close(into)
    return child, os.fdopen(out)


class StopTest(unittest.TestCase):
    """The standalone service with the HTTP engine, a stream downloading
    from a slow origin, ended from outside."""

    def setUp(self):
        self.host = Host(engine=HTTP_ENGINE)
        self.addCleanup(self.host.close)
        self.tmp = os.path.join(self.host.tmp.name, "tmp")
        os.makedirs(self.tmp)
        origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SlowMedia)
        origin.daemon_threads = True
        threading.Thread(target=origin.serve_forever, daemon=True).start()
        self.addCleanup(origin.server_close)
        self.addCleanup(origin.shutdown)
        self.movie = "http://127.0.0.1:%d/movie.ts" % origin.server_address[1]

    def serve_with_partial_download(self):
        """The service, its port, and the cache folder of a VOD stream that
        is part way through its download."""
        h = self.host
        proc = subprocess.Popen([h.exe], env=dict(h.env, TMPDIR=self.tmp), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        port = h.port()
        started = h.ctl("--soap", "start", self.movie)
        self.assertEqual(started.returncode, 0, started.stderr)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            caches = [os.path.join(self.tmp, d) for d in os.listdir(self.tmp) if d.startswith("zentstream-http-")]
            sizes = [os.path.getsize(os.path.join(d, f)) for d in caches for f in os.listdir(d)]
            if sum(sizes) > 0:
                return proc, port
            time.sleep(0.05)
        self.fail("no partial download in %s: %s" % (self.tmp, os.listdir(self.tmp)))

    def test_stop_signals_end_in_order(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal.Signals(sig).name):
                proc, _ = self.serve_with_partial_download()
                proc.send_signal(sig)
                self.assertEqual(proc.wait(timeout=60), 0)
                self.assertFalse(os.path.exists(self.host.block()))
                self.assertEqual(os.listdir(self.tmp), [])  # no cache folder, no partial download
                r = self.host.ctl("--soap", "test")
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("no port block", r.stderr)

    def test_killed_service_leaves_its_port_to_nobody(self):
        h = self.host
        proc, port = self.serve_with_partial_download()
        r = h.ctl("--soap", "test")
        self.assertEqual((r.returncode, r.stdout), (0, "engine works\n"), r.stderr)
        proc.kill()
        proc.wait()
        with open(h.block(), "rb") as f:  # nothing can take it away now
            self.assertEqual(f.read().split(b"\0")[0], b"ListenPort:%d" % port)
        if os.geteuid() != 0:
            self.skipTest("listening as another user needs root")
        for address in ("127.0.0.1", "::ffff:127.0.0.1"):
            with self.subTest(address):
                pid, report = listen_as(NOBODY, address, port)
                try:
                    line = report.readline().strip()
                    if line != "listening" and ":" in address:
                        self.skipTest("no IPv6 here: " + line)
                    self.assertEqual(line, "listening")
                    r = h.ctl("--soap", "test", ZENTSTREAM_PASSWORD="the owner's secret")
                    self.assertEqual(r.returncode, 3, r.stderr)
                    self.assertEqual(r.stdout, "")
                    self.assertRegex(r.stderr, r"^zentstream-ctl: the listener on 127\.0\.0\.1:%d belongs to uid %d, "
                                     r"not to the service's owner \(uid 0\): nothing sent\n$" % (port, NOBODY))
                    self.assertEqual(report.read().strip(), "0")  # connected, and not one byte came
                finally:
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    report.close()


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    ENGINE = sys.argv.pop(1)
    CTL = sys.argv.pop(1)
    PROGRAMS = (EXE, CTL) + tuple(os.path.join(os.path.dirname(CTL), p) for p in ("zentstream-passwd",
                                                                                   "zentstream-prompt"))
    DOOR_CLIENT = sys.argv.pop(1)
    HTTP_ENGINE = sys.argv.pop(1)
    unittest.main(verbosity=2)
