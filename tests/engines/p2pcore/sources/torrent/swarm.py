"""A BitTorrent swarm on 127.0.0.1 (or another address of the caller's) for
the torrent tests and the swarm benchmark: Debian's
opentracker (whose build serves only the info-hashes of its whitelist),
torrents made with transmission-create and seeders run by aria2c, an
implementation independent of the engine's. Everything lives in one
folder and goes with close(); each process is killed by its own id.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request


def free_port():
    """A port that was free a moment ago (TCP and UDP)."""
    for _ in range(50):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
    raise OSError("no free port")


def wait_port(port, proc, seconds=10, host="127.0.0.1"):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("the process ended before it listened")
        try:
            with socket.create_connection((host, port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("nothing listens on port %d" % port)


class Swarm:
    """`host` is the address the tracker and the seeders listen on and
    announce (another than loopback when they run in a network namespace)."""

    def __init__(self, prefix="zent-swarm-", host="127.0.0.1"):
        self.host = host
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.procs = []
        self.hashes = []
        self.tracker_port = free_port()
        self.tracker = None

    @property
    def announce(self):
        return "http://%s:%d/announce" % (self.host, self.tracker_port)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def _whitelist(self):
        # The tracker reads it as "nobody" once it has changed root to its
        # own folder (when run as root).
        folder = self.path("tracker")
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, 0o755)
        with open(os.path.join(folder, "whitelist"), "w") as f:
            f.write("".join(h + "\n" for h in self.hashes))
        os.chmod(os.path.join(folder, "whitelist"), 0o644)

    def start_tracker(self):
        """opentracker on the swarm's host; it reads its whitelist again on SIGHUP."""
        self._whitelist()
        # Run as root it changes root to its folder, so the whitelist is
        # named relative to it; otherwise relative to the working folder.
        self.tracker = self._spawn(["opentracker", "-i", self.host, "-p", str(self.tracker_port), "-P",
                                    str(self.tracker_port), "-d", self.path("tracker"), "-w", "whitelist", "-u", "nobody"],
                                   cwd=self.path("tracker"), log="tracker.log")
        wait_port(self.tracker_port, self.tracker, host=self.host)

    def make_file(self, name, size, seed=1):
        """A file of `size` pseudo-random bytes in the swarm folder's data/."""
        os.makedirs(self.path("data"), exist_ok=True)
        path = self.path("data", name)
        block = bytes((i * 131 + seed * 7 + (i >> 8)) & 0xFF for i in range(65536 + seed))
        with open(path, "wb") as f:
            left = size
            while left:
                f.write(block[:min(left, len(block))])
                left -= min(left, len(block))
        return path

    def make_torrent(self, target, piece_kib=256, trackers=None, name=None):
        """transmission-create over `target` (a file or folder); its path and
        info-hash, which the tracker's whitelist gains."""
        out = self.path((name or os.path.basename(target)) + ".torrent")
        args = ["transmission-create", "-o", out, "-s", str(piece_kib)]
        for t in (trackers if trackers is not None else [self.announce]):
            args += ["-t", t]
        subprocess.run(args + [target], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        shown = subprocess.run(["transmission-show", out], check=True, capture_output=True, text=True, timeout=30).stdout
        info_hash = re.search(r"Hash: ([0-9a-f]{40})", shown).group(1)
        self.register(info_hash)
        return out, info_hash

    def register(self, info_hash):
        """Adds a torrent made elsewhere to the tracker's whitelist."""
        self.hashes.append(info_hash)
        self._whitelist()
        if self.tracker is not None:
            self.tracker.send_signal(signal.SIGHUP)

    def seed(self, torrent, data_dir=None, upload_kib=None, extra=()):
        """An aria2c seeder of `torrent` over the data in `data_dir` (the
        swarm's data/): no DHT, no local discovery, no peer exchange;
        `upload_kib` limits its upload; `extra` are further aria2c options.
        (transmission-cli seeds too, but unchokes a new peer only at its
        next 10 s round.)"""
        index = len(self.procs)
        port = free_port()
        args = ["aria2c", "--seed-ratio=0", "--check-integrity=true", "--bt-seed-unverified=false",
                "--dir", data_dir or self.path("data"), "--listen-port=%d" % port, "--enable-dht=false",
                "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                "--bt-external-ip=" + self.host, "--disable-ipv6=true", "--console-log-level=warn",
                "--summary-interval=0", "--no-conf=true", "--bt-require-crypto=false",
                "--max-overall-upload-limit=%dK" % (upload_kib or 0)]
        proc = self._spawn(args + list(extra) + [torrent], log="seeder%d.log" % index)
        return proc, port

    def seeders(self, info_hash):
        """How many seeders the tracker knows for the hash."""
        query = "info_hash=" + urllib.parse.quote(bytes.fromhex(info_hash))
        with urllib.request.urlopen("http://%s:%d/scrape?%s" % (self.host, self.tracker_port, query), timeout=5) as r:
            found = re.search(rb"8:completei(\d+)e", r.read())
        return int(found.group(1)) if found else 0

    def wait_seeders(self, info_hash, count=1, seconds=30):
        """Until `count` seeders have announced the hash."""
        deadline = time.monotonic() + seconds
        while self.seeders(info_hash) < count:
            if time.monotonic() > deadline:
                raise RuntimeError("no seeder announced %s\n%s" % (info_hash, self.logs()))
            time.sleep(0.05)

    def _spawn(self, args, cwd=None, log="log"):
        with open(self.path(log), "ab") as out:
            proc = subprocess.Popen(args, cwd=cwd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.procs.append(proc)
        return proc

    def logs(self):
        text = []
        for name in sorted(os.listdir(self.root)):
            if name.endswith(".log"):
                with open(self.path(name), errors="replace") as f:
                    text.append("--- %s\n%s" % (name, "".join(f.readlines()[-20:])))
        return "\n".join(text)

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
        for proc in self.procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
