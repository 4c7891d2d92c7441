"""The real service and HTTP engine against what a hostile local user or media
server would try: a local file named by URL, and a source announcing more
bytes than the disk holds. Everything runs in a sandbox folder on loopback.
"""
import http.server
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

BIN = None  # the build's bin folder, from the command line
SECRET = b"root:$6$not-for-players\n"


class Announcer(http.server.BaseHTTPRequestHandler):
    """Announces a terabyte and sends a trickle of it."""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "video/mp2t")
        self.send_header("Content-Length", str(1 << 40))
        self.end_headers()
        try:
            for _ in range(20):
                self.wfile.write(b"x" * 4096)
                time.sleep(0.05)
        except OSError:
            pass

    def log_message(self, *args):
        pass


class Service:
    def __init__(self, sandbox, ini):
        self.runtime = os.path.join(sandbox, "runtime")
        config = os.path.join(sandbox, "config", "corbelix", "zentocx3")
        self.tmp = os.path.join(sandbox, "tmp")
        os.makedirs(self.runtime, mode=0o700)
        os.makedirs(config)
        os.makedirs(self.tmp)
        with open(os.path.join(config, "zentocx.ini"), "w") as f:
            f.write(ini)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, XDG_CONFIG_DIRS=os.path.join(sandbox, "config"),
                        TMPDIR=self.tmp, ZENTSTREAM_PASSWORD="", XDG_STATE_HOME=os.path.join(sandbox, "state"))
        self.env.pop("DISPLAY", None)
        self.env.pop("ZENTSTREAM_TRACE", None)
        self.proc = subprocess.Popen([os.path.join(BIN, "zentstream")], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while self.ctl("test").returncode != 0:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the service did not come up")
            time.sleep(0.2)

    def ctl(self, *args):
        return subprocess.run([os.path.join(BIN, "zentstream-ctl"), "--soap", *args], env=self.env,
                              capture_output=True, text=True, timeout=60)

    def play(self, url):
        """Starts a stream of `url` and fetches its play URL: (status, bytes)."""
        start = self.ctl("start", url, "--ports", "0-0")
        assert start.returncode == 0, start.stderr
        play = self.ctl("url", start.stdout.strip())
        assert play.returncode == 0, play.stderr
        try:
            with urllib.request.urlopen(play.stdout.strip(), timeout=30) as r:
                return r.status, r.read(1 << 20)
        except urllib.error.HTTPError as e:
            return e.code, e.read()
        except (ConnectionError, urllib.error.URLError):
            return None, b""

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class HostileMediaTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = tempfile.mkdtemp(prefix="zent-hostile-")
        self.media = os.path.join(self.sandbox, "media")
        os.makedirs(self.media)
        with open(os.path.join(self.media, "movie.ts"), "wb") as f:
            f.write(b"movie" * 1000)
        self.secret = os.path.join(self.sandbox, "shadow")
        with open(self.secret, "wb") as f:
            f.write(SECRET)
        os.symlink(self.secret, os.path.join(self.media, "escape.ts"))

    def tearDown(self):
        shutil.rmtree(self.sandbox, ignore_errors=True)

    def test_local_files_only_from_the_media_folders(self):
        cases = [
            ("[service]\n", "file://" + self.secret, False),
            ("[service]\n", "file://" + os.path.join(self.media, "movie.ts"), False),
            ("[engine]\nmedia=%s\n" % self.media, "file://" + self.secret, False),
            ("[engine]\nmedia=%s\n" % self.media, "file://" + os.path.join(self.media, "escape.ts"), False),
            ("[engine]\nmedia=%s\n" % self.media, "file://%s/%%2e%%2e/shadow" % self.media, False),
            ("[engine]\nmedia=%s\n" % self.media, "file://" + os.path.join(self.media, "movie.ts"), True),
        ]
        for ini, url, plays in cases:
            with self.subTest(ini=ini, url=url):
                root = tempfile.mkdtemp(dir=self.sandbox)
                service = Service(root, ini)
                try:
                    status, body = service.play(url)
                    self.assertNotIn(b"not-for-players", body)
                    if plays:
                        self.assertEqual((status, body), (200, b"movie" * 1000))
                    else:
                        self.assertNotEqual(status, 200)
                finally:
                    service.close()

    def test_a_claimed_terabyte_reserves_nothing(self):
        origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Announcer)
        threading.Thread(target=origin.serve_forever, daemon=True).start()
        service = Service(self.sandbox, "[service]\n")
        try:
            status, _ = service.play("http://127.0.0.1:%d/movie.ts" % origin.server_port)
            self.assertNotEqual(status, 200)
            used = 0
            for folder, _, files in os.walk(service.tmp):
                for name in files:
                    used += os.lstat(os.path.join(folder, name)).st_blocks * 512
            self.assertLess(used, 1 << 20)
        finally:
            service.close()
            origin.shutdown()
            origin.server_close()


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    unittest.main(verbosity=2)
