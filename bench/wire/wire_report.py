"""Writes bench/wire/WIRE.md from the runs of wire_bench.py (its runs.csv rows).

  wire_report.py OUT REPORT   writes the report again from a run's output directory (runs.csv,
                              run.json, offline.txt)
"""

import sys
sys.dont_write_bytecode = True

import csv  # noqa: E402
import os  # noqa: E402
import platform  # noqa: E402
import statistics  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import benchlib  # noqa: E402  (machine description shared with the other reports)

GOAL = 1.2
NOTES_MARK = "<!-- the reading below is kept when the tables above are written again -->\n"


def machine():
    return "%s, %d logical CPUs, %.1f GiB, kernel %s" % (
        benchlib.cpu_model(), os.cpu_count(), benchlib.memory_kib() / 1024 / 1024,
        platform.release())


def commit():
    return benchlib.tree_commit(HERE, changed=" (the work tree had changes of other engineers)",
                                unknown="unknown")


def med(rows, key):
    return statistics.median(float(r[key]) for r in rows)


def groups(rows):
    order = []
    by = {}
    for r in rows:
        k = (r["rate"], r["compress"], int(r["linecnt"]))
        if k not in by:
            order.append(k)
            by[k] = []
        by[k].append(r)
    rate_key = lambda rate: -float("".join(ch for ch in rate if ch.isdigit() or ch == "."))
    order.sort(key=lambda k: (rate_key(k[0]), k[2], k[1]))
    return order, by


def write(path, rows, offline_text, meta):
    failures = meta.get("failures", [])
    order, by = groups(rows)
    out = []
    w = out.append
    w("# Bytes on the wire between two hosts, with and without compression\n")
    w("Written by `bench/wire/wire_bench.py` (`scripts/bench wire`). Two network namespaces "
      "joined by a veth pair, a token-bucket cap (tc tbf) on the sending end; in the sending "
      "namespace a tidefs mount with a rule that only transfers and its corvex SLAVE node "
      "(spool on disk), in the receiving one a corvex SERVER node and tidefssvr writing every "
      "line into a file; CURVE on the link, acknowledgements on every hop, as users run it; "
      "tidefs sends compact values (TRANSCOMPACT YES).\n")
    setting = [("machine", machine()), ("commit", meta["commit"]),
               ("date", "%s to %s" % (meta["started"], meta["finished"]))]
    loads = meta["loads"]
    if loads:
        setting.append(("load average during the runs", "%.1f to %.1f (other work shares the "
                        "machine)" % (min(loads), max(loads))))
    setting.append(("lines", "generated web access-log lines (bench/wire/access_log.py, seed "
                    "%d), %d per write(2), one writer, one file" % (meta["seed"],
                                                                    meta["per_write"])))
    setting.append(("rounds", "%d, interleaved: each round runs every COMPRESS and TRANSLINECNT "
                    "at every rate; figures are medians over the rounds" % meta["rounds"]))
    out.extend(benchlib.table(setting))
    w("")
    w("Three of the lines:\n\n```")
    for l in meta["lines_sample"]:
        w(l.rstrip("\n"))
    w("```\n")
    w("wire / line bytes: bytes that crossed the veth pair in both directions (Ethernet, IP, "
      "TCP and CURVE included, acknowledgements too) over the lines' own bytes (LF "
      "included). Sent Mbit/s: what left the sending end over the run's time, against the "
      "cap. CPU: seconds of each node per million lines. Lost: lines written and not "
      "received, over all rounds (every received byte is compared with the written ones).\n")
    w("| cap | TRANSLINECNT | COMPRESS | lines/s | ZSTD / NONE lines/s | wire / line bytes | "
      "sent Mbit/s | SLAVE CPU s / M lines | SERVER CPU s / M lines | lost | rounds |")
    w("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    best = None
    for k in order:
        rs = by[k]
        rate, comp, lc = k
        lps = med(rs, "lines_per_sec")
        ratio = med(rs, "wire_ratio")
        other = by.get((rate, "NONE", lc))
        vs = "%.2f" % (lps / med(other, "lines_per_sec")) if comp == "ZSTD" and other else ""
        per_m = lambda key: statistics.median(float(r[key]) / int(r["lines"]) * 1e6 for r in rs)
        w("| %s | %d | %s | %.0f | %s | %.3f | %.1f | %.2f | %.2f | %d | %d |" % (
            rate, lc, comp, lps, vs, ratio, med(rs, "link_mbit"), per_m("slave_cpu"),
            per_m("server_cpu"), sum(int(r["lost"]) for r in rs), len(rs)))
        if comp == "ZSTD" and (best is None or ratio < best[0]):
            best = (ratio, k)
    w("")
    zstd_ratios = {k: med(by[k], "wire_ratio") for k in order if k[1] == "ZSTD"}
    lost = sum(int(r["lost"]) for r in rows)
    w("## Goal\n")
    if zstd_ratios:
        worst = max(zstd_ratios.values())
        met = [k for k, v in zstd_ratios.items() if v <= GOAL]
        w("Bytes on the wire at most %.1fx the lines' own bytes with compression: " % GOAL +
          ("**met** in every shape (at most %.3f)." % worst if len(met) == len(zstd_ratios)
           else "**met** with %s (%.3f), " % (
               ", ".join("TRANSLINECNT %d at %s" % (k[2], k[0]) for k in met), min(
                   zstd_ratios[k] for k in met)) +
           "**not met** with %s." % ", ".join(
               "TRANSLINECNT %d at %s (%.3f, %.2fx the goal)" % (k[2], k[0], v, v / GOAL)
               for k, v in zstd_ratios.items() if v > GOAL)
           if met else "**not met**: best %.3f (%.2fx the goal), worst %.3f." % (
               best[0], best[0] / GOAL, worst)))
    w("\nLines lost: %d of %d written%s.\n" % (
        lost, sum(int(r["lines"]) for r in rows), "" if not failures else
        "; failures: " + "; ".join(failures)))
    if offline_text:
        w("## The lines alone through zstd (outside the pipeline)\n\n```\n%s```\n" %
          offline_text)
    # The reading below the marker is written by hand from a run's figures; it stays when the
    # tables are written again, and says which run it was read from.
    kept = benchlib.text_from(path, NOTES_MARK)
    notes = kept[len(NOTES_MARK):] if kept else ""
    w(NOTES_MARK + (notes if notes else "\n"))
    with open(path, "w") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: wire_report.py OUT REPORT (OUT: a run's --out directory)")
    import json
    with open(os.path.join(sys.argv[1], "runs.csv")) as f:
        rows = list(csv.DictReader(f))
    with open(os.path.join(sys.argv[1], "run.json")) as f:
        meta = json.load(f)
    off_path = os.path.join(sys.argv[1], "offline.txt")
    off = open(off_path).read() if os.path.exists(off_path) else ""
    write(sys.argv[2], rows, off, meta)
