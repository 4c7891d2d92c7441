"""A session that listens on two addresses, one of which cannot reach the
tracker: libtorrent announces from each listener and skips the one that
cannot route to the tracker as unreachable, while the other's announce
succeeds. The stream must not tell a tracker failure for that.

It runs in a network namespace of its own, where loopback also carries
HOST/24: the tracker and the seeder listen on HOST, and the service (with
the default listen address, every address of the host) listens on both, so
its 127.0.0.1 listener is the one that cannot reach the tracker.
"""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import swarm  # noqa: E402
import test_swarm  # noqa: E402

HOST = "10.77.0.1"
INSIDE = os.environ.get("ZENT_TRACKER_NAMESPACE") == "1"


class TrackerListenersTest(unittest.TestCase):
    def test_a_listener_that_cannot_reach_the_tracker_is_no_failure(self):
        if not INSIDE:
            self.skipTest("needs root, unshare and ip for a network namespace")
        with swarm.Swarm(host=HOST) as s:
            data = s.make_file("film.ts", 1024 * 1024 + 11, seed=40)
            torrent, info_hash = s.make_torrent(data)
            s.start_tracker()
            s.seed(torrent)
            s.wait_seeders(info_hash)
            # The default listen address, no discovery, TCP, several peers a host.
            engine = {k: v for k, v in test_swarm.LOOPBACK.items() if k != "bt_interfaces"}
            svc = test_swarm.Service(s.root, "service", s.root, engine)
            try:
                for i in range(3):
                    with self.subTest(start=i):
                        sid = svc.start("file://" + torrent, "%d-%d" % (36000 + 100 * i, 36099 + 100 * i))
                        try:
                            status, body = test_swarm.fetch(svc.url(sid))
                            with open(data, "rb") as f:
                                self.assertEqual(body, f.read(), "not byte for byte")
                            states = svc.states(sid)
                        finally:
                            svc.stop(sid)
                        codes = [c for c, _ in states]
                        self.assertIn(12, codes, states)  # "Track peers ok!"
                        self.assertNotIn(13, codes, states)  # "Track peers failed!"
                        self.assertFalse([t for _, t in states if "Tracker" in t], states)
                # Both listeners announced, the loopback one skipped.
                trace = svc.logs(1 << 20)
                self.assertIn("skipping tracker announce (unreachable)", trace)
                # When no listener gets an answer (nobody listens at the
                # tracker's port), the round fails once both have failed.
                dead = "http://%s:%d/announce" % (HOST, swarm.free_port())
                sid = svc.start("magnet:?xt=urn:btih:%s&tr=%s" % ("ef" * 20, dead), "36500-36599")
                try:
                    seen = svc.states_until(sid, "Tracker http", 30)
                    self.assertIn(13, [c for c, _ in seen], seen)  # "Track peers failed!"
                    # The player hears why the listener that tried failed.
                    self.assertFalse([t for _, t in seen if "unreachable" in t], seen)
                finally:
                    svc.stop(sid)
            finally:
                svc.close()


def enter_namespace():
    """Re-runs this test in network and mount namespaces of its own."""
    if INSIDE or os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        return None
    probe = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", "true"], capture_output=True,
                           timeout=30)
    if probe.returncode != 0:
        return None
    script = "ip link set lo up && ip addr add %s/24 dev lo && exec \"$@\"" % HOST
    env = dict(os.environ, ZENT_TRACKER_NAMESPACE="1")
    return subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                           sys.executable, os.path.abspath(__file__), test_swarm.BIN] + sys.argv[1:], env=env,
                          timeout=600).returncode


if __name__ == "__main__":
    test_swarm.BIN = sys.argv.pop(1)
    code = enter_namespace()
    if code is not None:
        sys.exit(code)
    unittest.main(verbosity=2)
