#!/usr/bin/python3
"""Writes bench/REPORT.md and bench/writers.png from the raw outputs of scripts/bench.

  make_report.py --work DIR --root REPO --report FILE --plot FILE

DIR holds NAME.txt (and NAME.txt.status) for every benchmark program that ran, capture.csv
from bench_capture, and pipeline/ with throughput.csv, latency.csv, cpu.csv and failures.txt
from pipeline_bench.py. Missing pieces are reported as missing, never filled in.
"""

import argparse
import csv
import datetime
import math
import os
import platform
import statistics
import subprocess

PIPE_LABEL = {
    "rsyslog": "rsyslog (imfile -> omfwd TCP -> imtcp -> omfile)",
    "tidefs-batch": "tidefs pipeline, TRANSLINECNT 100 / TRANSTIMEUP 1",
    "tidefs-line": "tidefs pipeline, TRANSLINECNT 0 / TRANSTIMEUP 0",
    "tidefs-local": "tidefs client alone (TRUNS NO, local OUTPUTFILE)",
}
CAPTURE_LABEL = {"tidefs": "tidefs capture", "floor": "FUSE floor", "plain": "plain file"}
GOAL_RATIO = 2.0
GOAL_P99_US = 10000.0


def read_csv(path):
    if not os.path.exists(path):
        return None
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def read_text(path):
    if not os.path.exists(path):
        return None
    with open(path, errors="replace") as f:
        return f.read()


