// lambdashape measures extensions as a small function meets them: each
// extension runs beside a stand-in function (bench/peers/function, a runtime
// loop burning a fixed CPU time per invocation) in one CPU cgroup limited to a
// share of one core (Lambda gives 1,769 MB one vCPU: 128 MB gets 7.2%, 512 MB
// 28.9%), under lambda-sim with its runtime mode. For every share and program,
// RUNS cold starts of N invocations each, interleaved (every round runs every
// program once per share, in a rotated order), then per program and share:
//   - INIT: wall time from the extension's exec to its first /event/next (the
//     function's INIT waits for it), median of the runs;
//   - the function's duration (INVOKE to the runtime's response) mean and p99,
//     and what the extension adds to both over the run without one;
//   - the hold after the runtime's response until the extension is back in
//     /event/next (post-runtime duration) p50 and p99, and the holds of the
//     first and second invocation after INIT (simple mode exports the first
//     record at the second: its TLS handshake);
//   - the extension's CPU per invocation (its whole run) and peak RSS.
//
// usage: lambdashape -sim <lambda-sim> -wrap <cgwrap> -function <function> -logs <dir>
//
//	[-runs 3] [-n 30] [-shares 7.2,28.9,100] [-cpu-ms 20] label=path[@NAME=value,...] ...
//
// The extensions trust a bundle of public roots with the test CA, as on
// Lambda (lambda-sim's receiver.trust "system"): the first export pays for the
// trust store it reads.
//
// A path "none@..." runs the C floor outside the cgroup (the function alone);
// the label "none" is the baseline of the duration added.
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"os"
	"os/exec"
	"path/filepath"
	"sort"
	"strconv"
	"strings"
)

type program struct {
	label, path string
	env         map[string]string
	outside     bool // the extension stays out of the cgroup (the run without one)
}

type report struct {
	ExecMonotonicMs float64 `json:"execMonotonicMs"`
	Requests        []struct {
		AtMs   float64 `json:"atMs"`
		Method string  `json:"method"`
		Path   string  `json:"path"`
	} `json:"requests"`
	Invocations []struct {
		InvokeAtMs     float64  `json:"invokeAtMs"`
		RuntimeEndAtMs *float64 `json:"runtimeEndAtMs"`
		ReturnedAtMs   *float64 `json:"returnedAtMs"`
	} `json:"invocations"`
	Exit struct {
		Code *int `json:"code"`
	} `json:"exit"`
	Receiver struct {
		Writes []struct {
			Status int `json:"status"`
		} `json:"writes"`
	} `json:"receiver"`
}

type sample struct {
	initMs         float64
	durations      []float64
	holds          []float64
	cpuNs, rssKB   float64
	fnCPUNs        float64
	writes, invocs int
}

var (
	sim      = flag.String("sim", "", "lambda-sim program")
	wrapper  = flag.String("wrap", "", "cgwrap program")
	function = flag.String("function", "", "the stand-in function")
	floor    = flag.String("floor", "", "the C floor, run outside the cgroup for \"none\"")
	logDir   = flag.String("logs", os.TempDir(), "folder for scenarios, reports and usage files")
	runs     = flag.Int("runs", 3, "cold starts per program and share")
	n        = flag.Int("n", 30, "invocations per run")
	sharesF  = flag.String("shares", "7.2,28.9,100", "CPU shares of one core, percent")
	cpuMs    = flag.Float64("cpu-ms", 20, "the function's CPU per invocation, ms")
)

// cgroup is one CPU-limited group, v2 (cpu.max) or v1 (cpu.cfs_quota_us).
type cgroup struct {
	dir  string
	v2   bool
	kind string
}

