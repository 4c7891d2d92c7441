#!/usr/bin/env python3
"""The torrent session's memory over a service's life: resident memory of
an idle service before its first torrent, at its peak while one plays, and
after every torrent has stopped, with the session let go after a short idle
period beside a service that keeps it (the baseline, in the same run); and
what the next start costs then (its first byte after startStream returned)
beside the same start on a session that is still there.

One aria2c seeder and opentracker on 127.0.0.1 (the torrent tests' swarm),
one service at a time. Goal: after the release, resident memory within
4 MiB of where it was before the first torrent.
"""
import argparse
import os
import re
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "engines", "p2pcore", "sources", "torrent"))
import swarm  # noqa: E402
import test_swarm  # noqa: E402

MIB = 1 << 20
KEPT_MS = 86_400_000  # longer than any run: the session stays
RELEASED = "torrent: session released while idle"


def rss(pid, field="VmRSS"):
    """Resident memory, or its anonymous part (RssAnon), in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def by_file(pid):
    """Resident KiB of each mapped file's pages."""
    sums, name = {}, None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if parts and "-" in parts[0] and ":" not in parts[0]:
                name = parts[5] if len(parts) > 5 and parts[5].startswith("/") else None
            elif parts and parts[0] == "Rss:" and name:
                sums[name] = sums.get(name, 0) + int(parts[1])
    return sums


def settle(pid, seconds=1.5):
    """Resident memory, its anonymous part and each file's pages once it
    has stopped falling for a moment."""
    time.sleep(seconds)
    return rss(pid), rss(pid, "RssAnon"), by_file(pid)


def play(svc, torrent, ports, size, peak):
    """Starts the torrent and reads it whole; the first byte's time after
    the start returned. `peak` holds the highest resident memory seen."""
    done = threading.Event()

    def sample():
        while not done.wait(0.05):
            peak[0] = max(peak[0], rss(svc.proc.pid))

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        sid = svc.start("file://" + torrent, ports)
        begun = time.monotonic()
        first = None
        got = 0
        with urllib.request.urlopen(svc.url(sid), timeout=120) as r:
            while True:
                block = r.read(1 << 16)
                if not block:
                    break
                if first is None:
                    first = time.monotonic() - begun
                got += len(block)
        svc.stop(sid)
        if got != size:
            raise RuntimeError("played %d of %d bytes" % (got, size))
        return first
    finally:
        done.set()
        sampler.join()


def run_service(s, name, torrent, size, release_ms):
    engine = dict(test_swarm.LOOPBACK, bt_idle_release_ms=str(release_ms))
    svc = test_swarm.Service(s.root, name, s.root, engine)
    try:
        pid = svc.proc.pid
        before = settle(pid)
        peak = [0]
        first = play(svc, torrent, "37000-37099", size, peak)
        test_swarm.wait_for(lambda: not os.listdir(svc.tmp), 30, "the cache folder to go")
        if release_ms != KEPT_MS:
            test_swarm.wait_for(lambda: RELEASED in svc.logs(1 << 20), release_ms / 1000 + 30, "the release")
        else:
            time.sleep(2.0)  # as long as the released one waits, about
        after = settle(pid)
        again = play(svc, torrent, "37100-37199", size, [0])
        return before, peak[0], after, first, again
    finally:
        svc.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True, help="the build's bin folder")
    parser.add_argument("--size-mib", type=int, default=128, help="the torrent's one file (MiB)")
    parser.add_argument("--release-ms", type=int, default=2000, help="the released service's idle period")
    args = parser.parse_args()
    test_swarm.BIN = args.bin
    size = args.size_mib * MIB
    with swarm.Swarm(prefix="zent-idle-") as s:
        data = s.make_file("film.ts", size, seed=50)
        torrent, info_hash = s.make_torrent(data, piece_kib=1024)
        s.start_tracker()
        s.seed(torrent)
        s.wait_seeders(info_hash, seconds=120)
        rows = [("session kept (baseline)", run_service(s, "kept", torrent, size, KEPT_MS)),
                ("released after %.1f s idle" % (args.release_ms / 1000.0),
                 run_service(s, "released", torrent, size, args.release_ms))]
    print("torrent session over a service's life: %d MiB torrent, 1 seeder on 127.0.0.1 (resident MiB)" % args.size_mib)
    print("%-28s %14s %12s %14s %12s %12s" % ("", "before (anon)", "while (peak)", "after (anon)", "first byte",
                                              "next start"))
    for label, (before, peak, after, first, again) in rows:
        print("%-28s %7.1f (%4.1f) %12.1f %7.1f (%4.1f) %10.3f s %10.3f s"
              % (label, before[0] / MIB, before[1] / MIB, peak / MIB, after[0] / MIB, after[1] / MIB, first, again))
    before, _, after, _, again = rows[1][1]
    kept_again = rows[0][1][4]
    grew = after[0] - before[0]
    print("goal: after the release within 4 MiB of before: %+.1f MiB (%s; the heap %+.1f MiB, the rest the loaded "
          "libraries' pages); the next start's first byte %.3f s beside %.3f s on a kept session"
          % (grew / MIB, "met" if grew <= 4 * MIB else "missed", (after[1] - before[1]) / MIB, again, kept_again))
    grown = sorted(((kib - before[2].get(path, 0), path) for path, kib in after[2].items()), reverse=True)
    print("libraries' pages that stay after the release: " +
          ", ".join("%s +%.1f MiB" % (os.path.basename(path), kib / 1024.0) for kib, path in grown if kib >= 256))
    return 0


if __name__ == "__main__":
    sys.exit(main())
