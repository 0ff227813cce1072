#!/usr/bin/env bash
# Soak: N invocations (default 100000) through lambda-sim in each mode, with
# late reports, reports batched with their runtime-done, other platform events
# and forwarded INVOKEs mixed in. Checks that the receiver got exactly the
# invocations sent, and samples the extension's resident set once a second:
# its anonymous part (what the process allocates; the binary's file pages come
# and go as the kernel pages code in) must stay flat once the first thousand
# invocations are done.
#
#   bash bench/soak.sh [invocations] [extension]   (default: 100000, build/zelkor-extension)
#   MODES="AppModeSimple" bash bench/soak.sh 10000   one mode only
#   RSS_SLACK_KB (default 2048): anonymous growth allowed after the first thousand
#   PEER=build-layer/bench/extensions/go-extension bash bench/soak.sh 10000
#     runs a peer extension (one that exports nothing, such as the Go peer
#     `make bench` builds) through the same scenario right after each mode and
#     prints both peak RSS figures and their ratio
set -euo pipefail
cd "$(dirname "$0")/.."
N=${1:-100000}
BUILD=${BUILD:-build}
EXT=$(realpath "${2:-$BUILD/zelkor-extension}")
SIM=$BUILD/tools/lambda-sim/lambda-sim
MODES=${MODES:-AppModeAggregate AppModeSimple}
SLACK=${RSS_SLACK_KB:-2048}
OUT=$BUILD/soak
PEER=${PEER:+$(realpath "$PEER")}
mkdir -p "$OUT/extensions"
ln -sf "$EXT" "$OUT/extensions/soak-ext"
[ -z "$PEER" ] || ln -sf "$PEER" "$OUT/extensions/soak-peer"

status=0
for mode in $MODES; do
  scenario=$OUT/$mode.json
  # Blocks of 1000 invocations; every block has a different mix.
  python3 - "$N" "$mode" >"$scenario" <<'PY'
import json, sys
n, mode = int(sys.argv[1]), sys.argv[2]
steps = [{"op": "waitForNext"}]
kinds = [
    {"report": "immediate"},
    {"report": "afterNextInvoke"},
    {"report": "immediate", "batching": "together", "extraEvents": ["platform.start", "platform.logsDropped"]},
    {"report": "immediate", "durationMs": [12.5, 80, 250, 1200.25], "runtimeDurationMs": [10, 70, 249.5, 900]},
]
done, block = 0, 0
while done < n:
    count = min(1000, n - done)
    step = {"op": "invoke", "count": count}
    step.update(kinds[block % len(kinds)])
    steps.append(step)
    # A forwarded INVOKE runs a dispatcher pass beside the event loop.
    steps.append({"op": "forward", "events": [{"eventType": "INVOKE", "requestId": f"fwd-{block}",
                  "invokedFunctionArn": "arn:aws:lambda:us-east-1:123456789012:function:sim-function"}]})
    done += count
    block += 1
steps.append({"op": "shutdown"})
print(json.dumps({"description": f"soak {n} {mode}", "env": {"ZELKOR_EXT_MODE": mode},
                  "receiver": {"token": "soak-token"}, "steps": steps}))
PY
  # The peer runs the same scenario with a receiver that expects nothing.
  python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); s["receiver"]["expect"]="any"; print(json.dumps(s))' \
    "$scenario" >"$OUT/$mode.peer.json"
  for who in soak-ext ${PEER:+soak-peer}; do
    tag=$mode${PEER:+.$who}
    [ "$who" = soak-ext ] && sc=$scenario || sc=$OUT/$mode.peer.json
    rss=$OUT/$tag.rss
    : >"$rss"
    start=$SECONDS
    "$SIM" --scenario "$sc" --json-out "$OUT/$tag.report.json" --quiet -- "$OUT/extensions/$who" \
      >"$OUT/$tag.stdout" 2>&1 &
    sim=$!
    # Sample the child's RSS (kB) with the time, until lambda-sim ends.
    while kill -0 "$sim" 2>/dev/null; do
      child=$(pgrep -P "$sim" | head -1 || true)
      if [ -n "$child" ] && [ -r "/proc/$child/status" ]; then
        kb=$(awk '/^VmRSS/ {r = $2} /^VmHWM/ {h = $2} /^RssAnon/ {a = $2} END {if (r) print r, h, a}' "/proc/$child/status" 2>/dev/null || true)
        [ -n "$kb" ] && echo "$((SECONDS - start)) $kb" >>"$rss"
      fi
      sleep 1
    done
    wait "$sim" || { echo "lambda-sim failed: $OUT/$tag.stdout"; status=1; continue; }
    python3 - "$OUT/$tag.report.json" "$rss" "$N" "$SLACK" "$tag" "$((SECONDS - start))" \
      "$([ "$who" = soak-ext ] && echo 1 || echo 0)" <<'PY' || status=1
import json, sys
report, rssfile, n, slack, tag, secs, exports = sys.argv[1:8]
n, slack, secs, exports = int(n), int(slack), int(secs), exports == "1"
r = json.load(open(report))
cmp = r.get("comparison") or {}
sent, received = cmp.get("sentTotal", 0), cmp.get("receivedTotal", 0)
samples = [tuple(map(int, l.split())) for l in open(rssfile) if l.strip()]
ok = True
# Another process on the listener's port would take the telemetry: say so.
if any("bind: Address already in use" in l for l in r.get("stderr", [])):
    print(f"{tag}: port 4323 was taken by another process; the run tells nothing"); sys.exit(1)
# Forwarded INVOKEs are not invocations: only reports count.
print(f"{tag}: {n} invocations in {secs} s; sent {sent}, received {received:g}; exit {r['exit']}")
if exports and (sent != n or received != sent):
    print(f"  totals differ (sent {sent}, received {received:g}, invocations {n})"); ok = False
if samples:
    # The first thousand invocations: the first 1000/n of the run's samples.
    warm = max(1, len(samples) * 1000 // n)
    base = samples[min(warm, len(samples) - 1)][1]
    later = [s[1] for s in samples[warm:]] or [base]
    last = samples[-1][1]
    # The kernel's high-water mark also catches a peak between two samples.
    peak = max(max(s[1], s[2]) for s in samples)
    print(f"  RSS kB: after ~1000 invocations {base}, max after that {max(later)}, last {last}, peak {peak}")
    anon_base = samples[min(warm, len(samples) - 1)][3]
    anon_later = [s[3] for s in samples[warm:]] or [anon_base]
    print(f"  anonymous kB: after ~1000 invocations {anon_base}, max after that {max(anon_later)}, last {samples[-1][3]}")
    if max(anon_later) - anon_base > slack:
        print(f"  anonymous memory grew by {max(anon_later) - anon_base} kB after the first thousand (allowed {slack})")
        ok = False
    open(rssfile + ".peak", "w").write(str(peak))
sys.exit(0 if ok else 1)
PY
  done
  if [ -n "$PEER" ] && [ -s "$OUT/$mode.soak-ext.rss.peak" ] && [ -s "$OUT/$mode.soak-peer.rss.peak" ]; then
    ours=$(cat "$OUT/$mode.soak-ext.rss.peak") peer=$(cat "$OUT/$mode.soak-peer.rss.peak")
    echo "$mode: peak RSS $ours kB against the peer's $peer kB: $(python3 -c "print(f'{$ours/$peer:.2f}x')")"
  fi
done
exit $status
