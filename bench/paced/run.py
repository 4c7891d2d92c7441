#!/usr/bin/env python3
"""A paced player on a slow swarm: one torrent (128 MiB, 1 MiB pieces, one
seeder that uploads at twice the play rate) played as a viewer plays it, by
the service (as it comes), by peerflix and by a
tuned bare libtorrent client, in the same run, in turns, each round's
order rotated; on loopback, or (--delay-ms) with each client in a network
namespace of its own at a round trip from the seeder's.

The player (player.py) is the same for every client: it GETs the client's
HTTP URL from byte 0, plays once 1 s of data is in (8 Mbit/s), reads ahead
up to 10 s, and counts a stall each time its buffer runs dry while playing.
After 8 s of play it seeks to 70 % of the file. Each run lasts 30 s from
the client's start. Every byte is checked against the file.

Everything it starts is killed by its id at the end, also on an error or
Ctrl-C, and its folders and namespaces go.
"""
import argparse
import http.client
import http.server
import json
import mmap
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "engines", "p2pcore", "sources", "torrent"))
sys.path.insert(0, os.path.join(SOURCE, "bench", "swarm"))
sys.path.insert(0, HERE)
import netns  # noqa: E402
from player import PLAY_RATE, SEEK_AFTER_S, Player  # noqa: E402

MIB = 1 << 20
# The service's port block, in its runtime folder.
PORT_BLOCK = "{D4403968-B1BB-4FF7-A4F0-55FDC3C3EAE3}ZentStream"
SOAP_NS = "urn:ZentStream"
PEERFLIX = os.path.join(HERE, "node_modules", "peerflix", "app.js")
PREFIX = "zpc"  # namespaces zpc<pid>-..., folders zpc<pid>-... in the temporary folder
SUBNET = "10.78.0."
SEEDER_ADDR = SUBNET + "1"


# --- The service over SOAP -----------------------------------------------------------------

