// steady measures extensions in steady state under lambda-sim, side by side:
// for each mode (aggregate, simple) and each extension, one run of N
// invocations with a healthy remote-write receiver, then
//   - the extension's CPU per invocation (its whole-run user+system CPU, from
//     the kernel's account of the ended process, divided by N),
//   - the time each INVOKE held the function: from the INVOKE being handed out
//     until the extension was back in event/next (p50, p99),
//   - the peak RSS of the run.
//
// Then the first export of each extension that exports (-export labels):
// simple mode, two invocations, the second INVOKE carrying the first export;
// its hold, and its CPU as the median whole-run CPU difference between runs
// that export and runs whose reports never arrive (so nothing is exported);
// once trusting the test CA alone, once a bundle of public roots with it, as
// Lambda's Amazon Linux has (lambda-sim's receiver.trust "system").
//
// usage: steady -sim <lambda-sim> -logs <dir> [-n 10000] [-first 10] [-export layer] label=path ...
//
// Internally it also wraps each extension (steady -wrap <file> -- <path>):
// starts it as a child, waits, and writes the child's rusage to <file>.
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"os"
	"os/exec"
	"os/signal"
	"path/filepath"
	"sort"
	"strings"
	"syscall"
	"time"
)

type usage struct {
	CPU    time.Duration
	MaxRSS int64 // kB
}

// wrap runs args[0] with args[1:] (argv[0] as given, so the extension keeps
// its name), passes termination signals on, and records its rusage.
func wrap(out string, args []string) {
	cmd := exec.Command(args[0], args[1:]...)
	cmd.Stdin, cmd.Stdout, cmd.Stderr = os.Stdin, os.Stdout, os.Stderr
	sigs := make(chan os.Signal, 4)
	signal.Notify(sigs, syscall.SIGTERM, syscall.SIGINT)
	if err := cmd.Start(); err != nil {
		fmt.Fprintln(os.Stderr, "steady -wrap:", err)
		os.Exit(2)
	}
	go func() {
		for s := range sigs {
			cmd.Process.Signal(s)
		}
	}()
	cmd.Wait()
	st := cmd.ProcessState
	ru, _ := st.SysUsage().(*syscall.Rusage)
	var rss int64
	if ru != nil {
		rss = ru.Maxrss
	}
	os.WriteFile(out, []byte(fmt.Sprintf("%d %d\n", int64(st.UserTime()+st.SystemTime()), rss)), 0o644)
	os.Exit(st.ExitCode())
}

func readUsage(path string) (usage, error) {
	b, err := os.ReadFile(path)
	if err != nil {
		return usage{}, err
	}
	var ns, rss int64
	if _, err := fmt.Sscan(string(b), &ns, &rss); err != nil {
		return usage{}, err
	}
	return usage{time.Duration(ns), rss}, nil
}

type report struct {
	Invocations []struct {
		InvokeAtMs   float64  `json:"invokeAtMs"`
		ReturnedAtMs *float64 `json:"returnedAtMs"`
	} `json:"invocations"`
	Exit struct {
		Code *int `json:"code"`
	} `json:"exit"`
	Receiver struct {
		Writes []struct {
			Status int `json:"status"`
		} `json:"writes"`
	} `json:"receiver"`
	Notes []string `json:"notes"`
}

type run struct {
	use    usage
	held   []float64 // ms per invocation
	writes int
}

var (
	sim    = flag.String("sim", "", "lambda-sim program")
	logDir = flag.String("logs", os.TempDir(), "folder for scenarios, reports and rusage files")
	n      = flag.Int("n", 10000, "invocations per steady-state run")
	first  = flag.Int("first", 10, "runs of each kind for the first export")
	export = flag.String("export", "", "comma-separated labels whose first export is measured")
	figs   = flag.String("metrics", "", "ZELKOR_METRICS of the steady-state runs (extended: the extended figures too)")
)

// expect is what must land at the receiver for lambda-sim to exit 0: "all"
// for an extension that exports, "any" for a peer that exports nothing.
func scenario(mode, expect, steps string) string {
	return scenarioTrusting(mode, expect, "ca", steps)
}

