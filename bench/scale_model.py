#!/usr/bin/env python3
"""The scale model of docs/scale.md, from a fleet run's measured figures.

  python3 bench/scale_model.py build/tests/fleet/fleet-summary.json [--lifetime-hours 1]

Reads what tests/fleet/fleet.py measured per mode (bytes per write, samples
per bucket or per invocation, series per environment, writes per invocation)
and prints, for fleets of 10, 1,000 and 100,000 environments at 0.1 to 100
invocations per second each, the write rate, the ingest bandwidth, the
samples per second, the active series and the series churn per hour, as a
Markdown table.

The model, per environment invoked r times a second (Poisson):
  aggregate (and extended): one write per 10-second bucket that saw an
    invocation: (1 - exp(-10 r)) / 10 writes/s, each carrying the bucket's
    samples; the series are the environment's own (its extension_id), K of
    them, new at each cold start.
  simple: about one write per invocation (measured: writes per invocation),
    3 samples per invocation, and every invocation is 3 new series (its
    request_id): churn is 3 r series a second, active series those of the
    backend's active window (2 hours, as Prometheus's head and managed
    services count them).
Churn from environments: each environment is assumed to be replaced once per
--lifetime-hours (Lambda recycles environments; busy ones live hours, idle ones
minutes).
"""

from __future__ import annotations

import argparse
import json
import math

FLEETS = (10, 1_000, 100_000)
RATES = (0.1, 1, 10, 100)
BUCKET_S = 10.0
ACTIVE_WINDOW_H = 2.0


def human(v: float, unit: str = "") -> str:
    for div, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if v >= div:
            return f"{v / div:.3g}{suffix}{unit}"
    return f"{v:.3g}{unit}"


def per_env(mode: str, m: dict, r: float) -> dict:
    if mode == "simple":
        writes = r * m["writesPerInvocation"]
        samples = r * m["samplesPerInvocation"]
        series_active = r * m["samplesPerInvocation"] * 3600 * ACTIVE_WINDOW_H
        churn_h = r * m["samplesPerInvocation"] * 3600
        live = None
    else:
        buckets = (1 - math.exp(-r * BUCKET_S)) / BUCKET_S
        writes = buckets
        samples = buckets * m["samplesPerBucket"]
        live = m["seriesPerEnvironment"]
        series_active = live
        churn_h = 0.0
    return {"writes": writes, "bytes": writes * m["bytesPerWrite"], "samples": samples,
            "active": series_active, "churn": churn_h, "live": live}


def topology(writes: float, samples: float, active: float) -> str:
    if active <= 1e6 and samples <= 5e4 and writes <= 1e3:
        return "single Prometheus"
    if active <= 1e7 and samples <= 5e5:
        return "vmagent + cluster, or a managed service"
    return "vmagent + sharded cluster (beyond one managed workspace's default quota)"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("summary")
    ap.add_argument("--lifetime-hours", type=float, default=1.0)
    args = ap.parse_args()
    model = json.load(open(args.summary))["model"]

    print("| mode | per write (measured) | series per environment (measured) |")
    print("|---|---|---|")
    for mode, m in model.items():
        per = (f"{m['bytesPerWrite']:.0f} bytes, {m['samplesPerBucket']:.1f} samples per bucket"
               if mode != "simple" else
               f"{m['bytesPerWrite']:.0f} bytes, {m['samplesPerWrite']:.1f} samples, "
               f"{m['writesPerInvocation']:.2f} writes per invocation")
        series = (f"{m['seriesPerEnvironment']:.1f}, kept for the environment's life" if mode != "simple"
                  else f"{m['samplesPerInvocation']:.0f} new per invocation")
        print(f"| {mode} | {per} | {series} |")
    print()
    print("| mode | environments | invocations/s each | writes/s | ingest | samples/s | active series | "
          "new series/hour | fits |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---|")
    for mode, m in model.items():
        for n in FLEETS:
            for r in RATES:
                e = per_env(mode, m, r)
                writes, bw, samples = n * e["writes"], n * e["bytes"], n * e["samples"]
                if mode == "simple":
                    active, churn = n * e["active"], n * e["churn"]
                else:
                    active = n * e["live"]
                    churn = n * e["live"] / args.lifetime_hours
                print(f"| {mode} | {n:,} | {r:g} | {human(writes)} | {human(bw, 'B/s')} | {human(samples)} | "
                      f"{human(active)} | {human(churn)} | {topology(writes, samples, active)} |")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
