#!/usr/bin/env bash
# The layer's portability test: the layer unzipped into /opt of an old minimal
# Debian root (made by rootfs.sh) that has no CA bundle of its own and the test
# CA where Amazon Linux keeps its bundle; the program runs inside the chroot
# under lambda-sim, which plays Lambda and the HTTPS remote-write receiver
# outside it on loopback, through an aggregate-mode scenario. Passes when the
# program registered, subscribed, ended cleanly and every figure it was sent
# reached the receiver.
#
# It runs in a network namespace of its own: the listener's port 4323 and the
# loopback traffic are private, so other tests (or other work on the machine)
# can neither take the port nor push telemetry into this run.
#
# A layer for another architecture (the arm64 one on an x86_64 machine) runs
# the same way under a user-mode emulator (qemu-aarch64-static, itself a
# static program), copied into the root and started explicitly in front of
# the program, so nothing depends on binfmt_misc being set up; the program
# still gets its own path as argv[0], from which it takes its extension name.
# Arguments after the emulator are the emulator's own (such as the CPU to
# emulate).
#
# usage: chroot_test.sh <root folder> <layer zip> <lambda-sim> <work folder> [emulator [emulator args...]]
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "chroot test: chroot needs root; skipped"
  exit 77
fi
if [ -z "${ZX_LAYER_NETNS:-}" ]; then
  exec unshare --net env ZX_LAYER_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(realpath -m "$1")
ZIP=$(realpath "$2")
SIM=$(realpath "$3")
WORK=$(realpath -m "$4")
EMULATOR=${5:-}
EMULATOR_ARGS=("${@:6}")
NAME=zelkor-extension

[ -f "$ROOT/.zx-complete" ] || { echo "chroot test: no root file system at $ROOT" >&2; exit 1; }

fail() {
  echo "chroot test: FAILED: $*" >&2
  exit 1
}

# The layer as Lambda sees it: extensions/<name> at the zip's root.
unzip -Z1 "$ZIP" | grep -qx "extensions/$NAME" || fail "$ZIP has no extensions/$NAME"

# A clean /opt, no Debian trust store, names the program must resolve itself.
rm -rf "$ROOT/opt" "$ROOT/etc/pki" "$ROOT/etc/ssl/certs" "$ROOT/usr/share/ca-certificates" "$ROOT/zx-emulator"
mkdir -p "$ROOT/opt"
unzip -q "$ZIP" -d "$ROOT/opt"
[ -x "$ROOT/opt/extensions/$NAME" ] || fail "extensions/$NAME is not executable after unzip"
inside_emulator=()
if [ -n "$EMULATOR" ]; then
  EMULATOR=$(command -v "$EMULATOR") || fail "no emulator $5"
  mkdir -p "$ROOT/zx-emulator"
  cp "$EMULATOR" "$ROOT/zx-emulator/"
  inside_emulator=("/zx-emulator/$(basename "$EMULATOR")" "${EMULATOR_ARGS[@]}")
  echo "chroot test: $(readelf -h "$ROOT/opt/extensions/$NAME" | sed -n 's/^ *Machine: *//p') program under ${inside_emulator[*]}"
fi
printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n127.0.0.1\tsandbox.localdomain\n' >"$ROOT/etc/hosts"
echo "chroot test: $(cat "$ROOT/.zx-complete") root at $ROOT"

rm -rf "$WORK"
mkdir -p "$WORK"
set +e
"$SIM" --scenario "$HERE/aggregate.json" --json-out "$WORK/report.json" --private-network -- \
  /bin/bash "$HERE/enter-chroot.sh" "$ROOT" "/opt/extensions/$NAME" "${inside_emulator[@]}" >"$WORK/summary.txt" 2>"$WORK/sim-stderr.txt"
rc=$?
set -e
cat "$WORK/summary.txt"
[ $rc -eq 0 ] || { cat "$WORK/sim-stderr.txt" >&2; fail "lambda-sim exited with status $rc"; }

python3 - "$WORK/report.json" <<'PY'
import json, sys

r = json.load(open(sys.argv[1]))
problems = []
def need(ok, text):
    if not ok:
        problems.append(text)

log = r.get("stderr", [])
need(r.get("extensionId"), "the program never registered")
# Lambda names an extension after its file; so does the program, from argv[0].
names = [v for q in r.get("requests", []) if q.get("path", "").endswith("/extension/register")
         for k, v in q.get("headers", []) if k.lower() == "lambda-extension-name"]
need(names == ["zelkor-extension"], f"registered as {names}, not as zelkor-extension")
need(r.get("subscription"), "the program never subscribed to the Telemetry API")
ex = r.get("exit", {})
need(ex.get("exited") and ex.get("code") == 0 and not ex.get("killedBySim"),
     f"the program did not end with status 0 on its own: {ex}")
def logged(var):
    return any(f'msg="{var}=' in l or f"msg={var}=" in l for l in log)
need(log and not logged("SSL_CERT_FILE"), "SSL_CERT_FILE reached the program: the trust store lookup was not tested")
need(not logged("AWS_SAM_LOCAL"), "AWS_SAM_LOCAL reached the program: the production listener address was not tested")
sub = r.get("subscription") or {}
need("sandbox.localdomain" in json.dumps(sub), f"the listener did not subscribe with its production URI: {sub}")
bad = [l for l in log if "level=error" in l or "level=fatal" in l or "level=panic" in l]
need(not bad, "error lines in the program's log:\n  " + "\n  ".join(bad))

rcv = r.get("receiver", {})
writes = rcv.get("writes", [])
need(rcv.get("enabled"), "the receiver was not enabled")
need(writes, "no remote write reached the receiver")
need(all(200 <= w.get("status", 0) < 300 for w in writes), f"refused writes: {writes}")

c = r.get("comparison", {})
need(c.get("mode") == "aggregate", f"mode {c.get('mode')}")
need(c.get("sentTotal", 0) >= 6, f"only {c.get('sentTotal')} invocations were sent")
need(c.get("receivedTotal") == c.get("sentTotal"),
     f"{c.get('receivedTotal')} of {c.get('sentTotal')} invocations arrived")
for row in c.get("rows", []):
    for fig in ("MeanDurationMs", "MeanPostRuntimeMs"):
        sent, got = row.get("sent" + fig), row.get("received" + fig)
        need(sent is None or (got is not None and abs(sent - got) <= 1e-6 * max(1.0, abs(sent))),
             f"bucket {row.get('bucketStart')}: {fig} sent {sent}, received {got}")

if problems:
    print("chroot test: FAILED", file=sys.stderr)
    for p in problems:
        print("  - " + p, file=sys.stderr)
    sys.exit(1)
print(f"chroot test: {c['receivedTotal']:g} of {c['sentTotal']} invocations landed in "
      f"{len(writes)} writes; exit status 0")
PY
