"""The paced player of bench_paced and bench_swarm --paced: it reads a
client's HTTP URL from byte 0 as a viewer's player does. It plays once 1 s
of data is in (8 Mbit/s), reads ahead up to 10 s, and counts a stall each
time its buffer runs dry while playing (play resumes once 1 s is in
again); after 8 s of play it seeks to 70 % of the file (a new GET with
Range). Every byte is checked against the file.
"""
import http.client
import re
import socket
import threading
import time
import urllib.parse

PLAY_RATE = 1000000  # bytes a second: 8 Mbit/s
START_S = 1.0  # buffered before play starts, and again after a stall
AHEAD_S = 10.0  # the most the player buffers
SEEK_AFTER_S = 8.0  # of play before the seek
SEEK_TO = 0.7  # of the file


class Player:
    """Plays `url()` (called once, it may wait for the client) from t0 for
    `seconds` of wall time; run() gives the figures. Two threads: the
    reader (HTTP, checks the bytes, stops reading while the buffer is full)
    and the clock (play, stalls, the seek), which run() is."""

    def __init__(self, url, data, t0, seconds):
        self.url_fn, self.data, self.t0, self.seconds = url, data, t0, seconds
        self.size = len(data)
        self.cond = threading.Condition()
        self.stop = False
        self.gen = 0  # the connection's generation: a seek starts the next
        self.start_at = 0  # where the current connection reads from
        self.end = 0  # the first byte not yet received
        self.pos = 0.0  # the play position
        self.sock = None
        self.r = {"first": None, "play": None, "stalls": 0, "stall_s": 0.0, "seek_first": None, "seek_play": None,
                  "bytes": 0, "wrong": None, "error": "", "played_s": 0.0}
        self.seek_t = None

    def buffered(self):
        return self.end - self.pos

    def _open(self, offset, deadline):
        """A reply from `offset`; None when the run ends first."""
        parts = urllib.parse.urlsplit(self.url)
        while time.monotonic() < deadline and not self.stop:
            conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
            try:
                conn.request("GET", parts.path or "/", headers={"Range": "bytes=%d-" % offset} if offset else {})
                reply = conn.getresponse()
            except ConnectionRefusedError:  # not listening yet (peerflix, before its metadata)
                conn.close()
                time.sleep(0.02)
                continue
            if reply.status == 503:  # not ready yet
                reply.read()
                conn.close()
                time.sleep(0.02)
                continue
            want = 206 if offset else 200
            if reply.status != want:
                conn.close()
                raise RuntimeError("HTTP %d from %s (wanted %d)" % (reply.status, self.url, want))
            if offset:
                m = re.match(r"bytes (\d+)-", reply.getheader("Content-Range", ""))
                if not m or int(m.group(1)) != offset:
                    conn.close()
                    raise RuntimeError("Content-Range %r for a read from %d" % (reply.getheader("Content-Range"), offset))
            return conn, reply
        return None

    def _read(self):
        deadline = self.t0 + self.seconds
        buf = bytearray(64 * 1024)
        view = memoryview(buf)
        try:
            self.url = self.url_fn()
            while not self.stop:
                with self.cond:
                    gen, offset = self.gen, self.start_at
                opened = self._open(offset, deadline)
                if not opened:
                    return
                conn, reply = opened
                with self.cond:
                    if gen != self.gen:
                        conn.close()
                        continue
                    self.sock = conn.sock
                at = offset
                try:
                    while not self.stop:
                        with self.cond:
                            while not self.stop and gen == self.gen and self.buffered() >= AHEAD_S * PLAY_RATE:
                                self.cond.wait(0.05)
                            if gen != self.gen or self.stop:
                                break
                        n = reply.readinto(view)
                        now = time.monotonic()
                        if not n:
                            if at < self.size and gen == self.gen and not self.stop:
                                raise RuntimeError("the reply ended at %d of %d" % (at, self.size))
                            break
                        if view[:n] != self.data[at:at + n]:
                            bad = next(i for i in range(n) if buf[i] != self.data[at + i])
                            with self.cond:
                                self.r["wrong"] = at + bad
                                self.stop = True
                            return
                        with self.cond:
                            if gen != self.gen:
                                break
                            if self.r["first"] is None:
                                self.r["first"] = now - self.t0
                            if self.seek_t is not None and self.r["seek_first"] is None:
                                self.r["seek_first"] = now - self.seek_t
                            at += n
                            self.end = at
                            self.r["bytes"] += n
                except OSError:
                    with self.cond:
                        if gen == self.gen and not self.stop:
                            raise
                finally:
                    conn.close()
        except Exception as e:  # noqa: BLE001 - reported in the table
            with self.cond:
                self.r["error"] = "%s: %s" % (type(e).__name__, e)

    def _cut(self):
        """Ends the reader's connection, if it has one (under the lock)."""
        if self.sock is not None:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _seek(self):
        """Drops the connection and the buffer; the reader opens the next."""
        self.gen += 1
        self.start_at = int(self.size * SEEK_TO)
        self.end = self.start_at
        self.pos = float(self.start_at)
        self._cut()
        self.cond.notify_all()

    def run(self):
        reader = threading.Thread(target=self._read, daemon=True)
        reader.start()
        state, stall_from, last = "start", None, time.monotonic()
        deadline = self.t0 + self.seconds
        while True:
            now = time.monotonic()
            if now >= deadline:
                break
            with self.cond:
                if self.stop:
                    break
                dt, last = now - last, now
                if state == "play":
                    want = dt * PLAY_RATE
                    if want >= self.buffered() and self.end < self.size:
                        # Dry: the moment it ran out.
                        stall_from = now - (want - self.buffered()) / PLAY_RATE
                        self.r["played_s"] += self.buffered() / PLAY_RATE
                        self.pos = float(self.end)
                        self.r["stalls"] += 1
                        state = "stalled"
                    else:
                        self.pos = min(self.pos + want, float(self.end))
                        self.r["played_s"] += dt
                    self.cond.notify_all()
                elif self.buffered() >= START_S * PLAY_RATE or self.end >= self.size:
                    if state == "start":
                        self.r["play"] = now - self.t0
                    elif state == "seek":
                        self.r["seek_play"] = now - self.seek_t
                    else:
                        self.r["stall_s"] += now - stall_from
                    state = "play"
                if state == "play" and self.seek_t is None and self.r["played_s"] >= SEEK_AFTER_S:
                    self.seek_t = now
                    state = "seek"
                    self._seek()
            time.sleep(0.005)
        with self.cond:
            if state == "stalled":
                self.r["stall_s"] += time.monotonic() - stall_from
            self.stop = True
            self._cut()
            self.cond.notify_all()
        reader.join(10)
        return dict(self.r)
