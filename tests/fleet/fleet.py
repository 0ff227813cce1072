#!/usr/bin/env python3
"""A fleet of Lambda environments writing through a sharding relay.

Many execution environments at once, each its own extension process under its
own lambda-sim, with its own listener port, for several functions in the three
modes (aggregate, simple, aggregate with the extended figures). Environments
start and end while the run goes on. Every extension writes to one relay,
Debian's vmagent, through a small counting proxy; vmagent shards the stream
over two single-node VictoriaMetrics servers (`hashmod` of `extension_id`, then
`keep`, one relabel file per -remoteWrite.url: vmagent-shard.yml.in).

  extensions --> counting proxy --> vmagent --+--> victoria-metrics shard 0
   (lambda-sim)   (outage switch)             +--> victoria-metrics shard 1

Half-way through, the proxy answers every write 503 for --outage-seconds (the
backend is down), then forwards again. It records every request it gets, so
the run prints the backend's request rate per second before, during and after
the outage.

Proof, read back from the shards' raw samples (/api/v1/export):
  - per function, per mode and in all, the aws_lambda_invocations summed over
    both shards equal the invocations played (lambda-sim's count of reports
    the listener took), no sample twice;
  - every environment's series sit on exactly one shard, and both shards hold
    some;
  - after the outage the request rate stays within --recovery-factor of the
    steady rate (the rate of the same environments before the outage);
  - no INVOKE was held longer than the bound the end-to-end tests use.

Everything runs in a network namespace of its own (`unshare -n`, loopback
only): nothing it starts is reachable from outside, and nothing outside can
push to its listeners. The run prints a JSON summary (--json-out) that
bench/scale_model.py turns into the table of docs/scale.md.

  fleet.py --extension BIN --lambda-sim BIN --work-dir DIR [--outage-seconds 20] [--keep]

Exit status: 0 when every check passed, 1 otherwise, 2 when the peers could
not be set up, 77 (skipped) when no network namespace can be made.
"""

from __future__ import annotations

import argparse
import fcntl
import http.client
import http.server
import json
import math
import os
import shutil
import signal
import socket
import socketserver
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from collections import defaultdict
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "realpeers"))
from run_suite import Processes, SetupError, _raise_on_signal, free_port, http_get, wait_until  # noqa: E402

SKIP = 77
INVOCATIONS = "aws_lambda_invocations"
# The bound the end-to-end tests hold every INVOKE to (tests/e2e/sim_harness.h,
# kHeldBoundMs): the 700 ms budget plus room for a loaded machine.
HELD_BOUND_MS = 1500
SHARDS = 2
ACCOUNT = "123456789012"
REGION = "us-east-1"

MODES = {
    # name: (ZELKOR_EXT_MODE, ZELKOR_METRICS)
    "aggregate": ("AppModeAggregate", "default"),
    "simple": ("AppModeSimple", "default"),
    "extended": ("AppModeAggregate", "extended"),
}


# ---------------------------------------------------------------- namespace

def enter_private_network() -> None:
    """Re-runs this script in a network namespace of its own, then brings its loopback up."""
    if os.environ.get("ZX_FLEET_NETNS") != "1":
        env = dict(os.environ, ZX_FLEET_NETNS="1")
        argv = [sys.executable, str(Path(__file__).resolve()), *sys.argv[1:]]
        # As root a plain network namespace; otherwise one inside a user namespace.
        for unshare in (["unshare", "-n", "--"], ["unshare", "-r", "-n", "--"]):
            if shutil.which("unshare") is None:
                break
            probe = subprocess.run(unshare + ["true"], capture_output=True)
            if probe.returncode == 0:
                sys.stdout.flush()
                os.execvpe(unshare[0], unshare + argv, env)
        print("fleet: skipped: cannot make a network namespace (unshare -n needs root or user namespaces)")
        sys.exit(SKIP)
    # SIOCGIFFLAGS / SIOCSIFFLAGS on "lo": a fresh namespace's loopback is down.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifr = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, 0x8913, ifr))[1]
        fcntl.ioctl(s, 0x8914, struct.pack("16sH14x", b"lo", flags | 0x1))


# ---------------------------------------------------------------- the proxy

