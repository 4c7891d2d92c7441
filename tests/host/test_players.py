#!/usr/bin/env python3
"""Players of the real service with the HTTP engine: a player that reads its
play URL keeps the stream without polling, and `zentstream-ctl open` runs a
player on a new stream and stops the stream when the player is done."""
import contextlib
import functools
import http.server
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from urllib.parse import urlsplit

import test_host
from test_host import Host

MOVIE_SIZE = 32 << 20
PERIOD_MS, LIMIT_MS = 250, 1100  # the idle check, shortened

STAND_IN = """#!/bin/sh
# A stand-in player: notes how it was run, then fetches the URL (its last
# argument) whole and exits as told, or slowly until it is ended.
printf '%s\\n' "${0##*/}" "$@" > "$PLAYER_NOTES"
echo $$ > "$PLAYER_NOTES.pid"
for url; do :; done
if [ -n "$PLAYER_RATE" ]; then exec CURL -sS --limit-rate "$PLAYER_RATE" -o /dev/null "$url"; fi
CURL -fsS -o "$PLAYER_OUT" "$url" || exit 99
exit "${PLAYER_EXIT:-0}"
"""


def wait_until(done, limit=30):
    end = time.monotonic() + limit
    while not done():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


class Service:
    """The standalone service with the HTTP engine and a local origin, its
    engine's cache folders in a private TMPDIR."""

    def __init__(self, case):
        self.host = Host(engine=test_host.HTTP_ENGINE)
        case.addCleanup(self.host.close)
        root = self.host.tmp.name
        self.tmp = os.path.join(root, "tmp")
        media = os.path.join(root, "media")
        os.makedirs(self.tmp)
        os.makedirs(media)
        self.movie_path = os.path.join(media, "movie.ts")
        with open(self.movie_path, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(MOVIE_SIZE >> 20):
                f.write(block)
        quiet = type("Quiet", (http.server.SimpleHTTPRequestHandler,), {"log_message": lambda *a: None})
        origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(quiet, directory=media))
        origin.daemon_threads = True
        threading.Thread(target=origin.serve_forever, daemon=True).start()
        case.addCleanup(origin.server_close)
        case.addCleanup(origin.shutdown)
        self.movie = "http://127.0.0.1:%d/movie.ts" % origin.server_address[1]
        self.env = dict(self.host.env, TMPDIR=self.tmp, ZENTSTREAM_CHECK_PERIOD_MS=str(PERIOD_MS),
                        ZENTSTREAM_IDLE_LIMIT_MS=str(LIMIT_MS))
        proc = subprocess.Popen([self.host.exe], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        case.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.host.port()
        if not wait_until(lambda: self.ctl("--soap", "test").returncode == 0):
            case.fail("the service does not answer")

    def ctl(self, *args, **env):
        return subprocess.run([test_host.CTL, *args], env=dict(self.host.env, **env), capture_output=True,
                              text=True, timeout=60)

    def caches(self):
        """The engine's cache folders: one per stream, gone with its stream."""
        return {d for d in os.listdir(self.tmp) if d.startswith("zentstream-http-")}

    def start(self):
        """A new stream: its id and its cache folder."""
        before = self.caches()
        r = self.ctl("--soap", "start", self.movie)
        assert r.returncode == 0, r.stderr
        new = set()
        assert wait_until(lambda: new.update(self.caches() - before) or new), "no cache folder"
        return r.stdout.strip(), os.path.join(self.tmp, new.pop())


class SlowReader(threading.Thread):
    """A player that reads its play URL a little at a time for `seconds`,
    then hangs up; `cut` tells whether the reply ended before that."""

    def __init__(self, url, seconds):
        super().__init__()
        self.url, self.seconds = urlsplit(url), seconds
        self.got, self.cut = 0, False

    def run(self):
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)  # little waits in the kernel
            s.settimeout(30)
            s.connect((self.url.hostname, self.url.port))
            s.sendall(b"GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (self.url.path.encode(), self.url.netloc.encode()))
            end = time.monotonic() + self.seconds
            while time.monotonic() < end:
                data = s.recv(16 << 10)
                if not data:
                    self.cut = True
                    return
                self.got += len(data)
                time.sleep(0.05)


class KeepTest(unittest.TestCase):
    def test_a_player_that_reads_keeps_its_stream_and_one_nobody_reads_goes(self):
        service = Service(self)
        read_id, read_cache = service.start()
        _, unread_cache = service.start()
        url = service.ctl("--soap", "url", read_id).stdout.strip()
        # Several idle limits long, and nobody polls either stream meanwhile.
        reader = SlowReader(url, seconds=4 * (LIMIT_MS + PERIOD_MS) / 1000)
        reader.start()
        reader.join(60)
        self.assertFalse(reader.cut, "the reply ended after %d bytes" % reader.got)
        self.assertGreater(reader.got, 0)
        self.assertTrue(os.path.isdir(read_cache), "the stream its player read was stopped")
        self.assertTrue(wait_until(lambda: not os.path.exists(unread_cache)), "the unread stream stayed")
        # The player has gone: the stream goes at a check past the limit.
        gone = time.monotonic()
        self.assertTrue(wait_until(lambda: not os.path.exists(read_cache)), "the stream outlived its player")
        print("stream stopped %.2f s after its player left (limit %.2f s, period %.2f s)"
              % (time.monotonic() - gone, LIMIT_MS / 1000, PERIOD_MS / 1000), file=sys.stderr)
        self.assertEqual(service.ctl("--soap", "url", read_id).returncode, 4)


class OpenTest(unittest.TestCase):
    def setUp(self):
        self.service = Service(self)
        root = self.service.host.tmp.name
        self.players = os.path.join(root, "players")
        os.makedirs(self.players)
        self.stand_in = os.path.join(self.players, "stand-in")
        with open(self.stand_in, "w") as f:
            f.write(STAND_IN.replace("CURL", shutil.which("curl")))
        os.chmod(self.stand_in, 0o755)
        self.notes = os.path.join(root, "notes")
        self.out = os.path.join(root, "played")
        self.env = dict(PLAYER_NOTES=self.notes, PLAYER_OUT=self.out, PATH=self.players)

    def noted(self):
        with open(self.notes) as f:
            return f.read().splitlines()

    def stream_id(self, stderr):
        first = stderr.splitlines()[0]
        self.assertRegex(first, r"^stream \d+: http://127\.0\.0\.1:\d+/stream/[0-9a-f]{32}$")
        return first.split()[1].rstrip(":"), first.split()[2]

    def test_the_player_plays_the_url_and_its_exit_ends_the_stream(self):
        s = self.service
        for name in ("vlc", "ffplay"):
            os.symlink(self.stand_in, os.path.join(self.players, name))
        # (how the player is named, ctl arguments, environment, program and arguments noted before the URL)
        cases = [
            ("ZENTSTREAM_PLAYER", ["--soap", "open", s.movie, "--prop", "live_buffertime=1"],
             dict(ZENTSTREAM_PLAYER=self.stand_in, PLAYER_EXIT="3"), ["stand-in"], 3),
            ("after --", ["--soap", "open", s.movie, "--", self.stand_in, "--fs", "two words", "--help"],
             dict(ZENTSTREAM_PLAYER="/nonexistent"), ["stand-in", "--fs", "two words", "--help"], 0),
            ("first on PATH", ["--soap", "open", s.movie], {}, ["vlc"], 0),
            ("through the door", ["open", s.movie], dict(PLAYER_EXIT="5"), ["vlc"], 5),
        ]
        for label, args, env, noted, code in cases:
            with self.subTest(label):
                os.path.exists(self.out) and os.unlink(self.out)
                r = s.ctl(*args, **self.env, **env)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertNotIn("Try 'zentstream-ctl --help'", r.stderr)
                sid, url = self.stream_id(r.stderr)
                self.assertEqual(self.noted(), noted + [url])
                with open(self.out, "rb") as a, open(s.movie_path, "rb") as b:
                    self.assertTrue(a.read() == b.read(), "not played byte for byte")
                if args[0] == "--soap":
                    self.assertEqual(s.ctl("--soap", "url", sid).returncode, 4, "the stream outlived its player")
        self.assertTrue(wait_until(lambda: not s.caches()), s.caches())

    def test_no_player_to_run(self):
        s = self.service
        r = s.ctl("--soap", "open", s.movie, **self.env)  # PATH holds no player
        self.assertEqual(r.returncode, 1)
        self.assertIn("no player", r.stderr)
        r = s.ctl("--soap", "open", s.movie, "--", "/nonexistent/player", **self.env)
        self.assertEqual(r.returncode, 127)
        self.assertIn("cannot run /nonexistent/player", r.stderr)
        sid, _ = self.stream_id(r.stderr)
        self.assertEqual(s.ctl("--soap", "url", sid).returncode, 4)
        r = s.ctl("--soap", "start", s.movie, "--", "mpv")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(wait_until(lambda: not s.caches()), s.caches())

    def test_interrupt_ends_the_player_and_the_stream(self):
        s = self.service
        log = os.path.join(s.host.tmp.name, "ctl.err")
        with open(log, "w") as err:
            ctl = subprocess.Popen([test_host.CTL, "--soap", "open", s.movie],
                                   env=dict(s.host.env, **self.env, ZENTSTREAM_PLAYER=self.stand_in,
                                            PLAYER_RATE="200k"),
                                   stdout=subprocess.DEVNULL, stderr=err)
        pid = None

        def cleanup():
            if ctl.poll() is None:
                ctl.kill()
                ctl.wait()
            if pid:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
        self.addCleanup(cleanup)

        def read_log():
            with open(log) as f:
                return f.read()
        # The player reads, and the progress shows.
        self.assertTrue(wait_until(lambda: "peers" in read_log() and os.path.exists(self.notes + ".pid")),
                        read_log())
        with open(self.notes + ".pid") as f:
            pid = int(f.read())
        ctl.send_signal(signal.SIGINT)
        self.assertEqual(ctl.wait(timeout=60), 128 + signal.SIGTERM, read_log())
        with self.assertRaises(ProcessLookupError):
            os.kill(pid, 0)  # ended and reaped
        sid, _ = self.stream_id(read_log())
        self.assertEqual(s.ctl("--soap", "url", sid).returncode, 4)


if __name__ == "__main__":
    test_host.EXE = sys.argv.pop(1)
    test_host.HTTP_ENGINE = sys.argv.pop(1)
    test_host.CTL = sys.argv.pop(1)
    unittest.main(verbosity=2)
