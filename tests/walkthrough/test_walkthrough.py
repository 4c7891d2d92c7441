"""Runs one of the README's walkthroughs, line for line, against this build
(the heading and the play URL's start it must print come after the paths).

The lines run in a sandbox folder whose build/bin is this build's bin/, so
build/media and the logs stay in the sandbox. scripts/run there only starts
the service: the build it would do is the one under test. The service gets
a runtime folder and settings of its own, so nothing meets another test's.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

README, BIN = sys.argv[1], sys.argv[2]
HEADING = sys.argv[3] if len(sys.argv) > 3 else "A walkthrough"
PLAY_URL = sys.argv[4] if len(sys.argv) > 4 else "http://127.0.0.1:87"


def walkthrough(readme):
    text = open(readme, encoding="utf-8").read()
    match = re.search(r"### " + re.escape(HEADING) + r"\n.*?```sh\n(.*?)```", text, re.S)
    if not match:
        raise SystemExit("README: no walkthrough block")
    return match.group(1)


def main():
    script = walkthrough(README)
    sandbox = tempfile.mkdtemp(prefix="zent-walk-")
    try:
        os.makedirs(os.path.join(sandbox, "build"))
        os.symlink(BIN, os.path.join(sandbox, "build", "bin"))
        os.makedirs(os.path.join(sandbox, "scripts"))
        run = os.path.join(sandbox, "scripts", "run")
        with open(run, "w") as f:
            f.write('#!/bin/sh\nexport ZENTSTREAM_TRACE="${ZENTSTREAM_TRACE:--}"\nexec build/bin/zentstream "$@"\n')
        os.chmod(run, 0o755)
        runtime = os.path.join(sandbox, "runtime")
        config = os.path.join(sandbox, "config")
        os.makedirs(runtime, mode=0o700)
        os.makedirs(config)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_DIRS=config, ZENTSTREAM_PASSWORD="",
                   XDG_STATE_HOME=os.path.join(sandbox, "state"))  # the log, out of the user's home
        env.pop("DISPLAY", None)
        shell = subprocess.Popen(["bash", "-euo", "pipefail", "-c", script], cwd=sandbox, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 start_new_session=True)
        try:
            out, _ = shell.communicate(timeout=180)
        except subprocess.TimeoutExpired:
            os.killpg(shell.pid, signal.SIGKILL)
            out, _ = shell.communicate()
            print(out)
            raise SystemExit("the walkthrough did not finish within 180 s")
        finally:
            try:
                os.killpg(shell.pid, signal.SIGKILL)  # anything it left running
            except ProcessLookupError:
                pass
        print(out)
        for name in ("service.log", "watch.log"):
            path = os.path.join(sandbox, "build", name)
            if os.path.exists(path):
                print(f"--- {name} (last lines)")
                print("".join(open(path, errors="replace").readlines()[-15:]))
        if shell.returncode != 0:
            raise SystemExit(f"the walkthrough failed with exit status {shell.returncode}")
        for expected in ("played byte for byte", PLAY_URL):
            if expected not in out:
                raise SystemExit(f"the walkthrough never printed {expected!r}")
        watch = open(os.path.join(sandbox, "build", "watch.log"), errors="replace").read()
        if "Buffer" not in watch:
            raise SystemExit("the watch never showed a Buffer state")
    finally:
        shutil.rmtree(sandbox, ignore_errors=True)


if __name__ == "__main__":
    main()
