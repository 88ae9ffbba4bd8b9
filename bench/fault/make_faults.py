#!/usr/bin/python3
"""Writes bench/fault/FAULTS.md from the raw outputs of bench/fault/run.

  make_faults.py --work DIR --report FILE

DIR holds run.env, faults.tsv (one row per scenario run, written by the fault test), faults/
(each scenario's log) and cost-{now,base}-R/throughput.csv from bench/pipeline. Missing
pieces are reported as missing, never filled in.
"""

import argparse
import csv
import glob
import os
import statistics

FIELDS = ["name", "what", "lines", "taken", "lost", "late", "duplicated", "corrupted", "untaken",
          "writer", "write_errors", "in_flight", "seconds"]
SCENARIOS = ["KillTidefssvr", "KillServerNode", "KillSlaveNode", "StopServerNode10s",
             "NetworkCut10s", "LoseOneOfTwoServers", "SighupTidefssvr", "OutputFull10s",
             "KillTidefsHeldBack"]
PIPE_LABEL = {
    "tidefs-line": "tidefs pipeline, TRANSLINECNT 0 / TRANSTIMEUP 0",
    "tidefs-batch": "tidefs pipeline, TRANSLINECNT 100 / TRANSTIMEUP 1",
    "rsyslog": "rsyslog (imfile -> omfwd TCP -> imtcp -> omfile)",
}


def read_env(path):
    env = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                k, _, v = line.rstrip("\n").partition("=")
                env[k] = v
    return env


def read_faults(path):
    rows = {}
    if not os.path.exists(path):
        return rows
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) == len(FIELDS):
                rows[parts[0]] = dict(zip(FIELDS, parts))
    return rows


def verdict(r):
    """Whether a scenario met its promise, as the test judges it."""
    lost, dup, bad = int(r["lost"]), int(r["duplicated"]), int(r["corrupted"])
    lost += int(r["late"])  # a stalled stream fails as the test judges it
    stuck = r["writer"] == "stuck, unkillable"
    if r["name"] == "KillTidefsHeldBack":
        return "measured" if bad == 0 and not stuck else "**no**"
    if r["name"] == "LoseOneOfTwoServers":
        ok = lost == 0 and bad == 0 and dup <= int(r["in_flight"]) and not stuck
    else:
        ok = lost == 0 and dup == 0 and bad == 0 and not stuck
    return "yes" if ok else "**no**"


def cost_rows(work):
    """Median lines/s per (side, system, writers) over every round."""
    got = {}
    for path in glob.glob(os.path.join(work, "cost-*-*", "throughput.csv")):
        side = os.path.basename(os.path.dirname(path)).split("-")[1]
        with open(path, newline="") as f:
            for r in csv.DictReader(f):
                try:
                    v = float(r["lines_per_sec"])
                except (KeyError, ValueError):
                    continue
                key = (side, r["system"], int(r["writers"]))
                got.setdefault(key, []).append((v, int(r.get("lines_lost") or 0)))
    return {k: (statistics.median(x[0] for x in v), len(v), sum(x[1] for x in v),
                min(x[0] for x in v), max(x[0] for x in v))
            for k, v in got.items()}


