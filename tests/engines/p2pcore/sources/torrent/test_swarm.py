"""The real service and its engine in a BitTorrent swarm on 127.0.0.1: the
tracker, the seeders and the torrents come from swarm.py; the service
leeches through its play URL. Each service has a runtime folder, settings,
a cache folder and a port range of its own.
"""
import hashlib
import http.server
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import swarm  # noqa: E402

BIN = None  # the build's bin folder, from the command line
VOD_READ = None  # the VOD reader program, from the command line
LINKED_SEED = None  # the hybrid torrent's maker and seeder, from the command line

# The session, in the engine's settings: loopback only, no discovery
# beyond the tracker, TCP (uTP only slows one host down), several peers on
# 127.0.0.1.
LOOPBACK = {"bt_interfaces": "127.0.0.1", "bt_dht": "0", "bt_lsd": "0", "bt_utp": "0", "bt_peers_per_ip": "1"}
# The streams: short waits.
PROPS = {"bt_peer_timeout_ms": "1000", "bt_read_timeout_ms": "5000"}


class Service:
    """zentstream in a sandbox below `root`, reached with zentstream-ctl;
    `engine` holds its [engine] settings beside media=."""

    def __init__(self, root, name, media, engine=None, tmp=None, **env):
        self.root = os.path.join(root, name)
        # A later service given an earlier one's tmp finds what it kept.
        self.tmp = tmp or os.path.join(self.root, "tmp")
        runtime = os.path.join(self.root, "runtime")
        config = os.path.join(self.root, "config", "corbelix", "zentocx3")
        os.makedirs(runtime, mode=0o700)
        os.makedirs(config)
        os.makedirs(self.tmp, exist_ok=True)
        with open(os.path.join(config, "zentocx.ini"), "w") as f:
            f.write("[engine]\nmedia=%s\n" % media)
            f.writelines("%s=%s\n" % kv for kv in (LOOPBACK if engine is None else engine).items())
        self.env = dict(os.environ, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_DIRS=os.path.join(self.root, "config"),
                        TMPDIR=self.tmp, ZENTSTREAM_PASSWORD="", ZENTSTREAM_TRACE=os.path.join(self.root, "trace.log"),
                        **env)
        self.env.pop("DISPLAY", None)
        self.log = open(os.path.join(self.root, "service.log"), "w")
        self.proc = subprocess.Popen([os.path.join(BIN, "zentstream")], env=self.env, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while self.ctl("test", check=False).returncode != 0:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the service did not come up")
            time.sleep(0.05)

    def ctl(self, *args, check=True):
        done = subprocess.run([os.path.join(BIN, "zentstream-ctl"), "--soap"] + list(args), env=self.env,
                              capture_output=True, text=True, timeout=60)
        if check and done.returncode != 0:
            raise RuntimeError("zentstream-ctl %s: %s %s" % (args, done.stdout, done.stderr))
        return done

    def start(self, url, ports, **props):
        args = ["start", url, "--ports", ports]
        for name, value in dict(PROPS, **props).items():
            args += ["--prop", "%s=%s" % (name, value)]
        return int(self.ctl(*args).stdout.strip())

    def url(self, sid):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            found = self.ctl("url", str(sid)).stdout.strip()
            if found:
                return found
            time.sleep(0.02)
        raise RuntimeError("no play URL")

    def states(self, sid):
        lines = self.ctl("state", str(sid)).stdout.splitlines()
        return [(int(line.split(" ", 1)[0]), line.split(" ", 1)[1] if " " in line else "") for line in lines if line]

    def states_until(self, sid, part, seconds=10):
        """The states queued for the stream until one whose text holds `part`."""
        seen = []
        wait_for(lambda: seen.extend(self.states(sid)) or any(part in t for _, t in seen), seconds, repr(part))
        return seen

    def net(self, sid):
        text = self.ctl("net", str(sid)).stdout
        return {k: v for k, v in re.findall(r"(\w+)=(\S+)", text)}

    def stop(self, sid):
        self.ctl("stop", str(sid))

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.log.close()

    def sockets(self):
        """The (protocol, address, port) of every TCP socket the service
        listens on and every UDP socket it has bound."""
        inodes = set()
        fds = "/proc/%d/fd" % self.proc.pid
        for fd in os.listdir(fds):
            try:
                target = os.readlink(os.path.join(fds, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        found = set()
        for proto in ("tcp", "tcp6", "udp", "udp6"):
            with open("/proc/net/" + proto) as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if fields[9] not in inodes or (proto.startswith("tcp") and fields[3] != "0A"):
                        continue
                    addr, port = fields[1].split(":")
                    found.add((proto, socket.inet_ntop(socket.AF_INET if len(addr) == 8 else socket.AF_INET6,
                                                       _kernel_address(addr)), int(port, 16)))
        return found

    def logs(self, lines=40):
        path = os.path.join(self.root, "trace.log")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])


def _kernel_address(hex_text):
    """/proc/net's address: 32-bit words in the host's byte order."""
    raw = bytes.fromhex(hex_text)
    return b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4)) if sys.byteorder == "little" else raw