@dataclass
class Request:
    at: float        # seconds since the run's start
    env: int         # index of the environment (from the path)
    bytes: int       # request body (snappy-compressed protobuf)
    status: int      # what the extension got


class Proxy:
    """The extensions' backend: forwards /env/<i>/api/v1/write to vmagent's
    /api/v1/write, or answers 503 while an outage is on, and records every
    request. Thread-safe: the handler threads append under one lock."""

    def __init__(self, upstream_port: int, t0: float) -> None:
        self.upstream_port = upstream_port
        self.t0 = t0
        self.lock = threading.Lock()
        self.requests: list[Request] = []
        self.outage = threading.Event()
        self.retry_after = ""
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *_args) -> None:
                pass

            def do_POST(self) -> None:  # noqa: N802 (the library's name)
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                parts = self.path.split("/")
                env = int(parts[2]) if len(parts) > 3 and parts[1] == "env" and parts[2].isdigit() else -1
                if proxy.outage.is_set():
                    status, answer, ctype = 503, b"backend down\n", "text/plain"
                else:
                    status, answer, ctype = proxy.forward(body, self.headers)
                with proxy.lock:
                    proxy.requests.append(Request(time.monotonic() - proxy.t0, env, length, status))
                self.send_response(status)
                if status == 503 and proxy.retry_after:
                    self.send_header("Retry-After", proxy.retry_after)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            request_queue_size = 256

        self.local = threading.local()
        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def forward(self, body: bytes, headers) -> tuple[int, bytes, str]:
        conn = getattr(self.local, "conn", None)
        for attempt in range(2):
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", self.upstream_port, timeout=30)
                self.local.conn = conn
            try:
                fwd = {k: v for k, v in headers.items()
                       if k.lower() in ("content-type", "content-encoding", "x-prometheus-remote-write-version",
                                        "user-agent")}
                conn.request("POST", "/api/v1/write", body, fwd)
                resp = conn.getresponse()
                return resp.status, resp.read(), resp.headers.get("Content-Type", "text/plain")
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = None
                self.local.conn = None
        return 502, b"vmagent did not answer\n", "text/plain"

    def start(self) -> None:
        self.thread.start()

    def stop(self) -> None:
        self.server.shutdown()
        self.server.server_close()

    def snapshot(self) -> list[Request]:
        with self.lock:
            return list(self.requests)


# ---------------------------------------------------------------- the relay and the shards

class Backend:
    """vmagent and its shards, each on a free loopback port of the namespace."""

    def __init__(self, run_dir: Path, procs: Processes) -> None:
        self.dir = run_dir
        self.procs = procs
        self.vm_ports: list[int] = []
        self.vmagent_port = 0

    def start(self) -> None:
        for tool in ("victoria-metrics", "vmagent"):
            if shutil.which(tool) is None:
                raise SetupError(f"{tool} is not installed (Debian's victoria-metrics package; "
                                 "scripts/install-deps.sh installs it)")
        for i in range(SHARDS):
            port = free_port()
            log = self.dir / f"shard{i}.log"
            proc = self.procs.start(f"shard{i}", [
                "victoria-metrics", f"-httpListenAddr=127.0.0.1:{port}",
                f"-storageDataPath={self.dir / f'shard{i}-data'}", "-retentionPeriod=1",
                "-search.latencyOffset=0s", "-search.disableCache"], log)
            wait_until(f"shard {i}", lambda p=port: http_get(f"http://127.0.0.1:{p}/health", 1)[0] == 200,
                       60, proc, log)
            self.vm_ports.append(port)
        relabel = []
        template = (HERE / "vmagent-shard.yml.in").read_text()
        for i in range(SHARDS):
            path = self.dir / f"shard{i}-relabel.yml"
            path.write_text(template.replace("@SHARDS@", str(SHARDS)).replace("@SHARD@", str(i)))
            relabel.append(str(path))
        self.vmagent_port = free_port()
        log = self.dir / "vmagent.log"
        argv = ["vmagent", f"-httpListenAddr=127.0.0.1:{self.vmagent_port}",
                f"-remoteWrite.tmpDataPath={self.dir / 'vmagent-buffer'}",
                "-remoteWrite.url=" + ",".join(f"http://127.0.0.1:{p}/api/v1/write" for p in self.vm_ports),
                "-remoteWrite.urlRelabelConfig=" + ",".join(relabel)]
        (self.dir / "vmagent.argv").write_text(" ".join(argv) + "\n")
        proc = self.procs.start("vmagent", argv, log)
        wait_until("vmagent", lambda: http_get(f"http://127.0.0.1:{self.vmagent_port}/health", 1)[0] == 200,
                   60, proc, log)

    def export(self, shard: int) -> list[dict]:
        """Every raw sample of the shard: one JSON object per series."""
        q = "match[]=%7B__name__%3D~%22aws_lambda_.%2B%22%7D"
        status, body = http_get(f"http://127.0.0.1:{self.vm_ports[shard]}/api/v1/export?{q}", 30)
        if status != 200:
            raise ValueError(f"export from shard {shard}: {status} {body[:200]!r}")
        return [json.loads(line) for line in body.decode().splitlines() if line.strip()]


