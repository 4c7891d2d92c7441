#!/usr/bin/env python3
"""The unit that /install writes (and the package ships): how exposed
systemd-analyze finds it, the service run with the unit's environment and
directories as systemd would give them, and players of other users finding
the system service in its runtime folder."""
import hashlib
import http.server
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

EXE = ENGINE = CTL = MAN = SIGNED = None
UNIT = "vornik-zentstream-service.service"
PORT_BLOCK = "{D4403968-B1BB-4FF7-A4F0-55FDC3C3EAE3}ZentStream"
MAX_EXPOSURE = 3.0

# Where systemd puts each kind of directory for a system service.
DIRECTORIES = {"RuntimeDirectory": ("RUNTIME_DIRECTORY", "/run"),
               "StateDirectory": ("STATE_DIRECTORY", "/var/lib"),
               "CacheDirectory": ("CACHE_DIRECTORY", "/var/cache"),
               "LogsDirectory": ("LOGS_DIRECTORY", "/var/log")}


def install_unit(root):
    """The unit /install writes for a copy of the program with the engine."""
    bin_dir, units = os.path.join(root, "bin"), os.path.join(root, "units")
    os.makedirs(bin_dir)
    os.makedirs(units)
    exe = os.path.join(bin_dir, "zentstream")
    shutil.copy2(EXE, exe)
    shutil.copy2(ENGINE, os.path.join(bin_dir, "p2pcore.so"))
    subprocess.run([exe, "/install"], env=dict(os.environ, ZENTSTREAM_UNIT_DIR=units), check=True, timeout=60)
    return exe, os.path.join(units, UNIT)


def unit_settings(path):
    """The [Service] section: name -> list of values, in order."""
    settings, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif "=" in line and section == "[Service]":
                name, value = line.split("=", 1)
                settings.setdefault(name, []).append(value)
    return settings


