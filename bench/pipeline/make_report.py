#!/usr/bin/python3
"""Writes bench/REPORT.md and bench/writers.png from the raw outputs of scripts/bench, and
bench/wire.png and bench/uring.png from the reports of the wire and io_uring runs.

  make_report.py --work DIR --root REPO --report FILE --plot FILE

DIR holds NAME.txt (and NAME.txt.status) for every benchmark program that ran, capture.csv
from bench_capture, and pipeline/ with throughput.csv, latency.csv, cpu.csv and failures.txt
from pipeline_bench.py. The goals of the wire, memory, io_uring and fleet benchmarks, which
run on their own, are read from the Markdown tables of their reports under REPO/bench
(wire/WIRE.md, memory/MEMORY.md, fuseuring/URING.md, fleet/FLEET.md): a report's own Goals
table where it has one, else its table of results. wire.png and uring.png go beside the
--plot file. Missing pieces are reported as missing, never filled in.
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
CAPTURE_TARGETS = [("tidefs", "a local output file (`tidefs`)"),
                   ("tidefs-xfer", "a transferring rule (`tidefs-xfer`)")]
CURVE_SYSTEMS = ["tidefs-line-curve", "tidefs-batch-curve"]
CURVE_SHORT = {"tidefs-line-curve": "tidefs with CURVE, TRANSLINECNT 0",
               "tidefs-batch-curve": "tidefs with CURVE, TRANSLINECNT 100"}
GOAL_CAPTURE_TIME = 1.10   # tidefs time / floor time, one shared file, at most
GOAL_OWN_RATE = 0.8        # tidefs lines/s / floor lines/s, a file per writer, at least
GOAL_VS_RSYSLOG = 2.5      # CURVE pipeline lines/s / rsyslog's, 40 lines per write, at least
GOAL_VS_FLOOR = 0.9        # CURVE pipeline lines/s / the FUSE floor's, 1 line per write, at least
GOAL_WIRE = 1.2            # wire bytes / line bytes with compression, at most
GOAL_URING = 1.5           # floor time / io_uring time per write, at least
GOAL_P99_US = 10000.0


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


def shape_name(writers, lpw):
    return "%d w / %d line%s" % (writers, lpw, "" if lpw == 1 else "s")


# ---- the reports of runs of their own (bench/wire, bench/memory, bench/fuseuring, bench/fleet)

def md_tables(text):
    """Every table of the Markdown TEXT as (the heading above it, its header cells, its rows of
    cells), in the order of the text."""
    tables, heading, cur = [], "", None
    for line in text.splitlines():
        s = line.strip()
        if s.startswith("#"):
            heading, cur = s.lstrip("#").strip(), None
        elif len(s) > 1 and s.startswith("|") and s.endswith("|"):
            cells = [c.strip() for c in s[1:-1].split("|")]
            if cur is None:
                cur = (heading, cells, [])
                tables.append(cur)
            elif not cur[2] and all(re.fullmatch(r":?-+:?", c) for c in cells):
                pass  # the line under the header
            else:
                cur[2].append(cells)
        else:
            cur = None
    return tables


def plain(cell):
    """A table cell without Markdown emphasis."""
    return cell.replace("**", "").strip()


def number(cell):
    """The first number in a cell (1,234.5 read as 1234.5), or None."""
    m = re.search(r"-?\d[\d,]*(?:\.\d+)?", cell or "")
    return float(m.group(0).replace(",", "")) if m else None


def column(header, *words):
    """The index of the first header cell that contains every one of WORDS, or None."""
    for i, h in enumerate(header):
        if all(w.lower() in h.lower() for w in words):
            return i
    return None


def source_run(text):
    """(date, commit, machine) of a report's run, as the report states them: the rows of its
    two-column tables named date / commit... / machine (or CPU and kernel), else its
    "from DATE to DATE, commit C" or "started DATE" sentence. None where it says nothing."""
    kv = {}
    for _, header, rows in md_tables(text):
        for cells in [header] + rows:
            if len(cells) == 2 and cells[0]:
                kv.setdefault(cells[0].lower(), cells[1])
    stamp = r"\d{4}-\d\d-\d\d \d\d:\d\d UTC"
    date = kv.get("date")
    if not date:
        m = re.search(r"from (%s) to (%s)" % (stamp, stamp), text)
        date = "%s to %s" % m.groups() if m else None
    if not date:
        m = re.search(r"started (%s)" % stamp, text)
        date = "started " + m.group(1) if m else None
    commit = next((v for k, v in kv.items() if k.startswith("commit")), None)
    if not commit:
        m = re.search(r"commit ([0-9a-f]{7,40}(?: \([^)]*\))?)", text)
        commit = m.group(1) if m else None
    mach = kv.get("machine") or ", ".join(
        v for v in (kv.get("cpu model") or kv.get("cpu"), kv.get("kernel") and
                    "kernel " + kv["kernel"]) if v) or None
    return date, commit, mach


def goals_table(text):
    """The rows (goal, measured, met) of the report's own Goals table, or None when it has
    none."""
    for heading, header, rows in md_tables(text):
        if heading.lower().startswith("goal") and header and header[0].lower() == "goal" \
                and len(header) >= 3:
            return [tuple(r[:3]) for r in rows if len(r) >= 3]
    return None


def wire_rows(text):
    """{(cap, TRANSLINECNT, COMPRESS): (lines/s, wire / line bytes, lost)} from WIRE.md's
    table, in the table's order."""
    out = {}
    for _, header, rows in md_tables(text):
        ic, il = column(header, "cap"), column(header, "TRANSLINECNT")
        iz = column(header, "COMPRESS")
        iw, ir = column(header, "wire", "line bytes"), column(header, "lines/s")
        ilost = column(header, "lost")
        if None in (ic, il, iz, iw, ir):
            continue
        for r in rows:
            if len(r) < len(header):
                continue
            out[(r[ic], int(number(r[il]) or 0), r[iz].upper())] = (
                number(r[ir]), number(r[iw]), number(r[ilost]) if ilost is not None else None)
    return out


