#!/usr/bin/env python3
"""A swarm of services on one Linux bridge: N network namespaces, each with
its own service and engine, play one torrent at once from a single aria2c
seeder whose upload is limited, so most bytes must come from the other
nodes. The baseline, measured first in the same run, is one node playing
alone from the same seeder.

--paced plays as a viewer instead (bench/paced/player.py: 8 Mbit/s after a
1 s buffer, a seek to 70 %) and prints each node's first byte and stalls;
--delay-ms sets a round trip between the nodes and the seeder (vde2).

Root only (namespaces); everything it makes (namespaces, processes, files)
goes at its end, also on an error or Ctrl-C, and what a killed run left is
removed at the next start.
"""
import argparse
import ctypes
import hashlib
import http.client
import json
import mmap
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "engines", "p2pcore", "sources", "torrent"))
sys.path.insert(0, HERE)
from netns import Bridge, clean_leftovers, enter, inside  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE, "bench", "paced"))
from player import PLAY_RATE, Player  # noqa: E402

PREFIX = "zsw"  # namespaces zsw<pid>-..., folders zsw<pid>-... in the temporary folder
SUBNET = "10.77.0."
SEEDER_ADDR = SUBNET + "1"
ARIA2_RPC_PORT = 6800  # on the seeder's loopback
STREAM_PORTS = "7000-7099"  # the play server and the torrent session, in each node's namespace
MIB = 1 << 20


def node_addr(i):
    return SUBNET + str(11 + i)


# --- The player: reads a play URL to its end ----------------------------------------

def read_play(url, size, seconds):
    """Reads `url` whole (again from where it stopped when a reply ends
    early, as a player would); the times of its first and last bytes and
    the digest, as JSON on standard output."""
    deadline = time.monotonic() + seconds
    parts = urllib.parse.urlsplit(url)
    digest = hashlib.sha256()
    buf = memoryview(bytearray(1 << 20))
    got, first, last, resumes, error = 0, None, None, 0, ""
    while got < size and time.monotonic() < deadline:
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=max(1.0, min(30.0, deadline - time.monotonic())))
        try:
            conn.request("GET", parts.path, headers={"Range": "bytes=%d-" % got} if got else {})
            reply = conn.getresponse()
            if reply.status == 503:  # not ready yet: it says when to ask again
                reply.read()
                time.sleep(0.2)
                continue
            if reply.status != (206 if got else 200):
                error = "HTTP %d" % reply.status
                break
            while time.monotonic() < deadline:
                n = reply.readinto(buf)
                if not n:
                    break
                if first is None:
                    first = time.monotonic()
                digest.update(buf[:n])
                got += n
                last = time.monotonic()
        except (OSError, http.client.HTTPException) as e:
            error = str(e) or type(e).__name__
            time.sleep(0.2)
        finally:
            conn.close()
        if got < size:
            resumes += 1
    print(json.dumps({"first": first, "last": last, "bytes": got, "sha256": digest.hexdigest(),
                      "resumes": resumes, "error": error if got < size else ""}))


# --- The benchmark -----------------------------------------------------------------------