func newCgroup() (*cgroup, error) {
	name := fmt.Sprintf("zx-lambdashape-%d", os.Getpid())
	if b, err := os.ReadFile("/sys/fs/cgroup/cgroup.controllers"); err == nil && strings.Contains(string(b), "cpu") {
		os.WriteFile("/sys/fs/cgroup/cgroup.subtree_control", []byte("+cpu"), 0o644)
		dir := filepath.Join("/sys/fs/cgroup", name)
		if err := os.Mkdir(dir, 0o755); err != nil {
			return nil, err
		}
		return &cgroup{dir, true, "cgroup v2 cpu.max (period 100 ms)"}, nil
	}
	for _, root := range []string{"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"} {
		if _, err := os.Stat(filepath.Join(root, "cpu.cfs_quota_us")); err == nil {
			dir := filepath.Join(root, name)
			if err := os.Mkdir(dir, 0o755); err != nil {
				return nil, err
			}
			return &cgroup{dir, false, "cgroup v1 cpu.cfs_quota_us (period 100 ms)"}, nil
		}
	}
	return nil, fmt.Errorf("no CPU cgroup controller found (v2 cpu.max or v1 cpu.cfs_quota_us)")
}

func (c *cgroup) limit(percent float64) error {
	quota := int(percent * 1000) // of a 100,000 us period
	if c.v2 {
		return os.WriteFile(filepath.Join(c.dir, "cpu.max"), []byte(fmt.Sprintf("%d 100000", quota)), 0o644)
	}
	if err := os.WriteFile(filepath.Join(c.dir, "cpu.cfs_period_us"), []byte("100000"), 0o644); err != nil {
		return err
	}
	return os.WriteFile(filepath.Join(c.dir, "cpu.cfs_quota_us"), []byte(strconv.Itoa(quota)), 0o644)
}

func (c *cgroup) procs() string { return filepath.Join(c.dir, "cgroup.procs") }

func runOne(cg *cgroup, p program, share float64, round int) (sample, error) {
	base := filepath.Join(*logDir, fmt.Sprintf("shape-%s-%g-%d", p.label, share, round))
	env := fmt.Sprintf(`"FUNCTION_CPU_MS":"%g"`, *cpuMs)
	keys := make([]string, 0, len(p.env))
	for k := range p.env {
		keys = append(keys, k)
	}
	sort.Strings(keys)
	for _, k := range keys {
		env += fmt.Sprintf(`,%q:%q`, k, p.env[k])
	}
	expect := "all"
	if p.outside || filepath.Base(p.path) == "c-extension" {
		expect = "any"
	}
	scen := fmt.Sprintf(`{"description":"Lambda-shaped bench","env":{%s},"receiver":{"token":"bench-token","expect":%q,"trust":"system"},`+
		`"endWaitMs":20000,"steps":[{"op":"waitForNext","timeoutMs":60000},{"op":"invoke","count":%d,"runtime":true,`+
		`"durationMs":[120.5,80,200],"runtimeDurationMs":[100,75,150]},{"op":"shutdown","deadlineMs":20000,"killAfterMs":20000},`+
		`{"op":"waitExit","timeoutMs":30000}]}`, env, expect, *n)
	if err := os.WriteFile(base+".scenario.json", []byte(scen), 0o644); err != nil {
		return sample{}, err
	}
	os.Remove(base + ".usage")
	extGroup := cg.procs()
	if p.outside {
		extGroup = "-"
	}
	cmd := exec.Command(*sim, "--scenario", base+".scenario.json", "--json-out", base+".report.json", "--quiet",
		"--private-network", "--", *wrapper, cg.procs(), extGroup, base+".usage", *function, "--", p.path)
	logf, err := os.Create(base + ".log")
	if err != nil {
		return sample{}, err
	}
	defer logf.Close()
	cmd.Stdout, cmd.Stderr = logf, logf
	if err := cmd.Run(); err != nil {
		return sample{}, fmt.Errorf("%s at %g%%: lambda-sim: %v (log: %s)", p.label, share, err, logf.Name())
	}
	var r report
	b, err := os.ReadFile(base + ".report.json")
	if err == nil {
		err = json.Unmarshal(b, &r)
	}
	if err != nil {
		return sample{}, fmt.Errorf("%s: report: %v", p.label, err)
	}
	if r.Exit.Code == nil || *r.Exit.Code != 0 {
		return sample{}, fmt.Errorf("%s at %g%%: the extension did not exit with 0 (log: %s)", p.label, share, logf.Name())
	}
	u, err := os.ReadFile(base + ".usage")
	if err != nil {
		return sample{}, err
	}
	var cpuNs, rss, execMs, fnNs float64
	if _, err := fmt.Sscan(string(u), &cpuNs, &rss, &execMs, &fnNs); err != nil {
		return sample{}, fmt.Errorf("%s: usage: %v", p.label, err)
	}
	s := sample{cpuNs: cpuNs, rssKB: rss, fnCPUNs: fnNs, invocs: len(r.Invocations)}
	for _, q := range r.Requests {
		if q.Method == "GET" && strings.HasPrefix(q.Path, "/2020-01-01/extension/event/next") {
			s.initMs = q.AtMs - (execMs - r.ExecMonotonicMs)
			break
		}
	}
	for _, inv := range r.Invocations {
		if inv.RuntimeEndAtMs == nil || inv.ReturnedAtMs == nil {
			continue
		}
		s.durations = append(s.durations, *inv.RuntimeEndAtMs-inv.InvokeAtMs)
		hold := *inv.ReturnedAtMs - *inv.RuntimeEndAtMs
		if hold < 0 {
			hold = 0 // back in /event/next before the function was done
		}
		s.holds = append(s.holds, hold)
	}
	for _, w := range r.Receiver.Writes {
		if w.Status/100 == 2 {
			s.writes++
		}
	}
	return s, nil
}

