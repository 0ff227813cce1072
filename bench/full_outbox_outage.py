#!/usr/bin/env python3
"""A 90 s backend outage while the outbox is full, measured end to end.

lambda-sim plays 2000 invocations at about 20 a second in simple mode, with
labels that make each write about 9 KB (so the 4 MiB outbox fills within
20 s), against a receiver that answers 503 (Retry-After: 60) or refuses
connections for 90 s from the first INVOKE. Prints the writes the backend got
during the outage and the exporter's log lines, per minute. Runs in a network
namespace of its own (root), so the listener's fixed port is its own.

  bench/full_outbox_outage.py [--fault status|refuse] [--build build]
"""
import argparse, collections, json, os, random, string, subprocess, tempfile

ap = argparse.ArgumentParser()
ap.add_argument("--fault", choices=["status", "refuse"], default="status")
ap.add_argument("--build", default="build")
a = ap.parse_args()

rng = random.Random(7)
labels = ",".join("pad%d=%s" % (i, "".join(rng.choice(string.ascii_letters + string.digits) for _ in range(1000)))
                  for i in range(8))
fault = {"mode": a.fault, "forMs": 90000, "forMsFrom": "firstInvoke"}
if a.fault == "status":
    fault.update(status=503, retryAfter="60")
scenario = {"receiver": {"expect": "any", "token": "t", "fault": fault},
            "env": {"ZELKOR_EXT_MODE": "AppModeSimple", "ZELKOR_LABELS": labels, "ZELKOR_LOG_LEVEL": "info"},
            "steps": [{"op": "waitForNext"}, {"op": "invoke", "count": 2000, "runMs": 0, "idleMs": 45},
                      {"op": "shutdown"}]}
with tempfile.TemporaryDirectory() as d:
    os.makedirs(os.path.join(d, "extensions"))
    os.symlink(os.path.abspath(os.path.join(a.build, "zelkor-extension")), os.path.join(d, "extensions", "my-ext"))
    with open(os.path.join(d, "s.json"), "w") as f:
        json.dump(scenario, f)
    sim = os.path.abspath(os.path.join(a.build, "tools", "lambda-sim", "lambda-sim"))
    cmd = ("ip link set lo up && TMPDIR=%s %s --scenario %s/s.json --json-out %s/r.json --quiet -- %s/extensions/my-ext"
           % (d, sim, d, d, d))
    subprocess.run(["unshare", "-n", "sh", "-c", cmd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(os.path.join(d, "r.json")) as f:
        r = json.load(f)

t0 = min(i["invokeAtMs"] for i in r["invocations"])
window = [l for l, t in zip(r["stderr"], r["stderrTimes"]) if t0 <= t <= t0 + 90000]
exporter = [l for l in window if "PrometheusExporter" in l]
statuses = collections.Counter(w["status"] for w in r["receiver"]["writes"])
attempts = statuses.get(503, 0) if a.fault == "status" else sum("retrying" in l for l in exporter)
print("fault %s: %d invocations; attempts during the 90 s outage %d (%.1f a minute)"
      % (a.fault, len(r["invocations"]), attempts, attempts / 1.5))
print("log lines during the outage: exporter %d (%.1f a minute; %d drop lines), all %d (%.1f a minute)"
      % (len(exporter), len(exporter) / 1.5, sum("dropped" in l for l in exporter), len(window), len(window) / 1.5))
print("held per INVOKE: p99 %.1f ms, max %.1f ms" % (r["held"]["p99Ms"], r["held"]["maxMs"]))