// trust: lambda-sim's receiver.trust, "ca" (the test CA alone) or "system"
// (a bundle of public roots with it, as Lambda's Amazon Linux has).
func scenarioTrusting(mode, expect, trust, steps string) string {
	env := fmt.Sprintf(`"ZELKOR_EXT_MODE":%q`, mode)
	if *figs != "" {
		env += fmt.Sprintf(`,"ZELKOR_METRICS":%q`, *figs)
	}
	return fmt.Sprintf(`{"description":"steady-state bench","env":{%s},`+
		`"receiver":{"token":"bench-token","expect":%q,"trust":%q},"endWaitMs":5000,"steps":[%s]}`, env, expect, trust,
		steps)
}

func exports(label string) bool {
	for _, l := range strings.Split(*export, ",") {
		if l == label {
			return true
		}
	}
	return false
}

func runSim(label, name, scen string) (run, error) {
	base := filepath.Join(*logDir, label+"-"+name)
	if err := os.WriteFile(base+".scenario.json", []byte(scen), 0o644); err != nil {
		return run{}, err
	}
	os.Remove(base + ".rusage")
	self, _ := os.Executable()
	var path string
	for _, c := range cands {
		if c[0] == label {
			path = c[1]
		}
	}
	cmd := exec.Command(*sim, "--scenario", base+".scenario.json", "--json-out", base+".report.json", "--quiet", "--",
		self, "-wrap", base+".rusage", "--", path)
	logf, err := os.Create(base + ".log")
	if err != nil {
		return run{}, err
	}
	defer logf.Close()
	cmd.Stdout, cmd.Stderr = logf, logf
	if err := cmd.Run(); err != nil {
		return run{}, fmt.Errorf("%s %s: lambda-sim: %v (log: %s)", label, name, err, logf.Name())
	}
	var r report
	b, err := os.ReadFile(base + ".report.json")
	if err == nil {
		err = json.Unmarshal(b, &r)
	}
	if err != nil {
		return run{}, fmt.Errorf("%s %s: report: %v", label, name, err)
	}
	if r.Exit.Code == nil || *r.Exit.Code != 0 {
		return run{}, fmt.Errorf("%s %s: the extension did not exit with 0 (log: %s)", label, name, logf.Name())
	}
	u, err := readUsage(base + ".rusage")
	if err != nil {
		return run{}, fmt.Errorf("%s %s: rusage: %v", label, name, err)
	}
	out := run{use: u}
	for _, inv := range r.Invocations {
		if inv.ReturnedAtMs != nil {
			out.held = append(out.held, *inv.ReturnedAtMs-inv.InvokeAtMs)
		}
	}
	for _, w := range r.Receiver.Writes {
		if w.Status/100 == 2 {
			out.writes++
		}
	}
	return out, nil
}

func quantile(xs []float64, q float64) float64 {
	if len(xs) == 0 {
		return 0
	}
	s := append([]float64(nil), xs...)
	sort.Float64s(s)
	i := int(q*float64(len(s)-1) + 0.5)
	return s[i]
}

var cands [][2]string