def cores():
    info = {}
    try:
        out = subprocess.run(["lscpu"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True).stdout
        for line in out.splitlines():
            k, _, v = line.partition(":")
            info[k.strip()] = v.strip()
    except OSError:
        pass
    text = "%d logical CPUs" % os.cpu_count()
    if "Core(s) per socket" in info and "Socket(s)" in info:
        text += " (%s socket(s) x %s cores, %s thread(s) per core)" % (
            info["Socket(s)"], info["Core(s) per socket"], info.get("Thread(s) per core", "?"))
    return text


def machine(root):
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    mem_kib = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                mem_kib = int(line.split()[1])
    osname = "unknown"
    if os.path.exists("/etc/os-release"):
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    osname = line.split("=", 1)[1].strip().strip('"')

    def out(args):
        try:
            return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True, cwd=root).stdout.strip()
        except OSError:
            return ""
    rsys = out(["/usr/sbin/rsyslogd", "-v"]).splitlines()
    return [
        ("CPU model", cpu),
        ("cores", cores()),
        ("memory", "%.1f GiB" % (mem_kib / 1048576.0)),
        ("kernel", platform.release()),
        ("system", osname),
        ("rsyslog", rsys[0].replace(" compiled with:", "").replace("  ", " ") if rsys else "not found"),
        ("date", datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")),
        ("commit", out(["git", "rev-parse", "--short", "HEAD"]) +
         (" (work tree has changes)" if out(["git", "status", "--porcelain", "--untracked-files=no"]) else "")),
    ]


def pipeline_summary(rows):
    """{(system, writers): (median lines/s, lost, duplicates, runs, median e2e)}"""
    groups = {}
    for r in rows:
        groups.setdefault((r["system"], int(r["writers"])), []).append(r)
    out = {}
    for k, rs in groups.items():
        out[k] = (statistics.median(float(r["lines_per_sec"]) for r in rs),
                  sum(int(r["lines_lost"]) for r in rs),
                  sum(int(r["duplicates"]) for r in rs), len(rs),
                  statistics.median(float(r["e2e_seconds"]) for r in rs),
                  sum(int(r["lines_sent"]) for r in rs))
    return out


def fmt_rate(x):
    return "{:,.0f}".format(x)


def plot(path, capture, summary, work):
    series = []
    if capture:
        for target in ("tidefs", "floor", "plain"):
            pts = sorted((int(r["writers"]), float(r["lines_per_sec"])) for r in capture
                         if r["target"] == target and r["lines_per_write"] == "1")
            if pts:
                series.append((CAPTURE_LABEL[target] + " (bench\\_capture)", pts))
    for system in ("tidefs-batch", "tidefs-line", "rsyslog"):
        pts = sorted((w, v[0]) for (s, w), v in summary.items() if s == system)
        if pts:
            label = {"tidefs-batch": "tidefs pipeline (TRANSLINECNT 100)",
                     "tidefs-line": "tidefs pipeline (TRANSLINECNT 0)",
                     "rsyslog": "rsyslog pipeline"}[system]
            series.append((label, pts))
    if not series:
        return False
    script = ["set terminal pngcairo size 1000,640 font 'sans,11'" if gnuplot_has("pngcairo")
              else "set terminal png size 1000,640",
              "set output '%s'" % path,
              "set title 'Lines per second against the number of writers (100-byte lines, one line per write)'",
              "set xlabel 'writer processes'", "set ylabel 'lines per second'",
              "set logscale x 2", "set logscale y 10", "set xtics (1,2,4,8,16)",
              "set grid", "set key outside right top", "set format y '%.0s%c'",
              "set xrange [0.8:%d]" % (max(w for _, pts in series for w, _ in pts) * 1.25)]
    values = [v for _, pts in series for _, v in pts if v > 0]
    if values:
        ticks, decade = [], 10 ** int(math.floor(math.log10(min(values))))
        while decade <= max(values) * 10:
            for m in (1, 2, 5):
                if min(values) / 2 <= m * decade <= max(values) * 2:
                    ticks.append(m * decade)
            decade *= 10
        script.append("set ytics (%s)" % ", ".join("'%s' %d" % (short(t), t) for t in ticks))
        script.append("set yrange [%f:%f]" % (min(values) / 1.6, max(values) * 1.6))
    plots = []
    for i, (label, pts) in enumerate(series):
        block = "$d%d" % i
        script.append("%s << EOD" % block)
        script.extend("%d %f" % p for p in pts)
        script.append("EOD")
        plots.append("%s using 1:2 with linespoints lw 2 pt %d title '%s'" % (block, i + 4, label))
    script.append("plot " + ", ".join(plots))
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
    writers = sorted({w for (_, w) in summary})

    md = []
    add = md.append
    add("# Benchmark report")
    add("")
    add("Written by `scripts/bench` from one run of every benchmark under bench/ on the machine "
        "below; all figures of a table were measured side by side in that run. Absolute "
        "figures belong to this machine; the ratios are what the goals are about.")
    add("")
    add("## Machine")
    add("")
    add("| | |")
    add("|---|---|")
    for k, v in machine(a.root):
        add("| %s | %s |" % (k, v))
    add("")

    # ---- goals
    add("## Goals")
    add("")
    add("| goal | measured | met |")
    add("|---|---|---|")
    for system in ("tidefs-batch", "tidefs-line"):
        ratios = []
        for w in writers:
            if (system, w) in summary and ("rsyslog", w) in summary and summary[("rsyslog", w)][0] > 0:
                ratios.append((w, summary[(system, w)][0] / summary[("rsyslog", w)][0]))
        if ratios:
            worst = min(r for _, r in ratios)
            add("| %s: lines/s at least %.0f x rsyslog's at every writer count | %s | %s |" % (
                PIPE_LABEL[system], GOAL_RATIO,
                ", ".join("%d w: %.2f x" % (w, r) for w, r in ratios),
                "yes" if worst >= GOAL_RATIO else "**no**"))
        lost = sum(v[1] for (s, _), v in summary.items() if s == system)
        sent = sum(v[5] for (s, _), v in summary.items() if s == system)
        if sent:
            add("| %s: no line lost | %d of %d lost | %s |" % (
                PIPE_LABEL[system], lost, sent, "yes" if lost == 0 else "**no**"))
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
                    add("| capture, %d writer(s), %d line(s) per write: tidefs time / floor time "
                        "at most 1.25 | %.2f | %s |" % (w, lpw, q, "yes" if q <= 1.25 else "**no**"))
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
    add("N writer processes (started together) each append their share of %s numbered "
        "100-byte lines, one line per write(2), to one file; the clock runs from the first "
        "write to the arrival of the last line in the far end's file, which a follower reads "
        "as it grows (inotify). A line is lost when it never arrives (20 s without progress "
        "after the writers ended ends the wait). tidefs pipeline: writers -> tidefs mount "
        "(file rule, TRUNS YES) -> corvex SLAVE -> corvex SERVER (TCP on loopback) -> "
        "tidefssvr -> FILE_UNIFY file. rsyslog: writers -> plain file -> rsyslogd #1 "
        "(imfile, inotify) -> omfwd TCP -> rsyslogd #2 (imtcp) -> omfile, both with their "
        "default queues." % ("{:,}".format(
            int(statistics.median(int(r["lines_sent"]) for r in tput))) if tput else "N"))
    add("")
    if summary:
        systems = [s for s in ("tidefs-batch", "tidefs-line", "rsyslog", "tidefs-local")
                   if any(k[0] == s for k in summary)]
        add("| system | " + " | ".join("%d writer%s" % (w, "" if w == 1 else "s") for w in writers) + " |")
        add("|---|" + "---:|" * len(writers))
        for s in systems:
            cells = []
            for w in writers:
                v = summary.get((s, w))
                if not v:
                    cells.append("-")
                    continue
                cell = fmt_rate(v[0])
                if v[1]:
                    cell += " (%d lost)" % v[1]
                if v[2]:
                    cell += " (%d dup)" % v[2]
                cells.append(cell)
            add("| %s | %s |" % (PIPE_LABEL[s], " | ".join(cells)))
        if any(k[0] == "rsyslog" for k in summary):
            for s in ("tidefs-batch", "tidefs-line"):
                cells = []
                for w in writers:
                    if (s, w) in summary and ("rsyslog", w) in summary:
                        cells.append("%.2f" % (summary[(s, w)][0] / summary[("rsyslog", w)][0]))
                    else:
                        cells.append("-")
                if any(c != "-" for c in cells):
                    add("| ratio %s / rsyslog | %s |" % (s, " | ".join(cells)))
        add("")
        add("Lost lines: %s. tidefs-local is the client alone (its lines go to the rule's "
            "local output file, nothing is transferred): the gap between it and the pipeline "
            "is what the transfer side costs." % (
                ", ".join("%s %d" % (s, sum(v[1] for (x, _), v in summary.items() if x == s))
                          for s in systems)))
        add("")
        add("![lines per second against writers](writers.png)")
        add("")

    # ---- latency
    add("## Write-to-server-file latency")
    add("")
    add("One writer writes a line stamped with the monotonic clock every 5 ms (200 lines/s) "
        "into the same file as above; a follower in the same process, woken by inotify on "
        "the far end's file, takes the clock when it has read the line. tidefs at "
        "TRANSLINECNT 0, TRANSTIMEUP 0.")
    add("")
    if lat:
        add("| system | lines | lost | median | p90 | p99 | max |")
        add("|---|---:|---:|---:|---:|---:|---:|")
        for r in lat:
            add("| %s | %s | %s | %.2f ms | %.2f ms | %.2f ms | %.2f ms |" % (
                PIPE_LABEL.get(r["system"], r["system"]), r["lines_sent"], r["lines_lost"],
                float(r["median_us"]) / 1e3, float(r["p90_us"]) / 1e3,
                float(r["p99_us"]) / 1e3, float(r["max_us"]) / 1e3))
    else:
        add("Not measured.")
    add("")

    # ---- cpu
    add("## Where the time goes: CPU time of each process during the runs")
    add("")
    add("CPU seconds (user + system, from /proc) that each started process used during one "
        "throughput run, as a share of the run's wall time (100 % = one core busy all the "
        "run), and its busiest thread. `writers+follower` is the benchmark's own writers "
        "(their write(2) calls, including the kernel's FUSE side on the writer's account) and "
        "the follower. A process near 100 % in one thread is the bottleneck of its system.")
    add("")
    if cpu:
        add("| system | writers | process | CPU s | % of wall | busiest thread (% of wall) |")
        add("|---|---:|---|---:|---:|---|")
        for r in cpu:
            if r["repeat"] != "0":
                continue
            e2e = float(r["e2e_seconds"]) or 1.0
            bt = ""
            if r["busiest_thread"]:
                bt = "%s (%.0f %%)" % (r["busiest_thread"],
                                      100 * float(r["busiest_thread_seconds"]) / e2e)
            add("| %s | %s | %s | %s | %.0f %% | %s |" % (
                r["system"], r["writers"], r["process"], r["cpu_seconds"],
                100 * float(r["cpu_seconds"]) / e2e, bt))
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
        "and the time relative to the FUSE floor.")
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