def uring_blocks(text):
    """[(what the block is, its text, [(shape, target, us per write, floor time / this
    time)])] for every results block of URING.md (all CPUs, then kept to some)."""
    parts = re.split(r"<!-- bench_uring(.*?): results begin -->", text)
    blocks = []
    pieces = list(zip(parts[1::2], parts[2::2])) or [("", text)]
    for mark, body in pieces:
        body = body.split("results end -->")[0]
        m = re.search(r"--cpus (\S+)", mark)
        what = "on CPUs %s only" % m.group(1) if m else "on all CPUs"
        rows = []
        for _, header, trs in md_tables(body):
            iw, it = column(header, "writers"), column(header, "target")
            iu, iq = column(header, "us per write"), column(header, "floor time")
            if None in (iw, it, iu, iq):
                continue
            for r in trs:
                if len(r) >= len(header):
                    rows.append((r[iw], r[it], number(r[iu]), number(r[iq])))
        if rows:
            blocks.append((what, body, rows))
    return blocks


URING_FLOOR = "floor (libfuse, /dev/fuse)"
URING_RING = "tfs_fuseuring over io_uring"


def other_report(bench_dir, rel):
    """The text of the report bench/REL, or None when it is missing."""
    return read_text(os.path.join(bench_dir, rel))


PLOT_SERIES = [
    # (label, source, key, line style): capture rows from bench_capture (writers sharing one
    # file), pipeline rows from the pipeline comparison
    ("tidefs capture, local output file (bench\\_capture)", "capture", "tidefs", "lt 1 dt 2 pt 6"),
    ("tidefs capture, transferring rule (bench\\_capture)", "capture", "tidefs-xfer",
     "lt 8 dt 2 pt 6"),
    ("FUSE floor (bench\\_capture)", "capture", "floor", "lt 2 dt 2 pt 6"),
    ("plain file (bench\\_capture)", "capture", "plain", "lt 3 dt 2 pt 6"),
    ("tidefs pipeline with CURVE, TRANSLINECNT 100", "pipeline", "tidefs-batch-curve", "lt 4 pt 7"),
    ("tidefs pipeline with CURVE, TRANSLINECNT 0", "pipeline", "tidefs-line-curve", "lt 6 pt 7"),
    ("rsyslog pipeline", "pipeline", "rsyslog", "lt 7 pt 5"),
    ("FUSE floor, one shared file (pipeline run)", "pipeline", "floor", "lt 2 dt 3 pt 12"),
    ("FUSE floor, a file per writer (pipeline run)", "pipeline", "floor-own", "lt 2 dt 3 pt 4"),
]


def terminal(width, height):
    return ("set terminal pngcairo size %d,%d font 'sans,10'" % (width, height)
            if gnuplot_has("pngcairo") else "set terminal png size %d,%d" % (width, height))