func main() {
	if len(os.Args) > 3 && os.Args[1] == "-wrap" && os.Args[3] == "--" {
		wrap(os.Args[2], os.Args[4:])
	}
	flag.Parse()
	for _, a := range flag.Args() {
		label, path, ok := strings.Cut(a, "=")
		if !ok || *sim == "" {
			fmt.Fprintln(os.Stderr, "usage: steady -sim <lambda-sim> [-logs dir] [-n N] [-first N] [-export labels] label=path ...")
			os.Exit(2)
		}
		cands = append(cands, [2]string{label, path})
	}
	fail := func(err error) {
		fmt.Fprintln(os.Stderr, "steady:", err)
		os.Exit(1)
	}

	steps := fmt.Sprintf(`{"op":"waitForNext"},{"op":"invoke","count":%d,"durationMs":[120.5,80,200],`+
		`"runtimeDurationMs":[100,75,150]},{"op":"shutdown"},{"op":"waitExit"}`, *n)
	type row struct {
		label, mode string
		r           run
	}
	var rows []row
	for _, mode := range []string{"AppModeAggregate", "AppModeSimple"} {
		for _, c := range cands {
			r, err := runSim(c[0], "steady-"+mode, scenario(mode, map[bool]string{true: "all", false: "any"}[exports(c[0])], steps))
			if err != nil {
				fail(err)
			}
			rows = append(rows, row{c[0], mode, r})
		}
	}
	fmt.Printf("steady state: %d invocations per run, healthy receiver; CPU of the whole run / invocations\n", *n)
	fmt.Printf("%-10s %-17s %12s %12s %12s %12s %8s\n", "extension", "mode", "CPU/inv us", "held p50 ms",
		"held p99 ms", "peak RSS MB", "writes")
	for _, x := range rows {
		fmt.Printf("%-10s %-17s %12.1f %12.3f %12.3f %12.2f %8d\n", x.label, x.mode,
			float64(x.r.use.CPU)/1e3/float64(*n), quantile(x.r.held, 0.5), quantile(x.r.held, 0.99),
			float64(x.r.use.MaxRSS)/1024, x.r.writes)
	}
	if len(cands) > 1 {
		ref := cands[len(cands)-1][0]
		for _, mode := range []string{"AppModeAggregate", "AppModeSimple"} {
			var refRun run
			for _, x := range rows {
				if x.label == ref && x.mode == mode {
					refRun = x.r
				}
			}
			for _, x := range rows {
				if x.mode == mode && x.label != ref {
					fmt.Printf("ratios to %s, %s: %-10s CPU/inv %.2fx, peak RSS %.2fx\n", ref, mode, x.label,
						float64(x.r.use.CPU)/float64(refRun.use.CPU), float64(x.r.use.MaxRSS)/float64(refRun.use.MaxRSS))
				}
			}
		}
	}

	if *export == "" {
		return
	}
	fmt.Printf("first export: simple mode, 2 invocations, the second INVOKE carries the first export; median of %d runs\n", *first)
	fmt.Printf("trusting the test CA alone (ca), or a bundle of public roots with it as on Lambda (system)\n")
	fmt.Printf("%-10s %-7s %16s %16s %16s %16s\n", "extension", "trust", "export CPU ms", "hold ms", "hold w/o ms", "whole-run CPU ms")
	for _, label := range strings.Split(*export, ",") {
		for _, trust := range []string{"ca", "system"} {
			var withCPU, withoutCPU, hold, holdWithout []float64
			// Only the first invocation's report arrives: one export, at the second INVOKE.
			exporting := `{"op":"waitForNext"},{"op":"invoke"},{"op":"invoke","report":"never"},{"op":"shutdown"},{"op":"waitExit"}`
			silent := `{"op":"waitForNext"},{"op":"invoke","count":2,"report":"never"},{"op":"shutdown"},` +
				`{"op":"waitExit"}`
			for i := 0; i < *first; i++ {
				a, err := runSim(label, "first-export-"+trust, scenarioTrusting("AppModeSimple", "any", trust, exporting))
				if err != nil {
					fail(err)
				}
				b, err := runSim(label, "no-export-"+trust, scenarioTrusting("AppModeSimple", "any", trust, silent))
				if err != nil {
					fail(err)
				}
				if a.writes == 0 || len(a.held) < 2 || len(b.held) < 2 {
					fail(fmt.Errorf("%s: the first-export run did not export (writes %d)", label, a.writes))
				}
				withCPU = append(withCPU, float64(a.use.CPU)/1e6)
				withoutCPU = append(withoutCPU, float64(b.use.CPU)/1e6)
				hold = append(hold, a.held[1])
				holdWithout = append(holdWithout, b.held[1])
			}
			fmt.Printf("%-10s %-7s %16.2f %16.2f %16.2f %16.2f\n", label, trust, quantile(withCPU, 0.5)-quantile(withoutCPU, 0.5),
				quantile(hold, 0.5), quantile(holdWithout, 0.5), quantile(withCPU, 0.5))
		}
	}
}
