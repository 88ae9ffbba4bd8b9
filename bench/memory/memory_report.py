#!/usr/bin/python3
"""Writes MEMORY.md from a memory_bench.py run (its samples.csv and phases.csv).

  memory_report.py --out RUNDIR --report MD [--minutes M] [--files N] [--rate R]
                   [--spool-size S] [--fill-per-write N]   (as the run was made)

The part from the heading "## What holds the memory" on is written by hand (the findings of
heaptrack runs and the fixes they point to); an existing report's part is kept as it is.
"""

import sys
sys.dont_write_bytecode = True  # no __pycache__ beside the scripts in the shared tree

import argparse  # noqa: E402
import csv  # noqa: E402
import os  # noqa: E402
import platform  # noqa: E402
import time  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import benchlib  # noqa: E402  (machine description shared with the other reports)

GOAL_KIB = 64 * 1024
# "No growth": the stream's last minute may stand at most this far above its first minute.
# 1 MiB over ten minutes of 2000 lines a second is less than a byte a line.
GROWTH_KIB = 1024
KEPT_HEADING = "## What holds the memory"
PROCESSES = ["tidefs", "corvex-slave", "corvex-server", "tidefssvr"]
ROLE = {"tidefs": "tidefs (the FUSE client)", "corvex-slave": "corvex SLAVE node",
        "corvex-server": "corvex SERVER node", "tidefssvr": "tidefssvr"}


def mib(kib):
    return "%.1f" % (kib / 1024.0)


def slope_kib_per_min(rows, key):
    """Least-squares slope of KEY against time, KiB per minute."""
    if len(rows) < 3:
        return 0.0
    xs = [float(r["t"]) / 60.0 for r in rows]
    ys = [float(r[key]) for r in rows]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    if sxx == 0:
        return 0.0
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx


def minute_mean(rows, key, first):
    """Mean of KEY over the first (or last) minute of ROWS."""
    if not rows:
        return 0.0
    t0, t1 = float(rows[0]["t"]), float(rows[-1]["t"])
    span = min(60.0, (t1 - t0) / 2) or 1.0
    sel = [r for r in rows if (float(r["t"]) <= t0 + span if first else float(r["t"]) >= t1 - span)]
    return sum(float(r[key]) for r in sel) / len(sel)


def tree_commit():
    """The commit of the work tree the run started in, marked when it has changes."""
    return benchlib.tree_commit(None, unknown="unknown")


def machine(commit):
    kib = benchlib.memory_kib()
    mem = "%.1f GiB" % (kib / 1048576.0) if kib else ""
    return [("logical CPUs", str(os.cpu_count())), ("memory", mem),
            ("kernel", platform.release()),
            ("commit of the work tree at the run's start", commit),
            ("load average at the end", "%.1f" % os.getloadavg()[0])]


