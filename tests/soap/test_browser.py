#!/usr/bin/env python3
"""A real browser (headless Chromium) runs a page of another origin that calls
the SOAP port with fetch, as pages on many sites do: served by default, and
with the operator's origin list only when the page's origin is on it."""
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_soap  # noqa: E402  (the Server fixture)

CHROMIUM = shutil.which("chromium")

PAGE = """<!doctype html><html><body>waiting<script>
const envelope = '<?xml version="1.0"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"' +
  ' xmlns:ns="urn:ZentStream"><SOAP-ENV:Body><ns:TestConnect><password></password></ns:TestConnect>' +
  '</SOAP-ENV:Body></SOAP-ENV:Envelope>';
fetch("http://127.0.0.1:%d/", {method: "POST", headers: {"Content-Type": "text/xml"}, body: envelope})
  .then(r => r.text())
  .then(t => { document.body.textContent = "answer " + (t.match(/<result>(-?\\d+)<\\/result>/) || [])[1]; })
  .catch(e => { document.body.textContent = "refused " + e.name; });
</script></body></html>"""


class PageServer:
    """The page's own origin: another port on the loopback. `door_port` is
    set once the door runs."""

    def __init__(self):
        self.door_port = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                page = (PAGE % server.door_port).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def page_result(url):
    with tempfile.TemporaryDirectory() as profile:
        out = subprocess.run(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--user-data-dir=" + profile,
             "--virtual-time-budget=10000", "--dump-dom", url],
            capture_output=True, text=True, timeout=120)
    for word in ("answer", "refused", "waiting"):
        if word in out.stdout:
            return out.stdout[out.stdout.index(word):].split("<")[0].strip()
    return out.stdout + out.stderr


@unittest.skipUnless(CHROMIUM, "chromium is not installed (scripts/setup installs it)")
class BrowserTest(unittest.TestCase):
    def test_pages_of_other_origins(self):
        for name, listed, expected in (("no origin list", None, "answer 1"),
                                       ("origin not listed", ["http://player.example"], "refused TypeError"),
                                       ("origin listed", ["http://player.example", "PAGE"], "answer 1")):
            with self.subTest(name):
                pages = PageServer()
                door = None
                try:
                    ini = "" if listed is None else "origins=%s\n" % " ".join(
                        pages.origin if o == "PAGE" else o for o in listed)
                    door = test_soap.Server(password=None, ini=ini)
                    pages.door_port = door.port
                    self.assertEqual(page_result(pages.origin + "/"), expected)
                finally:
                    pages.close()
                    if door:
                        door.close()


if __name__ == "__main__":
    test_soap.SERVER = sys.argv.pop(1)
    unittest.main(verbosity=2)