func quantile(xs []float64, q float64) float64 {
	if len(xs) == 0 {
		return 0
	}
	s := append([]float64(nil), xs...)
	sort.Float64s(s)
	return s[int(q*float64(len(s)-1)+0.5)]
}

func mean(xs []float64) float64 {
	t := 0.0
	for _, x := range xs {
		t += x
	}
	if len(xs) == 0 {
		return 0
	}
	return t / float64(len(xs))
}

type row struct {
	inits, durs, holds, first, second []float64
	cpuPerInvUs, rssMB                []float64
	writes                            int
}

func main() {
	flag.Parse()
	var progs []program
	for _, a := range flag.Args() {
		label, rest, ok := strings.Cut(a, "=")
		if !ok || *sim == "" || *wrapper == "" || *function == "" {
			fmt.Fprintln(os.Stderr, "usage: lambdashape -sim <lambda-sim> -wrap <cgwrap> -function <function> [-floor <c floor>] [-logs dir] [-runs N] [-n N] [-shares list] [-cpu-ms ms] label=path[@NAME=value,...] ...")
			os.Exit(2)
		}
		path, envs, _ := strings.Cut(rest, "@")
		p := program{label: label, path: path, env: map[string]string{}}
		if path == "none" {
			p.path, p.outside = *floor, true
		}
		for _, kv := range strings.Split(envs, ",") {
			if k, v, ok := strings.Cut(kv, "="); ok {
				p.env[k] = v
			}
		}
		progs = append(progs, p)
	}
	var shares []float64
	for _, s := range strings.Split(*sharesF, ",") {
		v, err := strconv.ParseFloat(s, 64)
		if err != nil || v <= 0 || v > 100 {
			fmt.Fprintln(os.Stderr, "lambdashape: bad share", s)
			os.Exit(2)
		}
		shares = append(shares, v)
	}
	cg, err := newCgroup()
	if err != nil {
		fmt.Fprintln(os.Stderr, "lambdashape:", err)
		os.Exit(1)
	}
	defer os.Remove(cg.dir)
	fail := func(err error) {
		os.Remove(cg.dir)
		fmt.Fprintln(os.Stderr, "lambdashape:", err)
		os.Exit(1)
	}

	rows := map[string]*row{}
	key := func(label string, share float64) string { return fmt.Sprintf("%s@%g", label, share) }
	for round := 0; round < *runs; round++ {
		for _, share := range shares {
			if err := cg.limit(share); err != nil {
				fail(err)
			}
			for i := range progs {
				p := progs[(i+round)%len(progs)]
				s, err := runOne(cg, p, share, round)
				if err != nil {
					fail(err)
				}
				r := rows[key(p.label, share)]
				if r == nil {
					r = &row{}
					rows[key(p.label, share)] = r
				}
				r.inits = append(r.inits, s.initMs)
				r.durs = append(r.durs, s.durations...)
				r.holds = append(r.holds, s.holds...)
				if len(s.holds) > 1 {
					r.first = append(r.first, s.holds[0])
					r.second = append(r.second, s.holds[1])
				}
				r.cpuPerInvUs = append(r.cpuPerInvUs, s.cpuNs/1e3/float64(*n))
				r.rssMB = append(r.rssMB, s.rssKB/1024)
				r.writes += s.writes
			}
		}
	}

	fmt.Printf("Lambda-shaped: extension and function (%g ms of CPU per invocation) in one %s;\n", *cpuMs, cg.kind)
	fmt.Printf("%d interleaved cold starts x %d invocations per program and share; INIT median; hold#1/#2 medians\n", *runs, *n)
	fmt.Printf("%-6s %-16s %8s %9s %9s %8s %8s %8s %8s %7s %7s %8s %7s %6s\n", "share", "program", "INIT ms",
		"dur mean", "dur p99", "+mean", "+p99", "hold p50", "hold p99", "hold#1", "hold#2", "CPU/inv", "RSS MB", "writes")
	for _, share := range shares {
		base := rows[key("none", share)]
		for _, p := range progs {
			r := rows[key(p.label, share)]
			initText := fmt.Sprintf("%8.1f", quantile(r.inits, 0.5))
			if p.outside {
				initText = fmt.Sprintf("%8s", "-")
			}
			added := func(q func([]float64) float64) string {
				if base == nil || p.label == "none" {
					return fmt.Sprintf("%8s", "-")
				}
				return fmt.Sprintf("%+7.1f%%", (q(r.durs)/q(base.durs)-1)*100)
			}
			p99 := func(xs []float64) float64 { return quantile(xs, 0.99) }
			fmt.Printf("%5g%% %-16s %s %9.1f %9.1f %s %s %8.2f %8.2f %7.2f %7.2f %8.0f %7.2f %6d\n", share, p.label,
				initText, mean(r.durs), p99(r.durs), added(mean), added(p99), quantile(r.holds, 0.5),
				quantile(r.holds, 0.99), quantile(r.first, 0.5), quantile(r.second, 0.5),
				quantile(r.cpuPerInvUs, 0.5), quantile(r.rssMB, 0.5), r.writes)
		}
	}
	// Ratios of the INIT medians, to the C floor and to the Go peer in the same
	// mode (its aggregate row where it has none of that mode).
	for _, share := range shares {
		cf := rows[key("cfloor", share)]
		for _, p := range progs {
			if !strings.HasPrefix(p.label, "layer") {
				continue
			}
			r := rows[key(p.label, share)]
			mode := strings.TrimPrefix(p.label, "layer-")
			g := rows[key("go-"+mode, share)]
			if g == nil {
				g = rows[key("go-aggregate", share)]
			}
			line := fmt.Sprintf("INIT ratios at %g%%: %-16s", share, p.label)
			if cf != nil {
				line += fmt.Sprintf(" %.2fx the C floor", quantile(r.inits, 0.5)/quantile(cf.inits, 0.5))
			}
			if g != nil {
				line += fmt.Sprintf(", %.2fx the Go peer", quantile(r.inits, 0.5)/quantile(g.inits, 0.5))
			}
			fmt.Println(line)
		}
	}
}