def run_gnuplot(script, work, name):
    """Runs the gnuplot SCRIPT (its lines), kept as WORK/NAME.gp; False when gnuplot fails."""
    gp = os.path.join(work, name + ".gp")
    with open(gp, "w") as f:
        f.write("\n".join(script) + "\n")
    try:
        r = subprocess.run(["gnuplot", gp], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True)
    except OSError as e:
        print("make_report: gnuplot not run: %s" % e)
        return False
    if r.returncode != 0:
        print("make_report: gnuplot failed on %s: %s" % (gp, r.stdout))
        return False
    return True


def log_ticks(values):
    """gnuplot ytics at 1, 2 and 5 of each decade that VALUES span."""
    lo, hi = min(values), max(values)
    ticks, decade = [], 10.0 ** int(math.floor(math.log10(lo)))
    while decade <= hi * 10:
        for m in (1, 2, 5):
            if lo / 2 <= m * decade <= hi * 2:
                ticks.append(m * decade)
        decade *= 10
    return "set ytics (%s)" % ", ".join("'%s' %g" % (short(t), t) for t in ticks)


def plot(path, capture, summary, work, run_text):
    panels = []
    for lpw in (1, 40):
        series = []
        for label, source, key, style in PLOT_SERIES:
            if source == "capture":
                pts = sorted((int(r["writers"]), float(r["lines_per_sec"])) for r in capture or []
                             if r["target"] == key and int(r["lines_per_write"]) == lpw and
                             (r.get("own_files") or "0") == "0")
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
    script = [terminal(1400, 760),
              "set output '%s'" % path,
              "set multiplot layout 1,%d title \"Lines per second against the number of writer "
              "processes, writers sharing one file (100-byte lines; median of the run's "
              "repeats)\\n%s\"" % (len(panels), run_text),
              "set xlabel 'writer processes'", "set ylabel 'lines per second'",
              "set logscale x 2", "set logscale y 10", "set xtics (1,2,4,8,16)",
              "set grid", "set key below font ',9' maxrows 5 width 2",
              "set xrange [0.8:%f]" % (wmax * 1.25),
              log_ticks(values),
              "set yrange [%f:%f]" % (min(values) / 1.6, max(values) * 1.6)]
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
    return run_gnuplot(script, work, "writers")


def gp_text(text):
    """TEXT inside a gnuplot string in double quotes."""
    return text.replace("\\", "\\\\").replace('"', "'").replace("_", "\\\\_")


def plot_wire(path, text, work):
    """Wire bytes per line byte and lines per second at each cap, ZSTD against NONE, from
    WIRE.md's table."""
    wire = wire_rows(text or "")
    if not wire:
        return False
    caps = list(dict.fromkeys(k[0] for k in wire))
    series = []
    for comp, lt in (("ZSTD", 4), ("NONE", 7)):
        for lc, dt in ((0, 1), (100, 2)):
            pts = [(i, wire[(c, lc, comp)]) for i, c in enumerate(caps) if (c, lc, comp) in wire]
            if pts:
                series.append(("COMPRESS %s, TRANSLINECNT %d" % (comp, lc),
                               "lt %d dt %d pt %d" % (lt, dt, 7 if comp == "ZSTD" else 5), pts))
    date, commit, _ = source_run(text)
    script = [terminal(1300, 620), "set output '%s'" % path,
              "set multiplot layout 1,2 title \"bench/wire/WIRE.md: one writer, 40 access-log "
              "lines per write(2), CURVE, over a link capped with tc tbf (medians of the "
              "rounds)\\nrun %s, commit %s\"" % (gp_text(date or "?"),
                                                gp_text((commit or "?").split(" ")[0])),
              "set xtics (%s)" % ", ".join("'%s' %d" % (c, i) for i, c in enumerate(caps)),
              "set xrange [-0.4:%f]" % (len(caps) - 0.6), "set xlabel 'bandwidth cap'",
              "set logscale y 10", "set grid", "set key below font ',9' maxrows 2"]
    for col, title, ylabel in ((1, "bytes on the wire per byte of the lines (goal: at most %.1f "
                                "with compression)" % GOAL_WIRE, "wire bytes / line bytes"),
                               (0, "lines per second", "lines per second")):
        values = [v[col] for _, _, pts in series for _, v in pts if v[col]]
        plots = []
        for n, (label, style, pts) in enumerate(series):
            block = "$w%d_%d" % (col, n)
            script.append("%s << EOD" % block)
            script.extend("%d %f" % (i, v[col]) for i, v in pts if v[col])
            script.append("EOD")
            plots.append("%s using 1:2 with linespoints lw 2 %s title '%s'" % (block, style, label))
        if col == 1:
            values.append(GOAL_WIRE)
            plots.append("%f with lines lt 0 lw 2 title 'goal %.1f'" % (GOAL_WIRE, GOAL_WIRE))
        script += ["set title '%s'" % title, "set ylabel '%s'" % ylabel, log_ticks(values),
                   "set yrange [%f:%f]" % (min(values) / 1.6, max(values) * 1.6),
                   "plot " + ", ".join(plots)]
    script.append("unset multiplot")
    return run_gnuplot(script, work, "wire")


