#!/usr/bin/python3
"""Writes bench/REPORT.md and bench/writers.png from the raw outputs of scripts/bench.

  make_report.py --work DIR --root REPO --report FILE --plot FILE

DIR holds NAME.txt (and NAME.txt.status) for every benchmark program that ran, capture.csv
from bench_capture, and pipeline/ with throughput.csv, latency.csv, cpu.csv and failures.txt
from pipeline_bench.py. Missing pieces are reported as missing, never filled in.
"""

import sys
sys.dont_write_bytecode = True  # no __pycache__ beside the scripts in the shared tree

import argparse  # noqa: E402
import csv  # noqa: E402
import datetime  # noqa: E402
import math  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import benchlib  # noqa: E402  (machine description shared with the other reports)

PIPE_LABEL = {
    "rsyslog": "rsyslog (imfile -> omfwd TCP -> imtcp -> omfile)",
    "tidefs-batch": "tidefs pipeline, TRANSLINECNT 100 / TRANSTIMEUP 1",
    "tidefs-line": "tidefs pipeline, TRANSLINECNT 0 / TRANSTIMEUP 0",
    "tidefs-batch-curve": "tidefs pipeline with CURVE, TRANSLINECNT 100 / TRANSTIMEUP 1",
    "tidefs-line-curve": "tidefs pipeline with CURVE, TRANSLINECNT 0 / TRANSTIMEUP 0",
    "tidefs-local": "tidefs client alone (TRUNS NO, local OUTPUTFILE)",
    "floor": "FUSE floor, one shared file (writes only)",
    "floor-own": "FUSE floor, a file per writer (writes only)",
}
PIPE_ORDER = ["tidefs-batch", "tidefs-line", "tidefs-batch-curve", "tidefs-line-curve", "rsyslog",
              "tidefs-local", "floor", "floor-own"]
CAPTURE_LABEL = {"tidefs": "tidefs capture", "floor": "FUSE floor", "plain": "plain file"}
GOAL_RATIO = 2.0
GOAL_P99_US = 10000.0
GOAL_CURVE_SHARE = 0.85   # CURVE's lines per second as a share of plain TCP's


def read_csv(path):
    if not os.path.exists(path):
        return None
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def read_text(path):
    """The file's text without terminal colour sequences, or None when it is missing."""
    if not os.path.exists(path):
        return None
    with open(path, errors="replace") as f:
        return re.sub(r"\x1b\[[0-9;]*m", "", f.read())


def run_info(work):
    """started, finished and commit written by scripts/bench into run.env, where present."""
    info = {}
    text = read_text(os.path.join(work, "run.env")) or ""
    for line in text.splitlines():
        k, _, v = line.partition("=")
        info[k.strip()] = v.strip()
    return info