def write(args, samples, phases, failure):
    rows = [dict(r) for r in samples]
    by = {p: [r for r in rows if r["process"] == p] for p in PROCESSES}
    ph = {p["phase"]: p for p in phases}
    out = []
    w = out.append
    w("# Memory of every process")
    w("")
    w("Written by `bench/memory/memory_bench.py` (`scripts/bench memory`) from one run on the "
      "machine below, started %s. One host's whole pipeline on loopback, as users run it: a writer "
      "into a tidefs directory rule that transfers, the corvex SLAVE node with its spool on "
      "disk, TCP with CURVE, the corvex SERVER node, tidefssvr writing one file; every hop "
      "acknowledges; tidefs sends compact values (TRANSCOMPACT YES). Every process's `/proc/PID/status` was read every %g s." % (
          getattr(args, "started", None) or time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
          args.interval))
    w("")
    out.extend(benchlib.table(machine(getattr(args, "commit", None) or tree_commit())))
    w("| run | %d files kept open; SPOOL_SIZE %s, filled with %d line(s) per write; a stream "
      "of %g minutes at %d lines/s of %d bytes, one line per write |" % (
          args.files, args.spool_size, getattr(args, "fill_per_write", 1), args.minutes,
          args.rate, args.line_size))
    w("")
    if failure:
        w("**The run failed:** %s. The figures below are those sampled up to the failure." % failure)
        w("")
    w("## Phases")
    w("")
    w("| phase | from s | to s | lines written (total) | lines arrived (total) | |")
    w("|---|---|---|---|---|---|")
    desc = {"files": "files opened in the mount and kept open, a few lines into each",
            "fill": "SERVER node stopped, lines written until the spool is full and writes "
                    "wait; held full",
            "drain": "SERVER node started again, until every line arrived and the spool is empty",
            "stream": "the steady stream", "end": "after the stream"}
    for p in phases:
        w("| %s | %s | %s | %s | %s | %s%s |" % (
            p["phase"], p.get("start_s", ""), p.get("end_s", ""), p.get("lines_sent", ""),
            p.get("lines_arrived", ""), desc.get(p["phase"], ""),
            ("; " + p["note"]) if p.get("note") else ""))
    w("")
    w("## Resident memory (MiB)")
    w("")
    w("Peak is the kernel's high-water mark (VmHWM, so a peak between two samples counts), "
      "highest over the run; the SERVER node is started twice (before the fill and for the "
      "drain), its peak is the higher of the two. *Anonymous* is the heap, stacks and "
      "private mappings (RssAnon); *file* is mapped file pages (RssFile): program code, shared "
      "libraries and, for the SLAVE node, the pages of its LMDB spool file, which LMDB maps "
      "whole and reads and writes through that mapping. Those pages are the page cache seen "
      "through the mapping: the kernel takes them back under memory pressure, so the SLAVE's "
      "file part grows with what the spool has touched, not with its heap. *Shared* is "
      "RssShmem.")
    w("")
    w("| process | peak | phase of the peak sample | %d files open | spool full | end of stream | "
      "anon / file / shared at the spool's fill | anon / file / shared at the end |" % args.files)
    w("|---|---|---|---|---|---|---|---|")
    summary = {}
    for p in PROCESSES:
        r = by[p]
        if not r:
            w("| %s | no samples | | | | | | |" % ROLE[p])
            continue
        peak = max(int(x["VmHWM_kib"]) for x in r)
        top = max(r, key=lambda x: int(x["VmRSS_kib"]))

        def last_of(phase):
            sel = [x for x in r if x["phase"] == phase]
            return sel[-1] if sel else None
        files, full, stream = last_of("files"), last_of("full"), last_of("stream")
        end = stream or r[-1]

        def parts(x):
            return "%s / %s / %s" % (mib(int(x["RssAnon_kib"])), mib(int(x["RssFile_kib"])),
                                     mib(int(x["RssShmem_kib"]))) if x else ""
        w("| %s | **%s** | %s | %s | %s | %s | %s | %s |" % (
            ROLE[p], mib(peak), top["phase"], mib(int(files["VmRSS_kib"])) if files else "",
            mib(int(full["VmRSS_kib"])) if full else "", mib(int(end["VmRSS_kib"])),
            parts(full), parts(end)))
        summary[p] = dict(peak=peak, top=top, full=full, files=files)
    w("")
    fd_rows = [x for x in by["tidefs"] if x["phase"] == "files"]
    if fd_rows:
        w("tidefs had %s descriptors open at the end of the files phase (the mount, the "
          "files' outputs and its own)." % fd_rows[-1]["fds"])
        w("")
    w("## Over the stream")
    w("")
    w("Slope: least squares over every sample of the stream, KiB per minute. Growth: the mean "
      "of the stream's last minute minus the mean of its first minute. *No growth* is met when "
      "the resident growth is at most %d KiB." % GROWTH_KIB)
    w("")
    w("| process | samples | resident slope | anon slope | file slope | resident growth | anon growth |")
    w("|---|---|---|---|---|---|---|")
    growth = {}
    for p in PROCESSES:
        r = [x for x in by[p] if x["phase"] == "stream"]
        if not r:
            w("| %s | 0 | | | | | |" % ROLE[p])
            continue
        g = minute_mean(r, "VmRSS_kib", False) - minute_mean(r, "VmRSS_kib", True)
        ga = minute_mean(r, "RssAnon_kib", False) - minute_mean(r, "RssAnon_kib", True)
        growth[p] = g
        w("| %s | %d | %+.1f | %+.1f | %+.1f | %+.0f KiB | %+.0f KiB |" % (
            ROLE[p], len(r), slope_kib_per_min(r, "VmRSS_kib"),
            slope_kib_per_min(r, "RssAnon_kib"), slope_kib_per_min(r, "RssFile_kib"), g, ga))
    w("")
    w("## Goals")
    w("")
    w("| goal | measured | met |")
    w("|---|---|---|")
    for p in PROCESSES:
        s = summary.get(p)
        if s:
            w("| %s under 64 MiB resident, %d files open and a full spool | peak %s MiB (anon %s MiB at its highest sample) | %s |" % (
                ROLE[p], args.files, mib(s["peak"]), mib(max(int(x["RssAnon_kib"]) for x in by[p])),
                "yes" if s["peak"] < GOAL_KIB else "**no**"))
        else:
            w("| %s under 64 MiB resident | not measured | **no** |" % ROLE[p])
    for p in PROCESSES:
        if p in growth:
            w("| %s: no growth over the %g-minute stream | %+.0f KiB | %s |" % (
                ROLE[p], args.minutes, growth[p], "yes" if growth[p] <= GROWTH_KIB else "**no**"))
        else:
            w("| %s: no growth over the stream | not measured | **no** |" % ROLE[p])
    w("")
    kept = benchlib.text_from(args.report, KEPT_HEADING)
    text = "\n".join(out) + "\n"
    text += kept if kept is not None else (KEPT_HEADING + "\n\n(not written yet)\n")
    with open(args.report, "w") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", required=True, help="the run's directory (samples.csv, phases.csv)")
    ap.add_argument("--report", required=True)
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--rate", type=int, default=2000)
    ap.add_argument("--line-size", type=int, default=100)
    ap.add_argument("--interval", type=float, default=2)
    ap.add_argument("--spool-size", default="256M")
    ap.add_argument("--fill-per-write", type=int, default=1)
    args = ap.parse_args()
    with open(os.path.join(args.out, "samples.csv")) as f:
        samples = list(csv.DictReader(f))
    with open(os.path.join(args.out, "phases.csv")) as f:
        phases = list(csv.DictReader(f))
    # When the run started and from what tree, as the benchmark noted them.
    try:
        with open(os.path.join(args.out, "run.txt")) as f:
            for line in f:
                k, _, v = line.rstrip("\n").partition("=")
                if k in ("started", "commit"):
                    setattr(args, k, v)
    except OSError:
        pass
    write(args, samples, phases, "")


if __name__ == "__main__":
    main()