# ---------------------------------------------------------------- the fleet

@dataclass
class Env:
    index: int
    function: str
    mode: str
    start_at: float          # seconds after the run's start
    invocations: int
    interval_ms: int
    proc: subprocess.Popen | None = None
    started: float | None = None
    ended: float | None = None
    report: dict = field(default_factory=dict)
    sim_status: int | None = None

    @property
    def name(self) -> str:
        return f"env{self.index:02d}-{self.function}"


def plan_fleet(args) -> list[Env]:
    """Two functions per mode. Per function: `args.long_lived` environments
    that live through the whole run (and the outage), one that starts and ends
    before the outage, and one that starts during the outage and ends after
    the recovery. Environments end only outside the outage: one that ends
    while the backend is down loses what it could not send by its deadline,
    as it must."""
    envs: list[Env] = []
    interval = args.interval_ms
    per_s = 1000.0 / interval
    o0, o1, end = args.outage_at, args.outage_at + args.outage_seconds, args.outage_at + args.outage_seconds + args.after
    functions = [(f"fleet-{mode}-{letter}", mode) for mode in MODES for letter in "ab"]
    i = 0
    for k, (fn, mode) in enumerate(functions):
        for j in range(args.long_lived):
            start = 0.5 * (k * args.long_lived + j)
            envs.append(Env(i, fn, mode, start, int((end - start) * per_s), interval))
            i += 1
    for k, (fn, mode) in enumerate(functions):
        # Starts once the long-lived ones run, ends well before the outage
        # (invocations only take longer than planned, never shorter).
        start = 4.0 + 0.5 * k
        envs.append(Env(i, fn, mode, start, int((o0 * 0.55 - start) * per_s), interval))
        i += 1
    for k, (fn, mode) in enumerate(functions):
        start = o0 + (o1 - o0) * 0.5 + 0.5 * k
        envs.append(Env(i, fn, mode, start, int((end - 8 - start) * per_s), interval))
        i += 1
    return envs


