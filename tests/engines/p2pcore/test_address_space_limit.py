"""The real service and HTTP engine under a limit on address space (as some
desktops and containers set): an idle stream costs little of it; streams
start until starts fail; the failures are the starts' alone (the service
goes on answering, the streams started before play on), and once some
streams are stopped a new one starts and plays. A torrent start (a .torrent
over HTTP, a magnet link) with too little room for the torrent module is
refused with a player text while the HTTP streams play on, and starts once
there is room. Everything runs in a sandbox folder on loopback.

A sanitized build cannot run it: AddressSanitizer and ThreadSanitizer reserve
terabytes of address space at start. scripts/test runs it against a plain
build of the service and the engine.
"""
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

import http.server

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_descriptor_limit import MOVIE, Origin, Soap, make_sandbox, wait_for_port  # noqa: E402

BIN = None  # the build's bin folder, from the command line
MIB = 1 << 20
# The limit the service starts under, as reported from a desktop.
START_LIMIT = 384 * MIB
# Room given above what the service maps once its first stream has played:
# the engine keeps 64 MiB and a stream's live window (4 MiB) free at each
# start, so starts fail once about this much less those is taken.
ROOM = 80 * MIB
IDLE_STREAMS = 20
GOAL_PER_IDLE_STREAM = 32 * MIB
MOST_STARTS = 5000
START_SECONDS = 240
# Room for an HTTP start (64 MiB and a live window free) but not for the
# torrent module's first load (libtorrent, its session and threads' stacks).
TORRENT_ROOM = 120 * MIB
STATE_SECONDS = 10
MAGNET = "magnet:?xt=urn:btih:" + "ab" * 20 + "&dn=none"


