"""scripts/bench-targets judged against a stand-in benchmark executable whose repetitions each case sets.

The stand-in lists the benchmarks a case names and answers each run with the case's next set of
figures (the last set repeats): per benchmark either one set of fields for every repetition or a
list with one per repetition. A case may give each executable (a copy of the stand-in under another
name) its own listing and runs, and make them wait for each other. Each executable logs the filter
of each of its runs and refuses a run that is not 21 repetitions in random order.
"""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "bench-targets"
HEADER = "executable\tbenchmark\tbaseline\tquantity\tcomparison\tlimit\tissue\n"

STAND_IN = textwrap.dedent("""\
    #!/usr/bin/env python3
    import json, os, re, sys, time
    me = os.path.basename(sys.argv[0])
    case = json.load(open(os.environ["STAND_IN_CASE"]))
    case = case.get(me, case)
    if "--benchmark_list_tests=true" in sys.argv:
        print("\\n".join(case["listed"]))
        sys.exit(0)
    args = dict(a.split("=", 1) for a in sys.argv[1:] if "=" in a)
    if args.get("--benchmark_repetitions") != "21" or args.get("--benchmark_enable_random_interleaving") != "true":
        sys.exit("not 21 repetitions interleaved")
    if "meet" in case:
        # Answers only when the other executable has run too, without having finished first.
        mark = os.environ["STAND_IN_LOG"] + "-here-"
        open(mark + me, "w").close()
        deadline = time.monotonic() + 5
        while not os.path.exists(mark + case["meet"]) or os.path.exists(mark + case["meet"] + "-alone"):
            if time.monotonic() > deadline or os.path.exists(mark + case["meet"] + "-alone"):
                open(mark + me + "-alone", "w").close()
                sys.exit("ran alone")
            time.sleep(0.01)
    log = os.environ["STAND_IN_LOG"] + "-" + me
    with open(log, "a") as f:
        f.write(args["--benchmark_filter"] + "\\n")
    calls = sum(1 for _ in open(log))
    figures = case["runs"][min(calls, len(case["runs"])) - 1]
    pattern = re.compile(args["--benchmark_filter"])
    runs = []
    for name, fields in figures.items():
        if pattern.search(name):
            for index, one in enumerate(fields if isinstance(fields, list) else [fields] * 21):
                runs.append(dict(name=name, run_name=name, run_type="iteration", repetition_index=index,
                                 time_unit="ns", **one))
            runs.append(dict(name=name + "_median", run_name=name, run_type="aggregate", aggregate_name="median",
                             time_unit="ns", real_time=-1, cpu_time=-1))
    json.dump({"benchmarks": runs[::-1]}, open(args["--benchmark_out"], "w"))
    """)


class BenchTargetsTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = Path(self.folder.name)
        (self.root / "bench").mkdir()
        for name in ("stand_in", "other_stand_in"):
            stand_in = self.root / "bench" / name
            stand_in.write_text(STAND_IN)
            stand_in.chmod(0o755)

    def tearDown(self):
        self.folder.cleanup()

    def run_script(self, rows, listed, runs, *options, case=None):
        table = self.root / "targets.tsv"
        table.write_text("# a comment\n\n" + HEADER + "".join("\t".join(row) + "\n" for row in rows))
        (self.root / "case.json").write_text(json.dumps(case or {"listed": listed, "runs": runs}))
        env = dict(os.environ, STAND_IN_CASE=str(self.root / "case.json"), STAND_IN_LOG=str(self.root / "log"))
        result = subprocess.run([sys.executable, str(SCRIPT), "--no-build", "--build-dir", str(self.root), "--table",
                                 str(table), *options], env=env, capture_output=True, text=True)
        log = self.root / "log-stand_in"
        filters = log.read_text().splitlines() if log.exists() else []
        for written in self.root.glob("log-*"):
            written.unlink()
        return result, filters

    def test_figures_are_judged_against_their_limits_and_a_miss_runs_again_once(self):
        listed = ["BM_A", "BM_A_Baseline", "BM_Fast/iterations:500/manual_time", "BM_Rate/8/4/real_time",
                  "BM_Rate/8/1/real_time"]
        ratio = ["stand_in", "BM_A", "BM_A_Baseline", "real_time", "<=", "2", "ratio"]
        speed = ["stand_in", "BM_Fast", "-", "real_time", "<=", "5us", "time"]
        speed_up = ["stand_in", "BM_Rate/8/4", "BM_Rate/8/1", "items_per_second", ">=", "2", "speed-up"]

        def medians(a, fast_ns, rate):
            return {"BM_A": {"real_time": a, "cpu_time": a}, "BM_A_Baseline": {"real_time": 100, "cpu_time": 100},
                    "BM_Fast/iterations:500/manual_time": {"real_time": fast_ns, "cpu_time": 1},
                    "BM_Rate/8/4/real_time": {"real_time": 1, "cpu_time": 1, "items_per_second": rate},
                    "BM_Rate/8/1/real_time": {"real_time": 1, "cpu_time": 1, "items_per_second": 100}}

        cases = [
            # name, medians per run, exit code, line starts, runs
            ("each exactly at its limit", [medians(200, 5000, 200)], 0, ["met", "met", "met"], 1),
            ("within the limits by little", [medians(199, 4990, 201)], 0, ["met", "met", "met"], 1),
            ("past each limit, twice", [medians(201, 5010, 199)] * 2, 1, ["missed", "missed", "missed"], 4),
            ("past a limit, twice", [medians(201, 4000, 230)] * 2, 1, ["missed", "met", "met"], 2),
            ("misses met on their re-runs", [medians(201, 5010, 199), medians(150, 4000, 230)], 0,
             ["met", "met", "met"], 4),
        ]
        for name, runs, code, starts, count in cases:
            with self.subTest(name):
                result, filters = self.run_script([ratio, speed, speed_up], listed, runs)
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                lines = [line for line in result.stdout.splitlines() if line.startswith(("met", "missed"))]
                self.assertEqual([line.split()[0] for line in lines], starts, result.stdout)
                self.assertEqual(len(filters), count)
                # One process for all pairs first; a re-run names its own pair only.
                self.assertIn("BM_Rate/8/1/real_time", filters[0])
                for again in filters[1:]:
                    self.assertLessEqual(again.count("|"), 1, again)
        self.assertIn("(re-run; first 2.01)", result.stdout)

    def test_the_figure_is_the_median_over_rounds_of_each_sides_best_repetition(self):
        listed = ["BM_A", "BM_A_Baseline", "BM_Rate/4", "BM_Rate/1", "BM_C", "BM_Once/repeats:1"]
        rows = [["stand_in", "BM_A", "BM_A_Baseline", "real_time", "<=", "1.1", "ratio"],
                ["stand_in", "BM_Rate/4", "BM_Rate/1", "items_per_second", ">=", "3", "speed-up"],
                ["stand_in", "BM_C", "-", "ratio", "<=", "1.2", "counter"],
                ["stand_in", "BM_Once", "-", "peakMB", "<=", "100", "one repetition"]]

        def times(values):
            return [{"real_time": v, "cpu_time": v} for v in values]

        def rates(values):
            return [{"real_time": 1, "cpu_time": 1, "items_per_second": v} for v in values]

        def counter(values):
            return [{"real_time": 1, "cpu_time": 1, "ratio": v} for v in values]

        def case(a, base, fast, slow, c):
            return {"BM_A": times(a), "BM_A_Baseline": times(base), "BM_Rate/4": rates(fast),
                    "BM_Rate/1": rates(slow), "BM_C": counter(c),
                    "BM_Once/repeats:1": [{"real_time": 1, "cpu_time": 1, "peakMB": 90}]}

        # Rounds are repetitions 0-2, 3-5, ... Another process's time slice lands on either side,
        # on one repetition of a round or on all three.
        busy = case(a=[105, 300, 250, 105, 105, 400, 300, 200, 105, 150, 160, 155, 170, 200, 180, 105, 999, 105,
                       120, 130, 125],
                    base=[100, 100, 400, 100, 220, 100] + [100] * 15,
                    fast=[400, 100, 400, 400, 130, 400, 400, 400, 90, 100, 400, 100] + [400] * 3 + [400, 120, 400]
                    + [400] * 3,
                    slow=[100] * 3 + [300, 100, 100] + [100] * 15,
                    c=[1.0, 1.2, 1.1, 1.2, 1.0, 1.1] + [1.1] * 3 + [9] * 3 + [1.1] * 9)
        regressed = case(a=[115, 300, 300] * 7, base=[100, 200, 200] * 7, fast=[290, 100, 100] * 7,
                         slow=[100, 50, 50] * 7, c=[1.2, 1.3, 1.25] * 7)
        cases = [
            # name, repetitions per run, exit code, line starts, figures
            ("slow repetitions and rounds on either side", [busy], 0, ["met"] * 4,
             ["1.05 (rounds 1.05-1.7)", "4 (rounds 1.333-4)", "1.1 (rounds 1.1-9)", "90 (1 repetition)"]),
            ("slower in every round, twice", [regressed], 1, ["missed", "missed", "missed", "met"],
             ["1.15 (rounds 1.15-1.15)", "2.9 (rounds 2.9-2.9)", "1.25 (rounds 1.25-1.25)", "90 (1 repetition)"]),
        ]
        for name, runs, code, starts, figures in cases:
            with self.subTest(name):
                result, filters = self.run_script(rows, listed, runs)
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                lines = [line for line in result.stdout.splitlines() if line.startswith(("met", "missed"))]
                self.assertEqual([line.split()[0] for line in lines], starts, result.stdout)
                for line, figure in zip(lines, figures):
                    self.assertIn(f" = {figure}", line)

    def test_executables_run_at_once_and_each_pair_keeps_its_own_figures(self):
        # Both executables name the same benchmarks with other figures: a line takes its own
        # executable's, whichever finishes first.
        def side(a, base, rate):
            return {"BM_A": {"real_time": a, "cpu_time": a}, "BM_A_Baseline": {"real_time": base, "cpu_time": base},
                    "BM_R/4": {"real_time": 1, "cpu_time": 1, "items_per_second": rate}}

        listed = ["BM_A", "BM_A_Baseline", "BM_R/4"]
        rows = [[executable, "BM_A", "BM_A_Baseline", "cpu_time", "<=", "1.5", "ratio"] for executable in
                ("stand_in", "other_stand_in")]
        rows += [[executable, "BM_R/4", "-", "items_per_second", ">=", "10", "rate"] for executable in
                 ("stand_in", "other_stand_in")]
        case = {"stand_in": {"listed": listed, "runs": [side(120, 100, 30)], "meet": "other_stand_in"},
                "other_stand_in": {"listed": listed, "runs": [side(300, 100, 5), side(140, 100, 20)],
                                   "meet": "stand_in"}}
        for parallel, code in ((2, 0), (1, 1)):
            with self.subTest(parallel=parallel):
                result, _ = self.run_script(rows, None, None, "--parallel", str(parallel), case=case)
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                if parallel == 1:
                    # Run one after the other, neither meets the other: every figure is absent.
                    self.assertIn("0 of 4 targets met", result.stdout)
                    continue
                self.assertRegex(result.stdout, r"met +stand_in BM_A / BM_A_Baseline cpu_time = 1.2 ")
                self.assertRegex(result.stdout, r"met +stand_in BM_R/4 items_per_second = 30 ")
                self.assertRegex(result.stdout, r"met +other_stand_in BM_A / BM_A_Baseline cpu_time = 1.4 "
                                                r".*\(re-run; first 3\)")
                self.assertRegex(result.stdout, r"met +other_stand_in BM_R/4 items_per_second = 20 "
                                                r".*\(re-run; first 5\)")
                self.assertIn("4 of 4 targets met, 0 missed", result.stdout)

    def test_counters_and_absent_figures(self):
        listed = ["BM_C", "BM_D"]
        rows = [["stand_in", "BM_C", "-", "linearity", "<=", "1.2", "counter"],
                ["stand_in", "BM_C", "-", "requests", "<=", "0", "none allowed"],
                ["stand_in", "BM_D", "-", "RTF", ">=", "200", "absent counter"]]
        result, _ = self.run_script(rows, listed, [{"BM_C": {"real_time": 1, "cpu_time": 1, "linearity": 1.05,
                                                             "requests": 0}, "BM_D": {"real_time": 1, "cpu_time": 1}}])
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stdout, r"met +stand_in BM_C linearity = 1.05")
        self.assertRegex(result.stdout, r"met +stand_in BM_C requests = 0")
        self.assertRegex(result.stdout, r"missed +stand_in BM_D RTF = no RTF for BM_D")
        self.assertIn("2 of 3 targets met, 1 missed", result.stdout)

    def test_check_finds_benchmarks_the_executables_lack(self):
        rows = [["stand_in", "BM_A", "BM_Gone", "real_time", "<=", "2", "one gone"],
                ["missing_bench", "BM_A", "-", "real_time", "<=", "2ms", "not built"]]
        result, filters = self.run_script(rows, ["BM_A"], [{}], "--check")
        self.assertEqual(result.returncode, 1)
        self.assertIn("stand_in has no benchmark BM_Gone", result.stderr)
        self.assertIn("missing_bench: not built", result.stderr)
        self.assertEqual(filters, [])
        result, _ = self.run_script(rows[:1], ["BM_A", "BM_Gone/real_time"], [{}], "--check")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_malformed_table_is_refused_naming_its_line(self):
        good = ["stand_in", "BM_A", "BM_B", "real_time", "<=", "2", "fine"]
        cases = [
            ("too few columns", good[:6], "7 non-empty tab-separated columns"),
            ("unknown comparison", good[:4] + ["<"] + good[5:], "neither <= nor >="),
            ("a time without its unit", ["stand_in", "BM_A", "-", "real_time", "<=", "5", "x"], "needs a unit"),
            ("a ratio with a unit", good[:5] + ["2ms"] + good[6:], "takes no unit"),
            ("a limit that is no number", good[:5] + ["two"] + good[6:], "is not a number"),
            ("its own baseline", ["stand_in", "BM_A", "BM_A", "real_time", "<=", "2", "x"], "its own baseline"),
        ]
        for name, row, message in cases:
            with self.subTest(name):
                result, _ = self.run_script([good, row], ["BM_A", "BM_B"], [{}], "--check")
                self.assertEqual(result.returncode, 2)
                self.assertIn("line 5", result.stderr)
                self.assertIn(message, result.stderr)


if __name__ == "__main__":
    unittest.main()