def scenario(env: Env, proxy_port: int) -> dict:
    ext_mode, metrics = MODES[env.mode]
    return {
        "description": f"fleet environment {env.index} of {env.function} ({env.mode})",
        "function": {"name": env.function, "version": "$LATEST", "handler": "index.handler", "region": REGION,
                     "accountId": ACCOUNT, "memorySizeMB": 256, "timeoutMs": 3000},
        "env": {"ZELKOR_REMOTE_WRITE_URL": f"http://127.0.0.1:{proxy_port}/env/{env.index}/api/v1/write",
                "ZELKOR_AUTH": "none", "ZELKOR_EXT_MODE": ext_mode, "ZELKOR_METRICS": metrics},
        # A free port of the environment's own, handed as ZELKOR_LISTENER_PORT.
        "listenerPort": 0,
        "unsetEnv": ["ZELKOR_SITE", "ZELKOR_API_TOKEN", "ZELKOR_LABELS", "ZELKOR_HEADERS", "HTTPS_PROXY",
                     "HTTP_PROXY", "https_proxy", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"],
        "endWaitMs": 5000,
        "steps": [
            {"op": "waitForNext"},
            {"op": "invoke", "count": env.invocations, "idleMs": env.interval_ms,
             "durationMs": [21.5, 48, 103.25, 12], "runtimeDurationMs": [18, 40, 95.5, 10],
             "extraEvents": ["platform.start"]},
            {"op": "shutdown", "deadlineMs": 2000, "killAfterMs": 3000},
            {"op": "waitExit", "timeoutMs": 6000},
        ],
    }


class Fleet:
    def __init__(self, args, run_dir: Path, procs: Processes, proxy: Proxy) -> None:
        self.args = args
        self.dir = run_dir
        self.procs = procs
        self.proxy = proxy
        self.t0 = proxy.t0

    def now(self) -> float:
        return time.monotonic() - self.t0

    def launch(self, env: Env) -> None:
        path = self.dir / f"{env.name}.scenario.json"
        path.write_text(json.dumps(scenario(env, self.proxy.port), indent=1))
        environ = {k: v for k, v in os.environ.items() if k.lower() not in (
            "https_proxy", "http_proxy", "all_proxy", "no_proxy")}
        env.proc = self.procs.start(env.name, [
            self.args.lambda_sim, "--quiet", "--scenario", str(path), "--json-out",
            str(self.dir / f"{env.name}.report.json"), "--", self.args.extension],
            self.dir / f"{env.name}.sim.log", env=environ)
        env.started = self.now()

    def collect(self, env: Env) -> None:
        env.ended = self.now()
        env.sim_status = env.proc.returncode
        self.procs.stop(env.name)
        out = self.dir / f"{env.name}.report.json"
        if out.exists():
            env.report = json.loads(out.read_text())

    def run(self, envs: list[Env]) -> None:
        pending = sorted(envs, key=lambda e: e.start_at)
        running: list[Env] = []
        o0, o1 = self.args.outage_at, self.args.outage_at + self.args.outage_seconds
        outage_state = "before"
        while pending or running:
            t = self.now()
            if outage_state == "before" and t >= o0:
                self.proxy.outage.set()
                outage_state = "on"
                print(f"fleet: {t:6.1f} s: the backend is down (every write answered 503)", flush=True)
            elif outage_state == "on" and t >= o1:
                self.proxy.outage.clear()
                outage_state = "after"
                print(f"fleet: {t:6.1f} s: the backend is back", flush=True)
            while pending and pending[0].start_at <= t:
                env = pending.pop(0)
                self.launch(env)
                running.append(env)
            for env in list(running):
                if env.proc.poll() is not None:
                    self.collect(env)
                    running.remove(env)
                    status = "ok" if env.sim_status == 0 else f"lambda-sim status {env.sim_status}"
                    print(f"fleet: {env.ended:6.1f} s: {env.name} ended ({status}, "
                          f"{len(env.report.get('invocations', []))} invocations)", flush=True)
                elif self.now() - env.started > self.args.env_timeout:
                    print(f"fleet: {env.name} still runs after {self.args.env_timeout} s: stopping it", flush=True)
                    self.procs.stop(env.name)
            time.sleep(0.1)
        if outage_state != "after":
            self.proxy.outage.clear()


# ---------------------------------------------------------------- checks and figures

@dataclass
class Checks:
    items: list[tuple[bool, str]] = field(default_factory=list)

    def check(self, ok: bool, text: str) -> bool:
        self.items.append((bool(ok), text))
        print(f"  [{'ok' if ok else 'FAILED'}] {text}", flush=True)
        return bool(ok)

    @property
    def passed(self) -> bool:
        return bool(self.items) and all(ok for ok, _ in self.items)


def played(env: Env) -> int:
    return int(env.report.get("comparison", {}).get("sentTotal", 0))


def landed_by_shard(backend: Backend) -> list[list[dict]]:
    return [backend.export(i) for i in range(SHARDS)]


def finite(values: list) -> list[float]:
    """A series' values without staleness markers (NaN, which an export may
    also write as null): they end a series, they count nothing."""
    out = []
    for v in values:
        f = float(v) if v is not None else math.nan
        if math.isfinite(f):
            out.append(f)
    return out


def sum_invocations(series: list[dict], key) -> dict:
    out: dict = defaultdict(float)
    for s in series:
        if s["metric"].get("__name__") == INVOCATIONS:
            out[key(s["metric"])] += sum(finite(s["values"]))
    return out


def wait_for_shards(backend: Backend, want_total: int, timeout: float) -> list[list[dict]]:
    """vmagent flushes each second and a shard makes fresh samples searchable a
    moment later: wait until the totals stop changing at the expected figure,
    within a generous bound."""
    deadline = time.monotonic() + timeout
    while True:
        shards = landed_by_shard(backend)
        total = sum(sum(sum_invocations(s, lambda m: 0).values()) for s in shards)
        if total >= want_total or time.monotonic() > deadline:
            return shards
        time.sleep(1.0)


def per_second(reqs: list[Request], start: float, end: float) -> list[int]:
    counts = [0] * max(0, int(math.ceil(end - start)))
    for r in reqs:
        if start <= r.at < end:
            counts[int(r.at - start)] += 1
    return counts


def analyse(args, envs: list[Env], shards: list[list[dict]], reqs: list[Request], checks: Checks) -> dict:
    summary: dict = {"args": {k: v for k, v in vars(args).items() if isinstance(v, (int, float, str))},
                     "environments": len(envs)}

    # -- every environment ran its course
    bad = [f"{e.name} (lambda-sim {e.sim_status}, exit {e.report.get('exit')})" for e in envs
           if e.sim_status != 0 or not e.report.get("exit", {}).get("exited")
           or e.report["exit"].get("code") != 0 or e.report["exit"].get("killedBySim")]
    checks.check(not bad, f"all {len(envs)} environments ran to their end and the extension exited 0 on SHUTDOWN"
                 + ("" if not bad else ": not " + "; ".join(bad[:4])))
    ports = [e.report.get("subscription", {}).get("port") for e in envs if e.report.get("subscription")]
    checks.check(len(ports) == len(envs) and len(set(ports)) == len(envs) and 4323 not in ports,
                 f"each environment's telemetry went to a listener port of its own ({len(set(ports))} ports)")
    ended_before = [e for e in envs if e.ended is not None and e.ended < args.outage_at]
    started_after = [e for e in envs if e.started is not None and ended_before
                     and e.started > min(x.ended for x in ended_before)]
    checks.check(ended_before and started_after,
                 f"environments started and ended during the run ({len(ended_before)} ended before the outage, "
                 f"{len(started_after)} started after one had ended)")

    # -- totals across the shards
    by_ext: dict[str, Env] = {e.report.get("extensionId"): e for e in envs if e.report.get("extensionId")}
    fn_landed = [sum_invocations(s, lambda m: m.get("function_name", "?")) for s in shards]
    fn_played: dict[str, int] = defaultdict(int)
    for e in envs:
        fn_played[e.function] += played(e)
    print("\n  invocations per function: played, landed on each shard, landed in all")
    print(f"  {'function':<22} {'mode':<9} {'played':>7} " + " ".join(f"{'shard' + str(i):>7}" for i in range(SHARDS))
          + f" {'landed':>7}")
    rows = []
    mode_of = {e.function: e.mode for e in envs}
    for fn in sorted(set(fn_played) | {k for s in fn_landed for k in s}):
        per = [s.get(fn, 0.0) for s in fn_landed]
        rows.append({"function": fn, "mode": mode_of.get(fn, "?"), "played": fn_played.get(fn, 0),
                     "shards": per, "landed": sum(per)})
        print(f"  {fn:<22} {mode_of.get(fn, '?'):<9} {fn_played.get(fn, 0):>7} "
              + " ".join(f"{v:>7g}" for v in per) + f" {sum(per):>7g}")
    for mode in MODES:
        p = sum(r["played"] for r in rows if r["mode"] == mode)
        per = [sum(r["shards"][i] for r in rows if r["mode"] == mode) for i in range(SHARDS)]
        print(f"  {'all ' + mode:<32} {p:>7} " + " ".join(f"{v:>7g}" for v in per) + f" {sum(per):>7g}")
    p = sum(r["played"] for r in rows)
    per = [sum(r["shards"][i] for r in rows) for i in range(SHARDS)]
    print(f"  {'all':<32} {p:>7} " + " ".join(f"{v:>7g}" for v in per) + f" {sum(per):>7g}\n")
    summary["functions"] = rows
    wrong = [r["function"] for r in rows if r["landed"] != r["played"]]
    checks.check(p > 0 and not wrong, f"per function the invocations summed over the shards equal those played "
                 f"({sum(per):g} of {p})" + ("" if not wrong else ": not " + ", ".join(wrong)))
    for mode in MODES:
        mp = sum(r["played"] for r in rows if r["mode"] == mode)
        ml = sum(r["landed"] for r in rows if r["mode"] == mode)
        checks.check(mp > 0 and mp == ml, f"{mode} mode: {ml:g} landed of {mp} played")

    # -- sharding
    homes: dict[str, set[int]] = defaultdict(set)
    dup = 0
    for i, shard in enumerate(shards):
        for s in shard:
            homes[s["metric"].get("extension_id", "")].add(i)
            if len(set(s["timestamps"])) != len(s["timestamps"]):
                dup += 1
    split = [x for x, h in homes.items() if len(h) > 1]
    checks.check(not split and "" not in homes, "every environment's series sit on one shard, all with an extension_id"
                 + ("" if not split else f": {len(split)} split"))
    per_shard = [sum(1 for h in homes.values() if h == {i}) for i in range(SHARDS)]
    checks.check(all(n > 0 for n in per_shard), f"every shard holds environments ({per_shard})")
    checks.check(dup == 0, "no series holds two samples at one timestamp" + ("" if not dup else f": {dup} do"))
    unknown = [x for x in homes if x not in by_ext]
    checks.check(not unknown, "every landed extension_id belongs to an environment of this run")
    summary["shardEnvironments"] = per_shard

    # -- what each mode costs: the scale model's inputs
    env_of_index = {e.index: e for e in envs}
    model = {}
    for mode in MODES:
        mode_envs = [e for e in envs if e.mode == mode]
        ids = {e.report.get("extensionId") for e in mode_envs}
        series = [s for shard in shards for s in shard if s["metric"].get("extension_id") in ids]
        samples = sum(len(finite(s["values"])) for s in series)
        invocations = sum(played(e) for e in mode_envs)
        ok = [r for r in reqs if 0 <= r.env and env_of_index.get(r.env, None) is not None
              and env_of_index[r.env].mode == mode and 200 <= r.status < 300]
        steady = [r for r in ok if r.at < args.outage_at]
        live_s = sum(max(0.0, min(e.ended or 0, args.outage_at) - (e.started or 0)) for e in mode_envs)
        inv_before = sum(1 for e in mode_envs for i in e.report.get("invocations", [])
                         if i.get("invokeAtMs") is not None
                         and (e.started or 0) + i["invokeAtMs"] / 1000 < args.outage_at)
        names = sorted({s["metric"]["__name__"] for s in series})
        buckets = {(s["metric"].get("extension_id"), t) for s in series
                   for t, v in zip(s["timestamps"], s["values"]) if finite([v])}
        model[mode] = {
            "environments": len(mode_envs),
            "invocations": invocations,
            "writes": len(ok),
            # Writes of the steady state (before the outage): one bucket each
            # in aggregate mode, a record or two in simple mode.
            "bytesPerWrite": statistics.mean(r.bytes for r in steady) if steady else 0,
            "bytesPerWriteAll": statistics.mean(r.bytes for r in ok) if ok else 0,
            "samplesPerWrite": samples / len(ok) if ok else 0,
            "samples": samples,
            "samplesPerBucket": samples / len(buckets) if buckets else 0,
            "seriesPerEnvironment": len(series) / len(mode_envs),
            "samplesPerInvocation": samples / invocations if invocations else 0,
            "writesPerInvocation": len(steady) / inv_before if inv_before else 0,
            "steadyWritesPerEnvironmentSecond": len(steady) / live_s if live_s else 0,
            "steadyInvocationsPerEnvironmentSecond": inv_before / live_s if live_s else 0,
            "metricNames": names,
        }
        m = model[mode]
        print(f"  {mode}: {m['environments']} environments, {m['invocations']} invocations, {m['writes']} writes "
              f"({m['bytesPerWrite']:.0f} bytes each in the steady state, {m['bytesPerWriteAll']:.0f} over the run), "
              f"{m['samplesPerWrite']:.1f} samples per write, {m['samplesPerBucket']:.1f} per bucket, "
              f"{m['seriesPerEnvironment']:.1f} series per environment, {m['samplesPerInvocation']:.2f} samples and "
              f"{m['writesPerInvocation']:.3f} writes per invocation; steady "
              f"{m['steadyWritesPerEnvironmentSecond']:.3f} writes/s per environment at "
              f"{m['steadyInvocationsPerEnvironmentSecond']:.2f} invocations/s")
    summary["model"] = model

    # -- the outage and the recovery
    o0, o1 = args.outage_at, args.outage_at + args.outage_seconds
    steady_from = max(o0 - args.steady_window, 0.0)
    end = max((r.at for r in reqs), default=o1) + 1
    curve = per_second(reqs, 0, end)
    failed = per_second([r for r in reqs if r.status >= 300], 0, end)
    by_mode = {mode: per_second([r for r in reqs if r.env in env_of_index and env_of_index[r.env].mode == mode], 0, end)
               for mode in MODES}
    summary["curve"] = {"perSecond": curve, "refusedPerSecond": failed, "perSecondByMode": by_mode,
                        "outageFrom": o0, "outageTo": o1}
    summary["requests"] = [[round(r.at, 3), r.env, r.bytes, r.status] for r in reqs]
    steady = curve[int(steady_from):int(o0)]
    steady_rate = statistics.mean(steady) if steady else 0
    steady_peak = max(steady, default=0)
    # The environments alive before the outage and after it differ (some
    # start during it): compare rates per live environment.
    def live(t: float) -> int:
        return sum(1 for e in envs if e.started is not None and e.started <= t and (e.ended is None or e.ended > t))
    live_steady = statistics.mean(live(t + 0.5) for t in range(int(steady_from), int(o0))) if steady else 0
    window = curve[int(o1):int(o1 + args.recovery_window)]
    norm = [c / max(live(int(o1) + k + 0.5), 1) for k, c in enumerate(window)]
    steady_per_env = steady_rate / live_steady if live_steady else 0
    recovery_peak = max(norm, default=0)
    factor = recovery_peak / steady_per_env if steady_per_env else float("inf")
    during = curve[int(o0):int(o1)]
    summary["recovery"] = {"steadyRate": steady_rate, "steadyPeak": steady_peak, "steadyLive": live_steady,
                           "steadyPerEnvironment": steady_per_env, "recoveryPeakPerEnvironment": recovery_peak,
                           "recoveryPeak": max(window, default=0), "factor": factor,
                           "duringOutage": sum(during), "allowedFactor": args.recovery_factor}
    print(f"\n  requests per second at the backend (outage {o0:g}-{o1:g} s; '*' = answered 503):")
    for start in range(0, len(curve), 20):
        cells = []
        for t in range(start, min(start + 20, len(curve))):
            mark = "*" if failed[t] else " "
            cells.append(f"{curve[t]:>3}{mark}")
        print(f"  {start:>4} s: " + "".join(cells))
    print(f"\n  steady ({steady_from:g}-{o0:g} s): {steady_rate:.2f} requests/s, peak {steady_peak}/s, "
          f"{live_steady:.1f} environments live: {steady_per_env:.3f}/s per environment")
    print(f"  during the outage: {sum(during)} requests in {o1 - o0:g} s")
    print(f"  recovery ({o1:g}-{o1 + args.recovery_window:g} s): peak {max(window, default=0)}/s, "
          f"{recovery_peak:.3f}/s per live environment = {factor:.2f} x the steady rate per environment")
    checks.check(factor <= args.recovery_factor,
                 f"after the outage the request rate per live environment stays within {args.recovery_factor:g} x "
                 f"the steady rate ({factor:.2f} x)")

    held = [i["heldMs"] for e in envs for i in e.report.get("invocations", []) if i.get("heldMs") is not None]
    held_outage = [i["heldMs"] for e in envs for i in e.report.get("invocations", [])
                   if i.get("heldMs") is not None and e.started is not None
                   and o0 <= e.started + i["invokeAtMs"] / 1000 < o1 + args.recovery_window]
    hmax = max(held, default=0)
    summary["held"] = {"count": len(held), "maxMs": hmax,
                       "p99Ms": sorted(held)[int(0.99 * (len(held) - 1))] if held else 0,
                       "outageMaxMs": max(held_outage, default=0)}
    print(f"  INVOKE held: {len(held)} invocations, p99 {summary['held']['p99Ms']:.1f} ms, max {hmax:.1f} ms "
          f"(during the outage and recovery: max {summary['held']['outageMaxMs']:.1f} ms)")
    checks.check(held and hmax < HELD_BOUND_MS, f"no INVOKE was held {HELD_BOUND_MS} ms or more (max {hmax:.1f} ms)")
    return summary


# ---------------------------------------------------------------- main

def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--extension", required=True)
    ap.add_argument("--lambda-sim", required=True)
    ap.add_argument("--work-dir", required=True, type=Path)
    ap.add_argument("--long-lived", type=int, default=2, help="environments per function that live through the run")
    ap.add_argument("--interval-ms", type=int, default=500, help="idle time between an environment's invocations")
    ap.add_argument("--outage-at", type=float, default=45.0, help="seconds after the start")
    ap.add_argument("--outage-seconds", type=float, default=20.0)
    ap.add_argument("--after", type=float, default=40.0, help="seconds the fleet runs on after the outage")
    ap.add_argument("--steady-window", type=float, default=20.0)
    ap.add_argument("--recovery-window", type=float, default=30.0)
    ap.add_argument("--recovery-factor", type=float, default=3.0,
                    help="the most the request rate per live environment may reach after the outage, "
                         "as a multiple of the steady rate")
    ap.add_argument("--retry-after", default="", help="Retry-After on the outage's 503 answers")
    ap.add_argument("--env-timeout", type=float, default=600.0)
    ap.add_argument("--json-out", type=Path)
    ap.add_argument("--keep", action="store_true", help="keep the run's directory even on success")
    args = ap.parse_args()
    enter_private_network()
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, _raise_on_signal)

    args.work_dir = args.work_dir.resolve()
    args.work_dir.mkdir(parents=True, exist_ok=True)
    run_dir = Path(tempfile.mkdtemp(prefix="fleet-", dir=args.work_dir))
    procs = Processes()
    checks = Checks()
    proxy = None
    started = time.monotonic()
    try:
        backend = Backend(run_dir, procs)
        try:
            backend.start()
        except SetupError as e:
            print(f"fleet: set-up failed: {e}", file=sys.stderr)
            print(f"fleet: logs in {run_dir}", file=sys.stderr)
            return 2
        proxy = Proxy(backend.vmagent_port, time.monotonic())
        proxy.retry_after = args.retry_after
        proxy.start()
        envs = plan_fleet(args)
        print(f"fleet: {len(envs)} environments of {len(MODES) * 2} functions; vmagent 127.0.0.1:"
              f"{backend.vmagent_port} shards to {', '.join(f'127.0.0.1:{p}' for p in backend.vm_ports)}; "
              f"run dir {run_dir}", flush=True)
        Fleet(args, run_dir, procs, proxy).run(envs)
        want = sum(played(e) for e in envs)
        shards = wait_for_shards(backend, want, 60)
        summary = analyse(args, envs, shards, proxy.snapshot(), checks)
        summary["vmagentArgv"] = (run_dir / "vmagent.argv").read_text().strip()
        if args.json_out:
            args.json_out.write_text(json.dumps(summary, indent=1))
    finally:
        if proxy is not None:
            proxy.stop()
        procs.stop_all()
    print(f"\nfleet: {time.monotonic() - started:.0f} s in all")
    if not checks.passed or args.keep:
        print(f"fleet: logs and data kept in {run_dir}")
    else:
        shutil.rmtree(run_dir, ignore_errors=True)
    failed = sum(not ok for ok, _ in checks.items)
    print(f"fleet: {len(checks.items) - failed} checks passed, {failed} failed")
    return 0 if checks.passed else 1


if __name__ == "__main__":
    sys.exit(main())