def aria2_uploaded():
    """The seeder's own figure: bytes it uploaded (its RPC, on its loopback)."""
    body = json.dumps({"jsonrpc": "2.0", "id": "1", "method": "aria2.tellActive", "params": [["uploadLength"]]})
    req = urllib.request.Request("http://127.0.0.1:%d/jsonrpc" % ARIA2_RPC_PORT, body.encode(),
                                 {"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=5) as r:
        return sum(int(t["uploadLength"]) for t in json.load(r)["result"])


class Node:
    """One namespace with its own service; plays the torrent in `play`."""

    def __init__(self, index, ns, addr):
        self.index, self.ns, self.addr = index, ns, addr
        self.service = None
        self.result = {}
        self.reader = None

    def up(self, ts, root, media, utp):
        """The node's service; its torrent session listens on the node's
        address, one peer per address."""
        self.ts = ts
        self.service = ts.Service(root, "node%02d" % self.index, media,
                                  dict(ts.LOOPBACK, bt_interfaces=self.addr, bt_utp=str(utp), bt_peers_per_ip="0"))

    def play(self, args, torrent, size, want_digest, begin, collect, stop, data):
        """Starts the stream when `begin` is set, plays it whole (or paced:
        as a viewer, `data` the file), then waits for `collect` and takes
        the service's figures."""
        r = self.result
        try:
            enter(self.ns)
            if not begin.wait(args.timeout):
                return
            svc = self.service
            r["t0"] = time.monotonic()
            sid = svc.start("file://" + torrent, STREAM_PORTS, bt_peer_timeout_ms="30000", bt_read_timeout_ms="30000")
            if args.paced:
                return self.play_paced(args, svc, sid, data, collect, stop)
            url = svc.url(sid)
            left = max(1.0, args.timeout - (time.monotonic() - r["t0"]))
            self.reader = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--read", url, str(size),
                                            "%.1f" % left], stdout=subprocess.PIPE, text=True)
            # A player asks for its stream's news while it plays (the service
            # stops a stream nobody asks about); so does this one, every second,
            # until every node is done.
            until = time.monotonic() + left + 30
            while self.reader.poll() is None and time.monotonic() < until and not stop.is_set():
                svc.net(sid)
                time.sleep(1)
            if self.reader.poll() is None:
                self.reader.kill()
            r.update(json.loads(self.reader.communicate(timeout=30)[0] or '{"bytes": 0, "error": "no answer"}'))
            r["ok"] = r["bytes"] == size and r["sha256"] == want_digest
            if r["bytes"] == size and not r["ok"]:
                r["error"] = "wrong digest"
            r["done"] = time.monotonic()
            if not r["ok"]:
                r["states"] = svc.states(sid)
            self.end_round(svc, sid, collect, stop)
        except Exception as e:  # reported in the table
            r.setdefault("error", "%s: %s" % (type(e).__name__, e))
            r["ok"] = False
            r["done"] = time.monotonic()

    def end_round(self, svc, sid, collect, stop):
        """Polls the stream until every node is done, then stops it. The
        next round starts the same torrent again: only once this one's
        removal is through (its folder gone)."""
        while not collect.wait(1) and not stop.is_set():
            svc.net(sid)
        if not stop.is_set():
            self.result["net"] = svc.net(sid)
            svc.stop(sid)
            self.ts.wait_for(lambda: not os.listdir(svc.tmp), 30, "node %d's cache folder to go" % self.index)

    def play_paced(self, args, svc, sid, data, collect, stop):
        """The paced player on the stream for --paced-seconds, its first
        byte from the start call's return; the stream polled meanwhile."""
        r = self.result
        started = time.monotonic()
        player = Player(lambda: svc.url(sid), data, started, args.paced_seconds)
        t = threading.Thread(target=lambda: r.update(paced=player.run()), daemon=True)
        t.start()
        while t.is_alive() and not stop.is_set():
            svc.net(sid)
            t.join(1)
        t.join(15)
        p = r.get("paced") or {"error": "no figures", "wrong": None}
        r["ok"] = not p["error"] and p["wrong"] is None
        if p["wrong"] is not None:
            r["error"] = "WRONG BYTE at offset %d" % p["wrong"]
        elif p["error"]:
            r["error"] = p["error"]
        r["done"] = time.monotonic()
        self.end_round(svc, sid, collect, stop)

    def close(self):
        if self.reader and self.reader.poll() is None:
            self.reader.kill()
            self.reader.wait(10)
        if self.service:
            self.service.close()


def round_(label, nodes, args, torrent, size, want_digest, stop, seeder_ns, data):
    """All `nodes` play at once; their results and the seeder's upload."""
    before = inside(seeder_ns, aria2_uploaded, timeout=10)
    begin, collect = threading.Event(), threading.Event()
    for n in nodes:
        n.result = {}
    threads = [threading.Thread(target=n.play, args=(args, torrent, size, want_digest, begin, collect, stop, data),
                                daemon=True) for n in nodes]
    for t in threads:
        t.start()
    started = time.monotonic()
    begin.set()
    deadline = started + args.timeout + 30
    while not stop.is_set() and time.monotonic() < deadline and any("done" not in n.result for n in nodes):
        time.sleep(0.2)
    # The nodes go on seeding each other until every one is done: then the
    # figures settle (the engine reports them twice a second).
    time.sleep(1.5)
    uploaded = inside(seeder_ns, aria2_uploaded, timeout=10) - before
    collect.set()
    for t in threads:
        t.join(max(1.0, deadline + 60 - time.monotonic()))
    return {"label": label, "nodes": [dict(n.result, index=n.index, addr=n.addr) for n in nodes],
            "seeder_up": uploaded, "wall": time.monotonic() - started}


