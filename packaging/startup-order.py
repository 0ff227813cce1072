#!/usr/bin/env python3
"""Writes packaging/startup-order.ld: the layer program's code that start-up
and the per-invocation path execute, listed so the link puts it in one
contiguous run at the front of the text.

  packaging/startup-order.py [--program build-layer/x86_64/program/zelkor-extension]
                             [--map <program>.map] [--lambda-sim build/tools/lambda-sim/lambda-sim]
                             [--out packaging/startup-order.ld] [--keep DIR] [--windows]

The program is static and its text is read from the file page by page as it
first runs; the kernel maps the cached pages around each fault (64 KiB), so
every window of text that holds one executed function is resident whole.
Left to the link order, the ~400 KB that start-up runs is spread over most of
the 5 MB of text.

Runs the unstripped layer program under callgrind (instruction-level, no
demangling) through lambda-sim, with a callgrind dump at each next-event
request: what ran before the first one is start-up; then come the
invocations of a short run without exports and 200 invocations in each mode
with exports. Each executed instruction is matched to the input section that
holds it in the link map; the sections are listed in that order (start-up
first; by object and name within each step, so that a new list diffs well),
as `*(.text.<function>)` for per-function sections and
`*<archive>:<member>(<section>)` for objects built without them (glibc,
OpenSSL). OpenSSL's code that only the exports run (the handshake) is left
out: it is most of what they run, once per connection.

What callgrind cannot show is added: its CPU has no AVX-512, so where it ran
glibc's AVX2 string functions or simdjson's haswell kernels, the EVEX and
icelake ones that such a machine picks are listed too; and it hands the
program no vDSO, whose set-up glibc runs at start-up.

A pattern that matches nothing is no error for the linker: a stale list costs
only the grouping of what it misses. Run again after changes that move much
code on start-up's path (--windows prints how many 64 KiB windows of text the
runs touch, to compare before and after).
"""

from __future__ import annotations

import argparse
import bisect
import hashlib
import json
import re
import subprocess
import sys
import tempfile
from collections import Counter
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WINDOW = 64 * 1024
OUTPUT_SECTION = ".text.zx_startup"
# The call that asks for the next event: a callgrind dump before each one
# splits start-up from the invocations.
NEXT_EVENT = "_ZN2zx6lambda12extensionapi18ExtensionApiClient9NextEventERNS_7ContextE"

SCENARIOS = {
    "silent": {
        "env": {"ZELKOR_EXT_MODE": "AppModeSimple"},
        "receiver": {"token": "bench-token", "expect": "any"},
        "endWaitMs": 5000,
        "steps": [{"op": "waitForNext"}, {"op": "invoke", "count": 2, "report": "never"},
                  {"op": "shutdown"}, {"op": "waitExit"}],
    },
}
for mode in ("Simple", "Aggregate"):
    SCENARIOS[mode.lower()] = {
        "listenerPort": 0,
        "env": {"ZELKOR_EXT_MODE": "AppMode" + mode, "ZELKOR_LOG_LEVEL": "info"},
        "receiver": {"expect": "any"},
        "steps": [{"op": "waitForNext"},
                  {"op": "invoke", "count": 200, "runMs": 5, "runtimeDurationMs": 5, "durationMs": 6},
                  {"op": "shutdown", "deadlineMs": 30000, "killAfterMs": 60000}],
    }

# Valgrind hands the program no vDSO: glibc's start-up sets it up (a link
# map for it, a symbol look-up) only outside callgrind.
NATIVE_START_UP = re.compile(r"/libc\.a\((dl-object|dl-lookup|dl-misc|dl-setup_hash)\.o\)$")

# OpenSSL's code for the exports' handshakes: 1.4 MB, run once per
# connection, left where it is.
TLS = re.compile(r"/lib(ssl|crypto)\.a\(")

# Section names that many objects share: qualified by their object.
GENERIC = re.compile(r"^\.text(\.(unlikely|startup|hot|exit|avx|avx2|avx512|evex|evex512|sse2|ssse3|"
                     r"sse4\.1|sse4\.2|atom|rtm|[a-z0-9_]*\.rtm))*$")


class Section:
    __slots__ = ("name", "addr", "size", "file")

    def __init__(self, name: str, addr: int, size: int, file: str):
        self.name, self.addr, self.size, self.file = name, addr, size, file


