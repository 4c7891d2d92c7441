"""Network namespaces for the benchmarks that need hosts of their own
(bench_swarm, bench_paced): a bridge in a namespace of its own, one
namespace per member on a veth pair, and optionally a member's link delayed
both ways by Debian's vde2 (a vde switch and a wirefilter between two
taps: this kernel has no netem). Root only. Namespaces are named
<prefix><pid>-..., so what a killed run left is found and removed by the
next (clean_leftovers).
"""
import ctypes
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

NETNS_DIR = "/run/netns"

_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def enter(ns):
    """Moves the calling thread (and what it starts) into namespace `ns`."""
    fd = os.open(os.path.join(NETNS_DIR, ns), os.O_RDONLY | os.O_CLOEXEC)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, "setns %s: %s" % (ns, os.strerror(err)))
    finally:
        os.close(fd)


def inside(ns, fn, *args, timeout=120):
    """fn(*args) on a thread of its own inside `ns`; its result."""
    out = {}

    def run():
        try:
            enter(ns)
            out["value"] = fn(*args)
        except BaseException as e:  # handed to the caller
            out["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(timeout)
    if t.is_alive():
        raise TimeoutError("%s in %s took over %d s" % (getattr(fn, "__name__", fn), ns, timeout))
    if "error" in out:
        raise out["error"]
    return out.get("value")


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True, timeout=20, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def remove_namespace(ns):
    """Kills what still runs in `ns` (by id) and deletes it."""
    found = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True, timeout=20).stdout.split()
    for pid in found:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    subprocess.run(["ip", "netns", "del", ns], timeout=20, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def clean_leftovers(prefix):
    """What runs that ended without cleaning up left: their namespaces and
    folders (<prefix><pid>-... in the temporary folder)."""
    pattern = re.compile(r"^%s(\d+)-" % prefix)
    gone = []
    if os.path.isdir(NETNS_DIR):
        for name in sorted(os.listdir(NETNS_DIR)):
            m = pattern.match(name)
            if m and not alive(int(m.group(1))):
                remove_namespace(name)
                gone.append(name)
    tmp = tempfile.gettempdir()
    for name in sorted(os.listdir(tmp)):
        m = pattern.match(name)
        if m and not alive(int(m.group(1))):
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)
            gone.append(os.path.join(tmp, name))
    if gone:
        print("removed what an earlier run left: %s" % " ".join(gone))


class Bridge:
    """A bridge in a namespace of its own (the host's namespace gains no
    interface) and one namespace per member, each on a veth pair. A member
    with a delay reaches the bridge through vde2 (its own bridge, a tap, a
    vde switch, a wirefilter, a second tap on the bridge), which runs in the
    bridge's namespace and goes with it."""

    def __init__(self, tag):
        self.tag = tag
        self.names = []
        self.folder = None
        self.hub = self._add("br")
        ip("-n", self.hub, "link", "add", "br0", "type", "bridge")
        ip("-n", self.hub, "link", "set", "br0", "up")

    def _add(self, suffix):
        name = "%s-%s" % (self.tag, suffix)
        ip("netns", "add", name)
        self.names.append(name)
        ip("-n", name, "link", "set", "lo", "up")
        return name

    def member(self, suffix, addr, delay_ms=0):
        """A namespace at `addr` (a /24); `delay_ms` each way on its link."""
        ns = self._add(suffix)
        port = "v" + suffix[-8:]
        ip("-n", self.hub, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns)
        ip("-n", ns, "addr", "add", addr + "/24", "dev", "eth0")
        ip("-n", ns, "link", "set", "eth0", "up")
        if not delay_ms:
            ip("-n", self.hub, "link", "set", port, "master", "br0", "up")
            return ns
        self._delay(suffix[-8:], port, delay_ms)
        return ns

    def _delay(self, short, port, delay_ms):
        if self.folder is None:
            self.folder = tempfile.mkdtemp(prefix=self.tag + "-vde-")
        inner, near, far = "b" + short, "ta" + short, "tb" + short
        ip("-n", self.hub, "link", "add", inner, "type", "bridge")
        for tap in (near, far):
            ip("-n", self.hub, "tuntap", "add", "dev", tap, "mode", "tap")
        ip("-n", self.hub, "link", "set", port, "master", inner, "up")
        ip("-n", self.hub, "link", "set", near, "master", inner, "up")
        ip("-n", self.hub, "link", "set", far, "master", "br0", "up")
        ip("-n", self.hub, "link", "set", inner, "up")
        sock = os.path.join(self.folder, short)
        log = os.path.join(self.folder, short + ".log")
        hub = ["ip", "netns", "exec", self.hub]
        with open(log, "ab") as out:
            subprocess.run(hub + ["vde_switch", "--daemon", "--hub", "--tap", near, "--sock", sock],
                           stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, check=True, timeout=20)
            # wirefilter reads commands from its standard input, which must
            # stay open; it runs detached, and goes with the namespace.
            subprocess.run(hub + ["setsid", "-f", "sh", "-c", "sleep infinity | wirefilter -v %s:tap://%s -d %d"
                                  % (sock, far, delay_ms)],
                           stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, check=True, timeout=20)

    def close(self):
        for ns in reversed(self.names):
            remove_namespace(ns)
        self.names = []
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None


def ping_ms(ns, addr, count=10, interval=0.2):
    """The mean round trip from `ns` to `addr` in ms (ping), or None."""
    done = subprocess.run(["ip", "netns", "exec", ns, "ping", "-q", "-n", "-c", str(count), "-i", str(interval), addr],
                          capture_output=True, text=True, timeout=count * interval + 20)
    m = re.search(r"= [\d.]+/([\d.]+)/", done.stdout)
    return float(m.group(1)) if m else None


def wait_reach(ns, addr, seconds=20):
    """Until `addr` answers a ping from `ns` (the vde link takes a moment)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if subprocess.run(["ip", "netns", "exec", ns, "ping", "-q", "-n", "-c", "1", "-W", "1", addr],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10).returncode == 0:
            return
    raise RuntimeError("%s does not reach %s" % (ns, addr))
