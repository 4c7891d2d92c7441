"""Many full plays of small torrents, several at once, each checked byte
for byte: through the play URL and through the VOD file reader (the
updater's way of reading a stream's file). The service and the readers
share two cores with a busy loop where the machine lets the test pin them,
so that libtorrent's disk threads lag behind its hashing as on a loaded
desktop: a piece that reached a reader before its bytes were in the file
shows up here as a block of zeros.

test_full_plays.py BIN_DIR VOD_READ; ZENT_FULL_PLAYS (100 plays),
ZENT_FULL_PLAYS_AT_ONCE (4), ZENT_FULL_PLAYS_SECONDS (600, the bound on
the whole run), ZENT_FULL_PLAYS_PIN (1: pin to two cores) and
ZENT_FULL_PLAYS_BUSY (2 busy loops beside the service on them).
"""
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import swarm  # noqa: E402
import test_swarm  # noqa: E402

PLAYS = int(os.environ.get("ZENT_FULL_PLAYS", "100"))
AT_ONCE = int(os.environ.get("ZENT_FULL_PLAYS_AT_ONCE", "4"))
SECONDS = float(os.environ.get("ZENT_FULL_PLAYS_SECONDS", "600"))
PIN = os.environ.get("ZENT_FULL_PLAYS_PIN", "1") != "0"
BUSY = int(os.environ.get("ZENT_FULL_PLAYS_BUSY", "2"))
VOD_READ = None
# Small pieces, as small torrents have: many pieces finish near the end,
# when the last writes are still queued.
PIECE_KIB = 32
SIZES = [1024 * 1024 + 7, 2 * 1024 * 1024 + 16384, 3 * 1024 * 1024 - 5, 4 * 1024 * 1024 - 16384 + 3]


def wrong_blocks(got, expected):
    """Where `got` differs from `expected`: (offset, all zeros) of each
    16 KiB block that differs, and whether the lengths differ."""
    block = 16384
    found = []
    for at in range(0, min(len(got), len(expected)), block):
        a, b = got[at:at + block], expected[at:at + block]
        if a != b:
            found.append((at, not a.strip(b"\0")))
    return found, len(got) != len(expected)


class FullPlaysTest(unittest.TestCase):
    def test_every_byte_of_many_full_plays(self):
        with swarm.Swarm(prefix="zent-plays-") as s:
            # One torrent per player and size; a torrent plays in one stream at a time.
            files, torrents = [], []
            for worker in range(AT_ONCE):
                for k, size in enumerate(SIZES):
                    path = s.make_file("w%d-%d.ts" % (worker, k), size, seed=worker * 16 + k + 1)
                    torrent, info_hash = s.make_torrent(path, piece_kib=PIECE_KIB)
                    files.append(path)
                    torrents.append((worker, path, torrent, info_hash))
            s.start_tracker()
            for _, _, torrent, _ in torrents:
                s.seed(torrent)
            for _, _, _, info_hash in torrents:
                s.wait_seeders(info_hash)
            busy = []
            cpus = sorted(os.sched_getaffinity(0))
            if PIN and len(cpus) >= 2:
                # What starts from here on (the service, the readers, the
                # busy loop) shares two cores; the seeders keep the rest.
                os.sched_setaffinity(0, cpus[:2])
                # One process each (killed by its id below) that also ends by itself.
                loop = "import time\nend = time.monotonic() + %d\nwhile time.monotonic() < end: pass" % (SECONDS + 60)
                busy = [subprocess.Popen([sys.executable, "-c", loop], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(BUSY)]
            test_swarm.BIN = BIN
            service = test_swarm.Service(s.root, "service", s.root)
            deadline = time.monotonic() + SECONDS
            lock = threading.Lock()
            counts = {"url": 0, "vod": 0}
            failures = []
            turn = iter(range(PLAYS))

            def next_play():
                with lock:
                    return next(turn, None)

            def player(worker):
                mine = [t for t in torrents if t[0] == worker]
                ports = "%d-%d" % (26000 + 100 * worker, 26099 + 100 * worker)
                while time.monotonic() < deadline:
                    n = next_play()
                    if n is None:
                        return
                    _, path, torrent, _ = mine[n % len(mine)]
                    with open(path, "rb") as f:
                        expected = f.read()
                    # Every fourth play of a player reads as the updater does.
                    vod = (n // AT_ONCE) % 4 == 3
                    try:
                        if vod:
                            got = self.read_vod(service, torrent, s.path("vod%d.out" % worker))
                        else:
                            got = self.read_url(service, torrent, ports)
                    except Exception as e:  # the play's failure, for the report below
                        with lock:
                            failures.append("play %d (%s, %s): %r" % (n, "vod" if vod else "url",
                                                                    os.path.basename(path), e))
                        continue
                    blocks, length = wrong_blocks(got, expected)
                    with lock:
                        counts["vod" if vod else "url"] += 1
                        if blocks or length:
                            failures.append("play %d (%s, %s): %d of %d bytes, wrong 16 KiB blocks %s" % (
                                n, "vod" if vod else "url", os.path.basename(path), len(got), len(expected),
                                ", ".join("%d%s" % (at, " (zeros)" if zeros else "") for at, zeros in blocks)))

            try:
                threads = [threading.Thread(target=player, args=(w,)) for w in range(AT_ONCE)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
            finally:
                service.close()
                for loop in busy:
                    loop.kill()
                    loop.wait()
                os.sched_setaffinity(0, cpus)
            print("plays: %d through the play URL, %d through the VOD reader, %d wrong" % (
                counts["url"], counts["vod"], len(failures)))
            self.assertEqual(failures, [])
            self.assertEqual(counts["url"] + counts["vod"], PLAYS, "the run's time bound ended it early")

    @staticmethod
    def read_url(service, torrent, ports):
        sid = service.start("file://" + torrent, ports, bt_read_timeout_ms="30000")
        try:
            status, body = test_swarm.fetch(service.url(sid), timeout=60)
            if status != 200:
                raise RuntimeError("status %d" % status)
            return body
        finally:
            service.stop(sid)

    @staticmethod
    def read_vod(service, torrent, out):
        args = [VOD_READ, "file://" + torrent, out, "bt_peer_timeout_ms=1000", "bt_read_timeout_ms=30000"]
        done = subprocess.run(args, env=service.env, capture_output=True, text=True, timeout=90)
        if done.returncode != 0:
            raise RuntimeError("vod_read %d: %s %s" % (done.returncode, done.stdout, done.stderr))
        with open(out, "rb") as f:
            return f.read()


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    VOD_READ = sys.argv.pop(1)
    unittest.main(verbosity=2)