def rate(cell):
    """A median with the range of the rounds."""
    if not cell:
        return "not measured"
    return "%s (%s to %s)" % (format(round(cell[0]), ","), format(round(cell[3]), ","),
                              format(round(cell[4]), ","))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--report", required=True)
    args = ap.parse_args()
    env = read_env(os.path.join(args.work, "run.env"))
    faults = read_faults(os.path.join(args.work, "faults.tsv"))
    out = []
    w = out.append
    w("# Fault report")
    w("")
    w("Written by `bench/fault/run` (%s to %s, built from %s, on a machine shared with other "
      "work). Every scenario runs the whole path with real processes: a steady writer of "
      "numbered 100-byte lines (one line per write(2), %s lines at %s lines per second) into a "
      "tidefs mount, its corvex SLAVE node, TCP on loopback, a corvex SERVER node and "
      "tidefssvr writing one file. One fault is applied when half the lines are written; a "
      "killed process is started again 1 s later in the same place. The same table, with "
      "20,000 lines, is the integration test `Faults/FaultTest` "
      "(tests/integration/fault_test.cpp)." % (
          env.get("started", "?"), env.get("finished", "?"), env.get("commit", "?"),
          format(int(env.get("lines", "0") or 0), ","), format(int(env.get("rate", "0") or 0), ",")))
    w("")
    w("Lines are counted in the output file(s) against the lines whose write(2) succeeded: "
      "*lost* were found nowhere, *duplicated* counts copies beyond the first, *corrupted* "
      "counts pieces between line ends that are not exactly one numbered line (torn or glued); "
      "*late* lines arrived only after the output had stood still for 10 s (the stream "
      "stalled), in a second look up to 30 s later, and *lost* ones not even then. "
      "The writer must end by itself within its time and a minute, or at least die on SIGKILL.")
    w("")
    if faults:
        w("| fault | lines taken | lost | late | duplicated | corrupted | writer | write errors | met |")
        w("|---|---:|---:|---:|---:|---:|---|---:|---|")
        for name in SCENARIOS + sorted(set(faults) - set(SCENARIOS)):
            r = faults.get(name)
            if r is None:
                w("| %s | not run (no count: see its log) | | | | | | | **no** |" % name)
                continue
            dup = format(int(r["duplicated"]), ",")
            if name == "LoseOneOfTwoServers":
                dup += " (allowed: %s in flight)" % format(int(r["in_flight"]), ",")
            w("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                r["what"], format(int(r["taken"]), ","), format(int(r["lost"]), ","),
                format(int(r["late"]), ","), dup,
                format(int(r["corrupted"]), ","), r["writer"], r["write_errors"], verdict(r)))
        w("")
        k = faults.get("KillTidefsHeldBack")
        if k:
            w("**tidefs's own window**: a kill -9 of tidefs, after its SLAVE node had been held "
              "back (SIGSTOP) for 1 s, lost **%s lines** (%s KiB): what tidefs held in memory and "
              "had not yet handed to its node. %s lines were taken but not yet in the output "
              "when it was killed. This loss is by design; the scenario measures it." % (
                  format(int(k["lost"]), ","), format(int(k["lost"]) * 100 // 1024, ","),
                  format(int(k["in_flight"]), ",")))
            w("")
        w("How the faults are made (tests/integration/fault_test.cpp): a killed process is "
          "started 1 s later with its configuration, socket, port, spool and output; SIGSTOP "
          "lasts 10 s, then SIGCONT; the network cut runs the whole rig in a network namespace "
          "of its own, where nftables drops every TCP packet to and from the SERVER node's port "
          "for 10 s; with two SERVER nodes (REPLICA 0) the one receiving the stream is killed "
          "for good, and copies are allowed up to the lines in flight (taken, but not in an "
          "output half a second before the kill); SIGHUP is followed by the wait for "
          "tidefssvr's end; the full output is a tmpfs whose free blocks a ballast file takes "
          "for 10 s; for the kill -9 of tidefs its SLAVE node is stopped for 1 s first, "
          "continued after the kill, and tidefs mounted again 1 s later, where the writer "
          "opens the file again and goes on.")
        w("")
    else:
        w("The fault table was not run.")
        w("")
    cost = cost_rows(args.work)
    w("## Cost of acknowledged delivery")
    w("")
    if not cost:
        w("The cost comparison was not run.")
    else:
        w("End-to-end lines per second of bench/pipeline (the writers share %s numbered "
          "100-byte lines, 40 lines per write(2); median of the rounds) for this build "
          "(*now*) and for a build of %s, the commit before acknowledgements and the spool "
          "(*base*), run in alternating rounds on the same machine. rsyslog runs in every round "
          "as the common yardstick. In brackets the lowest and highest round: the machine is "
          "shared (load average %s at the start, %s at the end), so single rounds scatter." % (
              format(int(env.get("cost_lines", "0") or 0), ","), env.get("base", "?"),
              env.get("load_start", "?"), env.get("load_end", "?")))
        w("")
        w("| system | writers | base lines/s | now lines/s | now / base | now / rsyslog (same rounds) |")
        w("|---|---:|---:|---:|---:|---:|")
        for system in ["tidefs-line", "tidefs-batch"]:
            for writers in sorted({k[2] for k in cost if k[1] == system}):
                b = cost.get(("base", system, writers))
                n = cost.get(("now", system, writers))
                rs = cost.get(("now", "rsyslog", writers))
                w("| %s | %d | %s | %s | %s | %s |" % (
                    PIPE_LABEL.get(system, system), writers,
                    rate(b), rate(n),
                    "%.2f" % (n[0] / b[0]) if b and n and b[0] > 0 else "-",
                    "%.2f x" % (n[0] / rs[0]) if rs and n and rs[0] > 0 else "-"))
        lost = {k: v[2] for k, v in cost.items() if v[2]}
        w("")
        if lost:
            w("Lines lost in the cost runs: " + ", ".join(
                "%s %s %d writers: %d" % (k[0], k[1], k[2], v) for k, v in sorted(lost.items())))
        else:
            w("No line was lost in any cost run.")
    w("")
    with open(args.report, "w") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
