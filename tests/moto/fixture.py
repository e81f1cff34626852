#!/usr/bin/env python3
"""Starts or stops moto_server and the signature gate for the tests.

  fixture.py start STATE_DIR MOTO_SERVER AMIS_JSON
  fixture.py stop STATE_DIR

start picks two free loopback ports, starts both servers in their own process groups, waits
until they answer and writes STATE_DIR/endpoint.json {"gate": URL, "moto": URL, "pids": [...]}.
It exits 0 once both answer, 1 (with nothing left running) when they do not come up. stop ends
exactly the processes that start recorded and removes endpoint.json; stopping a folder with
nothing running is fine. A start on a folder whose earlier run was not stopped stops that first.

ctest runs it as the fixture "moto" with the build folder's tests/moto/state. A benchmark (or any
program) runs a private pair the same way, with a state folder of its own so that it never
meets the tests' moto:

  python3 tests/moto/fixture.py start /tmp/bench-moto "$(command -v moto_server)" tests/moto/amis.json
  ... AWS_ENDPOINT_URL = the "gate" URL of /tmp/bench-moto/endpoint.json ...
  python3 tests/moto/fixture.py stop /tmp/bench-moto

From C++, vtk_moto::PrivateMoto (tests/moto/moto_env.hpp) runs these two steps and points the
vtk_moto helpers at the private pair for its lifetime.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(url, method, deadline):
    while time.time() < deadline:
        try:
            urllib.request.urlopen(urllib.request.Request(url, data=b"" if method == "POST" else None,
                                                          method=method), timeout=2).read()
            return True
        except Exception:
            time.sleep(0.1)
    return False


def stop(state_dir):
    path = os.path.join(state_dir, "endpoint.json")
    try:
        with open(path) as f:
            pids = json.load(f)["pids"]
    except (OSError, ValueError, KeyError):
        return 0
    for pid in pids:
        try:
            os.killpg(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.time() + 5
    for pid in pids:
        while time.time() < deadline:
            try:
                os.kill(pid, 0)
                time.sleep(0.05)
            except ProcessLookupError:
                break
        else:
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    os.remove(path)
    return 0


def start(state_dir, moto_server, amis):
    os.makedirs(state_dir, exist_ok=True)
    stop(state_dir)  # a run that ended without its stop step
    moto_port, gate_port = free_port(), free_port()
    env = dict(os.environ, MOTO_AMIS_PATH=amis)
    for k in list(env):
        if k.startswith("AWS_"):
            del env[k]
    log = open(os.path.join(state_dir, "moto.log"), "w")
    # moto_server's own program with a repair for image files (see moto_launch.py); the
    # interpreter is the one moto_server runs on, named on its first line.
    python = sys.executable
    try:
        with open(moto_server) as f:
            first = f.readline()
        if first.startswith("#!") and "python" in first and "/env " not in first:
            python = first[2:].strip().split()[0]
    except OSError:
        pass
    here = os.path.dirname(os.path.abspath(__file__))
    moto = subprocess.Popen([python, os.path.join(here, "moto_launch.py"), "-H", "127.0.0.1",
                             "-p", str(moto_port)], env=env,
                            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    glog = open(os.path.join(state_dir, "gate.log"), "w")
    gate = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "gate.py"),
                             "--port", str(gate_port), "--upstream-port", str(moto_port)],
                            stdout=glog, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    info = {"gate": "http://127.0.0.1:%d" % gate_port, "moto": "http://127.0.0.1:%d" % moto_port,
            "pids": [moto.pid, gate.pid]}
    with open(os.path.join(state_dir, "endpoint.json"), "w") as f:
        json.dump(info, f)
    deadline = time.time() + 60
    ok = wait_until(info["moto"] + "/moto-api/reset", "POST", deadline) and \
        wait_until(info["gate"] + "/__gate/stats", "GET", deadline)
    if not ok:
        print("moto or the gate did not come up; see", state_dir, file=sys.stderr)
        stop(state_dir)
        return 1
    print("moto on", info["moto"], "gate on", info["gate"])
    return 0


def main(argv):
    if len(argv) >= 5 and argv[1] == "start":
        return start(argv[2], argv[3], argv[4])
    if len(argv) >= 3 and argv[1] == "stop":
        return stop(argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