class Media(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(folder, test):
    """An HTTP server on loopback for the files under `folder`; its port."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), lambda *a: Media(*a, directory=folder))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    test.addCleanup(server.server_close)
    test.addCleanup(server.shutdown)
    return server.server_address[1]


class UnitTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        os.chmod(self.root, 0o755)  # other users' players reach the runtime folder in it
        self.exe, self.unit = install_unit(self.root)

    def tearDown(self):
        self.tmp.cleanup()

    def test_unit_is_sandboxed(self):
        settings = unit_settings(self.unit)
        for name, value in (("NoNewPrivileges", "yes"), ("ProtectSystem", "strict"), ("PrivateTmp", "yes"),
                            ("ProtectHome", "read-only"), ("ProtectControlGroups", "yes"),
                            ("RestrictAddressFamilies", "AF_UNIX AF_INET AF_INET6 AF_NETLINK"),
                            ("RestrictNamespaces", "yes"), ("LockPersonality", "yes"),
                            ("SystemCallFilter", "@system-service"), ("LimitNOFILE", "65536"),
                            ("RuntimeDirectory", "zentstream"), ("CacheDirectory", "zentstream"),
                            ("StateDirectory", "zentstream"), ("LogsDirectory", "zentstream")):
            self.assertIn(value, settings.get(name, []), name)
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze missing (scripts/setup installs systemd)")
        # The manual page the unit names is this build's.
        env = dict(os.environ, MANPATH=MAN)
        verify = subprocess.run(["systemd-analyze", "verify", self.unit], env=env, capture_output=True, text=True,
                                timeout=120)
        self.assertNotIn(UNIT, verify.stderr, verify.stderr)
        security = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", self.unit],
                                  capture_output=True, text=True, timeout=120)
        m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", security.stdout)
        self.assertTrue(m, security.stdout + security.stderr)
        print(f"systemd-analyze security: exposure {m.group(1)}", file=sys.stderr)
        self.assertLessEqual(float(m.group(1)), MAX_EXPOSURE, security.stdout)

    def start_service(self, folders=None):
        """The service with the unit's environment and its directories under
        the test's root, its standard error a journal stream."""
        settings = unit_settings(self.unit)
        prefixes = {}
        env = {k: v for k, v in os.environ.items() if k not in ("ZENTSTREAM_TRACE", "TMPDIR", "XDG_RUNTIME_DIR")}
        for name, (variable, system) in DIRECTORIES.items():
            for entry in settings.get(name, []):
                path = os.path.join(self.root, system.strip("/"), entry)
                mode = int(settings.get(name + "Mode", ["0755"])[0], 8)
                os.makedirs(path, exist_ok=True)
                os.chmod(path, mode)
                for p in (os.path.dirname(path), os.path.dirname(os.path.dirname(path))):
                    if p.startswith(self.root):
                        os.chmod(p, 0o755)
                env[variable] = path
                prefixes[f"{system}/{entry}"] = path
        for assignment in settings.get("Environment", []):
            name, value = assignment.split("=", 1)
            for system, here in prefixes.items():
                if value == system or value.startswith(system + "/"):
                    value = here + value[len(system):]
            env[name] = value
        self.env = env
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        path = os.path.join(self.root, "notify")
        notify.bind(path)
        notify.settimeout(30)
        self.addCleanup(notify.close)
        self.stderr = open(os.path.join(self.root, "journal"), "w+")
        self.addCleanup(self.stderr.close)
        st = os.fstat(self.stderr.fileno())
        env.update(NOTIFY_SOCKET=path, JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}",
                   ZENTSTREAM_UNIT_DIR=os.path.dirname(self.unit), XDG_CONFIG_DIRS=os.path.join(self.root, "xdg"))
        proc = subprocess.Popen([self.exe], env=env, stdout=subprocess.DEVNULL, stderr=self.stderr)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        messages = []
        while not any("READY=1" in m for m in messages):
            messages.append(notify.recv(4096).decode())
        runtime = env["XDG_RUNTIME_DIR"]
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                with open(os.path.join(runtime, PORT_BLOCK), "rb") as f:
                    if f.read().startswith(b"ListenPort:"):
                        break
            except FileNotFoundError:
                pass
            time.sleep(0.02)
        return proc

    def client_env(self, **extra):
        """A player with a runtime folder of its own in which no service runs."""
        own = tempfile.mkdtemp(dir=self.root)
        env = {k: v for k, v in os.environ.items() if k != "ZENTSTREAM_PASSWORD"}
        env.update(XDG_RUNTIME_DIR=own, ZENTSTREAM_SYSTEM_RUNTIME_DIR=self.env["XDG_RUNTIME_DIR"], **extra)
        return env

    def ctl(self, *args, env, **kw):
        return subprocess.run([CTL, *args], env=env, capture_output=True, text=True, timeout=60, **kw)

    def test_serves_and_stops_under_the_units_environment(self):
        media = os.path.join(self.root, "media")
        os.makedirs(media)
        with open(os.path.join(media, "movie.ts"), "wb") as f:
            f.write(os.urandom(1 << 20))
        port = serve(media, self)

        proc = self.start_service()
        cache = self.env["CACHE_DIRECTORY"]
        self.assertEqual(self.env["TMPDIR"], cache)
        client = self.client_env()
        # Found through the system service's folder: the player's own has none.
        r = self.ctl("--soap", "test", env=client)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "engine works"), r.stderr)
        url = f"http://127.0.0.1:{port}/movie.ts"
        started = self.ctl("--soap", "start", url, env=client)
        self.assertEqual(started.returncode, 0, started.stderr)
        self.assertEqual([n for n in os.listdir(cache) if not n.startswith("zentstream-http-")], [])
        self.assertEqual(len(os.listdir(cache)), 1)  # the stream's cache is in the cache directory
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=30), 0)
        self.assertEqual(os.listdir(cache), [])  # and goes with the stop

        with open(os.path.join(self.env["LOGS_DIRECTORY"], "log.txt")) as f:
            log = f.read()
        self.assertRegex(log, r"\] Service stopped\.\n$")
        self.stderr.seek(0)
        journal = self.stderr.read().splitlines()
        self.assertIn("<6>Service stopped", journal)
        for line in journal:
            self.assertRegex(line, r"^<[0-7]>", "every line of standard error carries its priority")

    def test_updates_under_the_units_environment(self):
        # A forced setup offered at the update URL of the settings, signed
        # for the configured signer: fetched at start through the engine into
        # the cache directory, verified, run, and gone.
        site = os.path.join(self.root, "site")
        os.makedirs(os.path.join(site, "updates"))
        os.makedirs(os.path.join(site, "cgi-bin"))
        package = os.path.join(site, "cgi-bin", "vod.fcgi")
        store = os.path.join(self.root, "trust.pem")
        signer = subprocess.run([SIGNED, package, store], env=dict(os.environ, TMPDIR=self.root), check=True,
                                capture_output=True, text=True, timeout=60).stdout.strip()
        with open(package, "rb") as f:
            data = f.read()
        port = serve(site, self)
        locator = (f"zentmsd://127.0.0.1:{port}/vod/cid=7&amp;hash=ab&amp;mime=b&amp;time=1&amp;bitrate=1&amp;"
                   f"size={len(data)}|setup")
        with open(os.path.join(site, "updates", "update.xml"), "wb") as f:
            f.write(b"\xef\xbb\xbf" + (f'<zentmsupdate><zentsetup url="{locator}" version="99.0.0.0" '
                                         f'force-update="1" md5="{hashlib.md5(data).hexdigest()}"/>'
                                         f'</zentmsupdate>').encode())
        ran = os.path.join(self.root, "ran")
        runner = os.path.join(self.root, "runner")
        with open(runner, "w") as f:
            f.write(f'#!/bin/sh\nhead -c 2 "$1" > {ran}.part\necho " $2" >> {ran}.part\nmv {ran}.part {ran}\n')
        os.chmod(runner, 0o755)
        settings = os.path.join(self.root, "xdg", "corbelix", "zentocx3")
        os.makedirs(settings)
        with open(os.path.join(settings, "zentocx.ini"), "w") as f:
            f.write(f"[update]\nurl=http://127.0.0.1:{port}/updates\n"
                    f"[service]\nsigner={signer}\ntruststore={store}\nrunner={runner}\n")

        proc = self.start_service()
        cache = self.env["CACHE_DIRECTORY"]
        deadline = time.monotonic() + 60
        while not os.path.exists(ran) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(ran) as f:
            self.assertEqual(f.read(), "MZ /S\n")  # the package itself, run silently
        while os.listdir(cache) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(os.listdir(cache), [])  # its download and the engine's copy went
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=30), 0)

    def test_players_of_other_users_find_the_system_service(self):
        if os.geteuid() != 0 or not shutil.which("useradd"):
            self.skipTest("needs root and useradd for a throwaway user")
        users = [f"zent{os.getpid() % 100000}{c}" for c in "ab"]
        for name in users:
            subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name],
                           check=True, capture_output=True, timeout=60)
            self.addCleanup(subprocess.run, ["userdel", name], capture_output=True, timeout=60)
        player, other = (pwd.getpwnam(name) for name in users)
        self.addCleanup(shutil.rmtree, f"/tmp/zentstream-{player.pw_uid}", True)
        self.start_service()
        as_player = dict(user=player.pw_uid, group=player.pw_gid, cwd="/")
        client = self.client_env()
        client.pop("XDG_RUNTIME_DIR")
        client["HOME"] = "/nonexistent"

        r = self.ctl("--soap", "test", env=client, **as_player)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "engine works"), r.stderr)
        # The door stays root's own: refused, not absent.
        r = self.ctl("test", env=client, **as_player)
        self.assertEqual(r.returncode, 3, r.stderr)

        # The same block in a folder of another ordinary user, or one that
        # others can write, is not the service's.
        block = os.path.join(self.env["XDG_RUNTIME_DIR"], PORT_BLOCK)
        for what, owner, mode in (("another user's folder", other.pw_uid, 0o755), ("an open folder", 0, 0o777)):
            with self.subTest(what):
                folder = tempfile.mkdtemp(dir=self.root)
                shutil.copy(block, os.path.join(folder, PORT_BLOCK))
                os.chown(folder, owner, owner)
                os.chmod(folder, mode)
                r = self.ctl("--soap", "test", env=dict(client, ZENTSTREAM_SYSTEM_RUNTIME_DIR=folder), **as_player)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn("not the service's", r.stderr)


if __name__ == "__main__":
    EXE, ENGINE, CTL, MAN, SIGNED = sys.argv[1:6]
    del sys.argv[1:6]
    unittest.main(verbosity=2)
