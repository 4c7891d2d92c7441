#!/usr/bin/env python3
"""A real browser plays the play URL: headless Chromium on a page of another
origin puts an MP4 (made here with ffmpeg, served by a web server that calls
it application/octet-stream) in a <video>; its currentTime advances and a
seek lands. The page tells its outcome by asking its own server for
/result?TEXT.

test_browser_play.py BIN_DIR
"""
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "sources", "torrent"))
import test_swarm  # noqa: E402  (the Service fixture: the real service in a sandbox)

CHROMIUM = shutil.which("chromium")
FFMPEG = shutil.which("ffmpeg")

# Plays, seeks to 5 s and says where it is once it has played on from there.
PAGE = b"""<!doctype html><html><body><video id="v" muted playsinline></video><script>
const v = document.getElementById("v");
const say = t => fetch("/result?" + encodeURIComponent(t));
let seeked = false;
v.addEventListener("error", () => say("failed " + (v.error && v.error.code)));
v.addEventListener("timeupdate", () => {
  if (!seeked && v.currentTime > 0.5) { seeked = true; v.currentTime = 5; return; }
  if (seeked && v.currentTime > 5.3) say("played " + v.currentTime.toFixed(1));
});
v.src = decodeURIComponent(location.hash.slice(1));
v.play().catch(e => say("refused " + e.name));
</script></body></html>"""


class Servers:
    """The media's web server and the page's, two origins on the loopback."""

    def __init__(self, media):
        self.results = []
        results = self.results

        class Media(http.server.SimpleHTTPRequestHandler):
            extensions_map = {"": "application/octet-stream"}

            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=media, **kwargs)

            def log_message(self, *args):
                pass

        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path.startswith("/result?"):
                    results.append(urllib.parse.unquote(self.path[len("/result?"):]))
                    self.send_response(204)
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(PAGE)))
                self.end_headers()
                self.wfile.write(PAGE)

            def log_message(self, *args):
                pass

        self.media = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Media)
        self.page = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        for server in (self.media, self.page):
            threading.Thread(target=server.serve_forever, daemon=True).start()

    def close(self):
        for server in (self.media, self.page):
            server.shutdown()
            server.server_close()


@unittest.skipUnless(CHROMIUM and FFMPEG, "chromium or ffmpeg is not installed (scripts/setup installs both)")
class BrowserPlayTest(unittest.TestCase):
    def test_a_page_of_another_origin_plays_and_seeks(self):
        with tempfile.TemporaryDirectory(prefix="zent-browser-play-") as root:
            media = os.path.join(root, "media")
            os.makedirs(media)
            movie = os.path.join(media, "movie.mp4")
            subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                            "testsrc=size=320x240:rate=25", "-t", "8", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                            "-g", "25", movie], check=True, timeout=120)
            servers = Servers(media)
            service = test_swarm.Service(root, "service", media)
            browser = None
            try:
                sid = service.start("http://127.0.0.1:%d/movie.mp4" % servers.media.server_address[1], "0-0")
                url = service.url(sid)
                page = "http://127.0.0.1:%d/#%s" % (servers.page.server_address[1], urllib.parse.quote(url, safe=""))
                args = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run", "--mute-audio",
                        "--user-data-dir=" + os.path.join(root, "profile"),
                        "--autoplay-policy=no-user-gesture-required", "--remote-debugging-port=0", page]
                if os.geteuid() == 0:
                    args.insert(1, "--no-sandbox")
                browser = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
                deadline = time.monotonic() + 60
                while not servers.results and time.monotonic() < deadline and browser.poll() is None:
                    time.sleep(0.1)
                self.assertTrue(servers.results, "the page said nothing")
                self.assertTrue(servers.results[0].startswith("played "), servers.results[0])
            finally:
                if browser is not None:
                    browser.terminate()
                    try:
                        browser.wait(timeout=10)
                    except subprocess.TimeoutExpired:
                        browser.kill()
                        browser.wait()
                service.close()
                servers.close()


if __name__ == "__main__":
    test_swarm.BIN = sys.argv.pop(1)
    unittest.main(verbosity=2)