class Soap:
    """One keep-alive SOAP connection to a service (its password empty)."""

    def __init__(self, runtime):
        with open(os.path.join(runtime, PORT_BLOCK), "rb") as f:
            block = f.read().split(b"\0")[0]
        self.port = int(block.split(b":")[1])
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)

    def call(self, name, children):
        body = ('<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope '
                'xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" xmlns:ns="%s"><SOAP-ENV:Body>'
                '<ns:%s><pwd></pwd>%s</ns:%s></SOAP-ENV:Body></SOAP-ENV:Envelope>'
                % (SOAP_NS, name, children, name)).encode()
        for attempt in (0, 1):
            try:
                self.conn.request("POST", "/", body, {"Content-Type": "text/xml; charset=utf-8"})
                reply = self.conn.getresponse()
                raw = reply.read()
                break
            except (OSError, http.client.HTTPException):
                self.conn.close()  # the service closed an idle keep-alive: once more on a new one
                if attempt:
                    raise
        root = ET.fromstring(raw)
        el = root.find("{http://schemas.xmlsoap.org/soap/envelope/}Body")[0]
        return {c.tag: c.text or "" for c in el}

    def start(self, url, props):
        items = "".join("<item><szPropName>%s</szPropName><szPropValue>%s</szPropValue></item>" % kv
                        for kv in props.items())
        r = self.call("startStream", "<pStreamInfo><ulPortRange>0</ulPortRange><strMovieURL>%s</strMovieURL>"
                                     "<propList>%s</propList></pStreamInfo>" % (url, items))
        if r.get("result") != "0":
            raise RuntimeError("startStream: %s" % r)
        return int(r["nStreamID"])

    def url(self, sid, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            r = self.call("getStreamURL", "<nStreamID>%d</nStreamID>" % sid)
            if r.get("result") == "0" and r.get("szStreamUrl"):
                return r["szStreamUrl"]
            time.sleep(0.01)
        raise RuntimeError("no play URL for stream %d" % sid)

    def net(self, sid):
        return self.call("getStreamNetInfo", "<nStreamID>%d</nStreamID>" % sid)

    def stop(self, sid):
        self.call("stopStream", "<nStreamID>%d</nStreamID>" % sid)


# --- The clients ---------------------------------------------------------------------------

def udp_sockets(pid):
    """The UDP sockets a process holds (a DHT would hold one)."""
    inodes = set()
    fds = "/proc/%d/fd" % pid
    for fd in os.listdir(fds):
        try:
            target = os.readlink(os.path.join(fds, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = []
    for proto in ("udp", "udp6"):
        with open("/proc/net/" + proto) as f:
            found += [line.split()[1] for line in f.readlines()[1:] if line.split()[9] in inodes]
    return found


class Ours:
    """A stream of the running service: first byte from startStream's return."""

    def __init__(self, label, bench, props):
        self.label, self.bench, self.props = label, bench, props
        self.sid = self.ns = None

    def start(self):
        b = self.bench
        self.sid = b.soap.start(b.torrent_url, self.props)
        t0 = time.monotonic()
        return t0, lambda: b.soap.url(self.sid)

    def tick(self):
        self.bench.soap.net(self.sid)  # a player polls its stream while it plays

    def stop(self):
        b = self.bench
        if self.sid is not None:
            b.soap.stop(self.sid)
            # The next run of this torrent in the service starts once this one's removal is through.
            deadline = time.monotonic() + 30
            while os.listdir(b.service.tmp) and time.monotonic() < deadline:
                time.sleep(0.05)


class Process:
    """A client that is a process of its own, serving HTTP on 127.0.0.1 at
    the URL its output names: first byte from its start."""

    def __init__(self, label, bench, args_fn, url_pattern, dht_check=False):
        self.label, self.bench, self.args_fn, self.pattern, self.dht_check = label, bench, args_fn, url_pattern, dht_check
        self.proc = self.ns = None

    def start(self):
        b = self.bench
        self.folder = tempfile.mkdtemp(prefix="client-", dir=b.root)
        self.found = threading.Event()
        self.url = None
        self.lines = []
        t0 = time.monotonic()
        self.proc = b.spawn(self.args_fn(self.folder))
        threading.Thread(target=self._watch, daemon=True).start()

        def url():
            if not self.found.wait(30) or not self.url:
                raise RuntimeError("%s named no URL: %s" % (self.label, " | ".join(self.lines[-5:])))
            return self.url
        return t0, url

    def _watch(self):
        for line in self.proc.stdout:
            self.lines.append(line.strip())
            if self.bench.args.verbose:
                sys.stderr.write("%s: %s" % (self.label, line))
            m = re.search(self.pattern, line)
            if m and not self.url:
                self.url = m.group(1)
                self.found.set()
        self.found.set()

    def tick(self):
        try:
            udp = self.dht_check and udp_sockets(self.proc.pid)
        except OSError:  # gone
            udp = False
        if udp:
            self.proc.kill()
            raise RuntimeError("%s opened a UDP socket (a DHT?): stopped" % self.label)

    def stop(self):
        if self.proc:
            self.bench.kill(self.proc)
            self.proc = None
        shutil.rmtree(self.folder, ignore_errors=True)


# --- The benchmark -------------------------------------------------------------------------

class Bench:
    def __init__(self, args):
        self.args = args
        self.procs = []
        self.swarm = self.service = self.origin = self.bridge = None
        self.root = None

    def spawn(self, argv, log=None):
        """A process whose standard input stays open while it should run;
        its output read by the caller, or into `log` in the run's folder."""
        out = open(os.path.join(self.root, log), "w") if log else subprocess.PIPE
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT, text=True)
        if log:
            out.close()
        self.procs.append(proc)
        return proc

    def kill(self, proc):
        if proc.poll() is None:
            proc.kill()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            pass

    def setup(self):
        import swarm
        import test_swarm as ts
        a = self.args
        ts.BIN = os.path.abspath(a.bin)
        client = os.path.join(a.bench_bin, "torrent_client")
        for path in (os.path.join(ts.BIN, "zentstream"), client):
            if not os.path.exists(path):
                sys.exit("bench_paced: no %s: build first" % path)
        if a.peerflix and not os.path.exists(PEERFLIX):
            sys.exit("bench_paced: no %s: run scripts/setup (npm ci in bench/paced)" % PEERFLIX)
        tag = "%s%d" % (PREFIX, os.getpid())
        if a.delay_ms:
            netns.clean_leftovers(PREFIX)
            # The seeder and the tracker on one host; each client on one of
            # its own whose link is delayed half the round trip each way.
            self.bridge = netns.Bridge(tag)
            self.seed_ns = self.bridge.member("seed", SEEDER_ADDR)
            self.hosts = {}
            for i, name in enumerate(("ours", "peerflix", "bare")):
                addr = SUBNET + str(11 + i)
                self.hosts[name] = (self.bridge.member(name, addr, delay_ms=a.delay_ms // 2), addr)
            for ns, addr in self.hosts.values():
                netns.wait_reach(ns, SEEDER_ADDR)
            host = SEEDER_ADDR
        else:
            self.seed_ns, self.hosts, host = None, {}, "127.0.0.1"
        self.swarm = s = swarm.Swarm(prefix=tag + "-", host=host)
        self.root = s.root
        os.makedirs(s.path("data"))
        path = s.path("data", "film.ts")
        with open(path, "wb") as f:
            for _ in range(a.size_mib):
                f.write(os.urandom(MIB))
        with open(path, "rb") as f:
            self.data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        torrent = s.path("film.torrent")
        info_hash = subprocess.run([client, "make", path, torrent, s.announce, str(a.piece_kib)], check=True,
                                   capture_output=True, text=True, timeout=120).stdout.strip()
        s.register(info_hash)

        def seed():
            s.start_tracker()
            if a.seeder == "bare":
                seeder = self.spawn([client, "seed", torrent, s.path("data"), "%s:%d" % (host, swarm.free_port()),
                                     "3600", str(a.seed_rate)], log="seeder.log")
            else:
                seeder = s.seed(torrent, upload_kib=a.seed_rate // 1024)[0]
            s.wait_seeders(info_hash, seconds=60)
            # The .torrent reaches every client by HTTP, as from a web page.
            folder = s.root
            self.origin = http.server.ThreadingHTTPServer(
                (host, 0), lambda *x, **k: ts.Origin(*x, directory=folder, **k))
            threading.Thread(target=self.origin.serve_forever, daemon=True).start()
            return seeder
        self.seeder = self.inside(self.seed_ns, seed)
        self.torrent_url = "http://%s:%d/film.torrent" % (host, self.origin.server_address[1])

        # The service as a user runs it: its own folders, the settings of
        # bench_engine's torrent case (on the host's address in a namespace).
        ours_ns, ours_addr = self.hosts.get("ours", (None, "127.0.0.1"))

        def up():
            os.makedirs(s.path("media"))
            self.service = ts.Service(s.root, "service", s.path("media"),
                                      dict(ts.LOOPBACK, bt_interfaces=ours_addr, bt_utp=str(a.utp)))
        self.inside(ours_ns, up)
        self.soap = Soap(self.service.env["XDG_RUNTIME_DIR"])
        print("file %d MiB of random bytes, %d KiB pieces; seeder: %s, upload limited to %.1f MB/s (%.0f Mbit/s); "
              "player at %.0f Mbit/s; %s; %s; cores %s"
              % (a.size_mib, a.piece_kib, "the bare libtorrent client" if a.seeder == "bare" else "aria2c",
                 a.seed_rate / 1e6, a.seed_rate * 8 / 1e6, PLAY_RATE * 8 / 1e6,
                 "uTP and TCP" if a.utp else "TCP only",
                 "namespaces, %d ms round trip set (vde2)" % a.delay_ms if a.delay_ms else "loopback",
                 ",".join(map(str, sorted(os.sched_getaffinity(0))))))
        clients = [Ours("ours, default", self, {})]
        for c in clients:
            c.ns = ours_ns
        if a.peerflix:
            clients.append(Process("peerflix", self, lambda folder: [
                "node", PEERFLIX, self.torrent_url, "--quiet", "--hostname", "127.0.0.1", "--port", "0",
                "--peer-port", str(swarm.free_port()), "--path", folder, "--no-dht", "--connections", "100"],
                r"listening on (http://\S+)", dht_check=True))
            clients[-1].ns = self.hosts.get("peerflix", (None,))[0]
        bare_ns, bare_addr = self.hosts.get("bare", (None, "127.0.0.1"))
        clients.append(Process("bare libtorrent", self, lambda folder: [
            client, "stream", torrent, folder, bare_addr, str(a.seconds + 30)], r"^(http://\S+)"))
        clients[-1].ns = bare_ns
        self.clients = clients

    def inside(self, ns, fn, *args, timeout=300):
        return netns.inside(ns, fn, *args, timeout=timeout) if ns else fn(*args)

    def play(self, c):
        """One run of `c`, in its namespace; its figures, and the round
        trip to the seeder measured meanwhile."""
        if not c.ns:
            return self._play(c)
        rtt = {}
        pinger = threading.Thread(target=lambda: rtt.update(ms=netns.ping_ms(c.ns, SEEDER_ADDR, count=20, interval=0.5)),
                                  daemon=True)
        pinger.start()
        r = self.inside(c.ns, self._play, c, timeout=self.args.seconds + 120)
        pinger.join(30)
        r["rtt_ms"] = rtt.get("ms")
        return r

    def _play(self, c):
        t0, url = c.start()
        out = {}
        done = threading.Event()

        def poll():
            while not done.wait(1):
                try:
                    c.tick()
                except Exception as e:  # noqa: BLE001
                    out["error"] = str(e)
        poller = threading.Thread(target=poll, daemon=True)
        poller.start()
        try:
            r = Player(url, self.data, t0, self.args.seconds).run()
        finally:
            done.set()
            poller.join(5)
            c.stop()
        if out.get("error") and not r["error"]:
            r["error"] = out["error"]
        return r

    def close(self):
        for p in self.procs:
            self.kill(p)
        if self.service:
            self.service.close()
        if self.origin:
            self.origin.shutdown()
            self.origin.server_close()
        if self.swarm:
            self.swarm.close()
        if self.bridge:
            self.bridge.close()


def figure(v):
    return "-" if v is None else "%.2f" % v


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def report(clients, rounds, goal_s, seconds):
    """The table, the goals marked; false when a run failed."""
    print("\nmedian of %d round(s); first byte and seek first byte in s, stalls: count (total s)" % len(rounds))
    print("%-24s %11s %9s %16s %15s %9s   %s" % ("client", "first byte", "plays at", "stalls in %gs" % seconds,
                                               "seek first byte", "seek play", "each round: first/stalls/seek"))
    med = {}
    for c in clients:
        rs = [r[c.label] for r in rounds]
        stalls = [r["stalls"] for r in rs]
        m = {"first": median([r["first"] for r in rs]), "play": median([r["play"] for r in rs]),
             "stalls": median(stalls), "stall_s": median([r["stall_s"] for r in rs]),
             "seek": median([r["seek_first"] for r in rs]), "seek_play": median([r["seek_play"] for r in rs]),
             "max_stalls": max(stalls), "failed": [r for r in rs if r["error"] or r["wrong"] is not None]}
        med[c.label] = m
        each = " ".join("%s/%d(%.1f)/%s" % (figure(r["first"]), r["stalls"], r["stall_s"], figure(r["seek_first"]))
                        for r in rs)
        print("%-24s %11s %9s %9s (%4.1f) %15s %9s   %s" % (c.label, figure(m["first"]), figure(m["play"]),
                                                      "%g" % m["stalls"], m["stall_s"], figure(m["seek"]),
                                                      figure(m["seek_play"]), each))
        rtts = [r.get("rtt_ms") for r in rs]
        if any(v is not None for v in rtts):
            print("%-24s round trip to the seeder during the runs (ping): %s ms" % (
                "", " ".join("-" if v is None else "%.1f" % v for v in rtts)))
        for r in m["failed"]:
            print("  FAILED: %s" % ("WRONG BYTE at offset %d" % r["wrong"] if r["wrong"] is not None else r["error"]))
    print("first byte: for ours from startStream's return, for the others from their process's start; seek first "
          "byte: from the seek's close of the old GET")
    ok = True
    pf = med.get("peerflix")
    for label in (c.label for c in clients if isinstance(c, Ours)):
        m = med[label]
        goals = [("first byte <= %.1f s" % goal_s, m["first"] is not None and m["first"] <= goal_s),
                 ("no stall in any round", m["max_stalls"] == 0),
                 ("seek first byte <= %.1f s" % goal_s, m["seek"] is not None and m["seek"] <= goal_s)]
        if pf:
            goals.append(("at least as good as peerflix (first %s/%s, stalls %g/%g, seek %s/%s)"
                          % (figure(m["first"]), figure(pf["first"]), m["stalls"], pf["stalls"], figure(m["seek"]),
                             figure(pf["seek"])),
                          m["first"] is not None and m["seek"] is not None and
                          (pf["first"] is None or m["first"] <= pf["first"]) and m["stalls"] <= pf["stalls"] and
                          (pf["seek"] is None or m["seek"] <= pf["seek"])))
        print("goal, %s: %s" % (label, "; ".join("%s: %s" % (g, "met" if hit else "missed") for g, hit in goals)))
    for m in med.values():
        ok = ok and not m["failed"]
    return ok



def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", default=os.path.join(SOURCE, "build", "bin"), help="the build's bin folder (%(default)s)")
    p.add_argument("--bench-bin", help="the build's bench folder (default: beside --bin)")
    p.add_argument("--rounds", type=int, default=3, help="rounds; the table gives their median (default %(default)s)")
    p.add_argument("--seconds", type=float, default=30, help="each run's wall time (default %(default)s)")
    p.add_argument("--size-mib", type=int, default=128, help="the file's size (default %(default)s)")
    p.add_argument("--piece-kib", type=int, default=1024, help="the torrent's piece size (default %(default)s)")
    p.add_argument("--seed-rate", type=int, default=2 * PLAY_RATE,
                   help="the seeder's upload limit in bytes a second (default %(default)s: twice the play rate)")
    p.add_argument("--seeder", choices=("bare", "aria2c"), default="bare",
                   help="the seeder: the bare libtorrent client with libtorrent's own queues, or aria2c "
                        "(default %(default)s)")
    p.add_argument("--utp", type=int, choices=(0, 1), default=0,
                   help="bt_utp of the service's settings (default 0: the seeder speaks TCP only)")
    p.add_argument("--delay-ms", type=int, default=0,
                   help="the round trip between each client and the seeder: every client and the seeder in network "
                        "namespaces of their own, each client's link delayed half of it each way (root only; "
                        "default 0: all on loopback)")
    p.add_argument("--no-peerflix", dest="peerflix", action="store_false", help="leave peerflix out")
    p.add_argument("--only", help="only the clients whose label holds this text")
    p.add_argument("--verbose", action="store_true", help="the clients' output on standard error")
    p.add_argument("--json", help="also write every round's figures to this file")
    a = p.parse_args()
    if not a.bench_bin:
        a.bench_bin = os.path.join(os.path.dirname(os.path.abspath(a.bin)), "bench")
    if a.rounds < 1 or a.seconds < SEEK_AFTER_S + 2:
        p.error("--rounds must be 1 or more and --seconds over %g" % (SEEK_AFTER_S + 2))
    if a.delay_ms < 0 or a.delay_ms % 2:
        p.error("--delay-ms must be an even count of ms, 0 or more")
    if a.delay_ms and os.geteuid() != 0:
        print("bench_paced: --delay-ms skipped, it needs root for its network namespaces")
        return 0

    def on_term(*_):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_term)
    bench = Bench(a)
    try:
        bench.setup()
        clients = [c for c in bench.clients if not a.only or a.only in c.label]
        rounds = []
        for n in range(a.rounds):
            order = clients[n % len(clients):] + clients[:n % len(clients)]
            got = {}
            for c in order:
                time.sleep(1)
                got[c.label] = r = bench.play(c)
                print("round %d %-24s first %s s, plays at %s s, stalls %d (%.2f s), seek first byte %s s, "
                      "%.1f MiB%s" % (n + 1, c.label, figure(r["first"]), figure(r["play"]), r["stalls"], r["stall_s"],
                                     figure(r["seek_first"]), r["bytes"] / MIB,
                                     "" if not r["error"] and r["wrong"] is None else
                                     "  FAILED: " + (r["error"] or "WRONG BYTE at %d" % r["wrong"])), flush=True)
                if bench.seeder.poll() is not None:
                    raise RuntimeError("the seeder is gone")
            rounds.append(got)
        ok = report(clients, rounds, 1.5 if a.delay_ms else 1.0, a.seconds)
        if a.json:
            with open(a.json, "w") as f:
                json.dump({"args": vars(a), "rounds": rounds}, f, indent=1)
        return 0 if ok else 1
    except KeyboardInterrupt:
        print("interrupted: cleaning up", file=sys.stderr)
        return 130
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        bench.close()
        signal.signal(signal.SIGINT, signal.default_int_handler)


if __name__ == "__main__":
    sys.exit(main())