def wait_for(check, seconds=30, what="the condition"):
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def fetch(url, first=None, last=None, timeout=60):
    request = urllib.request.Request(url)
    if first is not None:
        request.add_header("Range", "bytes=%d-%d" % (first, last))
    with urllib.request.urlopen(request, timeout=timeout) as r:
        return r.status, r.read()


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


class Origin(http.server.SimpleHTTPRequestHandler):
    """Serves the swarm folder, so a .torrent reaches the service by HTTP."""

    def log_message(self, *args):
        pass


def bencode(value):
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(bencode(v) for v in value) + b"e"
    return b"d" + b"".join(bencode(k) + bencode(value[k]) for k in sorted(value)) + b"e"


def deep_info(pieces):
    """One file of one piece, 16 KiB, whose path has 2,000 elements (6 KB)."""
    return {"name": "deep", "piece length": 16384, "pieces": pieces,
            "files": [{"length": 16384, "path": ["a"] * 2000}]}


def resident(pid, field):
    """A process's resident memory (VmRSS) or its peak (VmHWM), in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no %s for %d" % (field, pid))


class SwarmTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.swarm = swarm.Swarm()
        s = cls.swarm
        cls.small = s.make_file("small.ts", 3 * 1024 * 1024 + 4321, seed=1)
        cls.torrent, cls.hash = s.make_torrent(cls.small)
        cls.other = s.make_file("other.ts", 2 * 1024 * 1024 + 17, seed=2)
        cls.other_torrent, cls.other_hash = s.make_torrent(cls.other)
        cls.third = s.make_file("third.ts", 2 * 1024 * 1024 + 99, seed=3)
        cls.third_torrent, cls.third_hash = s.make_torrent(cls.third)
        # Served without its name's hint: the content says it is a torrent.
        shutil.copy(cls.other_torrent, s.path("other.bin"))
        # Two files, for the choice of file.
        os.makedirs(s.path("data", "pack"))
        cls.pack = {name: s.make_file("pack/" + name, size, seed=4 + i)
                    for i, (name, size) in enumerate((("a.ts", 1024 * 1024 + 3), ("b.ts", 2 * 1024 * 1024 + 5)))}
        cls.pack_torrent, cls.pack_hash = s.make_torrent(s.path("data", "pack"))
        # A v1 torrent whose first entry is a link (attr "l") out of the
        # stream's folder, beside the file that plays.
        cls.linked, cls.linked_torrent, cls.linked_hash = cls.make_linked(s)
        # The same made by libtorrent as a hybrid torrent: its v2 file tree has a "symlink path".
        os.makedirs(s.path("data", "hybrid"))
        cls.hybrid = s.make_file("hybrid/movie.ts", 1024 * 1024 + 999, seed=13)
        cls.hybrid_torrent = s.path("hybrid.torrent")
        hashes = subprocess.run([LINKED_SEED, "make", s.path("data"), "hybrid", cls.hybrid_torrent, s.announce],
                                check=True, capture_output=True, text=True, timeout=60).stdout.split()
        for h in hashes:
            s.register(h)
        cls.hybrid_hash = hashes[0]
        # Nobody seeds this one.
        cls.lonely_torrent, _ = s.make_torrent(s.make_file("lonely.ts", 1024 * 1024, seed=9))
        s.start_tracker()
        cls.seeders = [s.seed(t)[0] for t in (cls.torrent, cls.other_torrent, cls.third_torrent, cls.pack_torrent,
                                              cls.linked_torrent)]
        seeder = subprocess.Popen([LINKED_SEED, "seed", cls.hybrid_torrent, s.path("data"), str(swarm.free_port())],
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        s.procs.append(seeder)
        for h in (cls.hash, cls.other_hash, cls.third_hash, cls.pack_hash, cls.linked_hash, cls.hybrid_hash):
            s.wait_seeders(h)
        cls.origin = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), lambda *a, **k: Origin(*a, directory=s.root, **k))
        threading.Thread(target=cls.origin.serve_forever, daemon=True).start()
        cls.service = Service(s.root, "service", s.root)

    @staticmethod
    def make_linked(s):
        """data/linked/movie.ts and a torrent of it whose first entry,
        linked/passwd, is a link to ../../etc/passwd; the file, the torrent
        and its info-hash."""
        os.makedirs(s.path("data", "linked"))
        movie = s.make_file("linked/movie.ts", 1024 * 1024 + 777, seed=11)
        piece = 256 * 1024
        with open(movie, "rb") as f:
            data = f.read()
        pieces = b"".join(hashlib.sha1(data[at:at + piece]).digest() for at in range(0, len(data), piece))
        info = {"name": "linked", "piece length": piece, "pieces": pieces,
                "files": [{"length": 0, "path": ["passwd"], "attr": "l", "symlink path": ["..", "..", "etc", "passwd"]},
                          {"length": len(data), "path": ["movie.ts"]}]}
        torrent = s.path("linked.torrent")
        with open(torrent, "wb") as f:
            f.write(bencode({"announce": s.announce, "info": info}))
        info_hash = hashlib.sha1(bencode(info)).hexdigest()
        s.register(info_hash)
        return movie, torrent, info_hash

    @classmethod
    def tearDownClass(cls):
        cls.service.close()
        cls.origin.shutdown()
        cls.origin.server_close()
        cls.swarm.close()

    def play(self, url, data_path, ports):
        """Starts `url`, plays it whole through the play URL; its states."""
        return self.play_on(self.service, url, data_path, ports)

    def play_on(self, svc, url, data_path, ports, **props):
        sid = svc.start(url, ports, **props)
        try:
            status, body = fetch(svc.url(sid))
            self.assertEqual(status, 200)
            with open(data_path, "rb") as f:
                self.assertEqual(body, f.read(), "not byte for byte")
            wait_for(lambda: (lambda n: n["vod_percent"] == "1.00" and int(n["total_down"]) > 0)(svc.net(sid)), 10,
                     "the whole file and its figures")
            return sid, svc.states(sid)
        finally:
            svc.stop(sid)

    def test_torrent_urls_and_magnets_play_byte_for_byte(self):
        s = self.swarm
        cases = [
            ("file URL of a .torrent", "file://" + self.torrent, self.small),
            ("http URL of a .torrent not named so",
             "http://127.0.0.1:%d/other.bin" % self.origin.server_port, self.other),
            ("magnet with its tracker", "magnet:?xt=urn:btih:%s&dn=third&tr=%s" % (self.third_hash, s.announce),
             self.third),
        ]
        for i, (name, url, data) in enumerate(cases):
            with self.subTest(name):
                _, states = self.play(url, data, "%d-%d" % (21000 + 100 * i, 21099 + 100 * i))
                codes = [c for c, _ in states]
                for code in (8, 9, 11, 12, 16):  # login, tracker, buffer
                    self.assertIn(code, codes, states)
                self.assertIn((16, "Buffer 100%"), states)

    def test_the_file_is_chosen_by_property(self):
        shown = subprocess.run(["transmission-show", self.pack_torrent], check=True, capture_output=True, text=True,
                               timeout=30).stdout
        order = re.findall(r"^  pack/(\S+) \(", shown.split("FILES", 1)[1], re.M)
        self.assertEqual(sorted(order), ["a.ts", "b.ts"], shown)
        url = "file://" + self.pack_torrent
        played = [("largest by default", {}, "b.ts"), ("by index", {"bt_file": str(order.index("a.ts"))}, "a.ts"),
                  ("by path in the torrent", {"bt_file": "a.ts"}, "a.ts"),
                  ("by path with the torrent's name", {"bt_file": "pack/b.ts"}, "b.ts")]
        for i, (name, props, expected) in enumerate(played):
            with self.subTest(name):
                sid = self.service.start(url, "%d-%d" % (26000 + 100 * i, 26099 + 100 * i), **props)
                try:
                    status, body = fetch(self.service.url(sid))
                    self.assertEqual(status, 200)
                    with open(self.pack[expected], "rb") as f:
                        self.assertEqual(body, f.read())
                finally:
                    self.service.stop(sid)
        refused = [("an index it does not have", {"bt_file": "7"}, "has no file 7"),
                   ("a path it does not have", {"bt_file": "c.ts"}, "has no file c.ts"),
                   ("a quota below the file", {"bt_quota": "1000"}, "larger than the stream may keep"),
                   # a.ts shares a piece with b.ts, which goes to libtorrent's part file
                   ("a quota of the file alone", {"bt_file": "a.ts", "bt_quota": str(os.path.getsize(self.pack["a.ts"]))},
                    "larger than the stream may keep")]
        for name, props, text in refused:
            with self.subTest(name):
                sid = self.service.start(url, "26500-26599", **props)
                seen = self.service.states_until(sid, text)
                self.assertIn(10, [c for c, _ in seen], seen)  # "Login failed!"
                self.service.stop(sid)
        wait_for(lambda: not os.listdir(self.service.tmp), 10, "the cache folders to go")

    def links_below(self, folder):
        return [os.path.join(d, n) for d, dirs, files in os.walk(folder) for n in dirs + files
                if os.path.islink(os.path.join(d, n))]

    def test_a_link_in_the_torrent_is_never_made(self):
        svc = self.service
        played = [("v1 attr l, file URL", "file://" + self.linked_torrent, self.linked),
                  ("v1 attr l, magnet", "magnet:?xt=urn:btih:%s&tr=%s" % (self.linked_hash, self.swarm.announce),
                   self.linked),
                  ("hybrid symlink path", "file://" + self.hybrid_torrent, self.hybrid)]
        for i, (name, url, data) in enumerate(played):
            with self.subTest(name):
                sid = svc.start(url, "%d-%d" % (28000 + 100 * i, 28099 + 100 * i))
                try:
                    status, body = fetch(svc.url(sid))
                    self.assertEqual(status, 200)
                    with open(data, "rb") as f:
                        self.assertEqual(body, f.read(), "not byte for byte")
                    wait_for(lambda: svc.net(sid)["vod_percent"] == "1.00", 10, "the whole file")
                    self.assertEqual(self.links_below(svc.tmp), [])
                    states = svc.states(sid)
                    self.assertFalse([t for c, t in states if "symbolic" in t or "torrent" in t.lower()], states)
                finally:
                    svc.stop(sid)
        for name, torrent, choice in (("by path", self.linked_torrent, "passwd"), ("by index", self.linked_torrent, "0"),
                                      ("hybrid, by path", self.hybrid_torrent, "hybrid/passwd")):
            with self.subTest("chosen " + name):
                sid = svc.start("file://" + torrent, "28500-28599", bt_file=choice)
                seen = svc.states_until(sid, "is a link")
                self.assertIn(10, [c for c, _ in seen], seen)  # "Login failed!"
                self.assertEqual(self.links_below(svc.tmp), [])
                svc.stop(sid)
        wait_for(lambda: not os.listdir(svc.tmp), 10, "the cache folders to go")

    def test_the_same_torrent_twice(self):
        svc = self.service
        url = "file://" + self.torrent
        first = svc.start(url, "29000-29099")
        try:
            second = svc.start(url, "29100-29199")
            svc.states_until(second, "another stream")
            svc.stop(second)
            status, body = fetch(svc.url(first))
            with open(self.small, "rb") as f:
                self.assertEqual(body, f.read())
        finally:
            svc.stop(first)
        # Started again at once, while the one before is still being removed.
        for i in range(3):
            with self.subTest(restart=i):
                self.play(url, self.small, "%d-%d" % (29200 + 100 * i, 29299 + 100 * i))

    def test_vod_reader_reads_as_the_updater_does(self):
        out = self.swarm.path("vod.out")
        args = [VOD_READ, "file://" + self.torrent, out] + ["%s=%s" % kv for kv in PROPS.items()]
        done = subprocess.run(args, env=self.service.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(digest(out), digest(self.small))

    def test_a_missing_piece_ends_the_read_after_its_time_out(self):
        url = "file://" + self.lonely_torrent
        svc = self.service
        sid = svc.start(url, "27000-27099", bt_read_timeout_ms="1000", bt_peer_timeout_ms="60000")
        try:
            begun = time.monotonic()
            # Held for its first bytes up to the time-out, the player then
            # hears when to ask again.
            with self.assertRaises(urllib.error.HTTPError) as cm:
                fetch(svc.url(sid), timeout=30)
            self.assertEqual(cm.exception.code, 503)
            self.assertTrue(cm.exception.headers.get("Retry-After"))
            self.assertLess(time.monotonic() - begun, 20)
            # The stream lives on; a later player is served the same way.
            self.assertTrue(svc.url(sid))
        finally:
            svc.stop(sid)
        done = subprocess.run([VOD_READ, url, self.swarm.path("lonely.out"), "bt_read_timeout_ms=500"]
                              + ["%s=%s" % kv for kv in PROPS.items() if kv[0] != "bt_read_timeout_ms"],
                              env=svc.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)

    def test_no_tracker_and_no_peers(self):
        # A tracker port that nobody listens on, for a v1 and a v2 info-hash.
        dead = "http://127.0.0.1:%d/announce" % swarm.free_port()
        cases = [("v1", "magnet:?xt=urn:btih:%s&tr=%s" % ("ab" * 20, dead)),
                 ("v2", "magnet:?xt=urn:btmh:1220%s&tr=%s" % ("cd" * 32, dead))]
        svc = self.service
        for name, url in cases:
            with self.subTest(name):
                sid = svc.start(url, "22000-22099")
                seen = svc.states_until(sid, "No peers", 20)
                self.assertIn(13, [c for c, _ in seen], seen)  # "Track peers failed!"
                self.assertTrue(any(c == 4 and "Tracker" in t for c, t in seen), seen)
                # A player meanwhile hears when to ask again.
                with self.assertRaises(urllib.error.HTTPError) as cm:
                    fetch(svc.url(sid), timeout=10)
                self.assertEqual(cm.exception.code, 503)
                self.assertTrue(cm.exception.headers.get("Retry-After"))
                begun = time.monotonic()
                svc.stop(sid)
                print("stop of a torrent with no peers: %.3f s" % (time.monotonic() - begun))
        wait_for(lambda: not os.listdir(svc.tmp), 10, "the cache folders to go")

    def test_hostile_metadata_is_refused(self):
        s = self.swarm
        outside = s.path("outside")
        pieces = os.urandom(20)
        cases = [
            ("dot-dot in a path", {"name": "movie", "piece length": 16384,
                                   "files": [{"length": 100, "path": ["..", "..", "outside", "x.ts"]}],
                                   "pieces": pieces}),
            ("absolute name", {"name": outside + "/abs.ts", "piece length": 16384, "length": 100,
                               "pieces": pieces}),
            ("separator in an element", {"name": "movie", "piece length": 16384,
                                         "files": [{"length": 100, "path": ["a/../../../outside"]}],
                                         "pieces": pieces}),
            ("oversized info dictionary", {"name": "big.ts", "piece length": 16384, "length": 100,
                                           "pieces": pieces, "padding": b"x" * (5 << 20)}),
            ("huge pieces", {"name": "big.ts", "piece length": 1 << 30, "length": 100, "pieces": pieces}),
            ("a path of 2,000 elements", deep_info(pieces)),
        ]
        svc = self.service
        for i, (name, info) in enumerate(cases):
            with self.subTest(name):
                path = s.path("hostile%d.torrent" % i)
                with open(path, "wb") as f:
                    f.write(bencode({"announce": s.announce, "info": info}))
                sid = svc.start("file://" + path, "23000-23099")
                seen = svc.states_until(sid, "Bad torrent metadata")
                self.assertIn(10, [c for c, _ in seen], seen)  # "Login failed!"
                with self.assertRaises(urllib.error.HTTPError):
                    fetch(svc.url(sid), timeout=10)
                svc.stop(sid)
        self.assertFalse(os.path.exists(outside))
        wait_for(lambda: not os.listdir(svc.tmp), 10, "the cache folders to go")

    def test_deep_paths_give_their_memory_back(self):
        # 20 torrents of one 6 KB file whose path has 2,000 elements, each
        # started from the origin and stopped, in a service that has played
        # a torrent: resident memory never rises, nor stays, more than 16 MiB
        # over where it was. Making the folders of such a path took some
        # 80 MB for a moment, which a thread's malloc arena keeps when it is
        # under malloc's trim threshold: that threshold is set here as high
        # as malloc itself sets it once a long-running service has freed a
        # block of 32 MiB. Under ASan, what the service frees waits in a
        # quarantine that grows with every request until 256 MB: a small one
        # keeps the figures to what the service holds (the old peak still
        # shows; other builds ignore the option).
        s = self.swarm
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))
        svc = Service(s.root, "deep", s.root, GLIBC_TUNABLES="glibc.malloc.trim_threshold=%d" % (64 << 20),
                      ASAN_OPTIONS=asan)
        try:
            sid, _ = self.play_on(svc, "file://" + self.torrent, self.small, "26000-26099")
            wait_for(lambda: not os.listdir(svc.tmp), 10, "the cache folder to go")
            time.sleep(1.5)  # the trim that follows a stop
            begun = resident(svc.proc.pid, "VmRSS")
            with open("/proc/%d/clear_refs" % svc.proc.pid, "w") as f:
                f.write("5")  # the peak from here on
            for i in range(20):
                name = "deep%d.torrent" % i
                with open(s.path(name), "wb") as f:
                    f.write(bencode({"announce": s.announce, "info": deep_info(b"%020d" % i)}))
                sid = svc.start("http://127.0.0.1:%d/%s" % (self.origin.server_port, name), "26100-26199")
                seen = svc.states_until(sid, "Login failed.")
                self.assertIn(10, [c for c, _ in seen], seen)  # "Login failed!"
                svc.stop(sid)
            wait_for(lambda: not os.listdir(svc.tmp), 10, "the cache folders to go")
            limit = begun + (16 << 20)
            try:
                wait_for(lambda: resident(svc.proc.pid, "VmRSS") <= limit, 10, "resident memory to come back")
            finally:
                print("resident: %.1f MiB before, %.1f MiB at most, %.1f MiB after"
                      % (begun / 2**20, resident(svc.proc.pid, "VmHWM") / 2**20,
                         resident(svc.proc.pid, "VmRSS") / 2**20))
            self.assertLessEqual(resident(svc.proc.pid, "VmHWM"), limit)
        finally:
            svc.close()


class SessionSettingsTest(unittest.TestCase):
    """The one torrent session is shaped by the engine's settings, read
    when the first torrent starts, never by a stream's properties. Each
    case makes a service of its own (a session per process)."""

    # What a stream once could hand libtorrent: TLS on one port, every
    # interface on others.
    HOSTILE = "127.0.0.1:28111s,0.0.0.0:28402,lo:28403"
    HOSTILE_PORTS = {28111, 28402, 28403}

    @classmethod
    def setUpClass(cls):
        cls.swarm = swarm.Swarm()
        s = cls.swarm
        cls.data = s.make_file("film.ts", 1024 * 1024 + 5, seed=12)
        cls.torrent, info_hash = s.make_torrent(cls.data)
        s.start_tracker()
        s.seed(cls.torrent)
        s.wait_seeders(info_hash)

    @classmethod
    def tearDownClass(cls):
        cls.swarm.close()

    def service(self, name, **engine):
        svc = Service(self.swarm.root, name, self.swarm.root, dict(LOOPBACK, **engine))
        self.addCleanup(svc.close)
        return svc

    def torrent_sockets(self, svc, ports):
        """The service's sockets once one of them is in `ports`."""
        return wait_for(lambda: (lambda found: found if any(p in ports for _, _, p in found) else None)(svc.sockets()),
                        10, "a listening socket in %s" % ports)

    def test_a_stream_cannot_reshape_the_session(self):
        port = swarm.free_port()
        svc = self.service("props", bt_ports="%d-%d" % (port, port))
        sid = svc.start("file://" + self.torrent, "31000-31099", bt_interface=self.HOSTILE,
                        bt_interfaces=self.HOSTILE, bt_ports="28402-28403", bt_utp="1", bt_trace_peers="1",
                        bt_dht="1", bt_lsd="1")
        try:
            status, body = fetch(svc.url(sid))
            with open(self.data, "rb") as f:
                self.assertEqual(body, f.read(), "not byte for byte")
            found = self.torrent_sockets(svc, {port})
            self.assertIn(("tcp", "127.0.0.1", port), found)
            self.assertEqual({a for _, a, _ in found}, {"127.0.0.1"}, found)
            self.assertFalse({p for _, _, p in found} & self.HOSTILE_PORTS, found)
        finally:
            svc.stop(sid)

    def test_an_idle_session_goes_and_the_next_torrent_makes_a_new_one(self):
        port = swarm.free_port()
        svc = self.service("idle", bt_ports="%d-%d" % (port, port), bt_idle_release_ms="300")
        released = "torrent: session released while idle"
        for round_ in range(2):
            with self.subTest(round=round_):
                sid = svc.start("file://" + self.torrent, "35000-35099")
                try:
                    status, body = fetch(svc.url(sid))
                    with open(self.data, "rb") as f:
                        self.assertEqual(body, f.read(), "not byte for byte")
                    self.assertIn(("tcp", "127.0.0.1", port), self.torrent_sockets(svc, {port}))
                    self.assertIn("p2pcore-alerts", self.threads(svc))
                finally:
                    svc.stop(sid)
                wait_for(lambda: svc.logs(1 << 20).count(released) == round_ + 1, 20, "the session's release")
                wait_for(lambda: not any(p == port for _, _, p in svc.sockets()), 10, "the session's sockets to go")
                wait_for(lambda: "p2pcore-alerts" not in self.threads(svc), 10, "the alert thread to go")

    @staticmethod
    def threads(svc):
        """The names of the service's threads."""
        names = []
        for task in os.listdir("/proc/%d/task" % svc.proc.pid):
            try:
                with open("/proc/%d/task/%s/comm" % (svc.proc.pid, task)) as f:
                    names.append(f.read().strip())
            except OSError:
                continue
        return names

    def test_a_malformed_setting_is_refused_for_its_default(self):
        # (setting, value, whether the session listens at the start's ports
        # on the default's every address rather than the settings' 127.0.0.1)
        cases = [("bt_interfaces", "127.0.0.1:28111s,0.0.0.0:28402", True),
                 ("bt_interfaces", "lo:28403", True),
                 ("bt_interfaces", "[::1]:28402", True),
                 ("bt_ports", "28402-", False),
                 ("bt_ports", "28403-28402", False),
                 ("bt_utp", "yes", False),
                 ("bt_idle_release_ms", "soon", False)]
        # libtorrent takes 0.0.0.0 as each of the host's IPv4 addresses.
        every = set(re.findall(r"inet ([0-9.]+)/", subprocess.run(["ip", "-o", "-4", "addr", "show", "up"],
                                                                  capture_output=True, text=True, timeout=10).stdout))
        for i, (key, value, default) in enumerate(cases):
            with self.subTest(key=key, value=value):
                svc = self.service("bad%d" % i, **{key: value})
                low = 32000 + 100 * i
                ports = set(range(low, low + 100))
                sid = svc.start("file://" + self.torrent, "%d-%d" % (low, low + 99))
                try:
                    # The session's listening sockets at the start's ports
                    # (the play server's, on 127.0.0.1, among them).
                    expected = every if default else {"127.0.0.1"}

                    def listening():
                        found = svc.sockets()
                        at = {a for proto, a, p in found if proto == "tcp" and p in ports}
                        count = len([1 for proto, _, p in found if proto == "tcp" and p in ports])
                        return found if at == expected and count >= 2 else None

                    found = wait_for(listening, 10, "the session on %s" % sorted(expected))
                    self.assertFalse({p for _, _, p in found} & self.HOSTILE_PORTS, found)
                    wait_for(lambda: "[engine] %s=%s refused" % (key, value) in svc.logs(1 << 20), 10, "the trace line")
                finally:
                    svc.stop(sid)
                    svc.close()