def read_map(path: Path) -> list[Section]:
    """The input sections of the text (this list's output section included), by address."""
    sections: list[Section] = []
    out = None
    pending = None
    started = False
    entry = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
    for line in path.read_text(errors="replace").splitlines():
        if not started:
            started = line.startswith("Linker script and memory map")
            continue
        if line and not line[0].isspace():
            out = line.split()[0]
            pending = None
            continue
        if out not in (".text", OUTPUT_SECTION):
            continue
        if pending is not None:
            m = entry.match(line)
            if m:
                sections.append(Section(pending, int(m[1], 16), int(m[2], 16), m[3].strip()))
            pending = None
            continue
        if line.startswith(" .") or line.startswith(" __"):
            parts = line.split()
            if len(parts) == 1:
                pending = parts[0]
            elif len(parts) >= 4 and parts[1].startswith("0x"):
                sections.append(Section(parts[0], int(parts[1], 16), int(parts[2], 16), " ".join(parts[3:])))
    sections = [s for s in sections if s.size > 0]
    sections.sort(key=lambda s: s.addr)
    return sections


def executed_addresses(cg_file: Path) -> set[int]:
    """Instruction addresses with a cost in one callgrind dump (--dump-instr=yes)."""
    addrs: set[int] = set()
    last = 0
    for line in cg_file.read_text(errors="replace").splitlines():
        if not line:
            continue
        c = line[0]
        if c == "0" and line.startswith("0x"):
            last = int(line.split(None, 1)[0], 16)
        elif c == "+":
            last += int(line.split(None, 1)[0][1:], 16 if line[1:3] == "0x" else 10)
        elif c == "-":
            last -= int(line.split(None, 1)[0][1:], 16 if line[1:3] == "0x" else 10)
        elif c == "*":
            pass
        else:
            continue
        addrs.add(last)
    return addrs


def profile(program: Path, sim: Path, work: Path, rerun: bool) -> list[set[int]]:
    """Executed addresses per step: start-up first, then each run's invocations."""
    startup: set[int] = set()
    steps: list[set[int]] = []
    # Dumps kept from another build of the program would point elsewhere.
    ident = hashlib.sha256(program.read_bytes()).hexdigest()
    stamp = work / "program.sha256"
    reuse = not rerun and stamp.exists() and stamp.read_text() == ident
    for name, scenario in SCENARIOS.items():
        sc = work / f"{name}.json"
        sc.write_text(json.dumps(scenario))
        out = work / f"cg.{name}"
        if reuse and out.exists():
            cmd = None
        else:
            for old in work.glob(f"cg.{name}*"):
                old.unlink()
            cmd = [str(sim), "--scenario", str(sc), "--quiet", "--private-network", "--",
                   "valgrind", "--tool=callgrind", "--demangle=no", "--dump-instr=yes",
                   f"--dump-before={NEXT_EVENT}", f"--callgrind-out-file={out}", str(program)]
        if cmd:
            run = subprocess.run(cmd, capture_output=True, text=True)
            if run.returncode != 0:
                sys.exit(f"startup-order: {name} run failed ({run.returncode}):\n{run.stdout}{run.stderr}")
        # Parts .1, .2, ... in order, then the final dump (the rest of the run).
        parts = sorted(work.glob(f"cg.{name}.*"), key=lambda p: int(p.suffix[1:]))
        if not parts:
            sys.exit(f"startup-order: {name}: no callgrind dump before {NEXT_EVENT} (renamed?)")
        stamp.write_text(ident)
        dumps = [executed_addresses(p) for p in parts + [out]]
        startup |= dumps[0]
        if name == "silent":
            steps.extend(dumps[1:])
        else:
            steps.append(set().union(*dumps[1:]))
    return [startup] + steps


def file_spec(file: str) -> str:
    def safe(name: str) -> str:
        return re.sub(r"[^A-Za-z0-9_.+-]", "?", name)

    m = re.match(r"^(.*)\(([^()]*)\)$", file)
    if m:
        return f"*{safe(Path(m[1]).name)}:{safe(m[2])}"
    return f"*{safe(Path(file).name)}"


def section_spec(name: str) -> str:
    return re.sub(r"[^A-Za-z0-9_.$]", "?", name)