def report(r, size):
    rows = r["nodes"]
    print("\n%s: %d node(s), %.1f s" % (r["label"], len(rows), r["wall"]))
    print("%-5s %-11s %8s %9s %10s %10s %7s  %s" % ("node", "address", "ttfb s", "played s", "down MiB", "up MiB",
                                                   "resumes", "result"))
    down = up = 0
    for n in rows:
        net = n.get("net", {})
        d, u = int(net.get("total_down", 0)), int(net.get("total_up", 0))
        down, up = down + d, up + u
        ttfb = "%8.2f" % (n["first"] - n["t0"]) if n.get("first") else "%8s" % "-"
        done = "%9.2f" % (n["last"] - n["t0"]) if n.get("ok") else "%9s" % "-"
        print("%-5d %-11s %s %s %10.1f %10.1f %7d  %s" % (n["index"], n["addr"], ttfb, done, d / MIB, u / MIB,
                                                          n.get("resumes", 0), "ok" if n.get("ok") else
                                                          "FAILED " + n.get("error", "")))
    from_seeder = down - up
    done = [n["last"] - n["t0"] for n in rows if n.get("ok")]
    print("seeder upload: aria2c %.1f MiB (%.2f copies); nodes' down - up %.1f MiB (%.2f copies)"
          % (r["seeder_up"] / MIB, r["seeder_up"] / size, from_seeder / MIB, from_seeder / size))
    if down:
        print("from each other: %.1f%% of %.1f MiB down (nodes' up / down)" % (100.0 * up / down, down / MIB))
    if done:
        print("completion: first %.1f s, median %.1f s, last %.1f s" % (min(done), sorted(done)[len(done) // 2],
                                                                        max(done)))
    return {"complete": len(done), "count": len(rows), "last": max(done) if done else None,
            "seeder_copies": r["seeder_up"] / size, "sum_copies": from_seeder / size}


def report_paced(r, size):
    """The paced players' figures, node by node."""
    rows = r["nodes"]
    print("\n%s: %d node(s), %.1f s" % (r["label"], len(rows), r["wall"]))
    print("%-5s %-11s %10s %9s %16s %15s %10s  %s" % ("node", "address", "first byte", "plays at", "stalls (total s)",
                                                    "seek first byte", "down MiB", "result"))
    firsts, stalls, ok = [], 0, True
    for n in rows:
        p = n.get("paced") or {}
        net = n.get("net", {})
        first = p.get("first")
        firsts.append(first)
        stalls += p.get("stalls", 0)
        ok = ok and bool(n.get("ok"))
        fig = lambda v: "-" if v is None else "%.2f" % v  # noqa: E731
        print("%-5d %-11s %10s %9s %9d (%4.1f) %15s %10.1f  %s" % (
            n["index"], n["addr"], fig(first), fig(p.get("play")), p.get("stalls", 0), p.get("stall_s", 0.0),
            fig(p.get("seek_first")), int(net.get("total_down", 0)) / MIB,
            "ok" if n.get("ok") else "FAILED " + n.get("error", "")))
    print("seeder upload: aria2c %.1f MiB (%.2f copies)" % (r["seeder_up"] / MIB, r["seeder_up"] / size))
    known = [f for f in firsts if f is not None]
    return {"worst_first": max(known) if len(known) == len(firsts) and known else None, "stalls": stalls, "ok": ok}


def run(args):
    import swarm
    import test_swarm as ts

    ts.BIN = os.path.abspath(args.bin)
    for name in ("zentstream", "zentstream-ctl", "p2pcore.so"):
        if not os.path.exists(os.path.join(ts.BIN, name)):
            sys.exit("%s has no %s: build first" % (ts.BIN, name))
    clean_leftovers(PREFIX)
    tag = "%s%d" % (PREFIX, os.getpid())
    stop = threading.Event()
    bridge = nodes = s = None
    size = args.size_mib * MIB

    def on_term(*_):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_term)
    try:
        bridge = Bridge(tag)
        seeder_ns = bridge.member("seed", SEEDER_ADDR)
        # With a delay, each node's link carries half the round trip each way.
        nodes = [Node(i + 1, bridge.member("n%02d" % (i + 1), node_addr(i), delay_ms=args.delay_ms // 2), node_addr(i))
                 for i in range(args.nodes)]
        s = swarm.Swarm(prefix=tag + "-", host=SEEDER_ADDR)
        begun = time.monotonic()
        data = s.make_file("film.ts", size, seed=9)
        want = ts.digest(data)
        with open(data, "rb") as f:
            film = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) if args.paced else None
        torrent, info_hash = s.make_torrent(data, piece_kib=args.piece_kib)
        print("file %d MiB, pieces %d KiB, made in %.1f s; seeder limited to %d KiB/s; %s; %s; %s; %d cores"
              % (args.size_mib, args.piece_kib, time.monotonic() - begun, args.seed_kib,
                 "uTP and TCP" if args.utp else "TCP only",
                 "paced players at %.0f Mbit/s for %.0f s" % (PLAY_RATE * 8 / 1e6, args.paced_seconds)
                 if args.paced else "players flat out",
                 "%d ms round trip between the nodes and the seeder (vde2)" % args.delay_ms if args.delay_ms
                 else "no delay set", len(os.sched_getaffinity(0))))

        def seeder():
            s.start_tracker()
            s.seed(torrent, upload_kib=args.seed_kib,
                   extra=["--enable-rpc=true", "--rpc-listen-port=%d" % ARIA2_RPC_PORT, "--rpc-listen-all=false"])
            s.wait_seeders(info_hash, seconds=120)

        inside(seeder_ns, seeder, timeout=180)
        ups = [threading.Thread(target=lambda n=n: inside(n.ns, n.up, ts, s.root, s.root, args.utp, timeout=60)) for n in nodes]
        for t in ups:
            t.start()
        for t in ups:
            t.join(90)
        missing = [n.index for n in nodes if n.service is None]
        if missing:
            raise RuntimeError("services did not come up on nodes %s" % missing)

        results = []
        if args.baseline:
            results.append(round_("baseline: node 1 alone", nodes[:1], args, torrent, size, want, stop, seeder_ns, film))
            base = (report_paced if args.paced else report)(results[-1], size)
        swarm_run = round_("swarm: all nodes at once", nodes, args, torrent, size, want, stop, seeder_ns, film)
        if args.paced:
            got = report_paced(swarm_run, size)
            print("goal: every first byte <= 2 s: %s (worst %s s); no stall: %s (%d in all); every byte right: %s"
                  % ("met" if got["worst_first"] is not None and got["worst_first"] <= 2 else "missed",
                     "-" if got["worst_first"] is None else "%.2f" % got["worst_first"],
                     "met" if got["stalls"] == 0 else "missed", got["stalls"], "yes" if got["ok"] else "NO"))
            if args.json:
                with open(args.json, "w") as f:
                    json.dump({"baseline": results, "swarm": swarm_run, "args": vars(args)}, f, indent=1)
            return 0 if got["ok"] else 1
        got = report(swarm_run, size)
        line = "goal: every node completes: %s (%d of %d); seeder uploads < 3 copies: %s (%.2f by aria2c, %.2f by " \
               "the nodes' figures)" % ("yes" if got["complete"] == got["count"] else "NO", got["complete"],
                                       got["count"], "yes" if got["seeder_copies"] < 3 else "NO",
                                       got["seeder_copies"], got["sum_copies"])
        if args.baseline and base["last"] and got["last"]:
            line += "; last node %.1f s against %.1f s for one node alone" % (got["last"], base["last"])
        print(line)
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"baseline": results, "swarm": swarm_run, "args": vars(args)}, f, indent=1)
    except KeyboardInterrupt:
        print("interrupted: cleaning up", file=sys.stderr)
        return 130
    finally:
        stop.set()
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C must not cut the cleaning short
        for n in nodes or []:
            n.close()
        if s:
            s.close()
        if bridge:
            bridge.close()
        signal.signal(signal.SIGINT, signal.default_int_handler)
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", default=os.path.join(SOURCE, "build", "bin"), help="the build's bin folder (%(default)s)")
    p.add_argument("--nodes", type=int, default=20, help="service nodes (default %(default)s)")
    p.add_argument("--size-mib", type=int, help="the file's size in MiB (default 512, paced 128)")
    p.add_argument("--piece-kib", type=int, help="the torrent's piece size (default 512, paced 1024)")
    p.add_argument("--seed-kib", type=int,
                   help="the seeder's upload limit in KiB/s (default 8192: alone it would need nodes x size / limit, "
                        "21 min for 20 x 512 MiB; paced 1953, twice the players' 8 Mbit/s)")
    p.add_argument("--paced", action="store_true",
                   help="paced players (bench/paced/player.py) instead of reading flat out: first byte, stalls and "
                        "a seek's first byte for each node")
    p.add_argument("--paced-seconds", type=float, default=30, help="each paced player's run (default %(default)s)")
    p.add_argument("--delay-ms", type=int, default=0,
                   help="the round trip between each node and the seeder, set by vde2 on each node's link "
                        "(default 0)")
    p.add_argument("--utp", type=int, choices=(0, 1), default=0,
                   help="bt_utp of the nodes' settings (default 0: aria2c speaks TCP only, and on an idle bridge uTP's "
                        "yielding has nothing to yield to)")
    p.add_argument("--timeout", type=float, default=300, help="seconds each round may take (default %(default)s)")
    p.add_argument("--no-baseline", dest="baseline", action="store_false", help="skip the one-node round")
    p.add_argument("--json", help="also write the figures to this file")
    p.add_argument("--read", nargs=3, metavar=("URL", "SIZE", "SECONDS"), help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.read:
        return read_play(args.read[0], int(args.read[1]), float(args.read[2]))
    if os.geteuid() != 0:
        print("bench_swarm: skipped, it needs root for its network namespaces")
        return 0
    if not 1 <= args.nodes <= 200:
        p.error("--nodes must be 1 to 200")
    if args.delay_ms < 0 or args.delay_ms % 2:
        p.error("--delay-ms must be an even count of ms, 0 or more")
    for name, flat, paced in (("size_mib", 512, 128), ("piece_kib", 512, 1024), ("seed_kib", 8192, 2 * PLAY_RATE // 1024)):
        if getattr(args, name) is None:
            setattr(args, name, paced if args.paced else flat)
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