class KeptTorrentTest(unittest.TestCase):
    """A kept torrent (bt_keep=1) starts again in a new service process from
    the data and resume data its stop left, with its seeder gone; resume data
    that is damaged or another torrent's is ignored (libtorrent checks the
    data it finds instead)."""

    KEPT = "zentstream-kept-torrents"

    def test_a_kept_torrent_plays_again_after_a_restart_without_its_seeder(self):
        with swarm.Swarm() as s:
            files, torrents, hashes, seeders = [], [], [], []
            for i in range(2):
                files.append(s.make_file("kept%d.ts" % i, 2 * 1024 * 1024 + 77 * i, seed=30 + i))
                torrent, info_hash = s.make_torrent(files[-1])
                torrents.append(torrent)
                hashes.append(info_hash)
            s.start_tracker()
            seeders = [s.seed(t)[0] for t in torrents]
            for h in hashes:
                s.wait_seeders(h)
            tmp = s.path("shared-tmp")
            kept = os.path.join(tmp, self.KEPT)
            first = Service(s.root, "first", s.root, tmp=tmp)
            try:
                for i in range(2):
                    SwarmTest.play_on(self, first, "file://" + torrents[i], files[i], "%d-%d" % (34000 + 100 * i,
                                                                                                 34099 + 100 * i),
                                      bt_keep="1")
                resumes = [os.path.join(kept, h + ".resume") for h in hashes]
                wait_for(lambda: all(os.path.exists(r) for r in resumes), 10, "the resume data")
            finally:
                first.close()
            for proc in seeders:
                proc.kill()
                proc.wait()
            with open(resumes[0], "rb") as f:
                saved = f.read()
            with open(resumes[1], "rb") as f:
                other = f.read()
            by_file = "file://" + torrents[0]
            # The metadata too comes from the resume data: nobody has it now.
            by_magnet = "magnet:?xt=urn:btih:%s&tr=%s" % (hashes[0], s.announce)
            cases = [("its own resume data", by_file, saved, False),
                     ("a magnet, its own resume data", by_magnet, saved, False),
                     ("damaged resume data", by_file, saved[:len(saved) // 2], True),
                     ("another torrent's resume data", by_file, other, True)]
            for i, (name, url, resume, checked) in enumerate(cases):
                with self.subTest(name):
                    with open(resumes[0], "wb") as f:
                        f.write(resume)
                    svc = Service(s.root, "again%d" % i, s.root, tmp=tmp)
                    try:
                        sid = svc.start(url, "34200-34299", bt_keep="1")
                        status, body = fetch(svc.url(sid))
                        with open(files[0], "rb") as f:
                            self.assertEqual(body, f.read(), "not byte for byte")
                        self.assertEqual(svc.net(sid)["total_down"], "0")
                        # libtorrent's full check of the files, which resume data it takes spares.
                        full = re.search(r"state changed to: checking$", svc.logs(1 << 20), re.M) is not None
                        self.assertEqual(full, checked, svc.logs())
                        written = os.stat(resumes[0]).st_ino
                        svc.stop(sid)
                        wait_for(lambda: os.listdir(tmp) == [self.KEPT], 10, "the stream's own folder to go")
                        # The stop's resume data is renamed over the one written here.
                        wait_for(lambda: os.stat(resumes[0]).st_ino != written, 10, "the stop's resume data")
                    finally:
                        svc.close()
            self.assertEqual(sorted(os.listdir(kept)), sorted(hashes + [h + ".resume" for h in hashes]))


class LargeFileTest(unittest.TestCase):
    """A range in the middle of a large file comes before the download
    reaches it: the seeder is slow enough that the file takes a while."""

    SIZE = 256 * 1024 * 1024

    def test_range_in_the_middle_comes_first(self):
        with swarm.Swarm() as s:
            data = s.make_file("large.ts", self.SIZE, seed=5)
            torrent, info_hash = s.make_torrent(data, piece_kib=1024)
            s.start_tracker()
            # 8 MiB/s: the whole file takes half a minute, so a loaded machine's
            # slower start leaves the middle well ahead of the download.
            s.seed(torrent, upload_kib=8 * 1024)
            s.wait_seeders(info_hash, seconds=60)
            svc = Service(s.root, "service", s.root)
            try:
                # A player's own read time-out: on two loaded cores the piece
                # after the first can sit behind the seeder's queue of requests
                # for longer than the suite's short one.
                sid = svc.start("file://" + torrent, "24000-24099", bt_read_timeout_ms="30000")
                url = svc.url(sid)
                first = self.SIZE // 2 + 12345
                status, body = fetch(url, first, first + (1 << 20) - 1)
                downloaded = int(svc.net(sid)["vod_downloaded"])
                self.assertEqual(status, 206)
                with open(data, "rb") as f:
                    f.seek(first)
                    self.assertEqual(body, f.read(1 << 20))
                print("middle range answered with %.1f%% of the file downloaded" % (100.0 * downloaded / self.SIZE))
                self.assertLess(downloaded, self.SIZE // 2)
                svc.stop(sid)
                wait_for(lambda: not os.listdir(svc.tmp), 10, "the cache folder to go")
            finally:
                svc.close()


class SeekTest(unittest.TestCase):
    """Seeks of a player (each a new ranged request) while another reply
    from the start stays open, on a seeder slow enough that each lands
    where the download has not been: every one is answered with its bytes
    before the download is whole (the first far one before half of it),
    and the reply from the start reads on."""

    SIZE = 32 * 1024 * 1024 + 12345
    SPAN = 64 * 1024

    def test_seeks_are_answered_with_their_bytes(self):
        with swarm.Swarm() as s:
            data = s.make_file("seek.ts", self.SIZE, seed=17)
            torrent, info_hash = s.make_torrent(data, piece_kib=256)
            s.start_tracker()
            # 2 MiB/s: the whole file takes 16 s.
            s.seed(torrent, upload_kib=2 * 1024)
            s.wait_seeders(info_hash)
            with open(data, "rb") as f:
                expected = f.read()
            svc = Service(s.root, "service", s.root)
            try:
                sid = svc.start("file://" + torrent, "26000-26099", bt_read_timeout_ms="60000")
                url = svc.url(sid)
                playing = urllib.request.urlopen(url, timeout=60)
                self.assertEqual(playing.read(256 * 1024), expected[:256 * 1024])
                # Far ahead, back behind the open reply's window, the last
                # bytes (a window cut by the file's end), the middle.
                seeks = [self.SIZE * 7 // 10, 6 * 1024 * 1024 + 99, self.SIZE - self.SPAN, self.SIZE // 2 + 4321]
                for n, first in enumerate(seeks):
                    with self.subTest(first=first):
                        last = min(first + self.SPAN, self.SIZE) - 1
                        status, body = fetch(url, first, last, timeout=60)
                        self.assertEqual(status, 206)
                        self.assertEqual(body, expected[first:last + 1])
                        # Each came before the whole file, the first far
                        # one before half of it.
                        downloaded = int(svc.net(sid)["vod_downloaded"])
                        self.assertLess(downloaded, self.SIZE // 2 if n == 0 else self.SIZE)
                more = playing.read(1024 * 1024)
                self.assertEqual(more, expected[256 * 1024:256 * 1024 + len(more)])
                self.assertEqual(len(more), 1024 * 1024)
                playing.close()
                svc.stop(sid)
            finally:
                svc.close()


class FreshServiceTest(unittest.TestCase):
    """Four .torrent streams started at once in a service that has not
    loaded its torrent module yet, each player asking right after its start:
    every one is held until its bytes come, and plays."""

    def test_four_torrents_at_once_each_asked_at_once(self):
        with swarm.Swarm() as s:
            files, torrents = [], []
            for i in range(4):
                files.append(s.make_file("fresh%d.ts" % i, 1024 * 1024 + 333 * i, seed=20 + i))
                torrents.append(s.make_torrent(files[-1])[0])
            s.start_tracker()
            for t in torrents:
                s.seed(t)
            for h in s.hashes:
                s.wait_seeders(h)
            origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                     lambda *a, **k: Origin(*a, directory=s.root, **k))
            threading.Thread(target=origin.serve_forever, daemon=True).start()
            svc = Service(s.root, "service", s.root)
            results = [None] * 4

            def play(i):
                # Half by file URL, half through the web server.
                name = os.path.basename(torrents[i])
                url = ("file://" + torrents[i] if i % 2 else "http://127.0.0.1:%d/%s" % (origin.server_port, name))
                try:
                    sid = svc.start(url, "%d-%d" % (33000 + 100 * i, 33099 + 100 * i))
                    results[i] = fetch(svc.url(sid))
                except Exception as e:  # the player's failure, for the assertion below
                    results[i] = (0, repr(e).encode())

            try:
                players = [threading.Thread(target=play, args=(i,)) for i in range(4)]
                for t in players:
                    t.start()
                for t in players:
                    t.join(120)
                for i in range(4):
                    with open(files[i], "rb") as f:
                        expected = f.read()
                    self.assertEqual(results[i][0], 200, results[i][1][:200])
                    self.assertEqual(results[i][1], expected, "stream %d: not byte for byte" % i)
            finally:
                svc.close()
                origin.shutdown()
                origin.server_close()


class FeedEachOtherTest(unittest.TestCase):
    """Two services leech one torrent from a slow seeder: both complete, and
    each uploads to the other."""

    def test_two_services_feed_each_other(self):
        with swarm.Swarm() as s:
            data = s.make_file("shared.ts", 8 * 1024 * 1024 + 5, seed=7)
            torrent, info_hash = s.make_torrent(data, piece_kib=256)
            s.start_tracker()
            s.seed(torrent, upload_kib=1024)
            s.wait_seeders(info_hash)
            services = [Service(s.root, "service%d" % i, s.root) for i in range(2)]
            try:
                # A slow seeder shared by two: a read may wait for its piece a while.
                sids = [svc.start("file://" + torrent, "%d-%d" % (25000 + 100 * i, 25099 + 100 * i),
                                  bt_read_timeout_ms="60000")
                        for i, svc in enumerate(services)]
                results = [None, None]
                half = (8 * 1024 * 1024 + 5) // 2

                def play(i):
                    # Each first plays a half of its own, so each has pieces
                    # the other wants; then the whole file.
                    try:
                        url = services[i].url(sids[i])
                        fetch(url, i * half, (i + 1) * half - 1, timeout=120)
                        results[i] = fetch(url, timeout=120)[1]
                    except Exception as e:  # the thread's failure, for the assertion below
                        results[i] = repr(e).encode()

                # As players do, ask after the streams: one nobody asks about
                # for 30 s is stopped, and a loaded machine may take that long.
                done = threading.Event()

                def poll():
                    while not done.wait(1):
                        for svc, sid in zip(services, sids):
                            svc.ctl("state", str(sid), check=False)

                players = [threading.Thread(target=play, args=(i,)) for i in range(2)]
                poller = threading.Thread(target=poll)
                for t in players + [poller]:
                    t.start()
                for t in players:
                    t.join(120)
                done.set()
                poller.join()
                with open(data, "rb") as f:
                    expected = f.read()
                for i in range(2):
                    self.assertEqual(results[i], expected, "service %d: not byte for byte" % i)
                nets = [wait_for(lambda svc=svc, sid=sid: (lambda n: n if int(n["total_up"]) > 0 else None)(
                    svc.net(sid)), 10, "upload figures") for svc, sid in zip(services, sids)]
                print("uploads: %s" % [n["total_up"] for n in nets])
            finally:
                for svc in services:
                    svc.close()


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    VOD_READ = sys.argv.pop(1)
    LINKED_SEED = sys.argv.pop(1)
    unittest.main(verbosity=2)