def siblings(sec: Section, sections: list[Section], by_name: dict[str, list[Section]]) -> list[Section]:
    """What a machine with AVX-512 runs where callgrind ran the AVX2 code."""
    out = []
    if "8simdjson7haswell" in sec.name:
        out += by_name.get(sec.name.replace("8simdjson7haswell", "8simdjson7icelake"), [])
    m = re.match(r"^(.*libc\.a)\(([a-z0-9_]+)-avx2?(-[a-z0-9_-]*)?\.o\)$", sec.file)
    if m and sec.name == ".text.avx":
        for s in sections:
            if s.name == ".text.evex":
                n = re.match(r"^(.*libc\.a)\(([a-z0-9_]+)-evex.*\.o\)$", s.file)
                if n and n[2] == m[2]:
                    out.append(s)
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--program", type=Path, default=ROOT / "build-layer/x86_64/program/zelkor-extension")
    ap.add_argument("--map", type=Path)
    ap.add_argument("--lambda-sim", type=Path, default=ROOT / "build/tools/lambda-sim/lambda-sim")
    ap.add_argument("--out", type=Path, default=ROOT / "packaging/startup-order.ld")
    ap.add_argument("--keep", type=Path,
                    help="keep the callgrind dumps in this folder and reuse those already there")
    ap.add_argument("--windows", action="store_true",
                    help="only print the 64 KiB windows of text each step touches, write nothing")
    args = ap.parse_args()
    mapfile = args.map or args.program.with_suffix(".map")
    sections = read_map(mapfile)
    if not sections:
        sys.exit(f"startup-order: no .text input sections in {mapfile}")
    starts = [s.addr for s in sections]
    by_name: dict[str, list[Section]] = {}
    for s in sections:
        by_name.setdefault(s.name, []).append(s)
    count = Counter(s.name for s in sections)

    if args.keep:
        args.keep.mkdir(parents=True, exist_ok=True)
        steps = profile(args.program.resolve(), args.lambda_sim.resolve(), args.keep, False)
    else:
        with tempfile.TemporaryDirectory(prefix="startup-order.") as tmp:
            steps = profile(args.program.resolve(), args.lambda_sim.resolve(), Path(tmp), True)

    text_lo, text_hi = sections[0].addr, sections[-1].addr + sections[-1].size
    seen_windows: set[int] = set()
    for i, addrs in enumerate(steps):
        text = {a for a in addrs if text_lo <= a < text_hi}
        seen_windows |= {a // WINDOW for a in text}
        label = "start-up" if i == 0 else f"step {i}"
        print(f"{label}: {len({a // WINDOW for a in text})} windows, {len(seen_windows)} so far",
              file=sys.stderr)
    if args.windows:
        return

    order: list[Section] = []
    listed: set[int] = set()
    for n, addrs in enumerate(steps):
        before = len(order)
        hit: set[int] = set()
        for a in addrs:
            i = bisect.bisect_right(starts, a) - 1
            if i >= 0 and a < sections[i].addr + sections[i].size:
                hit.add(i)
        for i in sorted(hit, key=lambda i: (file_spec(sections[i].file), sections[i].name)):
            if n > 0 and TLS.search(sections[i].file):
                continue
            if i not in listed:
                listed.add(i)
                order.append(sections[i])
                order.extend(siblings(sections[i], sections, by_name))
        if n == 0:
            for i, sec in enumerate(sections):
                if NATIVE_START_UP.search(sec.file) and i not in listed:
                    listed.add(i)
                    order.append(sec)
        added = order[before:]
        print(f"step {n}: {len(added)} sections, {sum(s.size for s in added) / 1024:.0f} KiB", file=sys.stderr)

    lines, done = [], set()
    size = 0
    for s in order:
        if count[s.name] > 1 or GENERIC.match(s.name):
            pat = f"{file_spec(s.file)}({section_spec(s.name)})"
        else:
            pat = f"*({section_spec(s.name)})"
        if pat not in done:
            done.add(pat)
            lines.append(f"    {pat}")
            size += s.size
    args.out.write_text(
        "/* Generated by packaging/startup-order.py: the code that start-up and the\n"
        "   per-invocation path run, in one run at the front of the text (see\n"
        "   packaging/CMakeLists.txt). A pattern that matches nothing is harmless. */\n"
        f"SECTIONS\n{{\n  {OUTPUT_SECTION} :\n  {{\n" + "\n".join(lines) + "\n  }\n}\nINSERT BEFORE .text;\n")
    print(f"startup-order: {len(lines)} patterns, {size / 1024:.0f} KiB, written to {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