class MediaOrigin(Origin):
    """The movie, and at /movie.torrent the server's .torrent file."""

    def do_GET(self):
        if not self.path.endswith(".torrent"):
            return Origin.do_GET(self)
        body = self.server.torrent
        self.send_response(200)
        self.send_header("Content-Type", "application/x-bittorrent")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def vm_size(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize")


@unittest.skipIf("--sanitized" in sys.argv, "a sanitized build reserves terabytes of address space at start, "
                 "so no limit on it can be set; scripts/test runs this test against its plain build")
class AddressSpaceLimitTest(unittest.TestCase):
    def setUp(self):
        # A torrent's session stays on loopback, with no DHT or LSD.
        self.sandbox, runtime, env = make_sandbox(
            "zent-as-", "[service]\n[engine]\nbt_interfaces=127.0.0.1\nbt_dht=0\nbt_lsd=0\nbt_utp=0\n")
        self.trace = os.path.join(self.sandbox, "trace.txt")
        env["ZENTSTREAM_TRACE"] = self.trace
        self.origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), MediaOrigin)
        # A torrent of one file, no tracker: it has no peers, and needs none
        # to start.
        with open(os.path.join(self.sandbox, "movie.bin"), "wb") as f:
            f.write(MOVIE * 16)
        torrent = os.path.join(self.sandbox, "movie.torrent")
        subprocess.run(["transmission-create", "-o", torrent, "-s", "64", os.path.join(self.sandbox, "movie.bin")],
                       check=True, stdout=subprocess.DEVNULL)
        with open(torrent, "rb") as f:
            self.origin.torrent = f.read()
        threading.Thread(target=self.origin.serve_forever, daemon=True).start()
        # Descriptors to spare: the address space is what runs out.
        self.proc = subprocess.Popen(["prlimit", "--as=%d" % START_LIMIT, "--nofile=16384", "--",
                                      os.path.join(BIN, "zentstream")],
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port = wait_for_port(self, self.proc, runtime)
        self.soap = Soap(port)
        self.movie = "http://127.0.0.1:%d/movie.ts" % self.origin.server_port

    def tearDown(self):
        self.proc.kill()
        self.proc.wait()
        self.origin.shutdown()
        self.origin.server_close()
        shutil.rmtree(self.sandbox, ignore_errors=True)

    def play(self, sid):
        url = None
        deadline = time.monotonic() + 10
        while url is None and time.monotonic() < deadline:
            url = self.soap.url(sid)
        self.assertIsNotNone(url, "stream %d has no play URL" % sid)
        with urllib.request.urlopen(url, timeout=30) as r:
            self.assertEqual(r.read(), MOVIE, "stream %d" % sid)

    def texts_until(self, sid, wanted):
        """The stream's state texts until one holds `wanted` (or the wait ends)."""
        texts = []
        deadline = time.monotonic() + STATE_SECONDS
        while time.monotonic() < deadline and not any(wanted in t for t in texts):
            reply = self.soap.call("getStreamState", "<nStreamID>%d</nStreamID>" % sid)
            texts += re.findall(r"<szStateDesc>([^<]*)</szStateDesc>", reply)
            time.sleep(0.05)
        return texts

    def settled_vm_size(self):
        """VmSize once it has held still for a while (the downloads end)."""
        deadline = time.monotonic() + 10
        size, since = vm_size(self.proc.pid), time.monotonic()
        while time.monotonic() - since < 0.5 and time.monotonic() < deadline:
            time.sleep(0.05)
            now = vm_size(self.proc.pid)
            if now != size:
                size, since = now, time.monotonic()
        return size

    def test_starts_fail_alone_under_the_limit(self):
        idle = self.settled_vm_size()
        # The first stream also opens curl and its TLS library, and makes
        # the first loops: what the streams after it cost is their own.
        first = self.soap.start(self.movie)
        self.assertIsNotNone(first)
        self.play(first)
        # A stop makes the service's trimming thread, which stays.
        self.soap.call("stopStream", "<nStreamID>%d</nStreamID>" % self.soap.start(self.movie))
        before = self.settled_vm_size()
        streams = [first]
        for _ in range(IDLE_STREAMS):
            sid = self.soap.start(self.movie)
            self.assertIsNotNone(sid, "a start failed with room to spare")
            streams.append(sid)
        after = self.settled_vm_size()
        per_stream = (after - before) / IDLE_STREAMS
        print("address space: idle service %.1f MiB, with one stream played %.1f MiB, with %d more idle streams "
              "%.1f MiB: %.2f MiB per idle stream" % (idle / MIB, before / MIB, IDLE_STREAMS, after / MIB,
                                                       per_stream / MIB), flush=True)
        self.assertLess(per_stream, GOAL_PER_IDLE_STREAM)

        # The limit brought down to what the service maps now and a known room.
        limit = after + ROOM
        subprocess.run(["prlimit", "--pid", str(self.proc.pid), "--as=%d" % limit], check=True)
        failed = 0
        deadline = time.monotonic() + START_SECONDS
        for _ in range(MOST_STARTS):
            if time.monotonic() > deadline:
                break
            sid = self.soap.start(self.movie)
            if sid is None:
                failed += 1
                if failed == 3:
                    break
            else:
                failed = 0
                streams.append(sid)
        self.assertEqual(failed, 3, "starts never failed under the limit (%d started)" % len(streams))
        self.assertIsNone(self.proc.poll(), "the service ended")
        print("under %.1f MiB: %d streams started, then starts failed; VmSize %.1f MiB"
              % (limit / MIB, len(streams), vm_size(self.proc.pid) / MIB), flush=True)
        with open(self.trace, errors="replace") as f:
            self.assertIn("too little address space left", f.read())
        # The streams started before play on, the first and the last alike.
        for sid in (streams[0], streams[len(streams) // 2], streams[-1]):
            self.play(sid)

        # Room again once the streams but the first are stopped: a new
        # stream starts and plays.
        for sid in streams[1:]:
            self.soap.call("stopStream", "<nStreamID>%d</nStreamID>" % sid)
        sid = None
        deadline = time.monotonic() + 10
        while sid is None and time.monotonic() < deadline:
            sid = self.soap.start(self.movie)
            if sid is None:
                time.sleep(0.1)  # the stopped streams' pages go on their loops
        self.assertIsNotNone(sid, "no start once streams were stopped")
        self.play(sid)
        self.assertIsNone(self.proc.poll(), "the service ended")

    def test_torrent_start_fails_alone_under_the_limit(self):
        first = self.soap.start(self.movie)
        self.assertIsNotNone(first)
        self.play(first)
        before = self.settled_vm_size()
        # The soft limit alone, so that it can be raised again.
        subprocess.run(["prlimit", "--pid", str(self.proc.pid), "--as=%d:%d" % (before + TORRENT_ROOM, START_LIMIT)],
                       check=True)
        torrent = "http://127.0.0.1:%d/movie.torrent" % self.origin.server_port
        for url in (torrent, MAGNET):
            with self.subTest(url=url):
                sid = self.soap.start(url)
                self.assertIsNotNone(sid, "the start was refused before its source was known")
                texts = self.texts_until(sid, "cannot be loaded")
                self.assertTrue(any("too little address space left" in t for t in texts), texts)
                self.soap.call("stopStream", "<nStreamID>%d</nStreamID>" % sid)
                self.assertIsNone(self.proc.poll(), "the service ended")
        # The HTTP stream plays on; a new one starts (once the stopped
        # streams' pages are back) and plays.
        self.play(first)
        sid = None
        deadline = time.monotonic() + 10
        while sid is None and time.monotonic() < deadline:
            sid = self.soap.start(self.movie)
            if sid is None:
                time.sleep(0.1)
        self.assertIsNotNone(sid, "no HTTP start after the refused torrents")
        self.play(sid)

        # With the room of the service's start the same torrent starts.
        subprocess.run(["prlimit", "--pid", str(self.proc.pid), "--as=%d" % START_LIMIT], check=True)
        sid = self.soap.start(torrent)
        self.assertIsNotNone(sid)
        texts = self.texts_until(sid, "Login ok")
        self.assertIn("Login ok!", texts)
        print("torrent module: VmSize %.1f MiB before its load, %.1f MiB after"
              % (before / MIB, self.settled_vm_size() / MIB), flush=True)
        self.play(first)
        self.assertIsNone(self.proc.poll(), "the service ended")


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    if "--sanitized" in sys.argv:
        sys.argv.remove("--sanitized")
    unittest.main(verbosity=2)
