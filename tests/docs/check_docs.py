#!/usr/bin/env python3
"""Checks the user documentation that can silently go wrong.

  check_docs.py --source-dir DIR --work-dir DIR

- docs/dashboard.json: a Grafana dashboard whose every query is valid PromQL
  (promtool), reads only the extension's metrics, and takes them with
  *_over_time (the samples are gauges per bucket: rate() would be wrong);
- docs/metrics.md: every metric and every label the extension writes is
  described, and every query of the cheat sheet is valid PromQL;
- docs/deploy: the YAML (CloudFormation tags allowed), JSON and Terraform (HCL,
  parsed by HashiCorp's parser through npm's @cdktf/hcl2json) files parse;
- docs/*.md, docs/deploy/* and README.md name only ZELKOR_ variables the
  extension reads, and README's configuration table names all of them.

Prints one line per check and "N passed, N failed"; exits 1 on any failure.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

METRICS = {"aws_lambda_invocations", "aws_lambda_duration", "aws_lambda_postruntime_extensions_duration"}
# With ZELKOR_METRICS=extended: counters (cumulative per environment, so rate()
# and increase() apply) and gauges.
EXTENDED_COUNTERS = {"aws_lambda_invocation_outcomes_total", "aws_lambda_cold_starts_total",
                     "aws_lambda_billed_duration_seconds_total", "aws_lambda_duration_seconds_bucket",
                     "aws_lambda_duration_seconds_sum", "aws_lambda_duration_seconds_count",
                     "aws_lambda_init_duration_seconds_sum", "aws_lambda_init_duration_seconds_count",
                     "aws_lambda_restore_duration_seconds_sum", "aws_lambda_restore_duration_seconds_count"}
EXTENDED_GAUGES = {"aws_lambda_max_memory_used_bytes", "aws_lambda_memory_size_bytes"}
# Grafana's variables, as a query would see them.
GRAFANA_VARS = {"$__range": "1h", "$__interval": "1m", "$__rate_interval": "1m", "$function_name": ".*"}

results: list[tuple[bool, str]] = []
SOURCE = Path(".")


def check(ok: bool, what: str) -> bool:
    results.append((ok, what))
    print(("ok    " if ok else "FAIL  ") + what)
    return ok


def substitute(expr: str) -> str:
    for var, value in sorted(GRAFANA_VARS.items(), key=lambda kv: -len(kv[0])):
        expr = expr.replace(var, value)
    return expr


def promtool_check(exprs: dict[str, str], work: Path) -> None:
    """Each expression as a recording rule: promtool parses every one."""
    promtool = shutil.which("promtool")
    if not check(promtool is not None, "promtool is installed (Debian's prometheus package)"):
        return
    for name, expr in exprs.items():
        rules = work / "rules.json"
        # JSON is YAML: no quoting pitfalls for the expression.
        rules.write_text(json.dumps({"groups": [{"name": "docs", "rules": [{"record": "docs:check", "expr": expr}]}]}))
        run = subprocess.run([promtool, "check", "rules", str(rules)], capture_output=True, text=True)
        check(run.returncode == 0, f"valid PromQL: {name}" + ("" if run.returncode == 0 else f"\n{run.stdout}{run.stderr}"))


def metric_names(expr: str) -> set[str]:
    return set(re.findall(r"\baws_lambda_[a-z_]+\b", expr))


def check_query_shape(name: str, expr: str) -> None:
    used = metric_names(expr)
    check(bool(used) and used <= METRICS | EXTENDED_COUNTERS | EXTENDED_GAUGES,
          f"{name}: reads only the extension's metrics ({sorted(used)})")
    derived = re.findall(r"\b(rate|irate|increase|delta|idelta|deriv)\s*\(\s*(\w*)", expr)
    check(all(f in ("rate", "increase") and m in EXTENDED_COUNTERS for f, m in derived),
          f"{name}: rate() and increase() only on counters; no derivative function on per-bucket gauges")
    bare = re.sub(r"\b(rate|increase)\s*\(\s*\w+(\{[^}]*\})?\[[^\]]*\]\s*\)", "", expr)
    bare = re.sub(r"\w+_over_time\s*\(\s*[^\[]*\[[^\]]*\](\s*offset\s+\w+)?\s*\)", "", bare)
    bare = re.sub(r"\b(label_values|absent_over_time)\b", "", bare)
    check(not metric_names(bare), f"{name}: every metric is read through *_over_time over a range")


def check_dashboard(src: Path, work: Path) -> None:
    path = src / "docs" / "dashboard.json"
    try:
        dash = json.loads(path.read_text())
    except (OSError, json.JSONDecodeError) as e:
        check(False, f"dashboard.json parses: {e}")
        return
    check(True, "dashboard.json parses")
    for key in ("title", "uid", "panels", "templating", "schemaVersion"):
        check(key in dash, f"dashboard has {key}")
    # Import asks for a data source only when the dashboard declares it as an
    # input and uses it; __requires names what must be installed.
    inputs = [i for i in dash.get("__inputs", []) if i.get("type") == "datasource" and i.get("pluginId") == "prometheus"]
    check(len(inputs) == 1, "dashboard: __inputs declares one Prometheus data source")
    if inputs:
        check(f"${{{inputs[0].get('name')}}}" in path.read_text(), f"dashboard: the input ${{{inputs[0].get('name')}}} is used")
    required = {(r.get("type"), r.get("id")) for r in dash.get("__requires", [])}
    # A row only groups panels: it needs no plugin and holds no query.
    queried = [p for p in dash.get("panels", []) if p.get("type") != "row"]
    panel_types = {("panel", p.get("type")) for p in queried}
    check({("grafana", "grafana"), ("datasource", "prometheus")} | panel_types <= required,
          "dashboard: __requires names Grafana, the Prometheus data source and every panel type")
    variables = {v.get("name"): v for v in dash.get("templating", {}).get("list", [])}
    check(variables.get("datasource", {}).get("type") == "datasource"
          and variables["datasource"].get("query") == "prometheus", "dashboard: a Prometheus data source variable")
    fn = variables.get("function_name", {})
    query = fn.get("query", {})
    query = query.get("query") if isinstance(query, dict) else query
    check(query == "label_values(aws_lambda_invocations, function_name)",
          "dashboard: function_name variable lists the functions that wrote")
    ids = [p.get("id") for p in dash.get("panels", [])]
    check(len(ids) == len(set(ids)) and all(isinstance(i, int) for i in ids), "dashboard: panel ids unique")
    exprs = {}
    for p in queried:
        title = p.get("title", "?")
        check(all(k in p.get("gridPos", {}) for k in ("x", "y", "w", "h")), f"panel {title!r}: has a position")
        check(p.get("datasource", {}).get("uid") == "${datasource}", f"panel {title!r}: uses the data source variable")
        targets = p.get("targets", [])
        check(bool(targets), f"panel {title!r}: has a query")
        for t in targets:
            expr = t.get("expr", "")
            check(t.get("datasource", {}).get("uid") == "${datasource}", f"panel {title!r}: query uses the variable")
            check('function_name=~"$function_name"' in expr, f"panel {title!r}: filtered by the function variable")
            check_query_shape(f"panel {title!r}", expr)
            exprs[f"panel {title!r}"] = substitute(expr)
    promtool_check(exprs, work)


def check_metrics_doc(src: Path, work: Path) -> None:
    text = (src / "docs" / "metrics.md").read_text()
    for m in sorted(METRICS):
        check(f"`{m}`" in text, f"metrics.md describes {m}")
    settings = (src / "src" / "config" / "settings.h").read_text()
    own = re.search(r"kOwnLabels\[\]\s*=\s*\{(.*?)\};", settings, re.S)
    labels = re.findall(r'"([a-z_]+)"', own.group(1)) if own else []
    check(bool(labels), "the extension's own labels are found in settings.h")
    for label in labels:
        check(f"`{label}`" in text, f"metrics.md describes the label {label}")
    sheet = text.split("## PromQL cheat sheet", 1)[-1].split("\n## ", 1)[0]
    exprs = {}
    for row in sheet.splitlines():
        cells = [c.strip() for c in row.strip().strip("|").split("|")]
        if len(cells) == 2 and cells[1].startswith("`") and cells[0] not in ("question", "---"):
            expr = cells[1].split("`")[1]
            name = f"cheat sheet: {cells[0]}"
            check_query_shape(name, expr)
            exprs[name] = substitute(expr)
    check(len(exprs) >= 8, f"the cheat sheet's queries are found ({len(exprs)})")
    promtool_check(exprs, work)


def _cfn_loader():
    import yaml

    class Loader(yaml.SafeLoader):
        pass

    def tag(loader, suffix, node):
        if isinstance(node, yaml.ScalarNode):
            return {suffix: loader.construct_scalar(node)}
        if isinstance(node, yaml.SequenceNode):
            return {suffix: loader.construct_sequence(node)}
        return {suffix: loader.construct_mapping(node)}

    Loader.add_multi_constructor("!", tag)
    return Loader


def environment_variables(doc) -> list[dict]:
    """Every Environment.Variables / environment.variables mapping in a parsed document."""
    found = []
    if isinstance(doc, dict):
        for k, v in doc.items():
            if k.lower() == "variables" and isinstance(v, dict):
                found.append(v)
            found.extend(environment_variables(v))
    elif isinstance(doc, list):
        for v in doc:
            found.extend(environment_variables(v))
    return found


def hcl_to_json(src: Path, work: Path, files: list[Path]) -> dict | None:
    node, npm = shutil.which("node"), shutil.which("npm")
    if not check(node is not None and npm is not None, "node and npm are installed (scripts/install-deps.sh)"):
        return None
    pkg = src / "tests" / "docs"
    dst = work / "hcl-npm"
    lock = (pkg / "package-lock.json").read_bytes()
    stamp = dst / ".lock-sha256"
    digest = hashlib.sha256(lock).hexdigest()
    if not stamp.exists() or stamp.read_text() != digest:
        dst.mkdir(parents=True, exist_ok=True)
        for f in ("package.json", "package-lock.json", "hcl2json.mjs"):
            shutil.copy(pkg / f, dst / f)
        run = subprocess.run([npm, "ci", "--no-audit", "--no-fund", "--ignore-scripts", "--loglevel=error"],
                             cwd=dst, capture_output=True, text=True)
        if not check(run.returncode == 0, "npm ci of the HCL parser" + ("" if run.returncode == 0 else f"\n{run.stderr}")):
            return None
        stamp.write_text(digest)
    shutil.copy(pkg / "hcl2json.mjs", dst / "hcl2json.mjs")
    run = subprocess.run([node, str(dst / "hcl2json.mjs"), *map(str, files)], capture_output=True, text=True)
    if not check(run.returncode == 0, "Terraform files parse as HCL" + ("" if run.returncode == 0 else f"\n{run.stderr}")):
        return None
    return json.loads(run.stdout)


# The layer zips `make layer` writes, by Lambda's name of the architecture.
LAYER_ZIPS = {"x86_64": "dist/zelkor-extension-x86_64.zip", "arm64": "dist/zelkor-extension-aarch64.zip"}


def handler_file(code_dir: Path, handler: str) -> Path:
    """Where a Python runtime looks for `module.function`."""
    return code_dir / (handler.rsplit(".", 1)[0].replace(".", "/") + ".py")


def check_sam_paths(f: Path, doc: dict) -> None:
    """Every local path the template packages exists (the function's code) or is
    what `make layer` builds (the layers), for both architectures."""
    arches: set[str] = set()
    for name, res in doc.get("Resources", {}).items():
        props = res.get("Properties", {})
        if res.get("Type") == "AWS::Serverless::Function":
            code = props.get("CodeUri")
            ok = isinstance(code, str) and (f.parent / code).is_dir()
            check(ok, f"{f.name}: {name}'s CodeUri {code!r} is a directory shipped beside the template")
            if ok:
                handler = handler_file(f.parent / code, props.get("Handler", ""))
                check(handler.is_file(), f"{f.name}: {name}'s handler {props.get('Handler')!r} is in {handler.relative_to(f.parent)}")
            archs = props.get("Architectures")
            check(archs == [{"Ref": "Architecture"}] and doc.get("Parameters", {}).get("Architecture", {}).get(
                "AllowedValues") == ["x86_64", "arm64"], f"{f.name}: {name}'s architecture is a parameter, x86_64 or arm64")
        if res.get("Type") == "AWS::Serverless::LayerVersion":
            uri = props.get("ContentUri")
            (arch,) = props.get("CompatibleArchitectures", [None])[:1] or [None]
            want = LAYER_ZIPS.get(arch)
            ok = isinstance(uri, str) and want is not None and (f.parent / uri).resolve() == (SOURCE / want).resolve()
            check(ok, f"{f.name}: {name} packages {want} for {arch} ({uri!r})")
            arches.add(arch)
    check(arches == set(LAYER_ZIPS), f"{f.name}: a layer for each architecture ({sorted(a or '?' for a in arches)})")


def check_terraform_paths(f: Path, doc: dict) -> None:
    """The function's code is zipped from a file shipped beside main.tf, and the
    layer zip is what `make layer` builds for the chosen architecture."""
    module = str(f.parent)
    archive = doc.get("data", {}).get("archive_file", {})
    sources = {n: b[0].get("source_file", "") for n, b in archive.items()}
    functions = doc.get("resource", {}).get("aws_lambda_function", {})
    for name, blocks in functions.items():
        fn = blocks[0]
        m = re.fullmatch(r"\$\{data\.archive_file\.(\w+)\.output_path\}", str(fn.get("filename", "")))
        check(m is not None and m.group(1) in sources, f"{f.name}: function {name} is zipped by an archive_file")
        if m and m.group(1) in sources:
            src_file = Path(sources[m.group(1)].replace("${path.module}", module))
            check(src_file.is_file(), f"{f.name}: function {name}'s code {src_file.relative_to(f.parent)} is shipped")
            check(src_file == handler_file(src_file.parent, fn.get("handler", "")),
                  f"{f.name}: function {name}'s handler {fn.get('handler')!r} is in that file")
        check(fn.get("architectures") == ["${var.architecture}"], f"{f.name}: function {name}'s architecture is a variable")
    var = doc.get("variable", {}).get("architecture", [{}])[0]
    cond = json.dumps(var.get("validation", []))
    check(var.get("default") == "x86_64" and "arm64" in cond, f"{f.name}: the architecture variable allows x86_64 and arm64")
    zip_expr = json.dumps(doc.get("locals", []))
    for arch, zip_path in LAYER_ZIPS.items():
        name = Path(zip_path).name.replace("zelkor-extension-", "").replace(".zip", "")
        check("../../dist/zelkor-extension-" in zip_expr and name in zip_expr,
              f"{f.name}: the layer zip for {arch} is {zip_path}")


def check_deploy(src: Path, work: Path, known: set[str]) -> None:
    deploy = src / "docs" / "deploy"
    variables: list[tuple[str, dict]] = []
    yamls = sorted(deploy.glob("*.yaml")) + sorted(deploy.glob("*.yml"))
    jsons = sorted(deploy.glob("*.json"))
    tfs = sorted(deploy.glob("*.tf"))
    check(bool(yamls) and bool(jsons) and bool(tfs), "docs/deploy holds YAML, JSON and Terraform files")
    try:
        loader = _cfn_loader()
    except ImportError:
        check(False, "python3-yaml is installed (scripts/install-deps.sh)")
        loader = None
    import yaml  # noqa: E402  (present when the loader was made)
    for f in yamls if loader else []:
        try:
            doc = yaml.load(f.read_text(), Loader=loader)
            check(isinstance(doc, dict) and "Resources" in doc, f"{f.name} parses as a CloudFormation template")
            variables += [(f.name, v) for v in environment_variables(doc)]
            layers = json.dumps(doc.get("Resources", {}))
            check("LayerVersion" in layers and "Layers" in layers, f"{f.name}: publishes the layer and uses it")
            check_sam_paths(f, doc)
        except yaml.YAMLError as e:
            check(False, f"{f.name} parses: {e}")
    for f in jsons:
        try:
            doc = json.loads(f.read_text())
            check(True, f"{f.name} parses as JSON")
            variables += [(f.name, v) for v in environment_variables(doc)]
        except json.JSONDecodeError as e:
            check(False, f"{f.name} parses: {e}")
    parsed = hcl_to_json(src, work, tfs) or {}
    for f, doc in parsed.items():
        name = Path(f).name
        resources = doc.get("resource", {})
        check("aws_lambda_layer_version" in resources and "aws_lambda_function" in resources,
              f"{name}: declares the layer and a function")
        check_terraform_paths(Path(f), doc)
        variables += [(name, v) for v in environment_variables(doc)]
    check(len(variables) >= 3, "each deployment file sets the extension's variables")
    for name, mapping in variables:
        for var in mapping:
            if var.startswith("ZELKOR_"):
                check(var in known, f"{name}: {var} is a variable the extension reads")
        url = mapping.get("ZELKOR_REMOTE_WRITE_URL")
        check(url is not None, f"{name}: sets ZELKOR_REMOTE_WRITE_URL")


def check_variable_names(src: Path, known: set[str]) -> None:
    files = sorted((src / "docs").glob("*.md")) + sorted((src / "docs" / "deploy").glob("*")) + [src / "README.md"]
    for f in files:
        if f.is_dir():
            continue
        names = set(re.findall(r"\bZELKOR_[A-Z0-9_]+\b", f.read_text()))
        unknown = sorted(names - known)
        check(not unknown, f"{f.relative_to(src)}: names only variables the extension reads {unknown or ''}")
    readme = (src / "README.md").read_text()
    table = readme.split("## Configuration", 1)[-1].split("\n## ", 1)[0]
    missing = sorted(v for v in known if f"`{v}`" not in table)
    check(not missing, f"README's configuration table names every ZELKOR_ variable {missing or ''}")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--source-dir", required=True, type=Path)
    ap.add_argument("--work-dir", required=True, type=Path)
    a = ap.parse_args()
    a.work_dir.mkdir(parents=True, exist_ok=True)
    global SOURCE
    SOURCE = a.source_dir.resolve()
    settings = (a.source_dir / "src" / "config" / "settings.cpp").read_text()
    known = set(re.findall(r'"(ZELKOR_[A-Z0-9_]+)"', settings))
    check(len(known) >= 10, f"the variables the extension reads are found in settings.cpp ({len(known)})")
    check_dashboard(a.source_dir, a.work_dir)
    check_metrics_doc(a.source_dir, a.work_dir)
    check_deploy(a.source_dir, a.work_dir, known)
    check_variable_names(a.source_dir, known)
    failed = sum(1 for ok, _ in results if not ok)
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
