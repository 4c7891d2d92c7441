#!/usr/bin/env python3
"""The Debian package built from this build tree: what it holds, where and with
which modes, what lintian says of it, and what its maintainer scripts do when
dpkg installs, upgrades, removes and purges it in a throwaway root, with a
fake systemctl and deb-systemd-invoke that record their calls. Nothing is
installed on this machine and the real systemctl is never run."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

CPACK = None         # the cpack of the CMake that configured the build
CPACK_CONFIG = None  # the build's CPackConfig.cmake
VERSION = None       # the project's version
WITH_ENGINE = False  # whether the build has an engine to ship
SKIP = 77            # ctest's SKIP_RETURN_CODE for this test

UNIT = "vornik-zentstream-service.service"
PROGRAMS = "/usr/lib/zentstream"
COMMANDS = ("zentstream", "zentstream-ctl", "zentstream-passwd")

FAKE_SYSTEMCTL = """#!/bin/sh
echo "$(basename "$0") $*" >> "$SYSTEMCTL_LOG"
"""
WANTS = "etc/systemd/system/multi-user.target.wants/" + UNIT


def expected_files():
    """Every file and link of the package: path -> (mode, link target)."""
    files = {f"{PROGRAMS}/{c}": ("-rwxr-xr-x", None) for c in COMMANDS}
    files.update({f"/usr/bin/{c}": ("lrwxrwxrwx", f"../lib/zentstream/{c}") for c in COMMANDS})
    files[f"{PROGRAMS}/zentstream-prompt"] = ("-rwxr-xr-x", None)
    if WITH_ENGINE:
        files[f"{PROGRAMS}/p2pcore.so"] = ("-rw-r--r--", None)
        files[f"{PROGRAMS}/p2pcore_torrent.so"] = ("-rw-r--r--", None)
    for path in ("/usr/share/zentstream/ZentStream.wsdl", "/usr/share/zentstream/soap-encoding.xsd",
                 "/usr/share/doc/zentstream/copyright",
                 "/usr/share/doc/zentstream/zentocx.ini.example", "/usr/share/doc/zentstream/changelog.gz",
                 "/usr/share/man/man8/zentstream.8.gz", "/usr/share/man/man1/zentstream-ctl.1.gz",
                 "/usr/share/man/man1/zentstream-passwd.1.gz", "/lib/systemd/system/" + UNIT):
        files[path] = ("-rw-r--r--", None)
    return files


def run(args, **kw):
    result = subprocess.run(args, capture_output=True, text=True, timeout=300, **kw)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(args)} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result.stdout


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        out = os.path.join(cls.tmp.name, "out")
        run([CPACK, "-G", "DEB", "--config", CPACK_CONFIG, "-B", out])
        debs = [name for name in os.listdir(out) if name.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(out, debs[0])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_contents(self):
        listed = {}
        for line in run(["dpkg-deb", "-c", self.deb]).splitlines():
            mode, owner, _size, _date, _time, rest = line.split(None, 5)
            path, _, target = rest.partition(" -> ")
            path = path[1:].rstrip("/")  # "./usr/bin/x" -> "/usr/bin/x"
            self.assertEqual(owner, "root/root", path)
            if not mode.startswith("d"):
                listed[path] = (mode, target or None)
        self.assertEqual(listed, expected_files())
        # The shipped unit is the one the program writes for its installed path.
        root = os.path.join(self.tmp.name, "unit")
        run(["dpkg-deb", "-x", self.deb, root])
        with open(os.path.join(root, "lib/systemd/system", UNIT)) as f:
            self.assertIn(f"ExecStart={PROGRAMS}/zentstream\n", f.read())
        for path, (_mode, target) in listed.items():
            if target:
                resolved = os.path.normpath(os.path.join(os.path.dirname(path), target))
                self.assertIn(resolved, listed, path)
                self.assertEqual(listed[resolved][1], None, path)

    def test_control(self):
        fields = {}
        for name in ("Package", "Version", "Section", "Maintainer", "Description", "Depends"):
            fields[name] = run(["dpkg-deb", "-f", self.deb, name]).strip()
        self.assertEqual(fields["Package"], "zentstream")
        self.assertEqual(fields["Version"], VERSION)
        self.assertEqual(fields["Section"], "net")
        self.assertRegex(fields["Maintainer"], r"^.+ <[^<>@ ]+@[^<>@ ]+>$")
        self.assertTrue(fields["Description"])
        self.assertRegex(fields["Depends"], r"(^|, )libc6 ", "the dependencies come from dpkg-shlibdeps")
        self.assertRegex(fields["Depends"], r"(^|, )libcurl4 ", "libcurl, which is opened, not linked")
        if WITH_ENGINE:
            self.assertRegex(fields["Depends"], r"(^|, )libtorrent-rasterbar2\.0 ", "the torrent module's runtime")

        control = os.path.join(self.tmp.name, "control")
        run(["dpkg-deb", "-e", self.deb, control])
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(control, script)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o755, script)
            with open(path) as f:
                self.assertEqual(f.readline(), "#!/bin/sh\n", script)
                # Units start and stop through deb-systemd-invoke; only a reload is systemctl's.
                for line in f:
                    if re.match(r"\s*systemctl\b", line):
                        self.assertIn("daemon-reload", line, script)
            run(["sh", "-n", path])

    def test_lintian_pedantic_finds_nothing(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian missing (scripts/setup installs it)")
        result = subprocess.run(["lintian", "--pedantic", "--fail-on", "none", self.deb], capture_output=True,
                                text=True, timeout=600)
        tags = [line for line in result.stdout.splitlines() if re.match(r"^[EWIPX]: ", line)]
        self.assertEqual(tags, [], result.stdout + result.stderr)

    def test_settings_example_names_every_setting(self):
        root = os.path.join(self.tmp.name, "files")
        run(["dpkg-deb", "-x", self.deb, root])
        keys, section, comment = set(), None, ""
        with open(os.path.join(root, "usr/share/doc/zentstream/zentocx.ini.example")) as f:
            for line in f:
                if re.match(r"\[(\w+)\]", line):
                    section = line.strip()[1:-1]
                elif m := re.match(r";(\w+)=", line):
                    keys.add((section, m.group(1)))
                    self.assertIn("Default:", comment, m.group(1))  # the comment above names the default
                elif line.strip():
                    self.assertRegex(line, r"^;", "every setting is commented out")
                    comment += line
                else:
                    comment = ""
        self.assertEqual(keys, {("update", "url"), ("update", "allow")} |
                         {("service", k) for k in ("password", "signer", "truststore", "runner", "stun", "origins")} |
                         {("engine", k) for k in ("media", "quota", "reserve", "memory", "bt_interfaces", "bt_ports",
                                                  "bt_utp", "bt_peers_per_ip", "bt_trace_peers", "bt_dht", "bt_lsd")})

    def test_install_through_the_link_names_the_real_program(self):
        root = os.path.join(self.tmp.name, "linked")
        units = os.path.join(self.tmp.name, "linked-units")
        run(["dpkg-deb", "-x", self.deb, root])
        os.makedirs(units)
        env = self.fake_systemctl("linked")
        env["ZENTSTREAM_UNIT_DIR"] = units
        run([os.path.join(root, "usr/bin/zentstream"), "/install"], env=env)
        with open(os.path.join(units, UNIT)) as f:
            self.assertIn(f"ExecStart={os.path.realpath(root)}{PROGRAMS}/zentstream\n", f.read())

    def test_maintainer_scripts_in_a_throwaway_root(self):
        # Whether or not the root looks as if systemd ran in it, and with a
        # settings file the administrator wrote or without.
        for systemd, settings in ((False, False), (True, True)):
            with self.subTest(systemd=systemd):
                self.check_lifecycle(f"root-{int(systemd)}", systemd, settings)

    def check_lifecycle(self, name, systemd, settings):
        root = os.path.join(self.tmp.name, name)
        for d in ("etc/systemd/system", "var/lib/dpkg/info", "var/lib/dpkg/updates", "etc/xdg/corbelix/zentocx3"):
            os.makedirs(os.path.join(root, d))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        if systemd:
            os.makedirs(os.path.join(root, "run/systemd/system"))
        ini = os.path.join(root, "etc/xdg/corbelix/zentocx3/zentocx.ini")
        if settings:
            with open(ini, "w") as f:
                f.write("[service]\nsigner=Example\n")
        env = self.fake_systemctl(name)
        unit = os.path.join(root, "lib/systemd/system", UNIT)
        dpkg = ["dpkg", f"--root={root}", "--force-not-root", "--force-script-chrootless",
                "--force-depends", "--log=/dev/null"]

        # Into another root the unit is enabled there, by deb-systemd-helper,
        # whether or not systemd runs: nothing of the machine's systemd is
        # started, stopped or reloaded.
        run(dpkg + ["-i", self.deb], env=env)
        with open(unit) as f:
            text = f.read()
        for line in ("Type=notify", f"ExecStart={PROGRAMS}/zentstream", "WantedBy=multi-user.target"):
            self.assertIn(line + "\n", text)
        wants = os.path.join(root, WANTS)
        self.assertEqual(os.readlink(wants), "/lib/systemd/system/" + UNIT)
        self.assertEqual(self.calls(env), [])
        self.assertEqual(os.readlink(os.path.join(root, "usr/bin/zentstream")), "../lib/zentstream/zentstream")

        run(dpkg + ["-i", self.deb], env=env)  # the same version again: an upgrade
        self.assertTrue(os.path.islink(wants))
        self.assertEqual(self.calls(env), [])

        # An administrator's disable stays over an upgrade.
        os.remove(wants)
        run(dpkg + ["-i", self.deb], env=env)
        self.assertFalse(os.path.lexists(wants))
        os.symlink("/lib/systemd/system/" + UNIT, wants)

        run(dpkg + ["-r", "zentstream"], env=env)
        self.assertFalse(os.path.exists(unit))
        self.assertFalse(os.path.exists(os.path.join(root, PROGRAMS[1:])))
        self.assertEqual(self.calls(env), [])

        run(dpkg + ["-P", "zentstream"], env=env)
        self.assertFalse(os.path.lexists(wants))
        self.assertEqual(os.path.exists(ini), settings)
        self.assertEqual(os.path.isdir(os.path.join(root, "etc/xdg/corbelix")), settings)
        self.assertEqual(self.calls(env), [])

    def fake_systemctl(self, name):
        """An environment whose systemctl records its arguments, one call a line."""
        bin_dir = os.path.join(self.tmp.name, name + "-bin")
        os.makedirs(bin_dir)
        for tool in ("systemctl", "deb-systemd-invoke"):
            path = os.path.join(bin_dir, tool)
            with open(path, "w") as f:
                f.write(FAKE_SYSTEMCTL)
            os.chmod(path, 0o755)
        env = dict(os.environ, SYSTEMCTL_LOG=os.path.join(bin_dir, "calls"), LC_ALL="C.UTF-8",
                   PATH=os.pathsep.join([bin_dir, os.environ.get("PATH", ""), "/usr/sbin", "/sbin"]))
        env.pop("ZENTSTREAM_UNIT_DIR", None)
        env.pop("DPKG_ROOT", None)
        return env

    def calls(self, env):
        """The calls recorded since the last look."""
        log = env["SYSTEMCTL_LOG"]
        if not os.path.exists(log):
            return []
        with open(log) as f:
            lines = f.read().splitlines()
        os.remove(log)
        return lines


if __name__ == "__main__":
    CPACK, CPACK_CONFIG, VERSION, engine = sys.argv[1:5]
    WITH_ENGINE = engine == "1"
    missing = [tool for tool in (CPACK, "dpkg", "dpkg-deb", "dpkg-shlibdeps", "deb-systemd-helper") if not shutil.which(tool)]
    if missing:
        print(f"test_package: skipped, missing {' '.join(missing)}")
        sys.exit(SKIP)
    unittest.main(argv=sys.argv[:1])