URING_TARGETS = [URING_FLOOR, "tfs_fuseuring over /dev/fuse", URING_RING,
                 "tfs_fuseuring over io_uring, queue threads not pinned"]


def plot_uring(path, text, work):
    """Microseconds per write of each target in each shape, a panel per results block of
    URING.md."""
    blocks = uring_blocks(text or "")
    if not blocks:
        return False
    script = [terminal(1300, 560 * len(blocks)), "set output '%s'" % path,
              "set multiplot layout %d,1 title \"bench/fuseuring/URING.md: one-line (100-byte) "
              "writes, microseconds each writer waits per write(2) (median of the rounds; "
              "lower is better)\"" % len(blocks),
              "set style data histogram", "set style histogram clustered gap 1",
              "set style fill solid 0.8 border -1", "set boxwidth 0.9", "set grid ytics",
              "set ylabel 'us per write'", "set key top right font ',9'",
              "set termoption noenhanced", "set yrange [0:*]"]
    for n, (what, body, rows) in enumerate(blocks):
        us = {(sh, t): v for sh, t, v, _ in rows}
        shapes = list(dict.fromkeys(sh for sh, _, _, _ in rows))
        targets = [t for t in URING_TARGETS if any((sh, t) in us for sh in shapes)]
        block = "$u%d" % n
        script.append("%s << EOD" % block)
        for sh in shapes:
            ring, floor = us.get((sh, URING_RING)), us.get((sh, URING_FLOOR))
            label = sh + (" (io_uring %.2fx the floor)" % (floor / ring) if ring and floor
                          else "")
            script.append('"%s" %s' % (label, " ".join("%f" % us[(sh, t)] if (sh, t) in us
                                                      else "NaN" for t in targets)))
        script.append("EOD")
        date, commit, _ = source_run(body)
        script.append("set title \"%s: run %s, commit %s\"" % (
            what, date or "?", (commit or "?").split(" ")[0]))
        script.append("set xrange [-0.6:%f]" % (len(shapes) - 0.4))
        script.append("plot " + ", ".join(
            "%s using %d%s title '%s'" % (block, i + 2, ":xtic(1)" if i == 0 else "", t)
            for i, t in enumerate(targets)))
    script.append("unset multiplot")
    return run_gnuplot(script, work, "uring")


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
    bench_dir = os.path.join(a.root, "bench")  # the reports of runs of their own
    add("# Benchmark report")
    add("")
    add("Written by `scripts/bench` from one run of the benchmarks of its default set on the "
        "machine below; the figures of a table were measured side by side in that run. The "
        "wire, memory, io_uring, fleet and fault benchmarks are runs of their own with reports "
        "of their own (linked below); the goals read from them name the run they come from. "
        "Absolute figures belong to the machine; the ratios are what the goals are about.")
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
    for rel, what in others:
        if os.path.exists(os.path.join(bench_dir, rel)):
            add("%s: [%s](%s)." % (what, rel, rel))
            add("")

    # ---- goals
    run = run_info(a.work)
    this_run = "%s, commit %s" % (
        "%s to %s" % (run["started"], run.get("finished", "?")) if run.get("started")
        else "date not recorded",
        run.get("commit") or benchlib.tree_commit(a.root) or "not recorded")
    rows = []  # (goal, measured, met)

    def verdict(ok, measured=True):
        """The met cell: "-" for a goal not measured at all; a goal measured in part is not met."""
        return "-" if not measured else "yes" if ok else "**no**"

    # 1, 2: capture against the floor (bench_capture).
    def capture_shapes(own):
        """{(writers, lines per write): {target: row}} of the capture rows with OWN files."""
        shapes = {}
        for r in capture or []:
            if (r.get("own_files", "0") or "0") != ("1" if own else "0"):
                continue
            shapes.setdefault((int(r["writers"]), int(r["lines_per_write"])), {})[r["target"]] = r
        return shapes

    one, own = capture_shapes(False), capture_shapes(True)
    for target, what in CAPTURE_TARGETS:
        goal = ("1. capture into %s, writers sharing one file: time at most %.2fx the floor's, "
                "every shape" % (what, GOAL_CAPTURE_TIME))
        cells, ok = [], True
        for w in (1, 8):
            for lpw in (1, 40):
                d = one.get((w, lpw), {})
                if target in d and "floor" in d and float(d["floor"]["seconds"]) > 0:
                    q = float(d[target]["seconds"]) / float(d["floor"]["seconds"])
                    cells.append("%s: %.2fx" % (shape_name(w, lpw), q))
                    ok = ok and q <= GOAL_CAPTURE_TIME
                else:
                    cells.append("%s: not measured" % shape_name(w, lpw))
                    ok = False
        seen = any("not measured" not in c for c in cells)
        rows.append((goal, ", ".join(cells) if seen else "not measured", verdict(ok, seen)))
    for target, what in CAPTURE_TARGETS:
        goal = ("2. capture into %s, 8 writers each appending to a file of its own: lines/s at "
                "least %.1fx the floor's" % (what, GOAL_OWN_RATE))
        cells, ok = [], True
        for lpw in (1, 40):
            d = own.get((8, lpw), {})
            if target in d and "floor" in d and float(d["floor"]["lines_per_sec"]) > 0:
                q = float(d[target]["lines_per_sec"]) / float(d["floor"]["lines_per_sec"])
                cells.append("%d line%s per write: %.2fx (%s against %s lines/s)" % (
                    lpw, "" if lpw == 1 else "s", q, fmt_rate(float(d[target]["lines_per_sec"])),
                    fmt_rate(float(d["floor"]["lines_per_sec"]))))
                ok = ok and q >= GOAL_OWN_RATE
            else:
                cells.append("%d line%s per write: not measured" % (lpw, "" if lpw == 1 else "s"))
                ok = False
        seen = any("not measured" not in c for c in cells)
        rows.append((goal, ", ".join(cells) if seen else "not measured", verdict(ok, seen)))

    # 3: end to end with CURVE, against rsyslog (40 lines per write) and the floor (1 line).
    for lpw, peer, factor, peer_name in ((40, "rsyslog", GOAL_VS_RSYSLOG, "rsyslog's"),
                                         (1, "floor", GOAL_VS_FLOOR,
                                          "the FUSE floor's (one shared file)")):
        for sy in CURVE_SYSTEMS:
            goal = ("3. end to end, %s, %d line%s per write: lines/s at least %.1fx %s, "
                    "same writers, 0 lost" % (CURVE_SHORT[sy], lpw, "" if lpw == 1 else "s",
                                              factor, peer_name))
            cells, ok, lost, sent = [], bool(writers), 0, 0
            for w in writers:
                mine, other = summary.get((sy, lpw, w)), summary.get((peer, lpw, w))
                if mine and other and other.rate > 0:
                    q = mine.rate / other.rate
                    cells.append("%d w: %.2fx" % (w, q))
                    ok = ok and q >= factor and mine.counted
                    lost += mine.lost
                    sent += mine.sent
                else:
                    cells.append("%d w: not measured" % w)
                    ok = False
            seen = any("not measured" not in c for c in cells)
            if not seen:
                cells = ["not measured"]
            else:
                cells[-1] += "; %d of %d lost" % (lost, sent)
            rows.append((goal, ", ".join(cells), verdict(ok and lost == 0, seen)))

    # 4 to 7: from the reports of runs of their own; their own goal tables where they have one.
    sources = []  # (number, report, its run)

    def note_source(n, rel, text, part=""):
        date, commit, mach = source_run(text)
        sources.append((n, rel, "%srun %s, commit %s%s" % (
            part + ": " if part else "", date or "of an unstated date",
            (commit or "not stated").replace("(see below)", "(see that report)"),
            "; machine: " + mach if mach else "")))

    def missing(n, rel, goal, how):
        rows.append(("%d. %s (%s)" % (n, goal, rel), "not measured (no %s; `%s`)" % (rel, how),
                     "-"))

    def copy_goals(n, rel, topic, text):
        table = goals_table(text)
        if table is None:
            return False
        for g, m, ok in table:
            rows.append(("%d. %s (%s): %s" % (n, topic, rel, g), m, ok))
        return True

    rel = "wire/WIRE.md"
    text = other_report(bench_dir, rel)
    goal = ("bytes on the wire between hosts at most %.1fx the lines' own bytes with compression "
            "(COMPRESS ZSTD), at every bandwidth cap" % GOAL_WIRE)
    if text is None:
        missing(4, rel, goal, "scripts/bench wire")
    else:
        note_source(4, rel, text)
        if not copy_goals(4, rel, "wire", text):
            wire = wire_rows(text)
            zstd = [(k, v) for k, v in wire.items() if k[2] == "ZSTD"]
            if zstd:
                caps = []
                for cap in dict.fromkeys(k[0] for k, _ in zstd):
                    caps.append("%s: %s" % (cap, ", ".join(
                        "%.3f" % v[1] for k, v in zstd if k[0] == cap)))
                none = [v[1] for k, v in wire.items() if k[2] == "NONE"]
                lost = sum(v[2] or 0 for v in wire.values())
                rows.append(("4. %s (%s)" % (goal, rel),
                             "wire / line bytes with ZSTD at %s (TRANSLINECNT %s)%s; %d lines "
                             "lost" % ("; ".join(caps), " and ".join(str(t) for t in sorted(
                                 {k[1] for k, _ in zstd})), "; without compression %.2f to %.2f"
                                 % (min(none), max(none)) if none else "", lost),
                             verdict(all(v[1] <= GOAL_WIRE for _, v in zstd) and lost == 0)))
            else:
                rows.append(("4. %s (%s)" % (goal, rel), "not measured (no table of runs in it)",
                             "-"))

    rel = "memory/MEMORY.md"
    text = other_report(bench_dir, rel)
    if text is None:
        missing(5, rel, "memory: each process under 64 MiB resident with 1000 open files and a "
                "full spool; no growth over a 10-minute stream", "scripts/bench memory")
    else:
        note_source(5, rel, text)
        if not copy_goals(5, rel, "memory", text):
            rows.append(("5. memory (%s)" % rel, "not measured (no Goals table in it)", "-"))

    rel = "fuseuring/URING.md"
    text = other_report(bench_dir, rel)
    goal = ("FUSE over io_uring at least %.1fx faster per write than the libfuse floor, in "
            "every shape" % GOAL_URING)
    if text is None:
        missing(6, rel, goal, "scripts/bench uring")
    elif goals_table(text) is not None:
        note_source(6, rel, text)
        copy_goals(6, rel, "FUSE over io_uring", text)
    else:
        blocks = uring_blocks(text)
        if not blocks:
            note_source(6, rel, text)
            rows.append(("6. %s (%s)" % (goal, rel), "not measured (no results table in it)", "-"))
        for what, body, urows in blocks:
            note_source(6, rel, body, what)
            floor = {sh: us for sh, t, us, _ in urows if t == URING_FLOOR}
            ring = [(sh, us, q) for sh, t, us, q in urows if t == URING_RING]
            rows.append(("6. %s (%s, %s)" % (goal, rel, what), ", ".join(
                "%s: %.2fx (%.1f against %.1f us)" % (sh, q, us, floor.get(sh) or 0)
                for sh, us, q in ring) or "not measured",
                verdict(bool(ring) and all(q is not None and q >= GOAL_URING
                                           for _, _, q in ring))))

    rel = "fleet/FLEET.md"
    text = other_report(bench_dir, rel)
    if text is None:
        missing(7, rel, "fleet: aggregate lines/s as senders go 1, 4, 16, every key's order kept, "
                "load within 20% across servers, nothing lost when a server is killed",
                "scripts/bench fleet")
    else:
        note_source(7, rel, text)
        if not copy_goals(7, rel, "fleet", text):
            rows.append(("7. fleet (%s)" % rel, "not measured (no Goals table in it)", "-"))

    # The latency row of the pipeline run, as before.
    for r in lat:
        if r["system"] == "tidefs-line":
            p99 = float(r["p99_us"])
            rows.append((
                "write-to-server-file latency at TRANSLINECNT 0: p99 under 10 ms",
                "median %.2f ms, p99 %.2f ms, %s of %s lines lost" % (
                    float(r["median_us"]) / 1e3, p99 / 1e3, r["lines_lost"], r["lines_sent"]),
                verdict(p99 < GOAL_P99_US and int(r["lines_lost"]) == 0)))

    add("## Goals")
    add("")
    add("Goals 1 to 3 and the latency row are from this run (%s; the machine above): 1 and 2 "
        "from bench_capture, 3 and the latency from the pipeline comparison (ratios of the "
        "medians in the tables below; the pipeline's tidefs systems run with acknowledgements "
        "on every hop and the SLAVE node's disk spool, as users run them). The others are read "
        "from the reports of runs of their own, as each states its run:" % this_run)
    add("")
    for n, rel, what in sources:
        add("- %d: [%s](%s), %s." % (n, rel, rel, what))
    if not sources:
        add("- none of them is there.")
    add("")
    add("| goal | measured | met |")
    add("|---|---|---|")
    for g, m, ok in rows:
        add("| %s | %s | %s |" % (g, m, ok))
    if not summary:
        add("| whole pipeline | not measured (see failures below) | **no** |")
    add("")
    # The figures of the wire and io_uring reports, drawn beside writers.png.
    plot_dir = os.path.dirname(os.path.abspath(a.plot))
    wire_plot, uring_plot = os.path.join(plot_dir, "wire.png"), os.path.join(plot_dir, "uring.png")
    for made, name, what in (
            (plot_wire(wire_plot, other_report(bench_dir, "wire/WIRE.md"), a.work), "wire.png",
             "goal 4: bytes on the wire per line byte and lines per second at each cap, "
             "compressed against plain"),
            (plot_uring(uring_plot, other_report(bench_dir, "fuseuring/URING.md"), a.work),
             "uring.png", "goal 6: microseconds per write, io_uring against the libfuse floor")):
        if made:
            add("![%s](%s)" % (what, name))
            add("")
        else:
            print("make_report: no %s written" % name)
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
    add("From the run of %s, on the machine above." % this_run)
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
    add("- tidefs pipeline: writers -> tidefs mount (file rule, TRUNS YES, TRANSCOMPACT YES "
        "unless pipeline_bench.py ran with --full-values) -> store "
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
    add("From the run of %s, on the machine above." % this_run)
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
    add("From the run of %s, on the machine above." % this_run)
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
    add("From the run of %s, on the machine above." % this_run)
    add("")
    add("See bench/CAPTURE.md for what is measured. Median of its rounds; lines per second "
        "and the time relative to the FUSE floor. bench_capture ran before the pipeline "
        "comparison in the same run, so its absolute figures met another moment of the "
        "machine's load than the pipeline tables; compare ratios within each table.")
    add("")
    if capture:
        add("| writers | lines per write | files | plain file | FUSE floor | tidefs capture | "
            "tidefs, transferring rule | tidefs / floor (time) | transferring / floor (time) |")
        add("|---:|---:|---|---:|---:|---:|---:|---:|---:|")
        shapes = sorted({(int(r.get("own_files") or 0), int(r["writers"]),
                          int(r["lines_per_write"])) for r in capture})
        for own_files, w, lpw in shapes:
            d = {r["target"]: r for r in capture
                 if int(r["writers"]) == w and int(r["lines_per_write"]) == lpw and
                 int(r.get("own_files") or 0) == own_files}
            cell = lambda t: fmt_rate(float(d[t]["lines_per_sec"])) if t in d else "-"

            def vs_floor(t):
                if t in d and "floor" in d and float(d["floor"]["seconds"]) > 0:
                    return "%.2f" % (float(d[t]["seconds"]) / float(d["floor"]["seconds"]))
                return "-"
            add("| %d | %d | %s | %s | %s | %s | %s | %s | %s |" % (
                w, lpw, "a file each" if own_files else "one shared", cell("plain"),
                cell("floor"), cell("tidefs"), cell("tidefs-xfer"), vs_floor("tidefs"),
                vs_floor("tidefs-xfer")))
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
        "missing, runs the default set, rewrites this file, writers.png, wire.png and uring.png). "
        "`scripts/bench pipeline` runs only the pipeline comparison; see bench/pipeline/README.md.")
    add("")

    if not plot(os.path.abspath(a.plot), capture, summary, a.work, "this run: " + this_run):
        print("make_report: no plot of writers written")
    with open(a.report, "w") as f:
        f.write("\n".join(md))


if __name__ == "__main__":
    main()
