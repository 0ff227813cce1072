#!/usr/bin/env python3
"""What the extension's log costs per invocation, at each log level.

  bench/log_cost.py [--extension build/zelkor-extension] [--lambda-sim build/tools/lambda-sim/lambda-sim]
                    [--invocations 400]

Plays, under lambda-sim with its HTTPS receiver, a short run and a long run
(N more invocations) at each of ZELKOR_LOG_LEVEL trace, debug, info, warning
and error, in aggregate and in simple mode, and prints the bytes the extension
wrote to standard error (what CloudWatch Logs ingests and bills) per added
invocation: (bytes of the long run - bytes of the short run) / N, so start-up
and shutdown lines are left out. Each invocation's report and runtimeDone
travel in their own telemetry pushes, as Lambda sends them when invocations
are a few seconds apart. As root it runs in a network namespace of its own
(the extension's listener port is fixed).
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
from pathlib import Path

LEVELS = ("trace", "debug", "info", "warning", "error")
NETNS_ENV = "ZX_LOG_COST_NETNS"


def run(args, work: Path, level: str, mode: str, count: int) -> int:
    name = f"{mode}-{level}-{count}"
    env = {"ZELKOR_LOG_LEVEL": level}
    if mode == "simple":
        env["ZELKOR_EXT_MODE"] = "AppModeSimple"
    scenario = {
        "description": f"log cost: {count} invocations at {level}, {mode} mode",
        "function": {"name": "log-cost", "region": "eu-west-1", "accountId": "123456789012"},
        "env": env,
        "unsetEnv": ["ZELKOR_METRICS", "AWS_LAMBDA_LOG_LEVEL"],
        "receiver": {"token": "log-cost-token"},
        "steps": [{"op": "waitForNext"},
                  {"op": "invoke", "count": count, "durationMs": [120.5, 80, 200], "runtimeDurationMs": [100, 75, 150],
                   "extraEvents": ["platform.start"]},
                  {"op": "shutdown"}],
    }
    path = work / f"{name}.json"
    path.write_text(json.dumps(scenario))
    out = work / f"{name}.report.json"
    res = subprocess.run([args.lambda_sim, "--quiet", "--scenario", str(path), "--json-out", str(out), "--",
                          args.extension], capture_output=True, env=dict(os.environ, TMPDIR=str(work)))
    if res.returncode != 0:
        sys.exit(f"lambda-sim {name}: status {res.returncode}\n{res.stderr.decode(errors='replace')[-2000:]}")
    lines = json.loads(out.read_text())["stderr"]
    return sum(len(line.encode()) + 1 for line in lines)


def loopback_up() -> None:
    """A new network namespace has its loopback down: bring it up (SIOCGIFFLAGS, SIOCSIFFLAGS)."""
    import fcntl
    import struct
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack("16sh", fcntl.ioctl(s, 0x8913, struct.pack("16sh", b"lo", 0)))[1]
        fcntl.ioctl(s, 0x8914, struct.pack("16sh", b"lo", flags | 0x1))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--extension", default="build/zelkor-extension")
    ap.add_argument("--lambda-sim", default="build/tools/lambda-sim/lambda-sim")
    ap.add_argument("--invocations", type=int, default=400)
    args = ap.parse_args()
    if not os.environ.get(NETNS_ENV) and os.geteuid() == 0 and shutil.which("unshare"):
        if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0:
            os.execvpe("unshare", ["unshare", "-n", "--", sys.executable, os.path.abspath(__file__), *sys.argv[1:]],
                       dict(os.environ, **{NETNS_ENV: "1"}))
    if os.environ.get(NETNS_ENV):
        loopback_up()
    work = Path(tempfile.mkdtemp(prefix="log-cost-"))
    try:
        print(f"bytes of standard error per invocation ({args.invocations} invocations more in the long run)")
        print(f"{'level':<8} {'aggregate':>10} {'simple':>10}")
        for level in LEVELS:
            cells = []
            for mode in ("aggregate", "simple"):
                short = run(args, work, level, mode, 20)
                long = run(args, work, level, mode, 20 + args.invocations)
                cells.append((long - short) / args.invocations)
            print(f"{level:<8} {cells[0]:>10.0f} {cells[1]:>10.0f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