def rsyslog_version():
    try:
        return subprocess.run(["/usr/sbin/rsyslogd", "-v"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True).stdout.strip()
    except OSError:
        return ""


def machine(root, work):
    rsys = rsyslog_version().splitlines()
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    run = run_info(work)
    started, finished = run.get("started"), run.get("finished", now)
    return benchlib.machine_rows() + [
        ("rsyslog", rsys[0].replace(" compiled with:", "").replace("  ", " ") if rsys else "not found"),
        ("date", "%s to %s" % (started, finished) if started else finished),
        ("commit the tree was built from", run.get("commit") or benchlib.tree_commit(root)),
    ]


class Point:
    """Median of the runs of one (system, lines per write, writers)."""

    def __init__(self, rows):
        self.rate = statistics.median(float(r["lines_per_sec"]) for r in rows)
        self.rates = [float(r["lines_per_sec"]) for r in rows]
        self.counted = all(int(r["lines_received"]) >= 0 for r in rows)
        self.lost = sum(int(r["lines_lost"]) for r in rows) if self.counted else 0
        self.dups = sum(int(r["duplicates"]) for r in rows) if self.counted else 0
        self.sent = sum(int(r["lines_sent"]) for r in rows)
        self.runs = len(rows)


def pipeline_summary(rows):
    """{(system, lines per write, writers): Point}"""
    groups = {}
    for r in rows:
        groups.setdefault((r["system"], int(r["lines_per_write"]), int(r["writers"])), []).append(r)
    return {k: Point(rs) for k, rs in groups.items()}


def fmt_rate(x):
    return "{:,.0f}".format(x)


PLOT_SERIES = [
    # (label, source, key, line style): capture rows from bench_capture, pipeline rows from
    # the pipeline comparison
    ("tidefs capture (bench\\_capture)", "capture", "tidefs", "lt 1 dt 2 pt 6"),
    ("FUSE floor (bench\\_capture)", "capture", "floor", "lt 2 dt 2 pt 6"),
    ("plain file (bench\\_capture)", "capture", "plain", "lt 3 dt 2 pt 6"),
    ("tidefs pipeline, TRANSLINECNT 100", "pipeline", "tidefs-batch", "lt 4 pt 7"),
    ("tidefs pipeline, TRANSLINECNT 0", "pipeline", "tidefs-line", "lt 6 pt 7"),
    ("rsyslog pipeline", "pipeline", "rsyslog", "lt 7 pt 5"),
    ("FUSE floor, a file per writer (pipeline run)", "pipeline", "floor-own", "lt 2 dt 3 pt 4"),
]


def plot(path, capture, summary, work):
    panels = []
    for lpw in (1, 40):
        series = []
        for label, source, key, style in PLOT_SERIES:
            if source == "capture":
                pts = sorted((int(r["writers"]), float(r["lines_per_sec"])) for r in capture or []
                             if r["target"] == key and int(r["lines_per_write"]) == lpw)
            else:
                pts = sorted((w, v.rate) for (sy, l, w), v in summary.items()
                             if sy == key and l == lpw)
            series.append((label, style, pts))
        if any(pts for _, _, pts in series):
            panels.append((lpw, series))
    if not panels:
        return False
    values = [v for _, series in panels for _, _, pts in series for _, v in pts if v > 0]
    wmax = max(w for _, series in panels for _, _, pts in series for w, _ in pts)
    script = ["set terminal pngcairo size 1400,720 font 'sans,10'" if gnuplot_has("pngcairo")
              else "set terminal png size 1400,720",
              "set output '%s'" % path,
              "set multiplot layout 1,%d title 'Lines per second against the number of writer "
              "processes (100-byte lines; one run, median of its repeats)'" % len(panels),
              "set xlabel 'writer processes'", "set ylabel 'lines per second'",
              "set logscale x 2", "set logscale y 10", "set xtics (1,2,4,8,16)",
              "set grid", "set key below font ',9' maxrows 3 width 2",
              "set xrange [0.8:%f]" % (wmax * 1.25)]
    ticks, decade = [], 10 ** int(math.floor(math.log10(min(values))))
    while decade <= max(values) * 10:
        for m in (1, 2, 5):
            if min(values) / 2 <= m * decade <= max(values) * 2:
                ticks.append(m * decade)
        decade *= 10
    script.append("set ytics (%s)" % ", ".join("'%s' %d" % (short(t), t) for t in ticks))
    script.append("set yrange [%f:%f]" % (min(values) / 1.6, max(values) * 1.6))
    n = 0
    for lpw, series in panels:
        plots = []
        for label, style, pts in series:
            if not pts:
                continue
            block = "$d%d" % n
            n += 1
            script.append("%s << EOD" % block)
            script.extend("%d %f" % p for p in pts)
            script.append("EOD")
            plots.append("%s using 1:2 with linespoints lw 2 %s title '%s'" % (block, style, label))
        script.append("set title '%d line%s per write(2)'" % (lpw, "" if lpw == 1 else "s"))
        script.append("plot " + ", ".join(plots))
    script.append("unset multiplot")
    gp = os.path.join(work, "writers.gp")
    with open(gp, "w") as f:
        f.write("\n".join(script) + "\n")
    r = subprocess.run(["gnuplot", gp], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        print("make_report: gnuplot failed: " + r.stdout)
        return False
    return True


def short(n):
    for div, suffix in ((1000000, "M"), (1000, "k")):
        if n >= div:
            return "%g%s" % (n / div, suffix)
    return "%g" % n


def gnuplot_has(term):
    r = subprocess.run(["gnuplot", "-e", "set terminal"], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    return term in r.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--report", required=True)
    ap.add_argument("--plot", required=True)
    a = ap.parse_args()
    pdir = os.path.join(a.work, "pipeline")
    tput = read_csv(os.path.join(pdir, "throughput.csv")) or []
    lat = read_csv(os.path.join(pdir, "latency.csv")) or []
    cpu = read_csv(os.path.join(pdir, "cpu.csv")) or []
    failures = (read_text(os.path.join(pdir, "failures.txt")) or "").strip()
    capture = read_csv(os.path.join(a.work, "capture.csv"))
    summary = pipeline_summary(tput)
    writers = sorted({w for (_, _, w) in summary})
    lpws = sorted({l for (_, l, _) in summary})
    repeats = max((p.runs for p in summary.values()), default=0)

    def measured(lpw):
        """(system, its points by writer count, None where not measured) for every system
        with a figure at LPW lines per write, in the order of the tables."""
        for sy in PIPE_ORDER:
            points = [summary.get((sy, lpw, w)) for w in writers]
            if any(points):
                yield sy, points

    def ratio_cells(top, bottom, lpw):
        """TOP's lines/s over BOTTOM's for every writer count, "-" where one is missing."""
        cells = []
        for w in writers:
            t, b = summary.get((top, lpw, w)), summary.get((bottom, lpw, w))
            cells.append("%.2f" % (t.rate / b.rate) if t and b and b.rate else "-")
        return cells

    md = []
    add = md.append
    add("# Benchmark report")
    add("")
    add("Written by `scripts/bench` from one run of every benchmark under bench/ on the machine "
        "below; the figures of a table were measured side by side in that run. Absolute "
        "figures belong to this machine; the ratios are what the goals are about.")
    add("")
    add("## Machine")
    add("")
    md.extend(benchlib.table(machine(a.root, a.work)))
    loads = [float(r["load_average"]) for r in tput if r.get("load_average")]
    if loads:
        add("| load average during the pipeline runs | %.1f to %.1f (other work on the machine "
            "shares its cores) |" % (min(loads), max(loads)))
    add("")

    # Reports that runs of their own write beside this one; linked whenever they are there.
    others = [
        ("fault/FAULTS.md", "The fault table (kills, stops, cuts, a full disk) with a long "
         "stream; `scripts/bench fault`"),
        ("fleet/FLEET.md", "Scale-out (1, 4 and 16 sending hosts and 3 receiving hosts in "
         "network namespaces, one receiver killed mid-stream); `scripts/bench fleet`"),
        ("fuseuring/URING.md", "FUSE over io_uring (a no-op file system served over the "
         "kernel's io_uring interface, its per-write cost against the libfuse floor); "
         "`scripts/bench uring`"),
        ("wire/WIRE.md", "Bytes on the wire and lines per second over a capped link, with and "
         "without compression; `scripts/bench wire`"),
        ("memory/MEMORY.md", "Memory of every process with 1000 open files, a full spool and a "
         "long stream; `scripts/bench memory`"),
    ]
    bench_dir = os.path.dirname(os.path.abspath(a.report))
    for rel, what in others:
        if os.path.exists(os.path.join(bench_dir, rel)):
            add("%s: [%s](%s)." % (what, rel, rel))
            add("")

    # ---- goals
    add("## Goals")
    add("")
    add("| goal | measured | met |")
    add("|---|---|---|")
    for system in ("tidefs-batch", "tidefs-line"):
        for lpw in lpws:
            ratios = []
            for w in writers:
                mine, peer = summary.get((system, lpw, w)), summary.get(("rsyslog", lpw, w))
                if mine and peer and peer.rate > 0:
                    ratios.append((w, mine.rate / peer.rate))
            if ratios:
                worst = min(r for _, r in ratios)
                add("| %s, %d line%s per write: lines/s at least %.0f x rsyslog's | %s | %s |" % (
                    PIPE_LABEL[system], lpw, "" if lpw == 1 else "s", GOAL_RATIO,
                    ", ".join("%d w: %.2f x" % (w, r) for w, r in ratios),
                    "yes" if worst >= GOAL_RATIO else "**no**"))
        pts = [v for (sy, _, _), v in summary.items() if sy == system]
        if pts:
            lost = sum(v.lost for v in pts)
            dups = sum(v.dups for v in pts)
            add("| %s: no line lost | %d of %d lost, %d duplicates | %s |" % (
                PIPE_LABEL[system], lost, sum(v.sent for v in pts), dups,
                "yes" if lost == 0 else "**no**"))
    for system in ("tidefs-batch", "tidefs-line"):
        for lpw in lpws:
            shares = []
            for w in writers:
                plain, curve = summary.get((system, lpw, w)), summary.get((system + "-curve", lpw, w))
                if plain and curve and plain.rate > 0:
                    shares.append((w, curve.rate / plain.rate))
            if shares:
                worst = min(q for _, q in shares)
                add("| %s, %d line%s per write: with CURVE at least %.2f of plain TCP's lines/s "
                    "| %s | %s |" % (
                        PIPE_LABEL[system], lpw, "" if lpw == 1 else "s", GOAL_CURVE_SHARE,
                        ", ".join("%d w: %.2f" % (w, q) for w, q in shares),
                        "yes" if worst >= GOAL_CURVE_SHARE else "**no**"))
    for r in lat:
        if r["system"] == "tidefs-line":
            p99 = float(r["p99_us"])
            add("| write-to-server-file latency at TRANSLINECNT 0: p99 under 10 ms | "
                "median %.2f ms, p99 %.2f ms, %s of %s lines lost | %s |" % (
                    float(r["median_us"]) / 1e3, p99 / 1e3, r["lines_lost"], r["lines_sent"],
                    "yes" if p99 < GOAL_P99_US and int(r["lines_lost"]) == 0 else "**no**"))
    if capture:
        for w in sorted({int(r["writers"]) for r in capture}):
            for lpw in sorted({int(r["lines_per_write"]) for r in capture}):
                d = {r["target"]: float(r["seconds"]) for r in capture
                     if int(r["writers"]) == w and int(r["lines_per_write"]) == lpw}
                if "tidefs" in d and "floor" in d and d["floor"] > 0:
                    q = d["tidefs"] / d["floor"]
                    add("| capture (`bench_capture`), %d writer(s), %d line(s) per write: tidefs "
                        "time / floor time at most 1.25 | %.2f | %s |" % (
                            w, lpw, q, "yes" if q <= 1.25 else "**no**"))
    if not summary:
        add("| whole pipeline | not measured (see failures below) | **no** |")
    add("")
    if failures:
        add("Failures during the pipeline run:")
        add("")
        add("```")
        add(failures)
        add("```")
        add("")

    # ---- pipeline throughput
    add("## Whole pipeline: lines per second, end to end")
    add("")
    def lines_of(lpw):
        sent = [int(r["lines_sent"]) for r in tput if int(r["lines_per_write"]) == lpw]
        return "{:,}".format(int(statistics.median(sent))) if sent else "N"
    add("N writer processes (started together) share %s numbered 100-byte lines, which they "
        "append to one file, 1 line per write(2) (a line-buffered logger), or %s lines 40 per "
        "write(2) (4000 bytes, a stdio-buffered one). The clock runs from the first write to "
        "the arrival of the last line in the far end's file, which a follower reads as it "
        "grows (inotify). A line is lost when it never arrives (the wait ends 20 s after the "
        "writers ended without progress). Each figure is the median of %d runs; the systems "
        "are all started first and measured in turn, the order rotating from run to run, so "
        "that they share the machine's state." % (lines_of(1), lines_of(40), repeats))
    add("")
    add("- tidefs pipeline: writers -> tidefs mount (file rule, TRUNS YES) -> store "
        "transaction -> qryrelay -> corvex SLAVE -> corvex SERVER (TCP on loopback) -> "
        "tidefssvr -> FILE_UNIFY file.")
    add("- rsyslog: writers -> plain file -> rsyslogd #1 (imfile, inotify mode) -> omfwd TCP "
        "-> rsyslogd #2 (imtcp) -> omfile, default queues.")
    add("- For finding where the time goes, in the same rotation: the tidefs client alone "
        "(lines to its local OUTPUTFILE, nothing transferred) and the no-op FUSE file system "
        "of bench/fusefloor (writes only timed, all writers in one file, or a file each).")
    add("")
    for lpw in lpws:
        add("### %d line%s per write" % (lpw, "" if lpw == 1 else "s"))
        add("")
        add("| system | " + " | ".join("%d writer%s" % (w, "" if w == 1 else "s") for w in writers) + " |")
        add("|---|" + "---:|" * len(writers))
        for sy, points in measured(lpw):
            cells = []
            for v in points:
                if not v:
                    cells.append("-")
                    continue
                cell = fmt_rate(v.rate)
                if v.lost:
                    cell += " (**%d lost**)" % v.lost
                if v.dups:
                    cell += " (%d dup)" % v.dups
                cells.append(cell)
            add("| %s | %s |" % (PIPE_LABEL[sy], " | ".join(cells)))
        for sy in ("tidefs-batch", "tidefs-line"):
            cells = ratio_cells(sy, "rsyslog", lpw)
            if any(c != "-" for c in cells):
                add("| ratio %s / rsyslog | %s |" % (sy, " | ".join(cells)))
        for sy in ("tidefs-batch", "tidefs-line"):
            cells = ratio_cells(sy + "-curve", sy, lpw)
            if any(c != "-" for c in cells):
                add("| ratio %s with CURVE / plain | %s |" % (sy, " | ".join(cells)))
        add("")
    if summary:
        add("<details><summary>Spread of the runs (lowest to highest lines/s of the %d runs "
            "behind each median)</summary>" % repeats)
        add("")
        add("| system | lines/write | " + " | ".join("%d w" % w for w in writers) + " |")
        add("|---|---:|" + "---:|" * len(writers))
        for lpw in lpws:
            for sy, points in measured(lpw):
                cells = ["%s to %s" % (fmt_rate(min(v.rates)), fmt_rate(max(v.rates))) if v
                         else "-" for v in points]
                add("| %s | %d | %s |" % (sy, lpw, " | ".join(cells)))
        add("</details>")
        add("")
        add("![lines per second against writers](writers.png)")
        add("")

    # ---- latency
    add("## Write-to-server-file latency")
    add("")
    add("One writer writes a line stamped with the monotonic clock every %s into the same "
        "file as above; a follower in the same process, woken by inotify on the far end's "
        "file, takes the clock when it has read the line. tidefs at TRANSLINECNT 0, "
        "TRANSTIMEUP 0." % ("5 ms (200 lines/s)"))
    add("")
    if lat:
        add("| system | lines | lost | median | p90 | p99 | max | follower woken by |")
        add("|---|---:|---:|---:|---:|---:|---:|---|")
        for r in lat:
            add("| %s | %s | %s | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %s |" % (
                PIPE_LABEL.get(r["system"], r["system"]), r["lines_sent"], r["lines_lost"],
                float(r["median_us"]) / 1e3, float(r["p90_us"]) / 1e3,
                float(r["p99_us"]) / 1e3, float(r["max_us"]) / 1e3,
                {"poll": "polling every 0.2 ms (no inotify instance left)"}.get(
                    r.get("follower") or "inotify", r.get("follower") or "inotify")))
    else:
        add("Not measured.")
    add("")

    # ---- cpu
    add("## Where the time goes: CPU time of each process during the runs")
    add("")
    add("CPU time (user + system, from /proc) that each started process used during the first "
        "run of each point, as a share of the run's wall time (100 % = one core busy all the "
        "run), with its busiest thread in brackets. `writers` is the benchmark's own writer "
        "processes and follower (their write(2) calls, and the kernel's FUSE work done on "
        "their account). A system whose processes all stay well under 100 % is waiting, not "
        "computing.")
    add("")
    if cpu:
        groups = {}
        for r in cpu:
            if r["repeat"] != "0":
                continue
            groups.setdefault((r["system"], int(r["lines_per_write"]), int(r["writers"])), []).append(r)
        add("| system | lines/write | writers | wall s | CPU by process |")
        add("|---|---:|---:|---:|---|")
        for sy in PIPE_ORDER:
            for key in sorted(k for k in groups if k[0] == sy):
                rows = groups[key]
                e2e = float(rows[0]["e2e_seconds"]) or 1.0
                cells = []
                for r in rows:
                    name = "writers" if r["process"] == "writers+follower" else r["process"]
                    cell = "%s %.0f %%" % (name, 100 * float(r["cpu_seconds"]) / e2e)
                    if r["busiest_thread"]:
                        cell += " (%s %.0f %%)" % (r["busiest_thread"],
                                                  100 * float(r["busiest_thread_seconds"]) / e2e)
                    cells.append(cell)
                add("| %s | %d | %d | %.2f | %s |" % (sy, key[1], key[2], e2e, "; ".join(cells)))
    else:
        add("Not measured.")
    add("")

    findings = read_text(os.path.join(a.root, "bench", "pipeline", "FINDINGS.md"))
    if findings:
        add("## Findings")
        add("")
        add(findings.strip().split("\n", 1)[1].strip() if findings.startswith("# ") else findings.strip())
        add("")

    # ---- capture
    add("## Capture: tidefs against the FUSE floor and a plain file (bench_capture)")
    add("")
    add("See bench/CAPTURE.md for what is measured. Median of its rounds; lines per second "
        "and the time relative to the FUSE floor. bench_capture ran before the pipeline "
        "comparison in the same run, so its absolute figures met another moment of the "
        "machine's load than the pipeline tables; compare ratios within each table.")
    add("")
    if capture:
        add("| writers | lines per write | plain file | FUSE floor | tidefs capture | tidefs / floor (time) |")
        add("|---:|---:|---:|---:|---:|---:|")
        shapes = sorted({(int(r["writers"]), int(r["lines_per_write"])) for r in capture})
        for w, lpw in shapes:
            d = {r["target"]: r for r in capture
                 if int(r["writers"]) == w and int(r["lines_per_write"]) == lpw}
            cell = lambda t: fmt_rate(float(d[t]["lines_per_sec"])) if t in d else "-"
            q = "-"
            if "tidefs" in d and "floor" in d and float(d["floor"]["seconds"]) > 0:
                q = "%.2f" % (float(d["tidefs"]["seconds"]) / float(d["floor"]["seconds"]))
            add("| %d | %d | %s | %s | %s | %s |" % (w, lpw, cell("plain"), cell("floor"),
                                                     cell("tidefs"), q))
    else:
        add("Not measured (bench_capture wrote no CSV).")
    add("")
    text = read_text(os.path.join(a.work, "capture.txt"))
    if text:
        add("<details><summary>bench_capture output</summary>")
        add("")
        add("```")
        add(text.rstrip())
        add("```")
        add("</details>")
        add("")

    # ---- micro benchmarks
    add("## Micro benchmarks")
    add("")
    for f in sorted(os.listdir(a.work)):
        if not f.endswith(".txt") or f in ("capture.txt", "pipeline.txt"):
            continue
        name = f[:-4]
        status = (read_text(os.path.join(a.work, f + ".status")) or "?").strip()
        add("### bench_%s%s" % (name, "" if status == "0" else " (ended with status %s)" % status))
        add("")
        add("```")
        add((read_text(os.path.join(a.work, f)) or "").rstrip())
        add("```")
        add("")

    add("## How to run")
    add("")
    add("As root on Debian: `scripts/bench` (builds, installs rsyslog and gnuplot-nox when "
        "missing, runs every benchmark, rewrites this file and writers.png). "
        "`scripts/bench pipeline` runs only the pipeline comparison; see bench/pipeline/README.md.")
    add("")

    if plot(os.path.abspath(a.plot), capture, summary, a.work):
        pass
    else:
        print("make_report: no plot written")
    with open(a.report, "w") as f:
        f.write("\n".join(md))


if __name__ == "__main__":
    main()
